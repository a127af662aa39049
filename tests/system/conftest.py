"""The booted system every case shares: the package installed by apt, the directory, a fake OSTRA and
stub local services running as units beside the agents, and the agents' certificates in place."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path[:0] = [str(REPO / "tests" / "e2e"), str(REPO / "tests" / "e2e" / "hubward")]
from harness import directory, make_certs  # noqa: E402
import hubward_env as hw  # noqa: E402

from container import STAGE_INSIDE, Machine, log  # noqa: E402

BUILD = Path(os.environ["VORLIN_BIN_DIR"]).resolve()
CACHE = Path(os.environ.get("VORLIN_SYSTEM_ROOT", BUILD / "system-root"))
DEB = Path(os.environ["VORLIN_DEB"])
STATE = "/var/lib/systest"  # the helpers' files inside the container
CERTS = f"{STAGE_INSIDE}/certs"
# The deployment around the agents and its tools (firewalld reads the protocol names from netbase).
HELPERS = ["firewalld", "netbase", "logrotate", "slapd", "python3"]
UNITS = ("brel-hubward.service", "brel-statusward.service")
STUB_PORTS = (65300, 65302)  # migration and telemetry agents; statusward is the real one


def helper_units():
    """The deployment's other programs as units of the container."""
    return {
        "systest-directory.service": (
            "[Service]\nExecStart=/usr/sbin/slapd -F " + STATE + "/slapd/slapd.d -h ldaps:/// -d 256\n"),
        "systest-ostra.service": (
            f"[Service]\nExecStart=/usr/bin/python3 {STAGE_INSIDE}/fake_ostra.py {STATE}/ostra.json\n"),
        "systest-stub@.service": (
            f"[Service]\nExecStart={STAGE_INSIDE}/rpcstub --port %i --record {STATE}/stub-%i.jsonl\n"),
    }


def ostra_script(record):
    """The fake OSTRA's script: this agent's configuration record, the token and dashboard paths."""
    return json.dumps({"cert": f"{CERTS}/server.crt", "key": f"{CERTS}/server.key", "client_ca": f"{CERTS}/ca.crt",
                       "host": "127.0.0.1", "port": hw.OSTRA_PORT, "record": f"{STATE}/ostra-requests.jsonl",
                       "routes": {hw.GETAGTCONF: [{"status": 200, "body": json.dumps(record)}]}, "tokens": {}})


def stage_files(stage):
    shutil.rmtree(stage, ignore_errors=True)
    stage.mkdir(parents=True)
    shutil.copy(DEB, stage / "vorlin-agents.deb")
    shutil.copy(hw.FAKE_OSTRA, stage / "fake_ostra.py")
    shutil.copy(BUILD / "tests" / "fakes" / "rpcstub" / "rpcstub", stage / "rpcstub")
    shutil.copy(HERE / "inside" / "agent_client.py", stage / "agent_client.py")
    certs = make_certs(stage / "certs")
    for f in (stage / "certs").iterdir():
        f.chmod(0o644)  # only the stage's copies; the agent's key is written 0600 below
    return certs


def lay_out(m, certs):
    """What an operator puts in place before starting the agents, and the deployment around them."""
    m.write("/etc/opt/vorlin/certs/ca.pem", certs.ca.read_bytes())
    m.write("/etc/ssl/servercerts/servercert.pem", certs.server_cert.read_bytes())
    m.write("/etc/ssl/servercerts/serverkey.pem", certs.server_key.read_bytes(), 0o600)
    m.write(directory.YRD_CONF, f"yrd.server-name={directory.SERVER_HOST}\nyrd.server-context=OU=srv.O=corp\n"
            "base.tree-name=TREE1\n")
    m.write(directory.CRED_TOOL, "#!/bin/sh\ncase \"$1\" in\n"
            f"  username) echo '{directory.PROXY_USER}' ;;\n  password) echo '{directory.PROXY_PASSWORD}' ;;\n"
            "  *) exit 1 ;;\nesac\n", 0o755)
    m.write("/etc/hosts", "127.0.0.1 localhost agent.test\n::1 localhost ip6-localhost\n")
    config, data = directory.ldifs(f"{STATE}/slapd", f"{CERTS}/ca.crt", f"{CERTS}/server.crt",
                                   f"{CERTS}/server.key", [f"127.0.0.1:{hw.OSTRA_PORT}"])
    m.write(f"{STATE}/slapd/config.ldif", config)
    m.write(f"{STATE}/slapd/data.ldif", data)
    m.path(f"{STATE}/slapd/slapd.d").mkdir(parents=True)
    m.path(f"{STATE}/slapd/data").mkdir()
    for db, name in (("0", "config.ldif"), ("1", "data.ldif")):
        m.run(["slapadd", "-q", "-n", db, "-F", f"{STATE}/slapd/slapd.d", "-l", f"{STATE}/slapd/{name}"])
    m.write(f"{STATE}/ostra.json", ostra_script(hw.CONFIG))
    for name, text in helper_units().items():
        m.write(f"/etc/systemd/system/{name}", text)
    # Every agent line kept (the rotation case counts them); an operator sets this the same way.
    for unit in UNITS:
        m.write(f"/etc/systemd/system/{unit}.d/loglevel.conf", "[Service]\nEnvironment=LOGLEVEL=debug\n")
    m.run(["systemctl", "daemon-reload"])
    # The manager's own debug lines show each notification an agent sends (READY=1, STATUS=, STOPPING=1).
    m.run(["systemd-analyze", "log-level", "debug"])


@pytest.fixture(scope="session")
def machine():
    stage = CACHE / "stage"
    certs = stage_files(stage)
    m = Machine(CACHE, stage)
    m.prepare()
    deb = f"{STAGE_INSIDE}/vorlin-agents.deb"
    log("downloading the package's dependencies and the helpers")
    m.offline_run(["apt-get", "install", "-y", "-q", "--download-only", "--no-install-recommends", deb, *HELPERS])
    log("booting")
    m.boot()
    try:
        # The package alone first, as an operator installs it: apt brings what it declares.
        env = {"DEBIAN_FRONTEND": "noninteractive"}
        m.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", deb], env=env,
              timeout=300)
        m.installed_alone = {p: m.run(["ldd", f"/opt/vorlin/dashboard/bin/{p}"], check=False)
                             for p in ("hubward", "statusward", "selfprobe")}
        m.enabled_after_install = {u: m.run(["systemctl", "is-enabled", u], check=False).stdout.strip()
                                   for u in UNITS}
        m.active_after_install = {u: m.run(["systemctl", "is-active", u], check=False).stdout.strip()
                                  for u in UNITS}
        m.sh("echo 'slapd slapd/no_configuration boolean true' | debconf-set-selections")
        log("installing the helpers")
        m.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", *HELPERS], env=env,
              timeout=600)
        m.run(["systemctl", "disable", "--now", "slapd.service"], check=False)
        lay_out(m, certs)
        m.certs = certs
        yield m
    except BaseException:
        print(m.run(["journalctl", "--no-pager", "-n", "200"], check=False).stdout)
        raise
    finally:
        m.poweroff()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    if rep.when == "call" and rep.failed and "machine" in item.funcargs:
        m = item.funcargs["machine"]
        r = m.run(["journalctl", "--no-pager", "-n", "120", "-u", "brel-*", "-u", "systest-*"], check=False)
        rep.sections.append(("journal (last lines)", r.stdout))
