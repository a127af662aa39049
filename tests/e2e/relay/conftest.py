"""One sandbox with hubward and scripted local services per test module; fresh scripts per test."""
import pytest

from harness import Sandbox
from relay_env import RelayEnv


def _env(request, certs, migration):
    sb = Sandbox()
    try:
        env = RelayEnv(sb, certs, migration=migration)
    except BaseException:
        sb.close()
        raise
    yield env
    sb.close()


@pytest.fixture(scope="module")
def relay_module(request, certs):
    yield from _env(request, certs, getattr(request.module, "MIGRATION_STUB", "cpp"))


@pytest.fixture
def env(relay_module, request):
    relay_module.reset()
    yield relay_module
    report = getattr(request.node, "rep_call", None)
    if report is not None and report.failed:
        for proc in relay_module.sb._procs:
            print(f"--- {proc.name} status={proc.returncode}\nstderr:\n{proc.stderr[-3000:]}")
        print("--- hubward log since the test began:\n" + "\n".join(relay_module.errors()))
