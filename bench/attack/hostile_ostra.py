"""A hostile OSTRA (see hostile_ostra.sh): each case starts an agent in a fresh sandbox whose directory
names an OSTRA of our own making that answers the agent's configuration fetch the wrong way on
purpose. Each case prints its time, the agent's CPU, peak resident memory and descriptors, the lines
it logged about the fetch, and a verdict."""
import sys
import time

import benchkit as bk
from benchkit import ROOT, Sampler, cpu_seconds, descriptors, rss_mb
from harness import SERVER_NAME, Sandbox, wait_until

sys.path.insert(0, str(ROOT / "tests/e2e/ostra"))
from hostile_ostra_env import (LOG_FILES, HostileOstra, fetch_lines, gigabyte, gigabyte_chunked,  # noqa: E402
                               redirect_to_http, silence, start_agent, trickle)

IDLE_MB = 16          # the agents' idle figure before this work, the higher of the two
PEAK_OVER_IDLE_MB = 64
CPU_PER_MINUTE_S = 1.0
WATCH_S = 20          # how long a slow case is watched (the agent's own limit is 300 s)
AGENTS = list(LOG_FILES)


# The cases: how OSTRA answers (hostile_ostra_env), what the agent must have logged when it is quick.
CASES = [  # (answer, the log's words once the fetch has failed; None: it is still waiting at the end)
    (redirect_to_http, "refused: it leaves https"),
    (gigabyte, "over the limit of 16 MiB"),
    (gigabyte_chunked, "over the limit of 16 MiB"),
    (trickle, None),
    (silence, None),
]


def run(agent, case, words, certs):
    sb = Sandbox(hosts={SERVER_NAME: "127.0.0.1"})
    ostra = None
    try:
        ostra = HostileOstra(sb, certs, case)
        proc = start_agent(sb, certs, agent)
        pid = proc.pid
        wait_until(lambda: rss_mb(pid) > 0, 10, f"{agent} running")
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        sampler = Sampler(pid, 0.05)
        sampler.start()
        logged = lambda: any(words in line for line in fetch_lines(sb, agent))  # noqa: E731
        failed_in_time = True
        if words:
            try:
                wait_until(logged, 60, "the fetch's failure in the log")
            except TimeoutError:
                failed_in_time = False
            time.sleep(2)  # what follows the failure: the retry's wait, nothing more
        else:
            time.sleep(WATCH_S)
        took = time.monotonic() - t0
        cpu = cpu_seconds(pid) - cpu0
        fds = descriptors(pid)
        sampler.stop.set()
        lines = fetch_lines(sb, agent)
        cpu_per_minute = cpu * 60 / took
        # A quick case reads up to a cap's worth and stops: its CPU is that work, under a second in all.
        # A slow one waits: under a second a minute, or it spins.
        cpu_ok = cpu < CPU_PER_MINUTE_S if words else cpu_per_minute < CPU_PER_MINUTE_S
        ok = (failed_in_time and proc.running() and sampler.peak_rss < IDLE_MB + PEAK_OVER_IDLE_MB and cpu_ok
              and ostra.plain_connections == 0)
        print(f"{agent:10} {case.__name__:18} {took:5.1f}s  cpu {cpu:5.2f}s ({cpu_per_minute:4.2f} s/min)"
              f"  peak rss {sampler.peak_rss:5.1f} MiB  fds {sampler.peak_fds}->{fds}"
              f"  plain HTTP reached {ostra.plain_connections}x  {'HELD' if ok else 'FAILED'}", flush=True)
        for line in lines[-3:] or ["(nothing logged yet: the request's 300 s limit is still running)"]:
            print(f"    {line[:500]}", flush=True)
        return ok
    finally:
        if ostra:
            ostra.close()
        sb.close()


def main():
    agents = [a for a in AGENTS if a in sys.argv[1:]] or list(AGENTS)
    names = [n for n in sys.argv[1:] if n not in AGENTS]
    chosen = [(c, w) for c, w in CASES if not names or c.__name__ in names]
    with bk.temp_certs() as certs:
        results = [run(agent, case, words, certs) for agent in agents for case, words in chosen]
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
