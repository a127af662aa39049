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
"""
import argparse
import os
import re
import statistics
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests/e2e"), str(ROOT / "tests/e2e/hubward")]

from harness import SERVER_NAME, Sandbox, make_certs  # noqa: E402
import hubward_env as hw  # noqa: E402

PATH = "/api/v1/runstatus"
FLOOR_PORT = 65299  # free in the sandbox and no service's port, so nothing else ever dials it
CASES = {"relay (RPC to the stub)": ('{"runId":1}', "200"), "no RPC (bad input, 400)": ('{"runId":"x"}', "400")}


def h2load(sb, certs, shim, body, status, duration, clients):
    """One h2load run: (requests per second, p50 ms, p99 ms); every answer must carry `status`."""
    log = sb.scratch / "h2load.log"
    body_file = sb.scratch / "body.json"
    body_file.write_text(body)
    argv = ["h2load", "--h1", "-t", "1", "-c", str(clients), "-D", str(duration), "--warm-up-time", "1",
            "-d", str(body_file), "-H", "Content-Type: application/json", "--log-file", str(log),
            f"https://{SERVER_NAME}:8000{PATH}"]
    env = {"LD_PRELOAD": shim, "SSLSHIM_CERT": str(certs.client_cert), "SSLSHIM_KEY": str(certs.client_key)}
    r = sb.run(argv, timeout=duration + 60, env=env)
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin-dir", default=str(ROOT / "build"))
    ap.add_argument("--shim", required=True)
    ap.add_argument("--floor", required=True, help="the compiled floor.c")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--metrics", choices=("on", "off"), default="on",
                    help="off starts hubward with VORLIN_METRICS=off, to show what the counters cost")
    a = ap.parse_args()
    os.environ["VORLIN_BIN_DIR"] = a.bin_dir

    certs = make_certs(tempfile.mkdtemp(prefix="vorlin-bench-certs-"))
    results = {name: [] for name in CASES}
    floors = []
    with Sandbox(hosts={SERVER_NAME: "127.0.0.1"}) as sb:
        hub = hw.start(sb, certs, env={"VORLIN_METRICS": "off"} if a.metrics == "off" else None)
        stub = sb.start([str(Path(a.bin_dir) / "tests/fakes/rpcstub/rpcstub"), "--port", "65300"], name="rpcstub")
        sb.wait_port(65300, proc=stub)
        for run in range(a.runs):
            for name, (body, status) in CASES.items():
                results[name].append(h2load(sb, certs, a.shim, body, status, a.duration, a.clients))
                print(f"run {run + 1} {name:26} {results[name][-1]}", file=sys.stderr)
            floors.append(floor(sb, a.floor, a.duration, a.clients))
            print(f"run {run + 1} {'transport floor':26} {floors[-1]}", file=sys.stderr)
        alive = hub.running() and stub.running()

    relay, ref = CASES
    print(f"\n{PATH} over mutual TLS, HTTP/1.1 keep-alive, {a.clients} connections, metrics {a.metrics}; "
          f"medians of {a.runs} runs of {a.duration} s (h2load, 1 thread)")
    print(f"{'metric':8} {'relay':>10} {'no RPC':>10} {'ratio':>7}")
    ratio = None
    for i, metric in enumerate(("req/s", "p50 ms", "p99 ms")):
        r = statistics.median(x[i] for x in results[relay])
        n = statistics.median(x[i] for x in results[ref])
        print(f"{metric:8} {r:10.2f} {n:10.2f} {r / n:7.2f}")
        if i == 0:
            ratio, ref_rps = r / n, n
    calls, client_us, server_us = (statistics.median(x[i] for x in floors) for i in range(3))
    # A relayed request costs the cores what the no-RPC request costs plus at least one floor call, so
    # its rate is at most 1 / (1/no-RPC + 1/floor); taken per run, as the machine's speed drifts.
    ceilings = [f[0] / (f[0] + n[0]) for f, n in zip(floors, results[ref])]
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
