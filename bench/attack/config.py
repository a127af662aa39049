"""Local faults on hubward's configuration path (see config.sh). Each case runs hubward in a sandbox with
the three local services that take the configuration scripted, and prints what it measured with a
verdict: the local copy read while it is rewritten (10,000 polls) and after kill -9, 100 pushes at
once naming 100 ports, a local service that accepts and never answers, and records as large as a push
may carry."""
import json
import signal
import sys
import threading
import time

import benchkit as bk
from benchkit import cpu_seconds, descriptors
import hubward_env as hw
from harness import Sandbox, program_path, wait_until
from relay_env import Stub, log_message

SERVICES = ("migration", "statusward", "telemetry")
UPDATE = "/api/v1/updateagentconfig"
RESTARTING = "Agent port changed so hubward will be restarted..."
LINE_CAP = 64 << 10


def record(port="8000", ident="agent-1", size=0):
    return hw.config(agtport=port, loglvl="Debug", id=ident.ljust(size, "x"))


class Agent:
    """hubward started from OSTRA's debug-level record, with the three services recording their calls."""

    def __init__(self, sb, certs, hold_migration=False):
        self.sb, self.certs = sb, certs
        self.services = {name: Stub(sb, name) for name in SERVICES}
        for s in self.services.values():
            s.reset()
        if hold_migration:
            never = self.services["migration"].gate()
            self.services["migration"].script(UpdateAgentConfig={"hold": never.path})
        self.systemctl = sb.fake("systemctl")
        self.systemctl.on("restart brel-hubward.service", stdout="Job failed.\n", exit=1)
        hw.install(sb, certs, ostra=False)
        self.ostra = hw.central(sb, certs, record(), saved=not hold_migration)
        self.t0 = time.monotonic()
        self.start()

    def start(self):
        self.proc = self.sb.start([program_path("hubward")], name=f"hubward-{time.monotonic_ns()}")
        self.sb.wait_port(8000, proc=self.proc, timeout=60)
        self.pid = self.proc.pid

    def push(self, obj, client=None):
        client = client or bk.H1(self.sb, self.certs, timeout=60)
        return client.request("POST", UPDATE, json.dumps(obj).encode())[0]

    def told(self):
        return {n: [a["Asi"]["agtport"] for m, a in s.calls() if m.endswith("UpdateAgentConfig")]
                for n, s in self.services.items()}

    def log_lines(self):
        return self.sb.read(hw.LOG_FILE).splitlines() if self.sb.path(hw.LOG_FILE).exists() else []

    def threads(self):
        return bk.status_kib(self.pid, "Threads")


def copy_rewrites(agent):
    """A reader polls the local copy 10,000 times while pushes rewrite it (200 KB and 1 KB records in
    turn); then hubward is killed with SIGKILL mid-push five times and the copy read after each kill."""
    path = agent.sb.path(hw.CONFIG_COPY)
    polls, torn, stop = [0], [], threading.Event()

    def reader():
        while polls[0] < 10_000:
            polls[0] += 1
            try:
                json.loads(path.read_bytes())
            except (OSError, ValueError) as e:
                torn.append(type(e).__name__)
        stop.set()

    bodies = [record(ident=f"agent-{i}", size=200_000 if i % 2 else 0) for i in range(2)]
    t = threading.Thread(target=reader, daemon=True)
    t.start()
    client, pushes = bk.H1(agent.sb, agent.certs), 0
    while not stop.is_set():
        agent.push(bodies[pushes % 2], client)
        pushes += 1
    t.join()
    print(f"   {polls[0]} polls during {pushes} pushes: {len(torn)} torn reads")

    killed_bad = 0
    for round_ in range(5):
        stop_pushing = threading.Event()

        def pusher():
            c = bk.H1(agent.sb, agent.certs, timeout=5)
            i = 0
            while not stop_pushing.is_set():
                try:
                    agent.push(bodies[i % 2], c)
                except Exception:  # noqa: BLE001  (the agent is killed under it)
                    return
                i += 1
        th = threading.Thread(target=pusher, daemon=True)
        th.start()
        time.sleep(0.3 + 0.1 * round_)
        agent.proc.kill()
        stop_pushing.set()
        th.join(10)
        try:
            ok = json.loads(path.read_bytes()) in bodies
        except (OSError, ValueError):
            ok = False
        killed_bad += not ok
        agent.start()
    print(f"   5 kills mid-push: {killed_bad} copies left unreadable or foreign")
    return [] if not torn and not killed_bad else [f"{len(torn)} torn reads, {killed_bad} bad copies after kill"]


def concurrent_pushes(agent):
    """100 pushes at once, each naming another port: the services must hear them in one order, the
    copy hold the last, and one restart be run however many port changes came within its 10 s."""
    ports = [str(9101 + i) for i in range(100)]
    threads0, peak_threads, statuses = agent.threads(), [0], []
    t0 = time.monotonic()
    workers = [threading.Thread(target=lambda p=p: statuses.append(agent.push(record(p)))) for p in ports]
    for w in workers:
        w.start()
    while any(w.is_alive() for w in workers):
        peak_threads[0] = max(peak_threads[0], agent.threads())
        time.sleep(0.02)
    took = time.monotonic() - t0
    heard = agent.told()
    copy_port = json.loads(agent.sb.read(hw.CONFIG_COPY))["Asi"]["agtport"]
    time.sleep(max(0.0, 15 - took))
    restarts = len(agent.systemctl.calls)
    announced = sum(log_message(ln) == RESTARTING for ln in agent.log_lines())
    same_order = heard["migration"] == heard["statusward"] == heard["telemetry"]
    print(f"   {len(ports)} pushes answered in {took:.2f} s ({statuses.count(200)} x 200); threads {threads0} -> peak "
          f"{peak_threads[0]}; one order for all three services: {same_order}; copy holds {copy_port}, last told "
          f"{heard['migration'][-1]}; restarts {restarts} (announced {announced})")
    problems = []
    if statuses.count(200) != len(ports):
        problems.append("not every push answered 200")
    if not same_order or copy_port != heard["migration"][-1] or sorted(heard["migration"]) != sorted(ports):
        problems.append("updates interleaved")
    if restarts != 1:
        problems.append(f"{restarts} restarts")
    return problems


def stuck_service(agent):
    """The migration agent accepts the hand-off and never answers: start-up and a push each wait the
    15 s bound for it, then tell the other two and go on."""
    started = time.monotonic() - agent.t0
    cpu0, t0 = cpu_seconds(agent.pid), time.monotonic()
    status = agent.push(record(ident="agent-2"))
    took = time.monotonic() - t0
    cpu = cpu_seconds(agent.pid) - cpu0
    skipped = [log_message(ln) for ln in agent.log_lines() if "within 15s; skipped" in ln]
    told = agent.told()
    print(f"   serving {started:.1f} s after start; push answered {status} in {took:.1f} s with {cpu:.2f} s CPU; "
          f"fds {descriptors(agent.pid)}; told: statusward {told['statusward']}, telemetry {told['telemetry']}")
    for m in skipped[:2]:
        print("   log:", m)
    problems = []
    if status != 200 or not 14 < took < 20 or len(skipped) != 2:
        problems.append("the stuck service was not skipped at its bound")
    if cpu > took / 60:
        problems.append(f"{cpu:.2f} s of CPU while waiting")
    return problems


def huge_records(agent):
    """Records as large as a push may carry: a 900 KB id (kept) and a 50 MB one (refused with 413);
    no log line may pass 64 KiB and the copy stays under 1 MiB."""
    log0 = len(agent.sb.read(hw.LOG_FILE))
    statuses = [agent.push(record(ident="big", size=900_000)) for _ in range(3)]
    statuses += [agent.push(record(ident="huge", size=50_000_000)) for _ in range(3)]
    lines = agent.log_lines()
    longest = max(len(ln) for ln in lines)
    growth = len(agent.sb.read(hw.LOG_FILE)) - log0
    copy_size = agent.sb.path(hw.CONFIG_COPY).stat().st_size
    peak = bk.status_kib(agent.pid, "VmHWM") / 1024
    print(f"   answers {statuses}; longest log line {longest} bytes; log grew {growth} bytes; copy {copy_size} "
          f"bytes; peak RSS {peak:.1f} MiB")
    problems = []
    if statuses != [200] * 3 + [413] * 3:
        problems.append("unexpected answers")
    if longest >= LINE_CAP:
        problems.append(f"a log line of {longest} bytes")
    if copy_size > 1 << 20:
        problems.append(f"a copy of {copy_size} bytes")
    return problems


CASES = [(copy_rewrites, False), (concurrent_pushes, False), (stuck_service, True), (huge_records, False)]


def main(names):
    ok = True
    for case, hold in CASES:
        if names and case.__name__ not in names:
            continue
        with bk.temp_certs() as certs, Sandbox() as sb:
            agent = Agent(sb, certs, hold_migration=hold)
            print(f"\n== {case.__name__}: {' '.join(case.__doc__.split())}")
            problems = case(agent)
            print("   verdict:", "PASS" if not problems else "FAIL: " + "; ".join(problems))
            ok = ok and not problems
            agent.proc.kill()
    print("\nall cases held" if ok else "\nsome cases failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
