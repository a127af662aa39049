#!/usr/bin/python3
"""OSTRA's side of a request to hubward, run inside the container (mutual TLS with the test client
certificate from the stage):

    agent_client.py push PORT RECORD_JSON    POST the record to the configuration route; prints the status
    agent_client.py optin PORT FIRST COUNT   telemetry opt-in requests "seq-FIRST" .. on one kept-alive
                                             connection; prints how many answers came back
"""
import http.client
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
    reply.read()
    return reply.status


def main():
    what, port = sys.argv[1], sys.argv[2]
    conn = connection(port)
    if what == "push":
        print(post(conn, "/api/v1/updateagentconfig", sys.argv[3]))
    elif what == "optin":
        first, count = int(sys.argv[3]), int(sys.argv[4])
        answered = 0
        for i in range(first, first + count):
            post(conn, "/api/v1/telemetry/telemetryoptinfo", '{"opt-in":"seq-%07d"}' % i)
            answered += 1
        print(answered)
    else:
        sys.exit(f"unknown request {what}")


if __name__ == "__main__":
    main()
