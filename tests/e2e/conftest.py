"""Fixtures shared by every end-to-end test: certificates, a sandbox per test, the built programs."""
import os

import pytest

from harness import SERVER_NAME, Sandbox, guarded_deaths, make_certs


def pytest_configure(config):
    if os.geteuid() != 0:
        raise pytest.UsageError("end-to-end tests need root (mount and network namespaces)")


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def sandbox(request):
    # The server certificate's name resolves to loopback, as OSTRA would reach the agent.
    sb = Sandbox(hosts={SERVER_NAME: "127.0.0.1"})
    yield sb
    report = getattr(request.node, "rep_call", None)
    if report is not None and report.failed:
        # The programs' own output is the quickest way to see why a test failed.
        for proc in sb._procs:
            print(f"--- {proc.name} {proc.argv} status={proc.returncode}")
            print(f"stdout:\n{proc.stdout[-4000:]}\nstderr:\n{proc.stderr[-4000:]}")
    sb.close()


@pytest.fixture(autouse=True)
def guarded_programs_up():
    """A program that must stay up for the tests sharing its sandbox (Sandbox.guard) and died in an
    earlier case fails this one at once: a crash, not a row of client errors."""
    deaths = guarded_deaths()
    if deaths:
        pytest.fail("in an earlier case: " + "\n".join(deaths), pytrace=False)


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    if rep.when == "call" and not rep.skipped:
        # A guarded program that died during the case fails it with the death first: whatever the
        # case's own assertions said follows.
        deaths = guarded_deaths()
        if deaths:
            rep.outcome = "failed"
            rep.longrepr = "\n".join(deaths) + (f"\n{rep.longrepr}" if rep.longrepr else "")
    setattr(item, "rep_" + rep.when, rep)

