"""hubward against nginx over mutual TLS, side by side in one sandbox (see run.sh for how to run it).

Both servers use the same certificates and give the same answer (POST to a path without a route:
404 "404 page not found\n", text/plain). h2load, made to present the client certificate by the
sslshim LD_PRELOAD library, measures requests per second and the p50/p99 latency of every request
(from its per-request log) over HTTP/1.1 keep-alive (64 connections) and over HTTP/2 (one connection,
64 concurrent streams). Before that, 256 idle mTLS connections are opened to each fresh server and
resident memory is read. Medians of the runs are printed with hubward/nginx ratios.

With --ref-bin-dir a second hubward, from another build, runs in a sandbox of its own beside the first
and takes its turn in every run; its medians are printed with now/ref ratios. With --count N each hubward
is then started again under callgrind and each load is sent as N and as 2N requests (h2load -n): the
instructions hubward executes per request, the difference over N (so the handshakes drop out), are
printed beside the other figures.
"""
import argparse
import contextlib
import os
import re
import ssl
import statistics
import sys
from pathlib import Path

import benchkit as bk
from benchkit import ROOT
from harness import SERVER_NAME, Sandbox
import hubward_env as hw

NGINX_PORT = 8443
LOADS = {
    "HTTP/1.1 keep-alive, 64 conns": ["--h1", "-c", "64"],
    "HTTP/2, 1 conn x 64 streams": ["-c", "1", "-m", "64"],
}

NGINX_CONF = """daemon off;
master_process on;
worker_processes auto;
pid {dir}/nginx.pid;
error_log stderr error;
events {{ worker_connections 2048; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body; proxy_temp_path {dir}/proxy; fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi; scgi_temp_path {dir}/scgi;
  keepalive_requests 1000000;
  server {{
    listen {port} ssl http2;
    ssl_certificate {certs.server_cert};
    ssl_certificate_key {certs.server_key};
    ssl_client_certificate {certs.ca};
    ssl_verify_client on;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {{
      default_type "text/plain; charset=utf-8";
      add_header X-Content-Type-Options nosniff;
      return 404 "404 page not found\\n";
    }}
  }}
}}
"""


def start_nginx(sb, certs):
    d = sb.scratch / "nginx"
    d.mkdir()
    (d / "nginx.conf").write_text(NGINX_CONF.format(dir=d, port=NGINX_PORT, certs=certs))
    proc = sb.start(["nginx", "-p", str(d), "-c", str(d / "nginx.conf"), "-e", "stderr"], name="nginx")
    sb.wait_port(NGINX_PORT, proc=proc)
    return proc


def h2load(sb, certs, shim, port, load, duration=None, requests=None):
    """One h2load run for `duration` seconds after a second's warm-up, or of `requests` requests:
    (requests per second, p50 ms, p99 ms)."""
    log = sb.scratch / f"h2load-{port}.log"
    body = sb.scratch / "body.json"  # h2load cannot send an empty body file
    body.write_bytes(b'{"runId":1}')
    length = ["-n", str(requests)] if requests else ["-D", str(duration), "--warm-up-time", "1"]
    argv = ["h2load", "-t", "1", *length, "-d", str(body),
            "--log-file", str(log), *LOADS[load], f"https://{SERVER_NAME}:{port}/bench/no/route"]
    env = {"LD_PRELOAD": shim, "SSLSHIM_CERT": str(certs.client_cert),
           "SSLSHIM_KEY": str(certs.client_key)}
    r = sb.run(argv, timeout=(duration or 0) + 600, env=env)
    out = r.stdout
    m = re.search(r"finished in [\d.]+m?s, ([\d.]+) req/s", out)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    errored = re.search(r"(\d+) errored", out)
    if not (m and codes and int(codes.group(3)) > 0 and errored.group(1) == "0"):
        raise RuntimeError(f"h2load against port {port} failed:\n{out}\n{r.stderr}")
    # Status 0: a request still in flight when the timed run ended, never answered.
    rows = [row for line in log.read_text().splitlines() if line and (row := line.split("\t"))[1] != "0"]
    log.unlink()
    # nginx answers a client without a certificate with 400: every answer must be the 404.
    if any(status != "404" for _, status, _ in rows):
        raise RuntimeError(f"unexpected statuses from port {port}: {set(r[1] for r in rows)}")
    lat = sorted(int(duration) for _, _, duration in rows)
    pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] / 1000.0  # noqa: E731
    return float(m.group(1)), pick(0.50), pick(0.99)


def rss_kib(pids):
    total = 0
    for pid in pids:
        status = Path(f"/proc/{pid}/status").read_text()
        total += int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1))
    return total


def nginx_pids(sb, master):
    kids = Path(f"/proc/{master.pid}/task/{master.pid}/children").read_text().split()
    return [master.pid, *map(int, kids)]


def idle_connections(sb, certs, port, count):
    """Opens `count` mTLS connections, each after one answered request, and leaves them open."""
    ctx = ssl.create_default_context(cafile=str(certs.ca))
    ctx.load_cert_chain(str(certs.client_cert), str(certs.client_key))
    ctx.set_alpn_protocols(["http/1.1"])
    conns = []
    for _ in range(count):
        c = ctx.wrap_socket(sb.connect(port), server_hostname=SERVER_NAME)
        c.sendall(b"POST /bench/no/route HTTP/1.1\r\nHost: agent.test\r\nContent-Length: 0\r\n\r\n")
        reply = b""
        while not reply.endswith(b"404 page not found\n"):
            reply += c.recv(4096)
        conns.append(c)
    return conns


def instructions(bin_dir, certs, shim, loads, requests):
    """{load: instructions per request} of a hubward from bin_dir run under callgrind."""
    with bk.programs_from(bin_dir), Sandbox(hosts={SERVER_NAME: "127.0.0.1"}) as sb:
        hub = hw.start(sb, certs, wait=False, wrapper=bk.callgrind(sb, "hubward"))
        sb.wait_port(8000, proc=hub, timeout=120)
        return {load: bk.per_request(sb, hub, lambda n: h2load(sb, certs, shim, 8000, load, requests=n), requests)
                for load in loads}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin-dir", default=os.environ.get("VORLIN_BIN_DIR", str(ROOT / "build")))
    ap.add_argument("--ref-bin-dir", help="a second build whose hubward is measured beside the first")
    ap.add_argument("--shim", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--idle", type=int, default=256)
    ap.add_argument("--count", type=int, default=0, metavar="N",
                    help="requests per load under callgrind, for the instructions per request (0: none)")
    a = ap.parse_args()
    builds = {"hubward": a.bin_dir, **({"ref": a.ref_bin_dir} if a.ref_bin_dir else {})}

    with bk.temp_certs() as certs, contextlib.ExitStack() as stack:
        servers, hubs = {}, {}  # servers: name -> (sandbox, port, its processes' ids)
        for name, bin_dir in builds.items():
            sb = stack.enter_context(Sandbox(hosts={SERVER_NAME: "127.0.0.1"}))
            with bk.programs_from(bin_dir):
                hub = hubs[name] = hw.start(sb, certs)
            servers[name] = (sb, 8000, lambda hub=hub: [hub.pid])
            if name == "hubward":
                nginx = start_nginx(sb, certs)
                servers["nginx"] = (sb, NGINX_PORT, lambda sb=sb: nginx_pids(sb, nginx))
        # Memory first, in fresh processes: what the load leaves on the heap would blur it.
        memory = {}
        for name, (sb, port, pids) in servers.items():
            before = rss_kib(pids())
            conns = idle_connections(sb, certs, port, a.idle)
            memory[name] = (before, rss_kib(pids()))
            for c in conns:
                c.close()
        results = {(load, name): [] for load in LOADS for name in servers}
        for run in range(a.runs):
            for load in LOADS:
                for name, (sb, port, _) in servers.items():
                    results[load, name].append(h2load(sb, certs, a.shim, port, load, a.duration))
                    print(f"run {run + 1} {load:32} {name:8} {results[load, name][-1]}", file=sys.stderr)
        dead = [name for name, hub in hubs.items() if not hub.running()]
        counts = {name: instructions(bin_dir, certs, a.shim, LOADS, a.count) for name, bin_dir in builds.items()
                  if a.count}

    print(f"\nmutual TLS, trivial 404 answer; medians of {a.runs} runs of {a.duration} s (h2load, 1 thread)")
    names = list(servers)
    widths = (32, 8, *(10 for _ in names), 7, *((7,) if "ref" in names else ()))
    print(bk.row(["load", "metric", *names, "hw/nginx", *(["now/ref"] if "ref" in names else [])], widths))
    verdicts = []
    for load in LOADS:
        for i, metric in enumerate(("req/s", "p50 ms", "p99 ms")):
            m = {name: statistics.median(r[i] for r in results[load, name]) for name in names}
            ratios = [m["hubward"] / m["nginx"], *([m["hubward"] / m["ref"]] if "ref" in m else [])]
            print(bk.row([load, metric, *(f"{m[n]:.2f}" for n in names), *(f"{r:.2f}" for r in ratios)], widths))
            if metric == "req/s":
                verdicts.append(f"{load}: hubward/nginx {ratios[0]:.2f} (target >= 0.80: "
                                f"{'met' if ratios[0] >= 0.8 else 'MISSED'})")
        if counts:
            per = {name: counts[name][load] for name in counts}
            cells = [f"{per[n]:.0f}" if n in per else "" for n in names]
            print(bk.row([load, "instr/rq", *cells, "", *([f"{per['hubward'] / per['ref']:.2f}"] if "ref" in per else [])],
                         widths))
    if counts:
        print(f"instr/rq: instructions hubward executes per request under callgrind, the difference between "
              f"{2 * a.count} and {a.count} requests over {a.count}")
    for name, (before, after) in memory.items():
        print(f"{name:8} VmRSS {before / 1024:6.1f} MiB idle, {after / 1024:6.1f} MiB with {a.idle} "
              f"idle mTLS connections")
    hub_mib = memory["hubward"][1] / 1024
    verdicts.append(f"hubward memory at {a.idle} connections {hub_mib:.1f} MiB (target < 16: "
                    f"{'met' if hub_mib < 16 else 'MISSED'})")
    print("\n".join(verdicts))
    if dead:
        print(f"{', '.join(dead)} died during the benchmark", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
