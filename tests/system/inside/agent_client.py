#!/usr/bin/python3
"""OSTRA's side of a request to hubward, run inside the container (mutual TLS with the test client
certificate from the stage):

    agent_client.py push PORT RECORD_JSON    POST the record to the configuration route; prints the status
    agent_client.py post PORT PATH BODY      POST BODY to PATH; prints the status, a line feed and the body
    agent_client.py optin PORT STOP_FILE     telemetry opt-in requests "seq-0000001" and on, one after the
                                             other on one kept-alive connection, until STOP_FILE exists;
                                             prints how many were answered
"""
import http.client
import os
import ssl
import sys

CERTS = "/srv/systest/certs"


def connection(port):
    ctx = ssl.create_default_context(cafile=f"{CERTS}/ca.crt")
    ctx.load_cert_chain(f"{CERTS}/client.crt", f"{CERTS}/client.key")
    return http.client.HTTPSConnection("agent.test", int(port), context=ctx, timeout=30)


def post(conn, path, body):
    conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
    reply = conn.getresponse()
    return reply.status, reply.read().decode(errors="replace")


def main():
    what, port = sys.argv[1], sys.argv[2]
    conn = connection(port)
    if what == "push":
        print(post(conn, "/api/v1/updateagentconfig", sys.argv[3])[0])
    elif what == "post":
        status, body = post(conn, sys.argv[3], sys.argv[4])
        print(f"{status}\n{body}")
    elif what == "optin":
        answered = 0
        while not os.path.exists(sys.argv[3]):
            post(conn, "/api/v1/telemetry/telemetryoptinfo", '{"opt-in":"seq-%07d"}' % (answered + 1))
            answered += 1
        print(answered, flush=True)
    else:
        sys.exit(f"unknown request {what}")


if __name__ == "__main__":
    main()
