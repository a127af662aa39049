"""Both agents' configuration fetch against an OSTRA that redirects to plain HTTP or answers 1 GiB:
the fetch fails with its reason in the log, nothing reaches the plain listener, and the agent's peak
stays within the answer cap's worth (the slow cases are in bench/attack/hostile_ostra.sh)."""
from pathlib import Path

import pytest

from hostile_ostra_env import HostileOstra, fetch_lines, gigabyte, redirect_to_http, start_agent
from harness import wait_until

CASES = {
    # The log quotes the quotes of the error text: the URL and the refusal are looked for apart.
    "redirect_to_http": (redirect_to_http, "http://127.0.0.1:9080/api/v1/config/srv/getagtconf"),
    "gigabyte": (gigabyte, "the answer's body is over the limit of 16 MiB; refused"),
}


def peak_rss_mib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    raise KeyError("VmHWM")


@pytest.mark.parametrize("agent", ["hubward", "statusward"])
@pytest.mark.parametrize("case", list(CASES))
def test_the_fetch_refuses_a_hostile_answer(sandbox, certs, agent, case):
    answer, reason = CASES[case]
    ostra = HostileOstra(sandbox, certs, answer)
    try:
        proc = start_agent(sandbox, certs, agent)
        refused = lambda: any(reason in line and "refused" in line for line in fetch_lines(sandbox, agent))  # noqa: E731
        wait_until(refused, 60, "the refusal in the log")
        assert proc.running()
        assert ostra.plain_connections == 0
        # A sanitizer build keeps freed memory in quarantine: its resident size says little.
        if "libasan" not in Path(f"/proc/{proc.pid}/maps").read_text():
            assert peak_rss_mib(proc.pid) < 80
    finally:
        ostra.close()
