"""statusward's health query against a shell running the same probes in parallel (see run.sh).

Both sides start from a process spawned inside the sandbox: the query is one call of
Handler.GetHealthHandler by the Go net/rpc client (its own start included), the baseline one
`xargs -P N` over the probe directory writing every probe's output to a file. Runs alternate; the
medians of the wall times are printed with the difference and the ratio. statusward's resident memory
is read from /proc before the first query (idle) and as its peak after the last (VmHWM).

With --ref-bin-dir a second statusward, from another build, runs in a sandbox of its own and answers
the same query in every run; its median is printed with the now/ref ratio. With --count N each
statusward is then started again under callgrind and queried N and 2N times: the instructions it
executes per query (the difference over N) are printed too.
"""
import argparse
import contextlib
import json
import os
import statistics
import sys
import time
from pathlib import Path

import benchkit as bk
from benchkit import ROOT, memory_kib, row, target
from harness import SERVER_NAME, Sandbox, program_path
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


def prepare(sb, probes):
    for i in range(probes):
        sb.write(f"{sw.PROBE_DIR}/probe{i:02d}", PROBE % i, mode=0o755)


def query(sb, call, probes):
    """One health query: its wall time in ms, once every probe's report was accepted."""
    ms, text = timed(sb, call)
    reply = json.loads(text)
    accepted = len(json.loads(reply["JsonBytes"])["serviceHealth"]) if reply["HttpRespCode"] == 200 else 0
    if accepted != probes:
        raise RuntimeError(f"the query accepted {accepted} reports of {probes}: {reply}")
    return ms


def instructions(bin_dir, certs, call, probes, n):
    """What one health query costs a statusward from bin_dir run under callgrind, in instructions."""
    with bk.programs_from(bin_dir), Sandbox(hosts={SERVER_NAME: "127.0.0.1"}) as sb:
        sw.install(sb, certs)
        proc = sb.start([*bk.callgrind(sb, "statusward"), program_path("statusward")], name="statusward")
        sb.wait_port(sw.RPC_PORT, proc=proc, timeout=120)
        prepare(sb, probes)
        return bk.per_request(sb, proc, lambda k: [query(sb, call, probes) for _ in range(k)], n)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin-dir", default=os.environ.get("VORLIN_BIN_DIR", str(ROOT / "build")))
    ap.add_argument("--ref-bin-dir", help="a second build whose statusward is measured beside the first")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--probes", type=int, default=50)
    ap.add_argument("--count", type=int, default=0, metavar="N",
                    help="queries under callgrind, for the instructions per query (0: none)")
    a = ap.parse_args()
    # The query's client is a test tool, the same for both builds.
    client = str(Path(a.bin_dir) / "tests/e2e/statusward/gorpc/statuswardrpc")
    call = [client, f"127.0.0.1:{sw.RPC_PORT}", "Handler.GetHealthHandler", '{"runId":1}']

    shell = []
    queries = {"now": [], "ref": []}
    with bk.temp_certs() as certs:
        with contextlib.ExitStack() as stack:
            sandboxes, procs = {}, {}
            for build, bin_dir in (("now", a.bin_dir), *((("ref", a.ref_bin_dir),) if a.ref_bin_dir else ())):
                sb = sandboxes[build] = stack.enter_context(Sandbox(hosts={SERVER_NAME: "127.0.0.1"}))
                with bk.programs_from(bin_dir):
                    procs[build] = sw.start(sb, certs)
                prepare(sb, a.probes)
            sb, proc = sandboxes["now"], procs["now"]
            out = sb.scratch / "xargs.out"
            baseline = ["sh", "-c", f"printf '%s\\n' {sw.PROBE_DIR}/* | xargs -P {a.probes} -n 1 env > {out}"]
            idle = memory_kib(proc.pid)
            for run in range(a.runs):
                for build, other in sandboxes.items():
                    queries[build].append(query(other, call, a.probes))
                ms, _ = timed(sb, baseline)
                if len(out.read_text().splitlines()) != a.probes:
                    raise RuntimeError("the baseline collected fewer reports than probes")
                shell.append(ms)
                print(f"run {run + 1}: " + ", ".join(f"query {b} {q[-1]:.1f} ms" for b, q in queries.items() if q)
                      + f", xargs {shell[-1]:.1f} ms", file=sys.stderr)
            after = memory_kib(proc.pid)
            alive = all(p.running() for p in procs.values())
        counts = {build: instructions(bin_dir, certs, call, a.probes, a.count)
                  for build, bin_dir in (("now", a.bin_dir), ("ref", a.ref_bin_dir)) if a.count and bin_dir}

    q, s = statistics.median(queries["now"]), statistics.median(shell)
    print(f"\nhealth query over {a.probes} probes sleeping 100 ms each; medians of {a.runs} runs "
          "(wall time from a process spawned in the sandbox)")
    widths = (28, 10, 10, 8, 7)
    print(row(["", "statusward", "xargs -P", "diff", "ratio"], widths))
    print(row(["wall ms", f"{q:.1f}", f"{s:.1f}", f"{q - s:.1f}", f"{q / s:.2f}"], widths))
    if a.ref_bin_dir:
        r = statistics.median(queries["ref"])
        print(row(["", "now", "ref", "diff", "now/ref"], widths))
        print(row(["wall ms", f"{q:.1f}", f"{r:.1f}", f"{q - r:.1f}", f"{q / r:.2f}"], widths))
        if counts:
            now, was = counts["now"], counts["ref"]
            print(row(["instructions per query", f"{now:.0f}", f"{was:.0f}", f"{now - was:.0f}", f"{now / was:.2f}"],
                      widths))
    elif counts:
        print(row(["instructions per query", f"{counts['now']:.0f}", "", "", ""], widths))
    if counts:
        print(f"instructions per query: statusward's under callgrind, the difference between {2 * a.count} and "
              f"{a.count} queries over {a.count}")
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
