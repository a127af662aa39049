"""A relayed route against a route answered without RPC, over mutual TLS (see run.sh for how to run it).

The relayed request is POST /api/v1/runstatus {"runId":1}: hubward decodes it, dials the stub
migration agent (our RPC stub, answering at once with an empty 200 reply), calls
Handler.RunStatusHandler, and answers 200. The reference is the same route with {"runId":"x"}: hubward
refuses it with its own 400 error body and makes no call. h2load (presenting the client certificate
through the sslshim LD_PRELOAD library) drives each over HTTP/1.1 keep-alive with 64 connections; runs
alternate, and the medians of requests per second and of the p50/p99 latency of every request are
printed with relay/reference ratios.

Each run also measures the transport floor (floor.c) in the same sandbox: C over epoll doing only what
the relay adds per request, a new loopback connection to an RPC server with the CONNECT exchange, one
request and reply, and the close, with as many calls in flight as h2load has connections. Its median
calls per second and CPU per call are printed, with the ceiling they set: a relayed request costs the
cores at least a reference request plus a floor call, so relay/reference <= floor/(floor + reference).

With --ref-bin-dir a second hubward and stub, from another build, run in a sandbox of their own beside
the first and take their turn in every run; their medians are printed with now/ref ratios. With
--count N each hubward is then started again under callgrind and each case is sent as N and as 2N
requests: the instructions hubward executes per request (the difference over N) are printed too.
"""
import argparse
import contextlib
import os
import re
import statistics
import sys
from pathlib import Path

import benchkit as bk
from benchkit import ROOT
from harness import SERVER_NAME, Sandbox
import hubward_env as hw

PATH = "/api/v1/runstatus"
FLOOR_PORT = 65299  # free in the sandbox and no service's port, so nothing else ever dials it
CASES = {"relay (RPC to the stub)": ('{"runId":1}', "200"), "no RPC (bad input, 400)": ('{"runId":"x"}', "400")}


def h2load(sb, certs, shim, body, status, clients, duration=None, requests=None):
    """One h2load run for `duration` seconds after a second's warm-up, or of `requests` requests:
    (requests per second, p50 ms, p99 ms); every answer must carry `status`."""
    log = sb.scratch / "h2load.log"
    body_file = sb.scratch / "body.json"
    body_file.write_text(body)
    length = ["-n", str(requests)] if requests else ["-D", str(duration), "--warm-up-time", "1"]
    argv = ["h2load", "--h1", "-t", "1", "-c", str(clients), *length,
            "-d", str(body_file), "-H", "Content-Type: application/json", "--log-file", str(log),
            f"https://{SERVER_NAME}:8000{PATH}"]
    env = {"LD_PRELOAD": shim, "SSLSHIM_CERT": str(certs.client_cert), "SSLSHIM_KEY": str(certs.client_key)}
    r = sb.run(argv, timeout=(duration or 0) + 600, env=env)
    m = re.search(r"finished in [\d.]+m?s, ([\d.]+) req/s", r.stdout)
    errored = re.search(r"(\d+) errored", r.stdout)
    if not (m and errored and errored.group(1) == "0"):
        raise RuntimeError(f"h2load failed:\n{r.stdout}\n{r.stderr}")
    # Status 0: a request still in flight when the timed run ended, never answered.
    rows = [row for line in log.read_text().splitlines() if line and (row := line.split("\t"))[1] != "0"]
    log.unlink()
    statuses = {row[1] for row in rows}
    if statuses != {status}:
        raise RuntimeError(f"expected every answer to be {status}, got {statuses}")
    lat = sorted(int(row[2]) for row in rows)
    pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] / 1000.0  # noqa: E731
    return float(m.group(1)), pick(0.50), pick(0.99)


def floor(sb, path, duration, clients):
    """One floor run: (calls per second, client CPU us per call, server CPU us per call)."""
    r = sb.run([path, "--port", str(FLOOR_PORT), "--concurrency", str(clients), "--duration", str(duration)],
               timeout=duration + 60)
    m = re.fullmatch(r"calls/s ([\d.]+) client_us_per_call ([\d.]+) server_us_per_call ([\d.]+)\n", r.stdout)
    if r.returncode != 0 or not m:
        raise RuntimeError(f"floor failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return tuple(float(x) for x in m.groups())


def start(sb, certs, bin_dir, metrics, wrapper=()):
    """hubward and the stub migration agent it relays to, from bin_dir; hubward's Proc."""
    with bk.programs_from(bin_dir):
        hub = hw.start(sb, certs, env={"VORLIN_METRICS": "off"} if metrics == "off" else None, wrapper=wrapper,
                       wait=False)
    stub = sb.start([str(Path(bin_dir) / "tests/fakes/rpcstub/rpcstub"), "--port", "65300"], name="rpcstub")
    sb.wait_port(65300, proc=stub)
    sb.wait_port(8000, proc=hub, timeout=120)
    return hub, stub


def instructions(bin_dir, certs, a):
    """{case: instructions per request} of a hubward from bin_dir run under callgrind."""
    with Sandbox(hosts={SERVER_NAME: "127.0.0.1"}) as sb:
        hub, _ = start(sb, certs, bin_dir, a.metrics, wrapper=bk.callgrind(sb, "hubward"))
        return {name: bk.per_request(sb, hub, lambda n: h2load(sb, certs, a.shim, body, status, a.clients, requests=n),
                                     a.count)
                for name, (body, status) in CASES.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin-dir", default=os.environ.get("VORLIN_BIN_DIR", str(ROOT / "build")))
    ap.add_argument("--ref-bin-dir", help="a second build whose hubward and stub are measured beside the first")
    ap.add_argument("--shim", required=True)
    ap.add_argument("--floor", required=True, help="the compiled floor.c")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--metrics", choices=("on", "off"), default="on",
                    help="off starts hubward with VORLIN_METRICS=off, to show what the counters cost")
    ap.add_argument("--count", type=int, default=0, metavar="N",
                    help="requests per case under callgrind, for the instructions per request (0: none)")
    a = ap.parse_args()
    builds = {"now": a.bin_dir, **({"ref": a.ref_bin_dir} if a.ref_bin_dir else {})}

    results = {(build, name): [] for build in builds for name in CASES}
    floors = []
    with bk.temp_certs() as certs:
        with contextlib.ExitStack() as stack:
            sandboxes, procs = {}, []
            for build, bin_dir in builds.items():
                sb = sandboxes[build] = stack.enter_context(Sandbox(hosts={SERVER_NAME: "127.0.0.1"}))
                procs += start(sb, certs, bin_dir, a.metrics)
            for run in range(a.runs):
                for build, sb in sandboxes.items():
                    for name, (body, status) in CASES.items():
                        results[build, name].append(h2load(sb, certs, a.shim, body, status, a.clients, a.duration))
                        print(f"run {run + 1} {build:3} {name:26} {results[build, name][-1]}", file=sys.stderr)
                floors.append(floor(sandboxes["now"], a.floor, a.duration, a.clients))
                print(f"run {run + 1} {'transport floor':30} {floors[-1]}", file=sys.stderr)
            alive = all(p.running() for p in procs)
        counts = {build: instructions(bin_dir, certs, a) for build, bin_dir in builds.items() if a.count}

    relay, ref = CASES
    print(f"\n{PATH} over mutual TLS, HTTP/1.1 keep-alive, {a.clients} connections, metrics {a.metrics}; "
          f"medians of {a.runs} runs of {a.duration} s (h2load, 1 thread)")
    other = "ref" in builds
    widths = (10, 10, 10, 7, *((10, 10, 7, 7, 7) if other else ()))
    print(bk.row(["metric", "relay", "no RPC", "ratio",
                  *(["ref relay", "ref no RPC", "ratio", "relay", "no RPC"] if other else [])], widths))
    if other:
        print(bk.row(["", "", "", "", "", "", "", "now/ref", "now/ref"], widths))
    med = {(build, name, i): statistics.median(x[i] for x in results[build, name])
           for build in builds for name in CASES for i in range(3)}
    for i, metric in enumerate(("req/s", "p50 ms", "p99 ms")):
        cells = []
        for build in builds:
            r, n = med[build, relay, i], med[build, ref, i]
            cells += [f"{r:.2f}", f"{n:.2f}", f"{r / n:.2f}"]
        if other:
            cells += [f"{med['now', name, i] / med['ref', name, i]:.2f}" for name in (relay, ref)]
        print(bk.row([metric, *cells], widths))
    if counts:
        cells = []
        for build in builds:
            r, n = counts[build][relay], counts[build][ref]
            cells += [f"{r:.0f}", f"{n:.0f}", f"{r / n:.2f}"]
        if other:
            cells += [f"{counts['now'][name] / counts['ref'][name]:.2f}" for name in (relay, ref)]
        print(bk.row(["instr/rq", *cells], widths))
        print(f"instr/rq: instructions hubward executes per request under callgrind, the difference between "
              f"{2 * a.count} and {a.count} requests over {a.count}")
    ratio, ref_rps = med["now", relay, 0] / med["now", ref, 0], med["now", ref, 0]
    calls, client_us, server_us = (statistics.median(x[i] for x in floors) for i in range(3))
    # A relayed request costs the cores what the no-RPC request costs plus at least one floor call, so
    # its rate is at most 1 / (1/no-RPC + 1/floor); taken per run, as the machine's speed drifts.
    ceilings = [f[0] / (f[0] + n[0]) for f, n in zip(floors, results['now', ref])]
    print(f"\ntransport floor (floor.c: C over epoll, {a.clients} calls in flight, each a new loopback connection, "
          "the CONNECT exchange, a 120-byte request, an 80-byte reply, close; no TLS, no HTTP)")
    print(f"floor calls/s {calls:.0f}, CPU per call {client_us:.1f} us client + {server_us:.1f} us server = "
          f"{client_us + server_us:.1f} us; floor/no-RPC {calls / ref_rps:.2f}")
    print(f"ceiling of relay/no-RPC on these cores, floor/(floor + no-RPC): {statistics.median(ceilings):.2f} "
          f"(per run: {', '.join(f'{c:.2f}' for c in ceilings)})")
    print(f"relay/no-RPC requests per second {ratio:.2f} (target >= 0.60: {'met' if ratio >= 0.6 else 'MISSED'})")
    if not alive:
        print("hubward or the stub died during the benchmark", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
