"""The migration agent's relay routes end to end: curl -> hubward -> our RPC stub of the agent."""
import re

import pytest

from migration_cases import (FLAG_ROUTES, MAIN_PATH, ROUTES, SERVICE_FAILURES, UPLOAD_AGENT_FAILED, expect_args,
                             ids, two_requests_at_once)
from relay_env import assert_body, assert_error, assert_plain, dial_refused, server_connections

CONTACT = "Error while contacting migration agent via Rpc call , "


@pytest.mark.parametrize("http", ["1.1", "2"])
@pytest.mark.parametrize("case, path, request_, method, arg, reply, status, body", MAIN_PATH, ids=ids(MAIN_PATH))
def test_main_path(env, http, case, path, request_, method, arg, reply, status, body):
    if reply is not None:
        env.migration.script(**{method: {"reply": reply}})
    r = env.post(path, http=http, **request_)
    assert r.version == http
    assert_body(r, status, body)
    if body:
        assert r.headers["content-type"] == "text/plain; charset=utf-8"
    [(got_method, got_arg)] = env.migration.calls()
    assert got_method == method
    expect_args(got_arg, arg)
    assert env.errors() == []


TIER_MSG = "Could not unmarshal tier operation request from OSTRA with error "
LIST_MSG = "Could not unmarshal list volume operation request from OSTRA"
FILE_MSG = "Could not unmarshal file status request from OSTRA "
TWV_MSG = "Could not unmarshal twv migration request from OSTRA "
PING_MSG = "Could not unmarshal ping epoch request from OSTRA "
BAD_X = "invalid character 'x' looking for beginning of value"
JOB_DATA = "ErrUplAgentIncorrectJobData"
FAILED_REQ = "ErrAgentFailedRequest"

# (case id, path, request, status, code or None for a plain reply, detail or text, error lines logged)
INPUT_ERRORS = [
    ("collector without root", "/MigrateAll", {}, 400, None, "Please specify a path", []),
    ("collector with empty root", "/MigrateAll", dict(query="root=&x=1"), 400, None, "Please specify a path", []),
    ("stop with letters as run id", "/api/v1/jobs", dict(query="stop=1&runid=abc"), 400, JOB_DATA,
     "Incorrect job data", []),
    ("stop=false without run id, body not read", "/api/v1/jobs", dict(query="stop=false", body={"runId": 1}), 400,
     JOB_DATA, "Incorrect job data", []),
    ("stop with signed run id", "/api/v1/jobs", dict(query="stop=1&runid=%2B42"), 400, JOB_DATA,
     "Incorrect job data", []),
    ("stop with negative run id", "/api/v1/jobs", dict(query="stop=1&runid=-1"), 400, JOB_DATA,
     "Incorrect job data", []),
    ("stop with spaced run id", "/api/v1/jobs", dict(query="stop=1&runid=%2042"), 400, JOB_DATA,
     "Incorrect job data", []),
    ("stop with run id over 64 bits", "/api/v1/jobs", dict(query="stop=1&runid=18446744073709551616"), 400,
     JOB_DATA, "Incorrect job data", []),
    ("job body cut short", "/api/v1/jobs", dict(body="{\"runId\":"), 400, JOB_DATA,
     "Error decoding policy request, unexpected EOF", []),
    ("job run id as text", "/api/v1/jobs", dict(body={"runId": "11"}), 400, JOB_DATA,
     "Error decoding policy request, json: cannot unmarshal string into Go struct field Pyra2AgentJob.runId "
     "of type uint64", []),
    ("job isrecall over 8 bits", "/api/v1/jobs", dict(body={"isrecall": 256}), 400, JOB_DATA,
     "Error decoding policy request, json: cannot unmarshal number 256 into Go struct field "
     "Pyra2AgentJob.isrecall of type uint8", []),
    ("tier without primary", "/api/v1/tiers", dict(body={"primary": "", "secondary": "s"}), 400,
     "ErrUplAgentPrimaryVolNotSpecified", "Primary volume name not specified", ["Primary volume name not specified"]),
    ("tier body not JSON", "/api/v1/tiers", dict(body="xyz"), 400, FAILED_REQ,
     f"{TIER_MSG}{BAD_X}, {BAD_X}", [TIER_MSG + BAD_X]),
    ("tier empty body", "/api/v1/tiers", {}, 400, FAILED_REQ, f"{TIER_MSG}EOF, EOF", [TIER_MSG + "EOF"]),
    ("volumes with a wrong type", "/api/v1/volumes", dict(body={"twvpair": "yes"}), 400, FAILED_REQ,
     f"{LIST_MSG}, json: cannot unmarshal string into Go struct field Ostra2AgentListVolumeRequestT.twvpair of "
     "type bool", [LIST_MSG]),
    ("stop job with negative run id", "/api/v1/stopjob", dict(body={"runId": -1}), 400, JOB_DATA,
     "Could not get run id from job stop request", []),
    ("run status with run id as text", "/api/v1/runstatus", dict(body={"runId": "5"}), 400, JOB_DATA,
     "Could not get run id and instance from run status request", []),
    ("file status path not a list", "/api/v1/filestatus", dict(body={"path": "/a"}), 400, FAILED_REQ,
     FILE_MSG + "json: cannot unmarshal string into Go struct field FileStatusRequestT.path of type []string, "
     "json: cannot unmarshal string into Go struct field FileStatusRequestT.path of type []string",
     [FILE_MSG + "json: cannot unmarshal string into Go struct field FileStatusRequestT.path of type []string"]),
    ("file status split cut short", "/api/v1/filestatussplit", dict(body="["), 400, FAILED_REQ,
     FILE_MSG + "unexpected EOF, unexpected EOF", [FILE_MSG + "unexpected EOF"]),
    ("twv tier id over 32 bits", "/api/v1/twvtoostramigration", dict(body={"tierid": 4294967296}), 400,
     FAILED_REQ,
     TWV_MSG + "json: cannot unmarshal number 4294967296 into Go struct field TWVToOSTRAMigrationRequestT.tierid "
     "of type uint32, json: cannot unmarshal number 4294967296 into Go struct field "
     "TWVToOSTRAMigrationRequestT.tierid of type uint32",
     [TWV_MSG + "json: cannot unmarshal number 4294967296 into Go struct field TWVToOSTRAMigrationRequestT.tierid "
      "of type uint32"]),
    ("remove cbv volume as number", "/api/v1/removecbv", dict(body={"volume": 5}), 400, JOB_DATA,
     "Could not get volume from remove cbv request", []),
    ("ping epoch empty body", "/api/v1/pingepoch", {}, 400, FAILED_REQ, PING_MSG + "EOF, EOF", [PING_MSG + "EOF"]),
]


@pytest.mark.parametrize("case, path, request_, status, code, detail, logged", INPUT_ERRORS, ids=ids(INPUT_ERRORS))
def test_input_errors_are_answered_without_relaying(env, case, path, request_, status, code, detail, logged):
    r = env.post(path, **request_)
    if code is None:
        assert_plain(r, status, detail)
    else:
        assert_error(r, status, code, detail)
    assert env.migration.calls() == []
    assert env.errors() == logged


@pytest.mark.parametrize("route", ROUTES)
def test_agent_down_answers_503(env, route):
    path, request_, _ = ROUTES[route]
    env.migration.stop()
    r = env.post(path, **request_)
    assert_error(r, 503, "ErrContactingAgentFailed", re.compile(re.escape(CONTACT) + dial_refused(65300)))
    # Only the dial function's line: no request line, no call failure line.
    [line] = env.errors()
    assert re.fullmatch("Error initialising migration rpc client in agent err: " + dial_refused(65300), line)


@pytest.mark.parametrize("route", ROUTES)
def test_call_failed_by_the_agent_answers_503(env, route):
    path, request_, method = ROUTES[route]
    env.migration.script(**{method: {"error": "agent <busy> & tired"}})
    r = env.post(path, **request_)
    assert_error(r, 503, "ErrContactingAgentFailed", CONTACT + "agent <busy> & tired")
    assert len(env.migration.calls()) == 1


def test_refused_rpc_opening_answers_503(env):
    env.migration.script(connect="refuse")
    r = env.post("/api/v1/runstatus", body={"runId": 1})
    assert_error(r, 503, "ErrContactingAgentFailed",
                 re.compile(re.escape(CONTACT) + r"dial-http tcp (localhost|127\.0\.0\.1|\[::1\]):65300: "
                                                 r"unexpected HTTP response: 200 OK"))


def test_agent_dying_mid_call_answers_503_and_hubward_goes_on(env):
    env.migration.script(TierHandler={"crash": True})
    r = env.post("/api/v1/tiers", body={"primary": "p"})
    assert r.status == 503 and '"code":"ErrContactingAgentFailed"' in r.body, r
    env.migration.reset()
    assert env.post("/api/v1/tiers", body={"primary": "p"}).status == 200


@pytest.mark.parametrize("route, reply, status, kind, logged", SERVICE_FAILURES, ids=ids(SERVICE_FAILURES))
def test_agent_reported_failure(env, route, reply, status, kind, logged):
    path, request_, method = ROUTES[route]
    env.migration.script(**{method: {"reply": reply}})
    r = env.post(path, **request_)
    if kind == "error":
        # Our stub cannot send an underlying error (the Go stub test covers the cause): no cause here.
        assert_error(r, status, reply["HttpErrorCode"], reply["HttpErrorMessage"])
    elif kind == "empty":
        assert_body(r, status, "")
    else:
        assert_plain(r, status, kind[1])
    assert env.errors() == logged


@pytest.mark.parametrize("route", sorted(FLAG_ROUTES))
def test_flag_routes_do_not_read_the_agents_answer(env, route):
    path, request_, method = ROUTES[route]
    env.migration.script(**{method: {"reply": False}})
    assert_body(env.post(path, **request_), 200, "")


# A status outside what HTTP can send as a final answer is replaced by 502 (and logged).
@pytest.mark.parametrize("route, reply, status, body", [
    ("tier", dict(Err=True, HttpErrorCode="ErrUnknownVolume", HttpErrorMessage="m", HttpRespCode=0), 502, None),
    ("run status", dict(Err=True, HttpRespCode=1000), 502, ""),
    ("collector", dict(Err=True, HttpErrorMessage="m", HttpRespCode=-1), 502, "m\n"),
    ("twv", dict(HttpRespCode=99, JsonBytes="{\"a\":1}"), 502, "{\"a\":1}"),
    ("ping epoch", dict(HttpRespCode=101), 502, ""),
    ("ping epoch", dict(HttpRespCode=999), 999, ""),
    ("ping epoch", dict(HttpRespCode=204, JsonBytes="{}"), 204, ""),
], ids=["error 0", "run status 1000", "collector -1", "twv 99", "ping 101", "ping 999", "ping 204"])
def test_service_status_outside_http_answers_502(env, route, reply, status, body):
    path, request_, method = ROUTES[route]
    env.migration.script(**{method: {"reply": reply}})
    r = env.post(path, **request_)
    assert r.status == status, r
    if body is None:
        assert_error(r, 502, "ErrUnknownVolume", "m")
    else:
        assert r.body == body
    bad = reply["HttpRespCode"]
    invalid = [f"Local service answered with the invalid HTTP status {bad}; answering 502"]
    assert [e for e in env.errors() if e != UPLOAD_AGENT_FAILED] == (invalid if status == 502 else [])


def test_two_requests_at_once_use_two_connections(env):
    two_requests_at_once(env)


def test_two_streams_of_one_h2_connection_use_two_rpc_connections(env):
    gate = env.migration.gate()
    env.migration.script(RunStatusHandler={"hold": gate.path, "reply": {"JsonBytes": "{}"}})
    argv = env.curl_argv("/api/v1/runstatus", body={"runId": 3}, http="2",
                         extra=["--parallel", "-w", "%{http_version} %{http_code} "
                                "%{num_connects}\\n", "-o", "/dev/null", "-o", "/dev/null"])
    argv.append(argv[-1])  # the same URL twice: two streams, multiplexed
    proc = env.sb.start(argv, name="parallel-curl")
    try:
        env.migration.wait_calls(2)
        assert server_connections(env.sb, 65300) == 2
        assert proc.running()
    finally:
        gate.release()
    assert proc.wait(15) == 0
    lines = sorted(proc.stdout.split("\n")[:2])
    assert lines[0].startswith("2 200") and lines[1].startswith("2 200"), proc.stdout
    assert sorted(int(x.split()[2]) for x in lines) == [0, 1]  # one TLS connection for both
    assert len(env.migration.calls()) == 2
