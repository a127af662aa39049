"""First process of a sandbox: runs inside `unshare --mount --net --propagation private`.

It brings up loopback, mounts a tmpfs over each fixed directory, lays an overlay over each tool
directory (so fakes can appear at fixed paths such as /usr/bin/firewall-cmd without touching the
host), bind-mounts a private /etc/hosts, prints "ready" and then holds the namespaces open until its
standard input closes. Programs join the namespaces with nsenter, so this process never runs them.
"""
import json
import os
import subprocess
import sys


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def main():
    layout = json.loads(sys.argv[1])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for d in layout["tmpfs"]:
        # The mount point is the only trace left on the host; the content lives in this namespace.
        os.makedirs(d, exist_ok=True)
        mount("-t", "tmpfs", "-o", "mode=0755", "sandbox", d)
    scratch = layout["scratch"]
    for i, d in enumerate(layout["overlays"]):
        layer = os.path.join(scratch, "overlay", str(i))
        # upper and work must live on one non-overlay file system: a private tmpfs per layer.
        os.makedirs(layer, exist_ok=True)
        mount("-t", "tmpfs", "-o", "mode=0755", "sandbox", layer)
        os.mkdir(os.path.join(layer, "upper"))
        os.mkdir(os.path.join(layer, "work"))
        mount("-t", "overlay", "sandbox",
              "-o", f"lowerdir={d},upperdir={layer}/upper,workdir={layer}/work", d)
    if layout.get("hosts"):
        mount("--bind", layout["hosts"], "/etc/hosts")
    print("ready", flush=True)
    sys.stdin.read()  # EOF: the test is over (or the test runner died)


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # reported to the harness through stderr and the exit status
        print(f"sandbox set-up failed: {e}", file=sys.stderr, flush=True)
        sys.exit(1)
