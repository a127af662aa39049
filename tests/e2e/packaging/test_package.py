"""The Debian package as an operator receives it: what it installs where, with which modes, and
units that the service manager accepts with the programs in place."""
import io
import os
import shutil
import stat
import subprocess
import tarfile
from pathlib import Path

import pytest

BIN_DIR = Path(os.environ["VORLIN_BIN_DIR"])
UNITS = ("brel-hubward.service", "brel-statusward.service")

# path in the package -> mode it must carry (directories the agents write into are not world-readable)
EXPECTED = {
    "opt/vorlin/dashboard/bin/hubward": 0o755,
    "opt/vorlin/dashboard/bin/statusward": 0o755,
    "opt/vorlin/dashboard/bin/selfprobe": 0o755,
    "lib/systemd/system/brel-hubward.service": 0o644,
    "lib/systemd/system/brel-statusward.service": 0o644,
    "etc/logrotate.d/vorlin-agents": 0o644,
    "var/opt/vorlin/log/hubward": 0o750,
    "var/opt/vorlin/log/statusward": 0o750,
    "etc/opt/vorlin/hubward": 0o750,
    "etc/opt/vorlin/dashboard": 0o750,
    "etc/opt/vorlin/certs": 0o755,
}


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    r = subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=BIN_DIR, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    (deb,) = out.glob("vorlin-agents_*.deb")
    root = out / "root"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    return deb, root


def test_files_modes_and_owners(package):
    deb, root = package
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True, capture_output=True).stdout
    members = {}
    with tarfile.open(fileobj=io.BytesIO(listing)) as tar:
        for m in tar.getmembers():
            members[m.name.removeprefix("./").rstrip("/")] = m
    for path, mode in EXPECTED.items():
        assert path in members, f"{path} missing from the package"
        m = members[path]
        assert stat.S_IMODE(m.mode) == mode, f"{path}: {oct(m.mode)}"
        assert (m.uname, m.gname) == ("root", "root"), path
    # Nothing lands outside the agents' own places and the system's unit and rotation folders.
    allowed = ("opt/vorlin", "etc/opt/vorlin", "var/opt/vorlin", "lib/systemd/system", "etc/logrotate.d")
    stray = [p for p in members if p and not any(p == a or p.startswith(a + "/") or a.startswith(p + "/")
                                                  for a in allowed)]
    assert stray == []
    control = subprocess.run(["dpkg-deb", "-f", str(deb), "Package", "Depends"], check=True,
                             capture_output=True, text=True).stdout
    assert "Package: vorlin-agents" in control and "libssl3" in control


def test_units_verify_with_the_programs_in_place(package, sandbox):
    _, root = package
    for prog in ("hubward", "statusward", "selfprobe"):
        sandbox.write(f"/opt/vorlin/dashboard/bin/{prog}", (root / "opt/vorlin/dashboard/bin" / prog).read_bytes(),
                      0o755)
    units = sandbox.scratch / "units"
    units.mkdir()
    for unit in UNITS:
        shutil.copy(root / "lib/systemd/system" / unit, units / unit)
    r = sandbox.run(["systemd-analyze", "verify", *(str(units / u) for u in UNITS)], timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stderr.strip() == "", r.stderr
    for unit in UNITS:
        text = (units / unit).read_text()
        assert "Type=notify" in text and "Restart=on-failure" in text, unit


@pytest.mark.skipif(shutil.which("logrotate") is None, reason="logrotate not installed")
def test_log_rotation_snippet_parses(package, tmp_path):
    _, root = package
    state = tmp_path / "state"
    r = subprocess.run(["logrotate", "-d", "-s", str(state), str(root / "etc/logrotate.d/vorlin-agents")],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert "postrotate" in (root / "etc/logrotate.d/vorlin-agents").read_text()
