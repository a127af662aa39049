"""hubward under steady mixed traffic while its local services come and go (see run.sh).

HTTP/1.1 and HTTP/2 clients (keep-alive connections of their own, paced to a rate per protocol) ask
relayed routes of the migration agent, the scanner's routes, liveness, the health query (relayed to a
stub statusward), an unrouted path and a route with the wrong method. Meanwhile a chaos loop picks one
of the migration agent, the scanner and statusward every 1 to 4 s and kills it, restarts it, or stops
it with SIGSTOP for 0.5 to 3 s (slowed: its calls wait, then are answered). Each answer is compared
with the status its route gives for the state of its service while the request was out: 'down'
gives the route's dial-failure status, 'up' and 'slowed' its success. A request that overlaps a kill
or a restart (widened by the grace window on both sides) is counted apart, not checked.

hubward's descriptors and resident memory are read every 5 s. The end prints requests by protocol and
status, mismatches with examples, descriptors at start / end (idle) / max, resident memory at start,
at 5 min and at the end with its growth over the last five minutes, CPU used, and the verdict.
"""
import argparse
import collections
import http.client
import random
import signal
import ssl
import sys
import threading
import time

import benchkit as bk
from benchkit import Sampler, cpu_seconds, descriptors, row, target
from harness import SERVER_NAME, Sandbox
from migration_cases import ROUTES as MIGRATION_ROUTES
from relay_env import RelayEnv, go_json

SAMPLE_EVERY_S = 5
IDLE_WAIT_S = 30
FD_SLACK = 3
FLAT_MIB = 1.0
WINDOW_S = 300  # "the last five minutes" of the resident memory figures


def _migration(name, up=200):
    path, request, _ = MIGRATION_ROUTES[name]
    return name, "POST", path, go_json(request["body"]).encode(), "migration", up, 503


# (name, method, path, body, service it needs or None, status while the service is up, while down)
ROUTES = [
    _migration("job"), _migration("tier"), _migration("volumes"), _migration("run status"),
    _migration("file status"),
    ("scan start", "POST", "/api/v1/startscanrun", b'{"scannerrunid": 7}', "scanner", 200, 400),
    ("scan stop", "POST", "/api/v1/stopscanrun", b'{"scannerrunid": 7}', "scanner", 200, 503),
    ("scan status", "POST", "/api/v1/scannerstatus", b'{"runId": 7}', "scanner", 200, 400),
    ("liveness", "POST", "/api/v1/isalive", b"", "scanner", 200, 500),
    ("health", "POST", "/api/v1/hubward/gethealth", b'{"runId": 1}', "statusward", 200, 503),
    ("unrouted", "POST", "/api/v1/none", b"", None, 404, 404),
    ("wrong method", "GET", "/api/v1/jobs", b"", None, 405, 405),
]
CHAOS = ("migration", "scanner", "statusward")


class Timeline:
    """Per service, when it was down, and the spans during which it went down or came back."""

    def __init__(self):
        self.lock = threading.Lock()
        self.changes = {s: [] for s in CHAOS}  # (from, to, down afterwards)
        self.slowed = {s: [] for s in CHAOS}  # (from, to)

    def change(self, service, t0, t1, down):
        with self.lock:
            self.changes[service].append((t0, t1, down))

    def slow(self, service, t0, t1):
        with self.lock:
            self.slowed[service].append((t0, t1))

    def judge(self, service, t0, t1, grace):
        """("grace", None) when a change of the service overlaps [t0 - grace, t1 + grace], else
        (its state, was it slowed meanwhile)."""
        with self.lock:
            changes, slowed = list(self.changes[service]), list(self.slowed[service])
        down = False
        for a, b, after in changes:
            if a <= t1 + grace and b >= t0 - grace:
                return "grace", None
            if b < t0:
                down = after
        was_slowed = any(a <= t1 and b >= t0 for a, b in slowed)
        return ("down" if down else "up"), was_slowed


class Chaos(threading.Thread):
    def __init__(self, env, timeline, seed):
        super().__init__(daemon=True)
        self.env, self.timeline, self.rng, self.stop = env, timeline, random.Random(seed), threading.Event()
        self.counts = collections.Counter()
        self.error = None

    def run(self):
        try:
            while not self.stop.wait(self.rng.uniform(1, 4)):
                self.act(self.rng.choice(CHAOS), self.rng.random())
            for name in CHAOS:  # every service up again for the idle reading
                if not self.env.stubs[name].proc.running():
                    self.act(name, 0)
        except Exception as e:  # reported at the end, with the figures gathered so far
            self.error = e

    def act(self, name, dice):
        stub = self.env.stubs[name]
        t0 = time.monotonic()
        if not stub.proc.running():
            stub.start()
            self.timeline.change(name, t0, time.monotonic(), False)
            self.counts["restarts"] += 1
        elif dice < 0.35:
            stub.stop()
            self.timeline.change(name, t0, time.monotonic(), True)
            self.counts["kills"] += 1
        elif dice < 0.8:
            stub.proc.send_signal(signal.SIGSTOP)
            time.sleep(self.rng.uniform(0.5, 3))
            stub.proc.send_signal(signal.SIGCONT)
            self.timeline.slow(name, t0, time.monotonic())
            self.counts["slow-downs"] += 1


class Client(threading.Thread):
    """One connection of one protocol asking random routes at `rate` requests per second."""

    def __init__(self, make, rate, seed, stop):
        super().__init__(daemon=True)
        self.make, self.period, self.rng, self.stop = make, 1.0 / rate, random.Random(seed), stop
        self.done = []  # (route index, sent, answered, status or the exception's name)

    def run(self):
        client = self.make()
        due = time.monotonic()
        while not self.stop.wait(max(0.0, due - time.monotonic())):
            i = self.rng.randrange(len(ROUTES))
            _, method, path, body, *_ = ROUTES[i]
            t0 = time.monotonic()
            try:
                status, _ = client.request(method, path, body)
            except (OSError, ssl.SSLError, ConnectionError, http.client.HTTPException) as e:
                status = type(e).__name__
            t1 = time.monotonic()
            self.done.append((i, t0, t1, status))
            due = max(due + self.period, t1)
        client.close()


def growth_over(samples, since, until):
    """Least-squares slope of resident memory over the samples in [since, until], times their span (MiB)."""
    pts = [(t, rss) for t, _, rss in samples if since <= t <= until]
    if len(pts) < 2:
        return float("nan")
    n = len(pts)
    mt, mr = sum(t for t, _ in pts) / n, sum(r for _, r in pts) / n
    var = sum((t - mt) ** 2 for t, _ in pts)
    slope = sum((t - mt) * (r - mr) for t, r in pts) / var
    return slope * (pts[-1][0] - pts[0][0])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--duration", type=float, default=600, help="seconds of load (default 600)")
    ap.add_argument("--rate", type=float, default=30, help="requests per second per protocol")
    ap.add_argument("--clients", type=int, default=4, help="connections per protocol")
    ap.add_argument("--grace", type=float, default=1.0, help="seconds around a kill or restart not checked")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()

    with bk.temp_certs() as certs, Sandbox(hosts={SERVER_NAME: "127.0.0.1"}) as sb:
        env = RelayEnv(sb, certs)
        env.reset()
        hub = env.hub
        pid = hub.pid
        fds0, cpu0 = descriptors(pid), cpu_seconds(pid)
        timeline, stop = Timeline(), threading.Event()
        protocols = {"HTTP/1.1": bk.H1, "HTTP/2": bk.H2}
        clients = [(name, Client(lambda k=kind: k(sb, certs), a.rate / a.clients, a.seed * 1000 + 100 * j + i, stop))
                   for j, (name, kind) in enumerate(protocols.items()) for i in range(a.clients)]
        chaos = Chaos(env, timeline, a.seed)
        sampler = Sampler(pid, SAMPLE_EVERY_S)
        sampler.start()
        t_start = time.monotonic()
        for _, c in clients:
            c.start()
        chaos.start()
        print(f"soak: {a.duration:.0f} s, {a.rate:g} req/s per protocol on {a.clients} connections each",
              file=sys.stderr)
        while hub.running() and not stop.wait(min(10.0, max(0.0, t_start + a.duration - time.monotonic()))):
            elapsed = time.monotonic() - t_start
            if elapsed >= a.duration:
                break
            _, fds, rss = sampler.samples[-1]
            print(f"  {elapsed:5.0f} s: {sum(len(c.done) for _, c in clients)} answers, fds {fds}, rss {rss:.1f} MiB",
                  file=sys.stderr)
        load_s = time.monotonic() - t_start
        stop.set()
        chaos.stop.set()
        for _, c in clients:
            c.join()
        chaos.join()
        t_idle = time.monotonic()
        fds_end = descriptors(pid) if hub.running() else -1
        while hub.running() and fds_end > fds0 + FD_SLACK and time.monotonic() - t_idle < IDLE_WAIT_S:
            time.sleep(0.5)  # connections the clients just closed may still be on their way out
            fds_end = descriptors(pid)
        idle_s = time.monotonic() - t_idle
        sampler.stop.set()
        sampler.join()
        alive = hub.running()
        cpu = cpu_seconds(pid) - cpu0 if alive else float("nan")
        death = hub.death_report() if not alive else ""

    return report(a, clients, timeline, chaos, sampler, load_s, fds0, fds_end, idle_s, cpu, alive, death)


def report(a, clients, timeline, chaos, sampler, load_s, fds0, fds_end, idle_s, cpu, alive, death):
    by_status = collections.defaultdict(collections.Counter)
    mismatches, examples = collections.Counter(), {}
    checked = graced = 0
    slowed_ms = []
    for proto, c in clients:
        for i, t0, t1, status in c.done:
            by_status[proto][status] += 1
            name, _, _, _, service, up, down = ROUTES[i]
            state, was_slowed = ("up", False) if service is None else timeline.judge(service, t0, t1, a.grace)
            if state == "grace":
                graced += 1
                continue
            checked += 1
            if was_slowed:
                slowed_ms.append((t1 - t0) * 1000)
            want = down if state == "down" else up
            if status != want:
                key = (proto, name, state + (" (slowed)" if was_slowed else ""), want, status)
                mismatches[key] += 1
                examples.setdefault(key, (t0 - sampler.t0, (t1 - t0) * 1000))
    total = sum(sum(s.values()) for s in by_status.values())

    print(f"\nsoak of hubward: {load_s:.0f} s of HTTP/1.1 and HTTP/2 at {a.rate:g} req/s each ({a.clients} "
          f"connections each) over {len(ROUTES)} routes; chaos on {', '.join(CHAOS)} every 1-4 s: "
          f"{chaos.counts['kills']} kills, {chaos.counts['restarts']} restarts, "
          f"{chaos.counts['slow-downs']} slow-downs (SIGSTOP 0.5-3 s)")
    statuses = sorted({s for c in by_status.values() for s in c}, key=str)
    widths = (9, 7, *(max(6, len(str(s))) for s in statuses))
    print(row(["protocol", "total", *map(str, statuses)], widths))
    for proto in by_status:
        print(row([proto, str(sum(by_status[proto].values())), *(str(by_status[proto][s]) for s in statuses)], widths))
    print(f"checked against their service's state: {checked}; within {a.grace:g} s of a kill or restart "
          f"(not checked): {graced}")
    if slowed_ms:
        print(f"answered while their service was slowed: {len(slowed_ms)}, p50 {bk.percentile(slowed_ms, 0.5):.0f} ms, "
              f"max {max(slowed_ms):.0f} ms")
    print(f"mismatches: {sum(mismatches.values())}")
    for key, n in mismatches.most_common(10):
        proto, name, state, want, got = key
        at, ms = examples[key]
        print(f"  {n:5} x {proto} {name} with its service {state}: want {want}, got {got} "
              f"(first at {at:.1f} s, {ms:.0f} ms)")

    samples = sampler.samples
    fds_max = max(f for _, f, _ in samples)
    rss0, rss_end = samples[0][2], samples[-1][2]
    at5 = min(samples, key=lambda s: abs(s[0] - WINDOW_S))
    window = min(WINDOW_S, load_s / 2)
    grown = growth_over(samples, load_s - window, load_s)
    rss5 = f"{at5[2]:.1f}" if load_s >= WINDOW_S else "n/a"
    print(f"descriptors: start {fds0}, end {fds_end} (idle after {idle_s:.1f} s), max {fds_max}")
    print(f"resident MiB: start {rss0:.1f}, at 5 min {rss5}, end {rss_end:.1f}; "
          f"slope over the last {window:.0f} s (least squares): {grown:+.2f} MiB in those {window:.0f} s")
    print(f"CPU used: {cpu:.1f} s ({cpu / max(total, 1) * 1000:.2f} ms per request, "
          f"{cpu / load_s * 100:.1f}% of one core)")
    if chaos.error:
        print(f"the chaos loop failed: {chaos.error!r}")
    if not alive:
        print(death)
    fds_ok = target(f"no descriptor leak (end within {FD_SLACK} of the start once idle)",
                    alive and fds_end <= fds0 + FD_SLACK)
    if grown == grown:
        flat = target(f"resident memory flat (growth over the last {window:.0f} s under {FLAT_MIB:g} MiB)",
                      grown < FLAT_MIB)
    else:
        print("target: resident memory flat: not judged (the run is too short for two samples in its window)")
        flat = True
    ok = [fds_ok, flat,
          target("every checked answer is what its route gives for its service's state", not mismatches),
          target("hubward up and the chaos loop ran to the end", alive and not chaos.error)]
    print(f"verdict: {'HELD' if all(ok) else 'FAILED'}")
    return 0 if all(ok) else 1


if __name__ == "__main__":
    sys.exit(main())
