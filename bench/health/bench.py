"""statusward's health query against a shell running the same probes in parallel (see run.sh).

Both sides start from a process spawned inside the sandbox: the query is one call of
Handler.GetHealthHandler by the Go net/rpc client (its own start included), the baseline one
`xargs -P N` over the probe directory writing every probe's output to a file. Runs alternate; the
medians of the wall times are printed with the difference and the ratio. statusward's resident memory
is read from /proc before the first query (idle) and as its peak after the last (VmHWM).
"""
import argparse
import json
import os
import statistics
import sys
import time
from pathlib import Path

import benchkit as bk
from benchkit import ROOT, memory_kib, row, target
from harness import SERVER_NAME, Sandbox
import statusward_env as sw

PROBE = """#!/bin/sh
sleep 0.1
echo '{"serviceName":"probe %d","type":"bench","status":"Healthy","runningSince":1700000000}'
"""


def timed(sb, argv):
    start = time.perf_counter()
    r = sb.run(argv, timeout=60)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({r.returncode}): {r.stdout}{r.stderr}")
    return elapsed * 1000.0, r.stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin-dir", default=str(ROOT / "build"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--probes", type=int, default=50)
    a = ap.parse_args()
    os.environ["VORLIN_BIN_DIR"] = a.bin_dir
    client = str(Path(a.bin_dir) / "tests/e2e/statusward/gorpc/statuswardrpc")

    query, shell = [], []
    with bk.temp_certs() as certs, Sandbox(hosts={SERVER_NAME: "127.0.0.1"}) as sb:
        proc = sw.start(sb, certs)
        for i in range(a.probes):
            sb.write(f"{sw.PROBE_DIR}/probe{i:02d}", PROBE % i, mode=0o755)
        out = sb.scratch / "xargs.out"
        baseline = ["sh", "-c", f"printf '%s\\n' {sw.PROBE_DIR}/* | xargs -P {a.probes} -n 1 env > {out}"]
        call = [client, f"127.0.0.1:{sw.RPC_PORT}", "Handler.GetHealthHandler", '{"runId":1}']
        idle = memory_kib(proc.pid)
        for run in range(a.runs):
            ms, text = timed(sb, call)
            reply = json.loads(text)
            accepted = len(json.loads(reply["JsonBytes"])["serviceHealth"]) if reply["HttpRespCode"] == 200 else 0
            if accepted != a.probes:
                raise RuntimeError(f"the query accepted {accepted} reports of {a.probes}: {reply}")
            query.append(ms)
            ms, _ = timed(sb, baseline)
            if len(out.read_text().splitlines()) != a.probes:
                raise RuntimeError("the baseline collected fewer reports than probes")
            shell.append(ms)
            print(f"run {run + 1}: query {query[-1]:.1f} ms, xargs {shell[-1]:.1f} ms", file=sys.stderr)
        after = memory_kib(proc.pid)
        alive = proc.running()

    q, s = statistics.median(query), statistics.median(shell)
    print(f"\nhealth query over {a.probes} probes sleeping 100 ms each; medians of {a.runs} runs "
          "(wall time from a process spawned in the sandbox)")
    widths = (28, 10, 10, 8, 7)
    print(row(["", "statusward", "xargs -P", "diff", "ratio"], widths))
    print(row(["wall ms", f"{q:.1f}", f"{s:.1f}", f"{q - s:.1f}", f"{q / s:.2f}"], widths))
    target("query <= baseline + 20 ms", q <= s + 20)
    mib = lambda k: f"{k / 1024:.1f}"  # noqa: E731
    print(row(["statusward memory (MiB)", "resident", "peak", "anon", "PSS"], widths))
    for name, m in (("idle, before the first query", idle), ("after the last query", after)):
        print(row([name, *map(mib, m)], widths))
    target("resident < 10 MiB during the queries", after[1] < 10 * 1024,
           "(resident counts the shared libraries' pages; anon is the process's own)")
    if not alive:
        print("statusward died during the benchmark", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
