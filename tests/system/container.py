"""A booted Debian 12 in a container: a minimal root made once by debootstrap and kept, a fresh
overlay of it per run, systemd-nspawn on a private network, and commands run inside through the
container's namespaces (the real systemctl, journalctl, firewall-cmd, logrotate and ps)."""
import os
import shutil
import subprocess
import time
from pathlib import Path

SUITE = "bookworm"
MIRROR = os.environ.get("VORLIN_SYSTEM_MIRROR", "http://deb.debian.org/debian")
# Enough to boot: the package brings its own dependencies through apt.
BOOT_PACKAGES = "systemd,systemd-sysv,dbus"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
STAGE_INSIDE = "/srv/systest"  # nspawn mounts a fresh /tmp, so files come in here, read-only


def log(msg):
    print(f"[system {time.strftime('%H:%M:%S')}] {msg}", flush=True)


def make_base(cache):
    """The debootstrapped root, made once and reused while its mark is there."""
    base = cache / "base"
    if (base / ".complete").exists():
        return base
    tmp = cache / "base.tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    shutil.rmtree(base, ignore_errors=True)
    log(f"debootstrap {SUITE} (minbase + {BOOT_PACKAGES}) into {base}")
    t = time.monotonic()
    subprocess.run(["debootstrap", "--variant=minbase", f"--include={BOOT_PACKAGES}", SUITE, str(tmp), MIRROR],
                   check=True, stdout=subprocess.DEVNULL)
    # A login prompt on the console would only wait; the machine has no other use for a terminal.
    (tmp / "etc/systemd/system/console-getty.service").symlink_to("/dev/null")
    (tmp / ".complete").write_text("")
    tmp.rename(base)
    log(f"debootstrap took {time.monotonic() - t:.0f} s")
    return base


class Machine:
    """One run's container: an overlay over the cached base (the base is never written), booted."""

    def __init__(self, cache, stage):
        self.cache = Path(cache)
        self.stage = Path(stage)
        self.run_dir = self.cache / "run"
        self.root = self.run_dir / "root"
        self.archives = self.cache / "archives"  # apt's downloads, kept between runs
        self.proc = None
        self.leader = None
        self.console = self.run_dir / "console.log"

    # -- the root ------------------------------------------------------------------------------------

    def prepare(self):
        base = make_base(self.cache)
        self.unmount()
        shutil.rmtree(self.run_dir, ignore_errors=True)
        for d in ("upper", "work", "root"):
            (self.run_dir / d).mkdir(parents=True)
        (self.archives / "partial").mkdir(parents=True, exist_ok=True)
        r = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                            f"lowerdir={base},upperdir={self.run_dir}/upper,workdir={self.run_dir}/work",
                            str(self.root)], capture_output=True, text=True)
        if r.returncode != 0:
            # No overlay here (the build folder on an overlay itself, say): a copy does the same, slower.
            log(f"no overlay ({r.stderr.strip()}); copying the base root")
            subprocess.run(["cp", "-a", "--reflink=auto", f"{base}/.", str(self.root)], check=True)

    def unmount(self):
        if self.root.is_mount():
            subprocess.run(["umount", "-l", str(self.root)], check=False)

    def path(self, inside):
        """The host's path of a file inside the container (the overlay is shared with it)."""
        return self.root / inside.lstrip("/")

    def write(self, inside, data, mode=0o644):
        p = self.path(inside)
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(data, str):
            data = data.encode()
        p.write_bytes(data)
        os.chmod(p, mode)

    def _nspawn(self, *extra):
        return ["systemd-nspawn", "-q", "-D", str(self.root), "--register=no", "--keep-unit",
                f"--bind-ro={self.stage}:{STAGE_INSIDE}", f"--bind={self.archives}:/var/cache/apt/archives",
                *extra]

    def offline_run(self, argv, timeout=600):
        """A command in the root before it boots, on the host's network (only apt's downloads)."""
        r = subprocess.run(self._nspawn("--pipe", "-E", "DEBIAN_FRONTEND=noninteractive", *argv),
                           capture_output=True, text=True, timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError(f"{argv} in the root failed ({r.returncode}):\n{r.stdout[-3000:]}{r.stderr[-3000:]}")
        return r

    # -- the booted system ---------------------------------------------------------------------------

    def boot(self, timeout=120):
        self.proc = subprocess.Popen(self._nspawn("-b", "--private-network", "--console=read-only"),
                                     stdin=subprocess.DEVNULL, stdout=open(self.console, "wb"),
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"systemd-nspawn ended ({self.proc.returncode}):\n{self.console.read_text()[-3000:]}")
            self.leader = self._find_leader()
            if self.leader:
                r = self.run(["systemctl", "is-system-running", "--wait"], check=False, timeout=timeout)
                if r.stdout.strip() in ("running", "degraded"):
                    return
            time.sleep(0.2)
        raise RuntimeError("the container did not boot in time:\n" + self.console.read_text()[-3000:])

    def _find_leader(self):
        try:
            children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()
        except OSError:
            return None
        for pid in children:
            try:
                if Path(f"/proc/{pid}/comm").read_text().strip() == "systemd":
                    return int(pid)
            except OSError:
                pass
        return None

    def run(self, argv, check=True, timeout=120, input=None, env=None):
        """A command inside the booted container (all its namespaces, a small clean environment)."""
        envs = [f"PATH={PATH}", "LANG=C.UTF-8", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0",
                *(f"{k}={v}" for k, v in (env or {}).items())]
        r = subprocess.run(["nsenter", "-t", str(self.leader), "-m", "-u", "-i", "-n", "-p", "-C", "-r", "-w",
                            "env", "-i", *envs, *argv], capture_output=True, text=True, timeout=timeout,
                           input=input)
        if check and r.returncode != 0:
            raise AssertionError(f"{argv} exited {r.returncode}:\n{r.stdout[-3000:]}{r.stderr[-3000:]}")
        return r

    def sh(self, script, **kw):
        return self.run(["sh", "-c", script], **kw)

    def show(self, unit, *props):
        """systemctl show's properties of a unit, as a dict."""
        out = self.run(["systemctl", "show", unit, *(f"--property={p}" for p in props)]).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def poweroff(self, timeout=60):
        if self.proc is None:
            return
        if self.proc.poll() is None and self.leader:
            self.run(["systemctl", "poweroff", "--no-block"], check=False, timeout=30)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        self.unmount()


if __name__ == "__main__":
    # `container.py CACHE`: make the root ahead of the test, e.g. while the programs compile.
    import sys
    make_base(Path(sys.argv[1]))
