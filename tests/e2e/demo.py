"""The whole agent side deployed in one private sandbox on this machine, then toured as OSTRA drives it.

Inside the sandbox: the directory (a real slapd on LDAPS) naming OSTRA, the fake OSTRA (configuration
fetch, service tokens, the dashboard's register path), stub local services on their loopback ports,
real probe scripts in the probe directory, statusward, hubward, and selfprobe run once against a fake
service manager. Each step prints the request and what came back; at the end the logs are copied to a
directory on the host that outlives the sandbox. Run by scripts/demo.sh (needs root).
"""
import json
import os
import re
import shutil
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE / "relay"), str(HERE / "hubward"), str(HERE / "statusward")]

from harness import SERVER_NAME, Sandbox, directory, make_certs, program_path, wait_until  # noqa: E402
import hubward_env as hw  # noqa: E402
from metrics_page import scrape  # noqa: E402
import statusward_env as sw  # noqa: E402
from relay_env import Stub  # noqa: E402

UPDATE = "/api/v1/updateagentconfig"
HEALTH_FILE = "/etc/opt/vorlin/dashboard/statusward_health.json"
RECORD = hw.config(loglvl="Debug")  # OSTRA's record for this agent: port 8000, every log line kept
SLAPD_LOG = "slapd.stderr"

# Real checks of this machine, in the probe output statusward merges: one JSON report each.
PROBES = {
    "rootfs": r"""#!/bin/sh
# The root file system is healthy below 90 % use.
used=$(df -P / | awk 'NR==2 {sub("%", "", $5); print $5}')
status=Healthy; [ "$used" -ge 90 ] && status="Not Healthy"
printf '{"serviceName":"Root file system","type":"fs","status":"%s","runningSince":0,"additionalInfo":["%s%% used"]}\n' "$status" "$used"
""",
    "load": r"""#!/bin/sh
# Load per CPU above 2 is degraded.
read one five fifteen rest < /proc/loadavg
cpus=$(nproc)
status=$(awk -v l="$five" -v c="$cpus" 'BEGIN {print (l / c > 2) ? "Partially Healthy" : "Healthy"}')
printf '{"serviceName":"System load","type":"os","status":"%s","runningSince":0,"additionalInfo":["5 min load %s on %s CPUs"]}\n' "$status" "$five" "$cpus"
""",
    "agentport": r"""#!/bin/sh
# hubward's port is listening (read from the kernel's table: no connection is made).
if awk 'NR > 1 && $4 == "0A" {print $2}' /proc/net/tcp /proc/net/tcp6 | grep -qi ':1F40$'; then
  status=Healthy; info="port 8000 listening"
else
  status="Not Healthy"; info="nothing listens on port 8000"
fi
printf '{"serviceName":"Agent port","type":"net","status":"%s","runningSince":0,"additionalInfo":["%s"]}\n' "$status" "$info"
""",
}


def trim(text, limit=400):
    text = text.strip()
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} bytes)"


def indent(text, prefix="   "):
    return prefix + text.replace("\n", "\n" + prefix)


def heading(n, title):
    print(f"\n{'=' * 100}\n{n}. {title}\n{'=' * 100}")


def show_request(method, path, body="", who=""):
    print(f"-> {who}{method} {path}" + (f"\n{indent(trim(body))}" if body else ""))


def show_answer(status, body, extra=""):
    print(f"<- {status}{extra}" + (f"\n{indent(trim(body))}" if body.strip() else " (empty body)"))


def log_lines(sb, path, pattern):
    """Lines of a file inside the sandbox (or a host Path) that match pattern."""
    f = path if isinstance(path, Path) else sb.path(path)
    text = f.read_text(errors="replace") if f.exists() else ""
    return [line for line in text.splitlines() if re.search(pattern, line)]


def ostra_call(sb, certs, path, body, http="2"):
    """One request as OSTRA sends it: curl with OSTRA's client certificate, mutual TLS."""
    show_request("POST", path, body, who=f"curl --http{http} https://{SERVER_NAME}:8000 ")
    got, version, status, _ = hw.parse_curl(sb.run(hw.curl(certs, path, http=http, data=body), timeout=30))
    show_answer(status, got, f" (HTTP/{version})")
    return status, got


def bring_up(sb, certs):
    """Everything in the sandbox, in the order a server boots it; returns the fakes the tour reads."""
    hw.install(sb, certs, ostra=False)
    ostra = hw.Ostra(sb, certs, {hw.GETAGTCONF: [{"status": 200, "body": json.dumps(RECORD)}]}, tokens={})
    directory.install(sb, certs, [f"127.0.0.1:{hw.OSTRA_PORT}"])
    sb.write(hw.CONFIG_COPY, hw.go_json(RECORD), mode=0o600)
    sb.mkdir(sw.LOG_DIR)
    sb.mkdir(Path(HEALTH_FILE).parent)

    # The service manager and ps as selfprobe and hubward's restart see them.
    systemctl = sb.fake("systemctl")
    for unit, pid in (("brel-hubward", 100), ("brel-statusward", 200)):
        systemctl.on(f"is-enabled {unit}", stdout="enabled\n")
        systemctl.on(f"is-active {unit}", stdout="active\n")
        systemctl.on(f"show {unit} --property MainPID", stdout=f"MainPID={pid}\n")
    systemctl.on("restart brel-hubward.service")
    ps = sb.fake("ps")
    for pid in (100, 200):
        ps.on(f"-p {pid} -o etimes", stdout="ELAPSED\n   3600\n")

    stubs = {name: Stub(sb, name) for name in ("scanner", "recall", "migration", "telemetry")}
    for stub in stubs.values():
        stub.reset()
    stubs["migration"].script(
        TierHandler={"reply": {"JsonBytes": '{"tier":"created","primary":"vol1","secondary":"vol1_tier"}'}})

    for name, text in PROBES.items():
        sb.write(f"{sw.PROBE_DIR}/{name}", text, mode=0o755)

    # statusward fetches its record before it opens its RPC port, so OSTRA and the directory see it first.
    statusward = sb.guard(sb.start([program_path("statusward")], name="statusward"), log=sw.LOG_FILE)
    sb.wait_port(sw.RPC_PORT, proc=statusward, timeout=30)
    hubward = sb.guard(sb.start([program_path("hubward")], name="hubward"), log=hw.LOG_FILE)
    sb.wait_port(8000, proc=hubward, timeout=30)
    selfprobe = sb.start([program_path("selfprobe")], name="selfprobe")
    return ostra, systemctl, stubs, selfprobe.wait(30)


def show_ostra_records(records, who):
    """Requests the fake OSTRA recorded, labelled with the program that sent them (in start-up order)."""
    for r, name in zip(records, who):
        auth = r["headers"].get("Authorization", "")
        show_request(r["method"], r["path"] + (f"   [Authorization: {auth[:20]}...]" if auth else ""), r["body"],
                     who=f"{name} (client certificate {r['client_cn']}): ")


def tour(sb, certs, ostra, systemctl, stubs, selfprobe_status):
    heading(1, "Discovery through the directory, then the configuration fetch")
    print("The directory's operations log (slapd): statusward's connection first, hubward's next. Each walks up")
    print("from its own server entry (err=32: no such entry) to the tree's top, which names OSTRA (nentries=1).")
    for line in log_lines(sb, sb.scratch / SLAPD_LOG, r"(BIND dn=.* method=|SRCH base=|SEARCH RESULT)"):
        print(indent(re.sub(r"^.*?0x[0-9a-f]+ ", "", line)))  # the date and slapd's thread
    print("statusward's log on what it found and took:")
    for line in log_lines(sb, sw.LOG_FILE, r"Ostra info from discovery|Agent config update values")[:2]:
        print(indent(trim(line, 300)))
    print("(hubward's log keeps errors only until the fetched record sets its level; its search is the second "
          "connection above)")
    print("What the fake OSTRA received for the fetch, and answered:")
    fetches = [r for r in ostra.requests() if r["path"] == hw.GETAGTCONF]
    show_ostra_records(fetches, ("statusward", "hubward"))
    show_answer(200, json.dumps(RECORD))

    heading(2, "The health query: OSTRA -> hubward (mutual TLS, HTTP/2) -> statusward -> probes")
    status, body = ostra_call(sb, certs, "/api/v1/hubward/gethealth", '{"runId":1}')
    if status == 200:
        print("The merged report:\n" + indent(json.dumps(json.loads(body), indent=2)))

    heading(3, "Liveness, and a tier request relayed to the migration agent (a stub)")
    ostra_call(sb, certs, "/api/v1/isalive", "", http="1.1")
    ostra_call(sb, certs, "/api/v1/tiers", '{"primary":"vol1","secondary":"vol1_tier","suffix":"_t"}')
    method, arg = stubs["migration"].calls()[-1]
    print(f"   the migration agent received {method}({json.dumps(arg)})")

    heading(4, "statusward's registration with the dashboard, as the fake OSTRA saw it")
    registration = [r for r in ostra.requests() if r["path"].startswith(("/api/v1/auth/", "/api/v1/dashboard/"))]
    show_ostra_records(registration, ["statusward"] * len(registration))
    print("statusward's log on the answers (a token pair, then 200 with the token checked):")
    for line in log_lines(sb, sw.LOG_FILE, r"Registered agent"):
        print(indent(trim(line, 300)))

    heading(5, "A configuration push with a port change (8000 -> 9100), and the restart")
    seen = len(ostra.requests())
    pushed = time.time()
    ostra_call(sb, certs, UPDATE, json.dumps(hw.config(agtport="9100", loglvl="Debug")), http="1.1")
    for name in ("migration", "telemetry"):
        told = [arg["Asi"]["agtport"] for m, arg in stubs[name].calls() if m.endswith("UpdateAgentConfig")]
        print(f"   the {name} stub was told agtport {told}")
    print(f"   the saved local copy now names agtport {json.loads(sb.read(hw.CONFIG_COPY))['Asi']['agtport']}")
    for line in log_lines(sb, hw.LOG_FILE, r"Agent port changed"):
        print(indent(trim(line, 300)))
    print("   waiting for the restart, which hubward asks for 10 s after the push...")
    wait_until(lambda: any(c["argv"][0] == "restart" for c in systemctl.call_records), 30,
               "the restart through the service manager")
    (call,) = [c for c in systemctl.call_records if c["argv"][0] == "restart"]
    print(f"   the fake service manager got: systemctl {' '.join(call['argv'])}  "
          f"({call['time'] - pushed:.1f} s after the push)")

    def registered_again():
        return [r for r in ostra.requests()[seen:] if r["path"] == "/api/v1/dashboard/register"]
    wait_until(registered_again, 10, "statusward's registration with the new port")
    print("statusward, told the new port by hubward, registered again (the fake OSTRA's record):")
    show_ostra_records(registered_again(), ["statusward"] * len(registered_again()))

    heading(6, f"selfprobe's report ({HEALTH_FILE}), exit status {selfprobe_status}")
    print(indent(sb.read(HEALTH_FILE)))

    heading(7, "The metrics pages an operator's scraper reads (loopback only)")
    for who, port in (("hubward", 65310), ("statusward", 65311)):
        r = scrape(sb, port)
        page = r.stdout.split("\n\n", 1)[-1].splitlines()
        shown = [line for line in page if line.startswith(who + "_") and "_bucket" not in line
                 and not line.endswith(" 0")]
        print(f"-> GET http://127.0.0.1:{port}/metrics ({who}): {len(page)} lines; its non-zero series, "
              "buckets left out:")
        print(indent("\n".join(shown[:14]) if shown else f"(nothing: {r.stderr.strip()})"))


def copy_logs(sb, dest):
    """The agents' logs and every program's stdout/stderr, out of the sandbox before it goes."""
    for log in (hw.LOG_FILE, sw.LOG_FILE, HEALTH_FILE):
        if sb.path(log).exists():
            shutil.copy(sb.path(log), dest / Path(log).name)
    for f in sb.scratch.iterdir():
        if f.suffix in (".stdout", ".stderr") and f.stat().st_size:
            shutil.copy(f, dest / f.name)
    record = sb.scratch / "ostra" / "requests.jsonl"
    if record.exists():
        shutil.copy(record, dest / "ostra-requests.jsonl")


def main():
    began = time.monotonic()
    logs = Path(tempfile.mkdtemp(prefix="vorlin-demo-logs-"))
    with tempfile.TemporaryDirectory(prefix="vorlin-demo-certs-") as certs_dir, \
            Sandbox(hosts={SERVER_NAME: "127.0.0.1"}) as sb:
        certs = make_certs(Path(certs_dir))
        try:
            fakes = bring_up(sb, certs)
            print("Up in one sandbox: slapd (LDAPS 636), fake OSTRA (9443), stubs (65000, 65001, 65300, 65302), "
                  f"statusward (65301), hubward (8000); probes in {sw.PROBE_DIR}: {', '.join(PROBES)}; "
                  "selfprobe ran once.")
            tour(sb, certs, *fakes)
        except BaseException:
            copy_logs(sb, logs)
            print(f"\nThe demo stopped early; the logs so far are in {logs}", file=sys.stderr)
            raise
        copy_logs(sb, logs)
    print(f"\nLogs inside the sandbox (gone with it): {hw.LOG_FILE}, {sw.LOG_FILE}; selfprobe's {HEALTH_FILE}")
    print(f"Copied to the host: {logs}")
    for f in sorted(logs.iterdir()):
        print(f"   {f.name}")
    print(f"Demo took {time.monotonic() - began:.0f} s.")


if __name__ == "__main__":
    if os.geteuid() != 0:
        sys.exit("the demo needs root (it builds private mount and network namespaces)")
    main()
