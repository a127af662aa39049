"""statusward registering the server with the dashboard through real tokens from the fake OSTRA: at
start-up, and again when a pushed configuration moves the agent port."""
import json

import statusward_env as sw
import hubward_env as hw

def registrations(ostra):
    return [r for r in ostra.requests() if r["path"] == sw.REGISTER]


def test_registers_the_server_with_an_issued_token_and_again_on_a_new_port(sandbox, certs):
    ostra, _ = sw.start_with_tokens(sandbox, certs)
    # The fake answers its register path 200 only to an access token it issued itself.
    line = sandbox.wait_file(sw.LOG_FILE, r"Registered agent : (\S+) with dashboard\. Host (\S+), Fdn")
    assert line.group(2) == "agent.test:8000"
    paths = [r["path"] for r in ostra.requests()]
    assert paths.index("/api/v1/auth/srv/gettoken") < paths.index(sw.REGISTER)
    (first,) = registrations(ostra)
    entry = json.loads(first["body"])
    assert entry["iscluster"] is False and entry["host"] == "agent.test:8000"

    reply = sw.rpc(sandbox, "UpdateAgentConfig", hw.config(agtport="8100"))
    assert reply["HttpRespCode"] == 0
    again = registrations(ostra)[1:]
    assert [json.loads(r["body"])["host"] for r in again] == ["agent.test:8100"]
    # The same port pushed again registers nothing more.
    sw.rpc(sandbox, "UpdateAgentConfig", hw.config(agtport="8100"))
    assert len(registrations(ostra)) == 2
