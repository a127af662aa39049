"""A sandboxed deployment of hubward on this machine, walked through as OSTRA would drive it.

hubward runs with its fixed files in a private mount and network namespace, with scripted local
services (migration agent, scanner, recall service, statusward, telemetry agent) on their loopback
ports. Each step prints the request and what came back. Run by scripts/demo.sh.
"""
import os
import signal
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE / "relay"), str(HERE / "hubward")]

from harness import SERVER_NAME, Sandbox, make_certs  # noqa: E402
import relay_env  # noqa: E402


def show(title, env, path, **kw):
    r = env.post(path, **kw)
    body = r.body if len(r.body) < 300 else r.body[:300] + "..."
    method = kw.get("method", "POST")
    print(f"\n## {title}\n   {method} {path} {kw.get('body') or kw.get('query') or ''}".rstrip())
    location = f"Location: {r.headers['location']}  " if "location" in r.headers else ""
    print(f"   -> HTTP/{r.version} {r.status}  {location}{body.strip()}")
    return r


def main():
    certs = make_certs(Path(tempfile.mkdtemp(prefix="vorlin-demo-certs-")))
    with Sandbox(hosts={SERVER_NAME: "127.0.0.1"}) as sb:
        env = relay_env.RelayEnv(sb, certs)
        env.reset()
        print("hubward is up in a sandbox, serving mutual TLS on port 8000; local services are scripted stubs.")
        print("stderr of hubward so far:\n   " + env.hub.stderr.strip().replace("\n", "\n   "))

        env.migration.script(RunStatusHandler={"reply": {"JsonBytes": '{"runId":42,"state":"running"}'}})
        show("Run status relayed to the migration agent (HTTP/1.1)", env, "/api/v1/runstatus",
             body={"runId": 42, "instance": 1})
        show("The same over HTTP/2", env, "/api/v1/runstatus", body={"runId": 42, "instance": 1}, http="2")
        print("   the migration agent received:", env.migration.calls()[-1])

        show("A tier request without a primary volume is refused by hubward itself", env, "/api/v1/tiers",
             body={"primary": ""})
        show("A body that is not JSON", env, "/api/v1/jobs", body="{not json")
        show("Stop of run 42 through form values", env, "/api/v1/jobs", query="stop=1&runid=42")

        env.scanner.script(GetRunStatusForID={"reply": ""})
        show("Scanner status when the scanner reports nothing", env, "/api/v1/scannerstatus", body={"runId": 7})
        show("Liveness", env, "/api/v1/isalive")
        show("Cluster resources on a server that is no cluster node", env, "/api/v1/getscannerresourcecn")

        env.statusward.script(GetHealthHandler={"reply": {"JsonBytes": '{"health":"OK","services":[]}'}})
        show("Health report from statusward", env, "/api/v1/hubward/gethealth", body={"runId": 1})
        env.recall.script(GetPendingTaskCount={"reply": {"RecallPending": 3, "RecallPriorityPending": 1}})
        show("Recall queue lengths", env, "/api/v1/getpendingtaskscount")

        env.telemetry.stop()
        show("Telemetry with the telemetry agent down", env, "/api/v1/telemetry/gettelemetry")
        env.migration.script(RunStatusHandler={"reply": {"Err": True, "HttpErrorCode": "ErrUnknownRunInfo",
                                                         "HttpErrorMessage": "no run 9", "HttpRespCode": 404}})
        show("A failure reported by the migration agent", env, "/api/v1/runstatus", body={"runId": 9})

        show("Path cleaning", env, "/api//v1/./jobs")
        show("A wrong method is answered by the router", env, "/api/v1/jobs", method="GET")
        show("A path with no route", env, "/nowhere")

        r = sb.run(["curl", "-sS", "--max-time", "5", "--cacert", str(certs.ca), "--resolve",
                    f"{SERVER_NAME}:8000:127.0.0.1", "-X", "POST", f"https://{SERVER_NAME}:8000/api/v1/isalive"])
        print(f"\n## A client without a certificate\n   -> curl exit {r.returncode}: {r.stderr.strip()}")

        print("\n## hubward's log file (level Error):")
        print("   " + env._log_bytes().decode(errors="replace").strip().replace("\n", "\n   "))

        status = env.hub.stop(signal.SIGTERM)
        print(f"\n## SIGTERM: hubward stopped gracefully with exit status {status}")


if __name__ == "__main__":
    if os.geteuid() != 0:
        sys.exit("the demo needs root (it builds private mount and network namespaces)")
    main()
