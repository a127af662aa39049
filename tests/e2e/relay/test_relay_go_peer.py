"""The migration agent's routes against a migration agent written with Go's own net/rpc and gob:
every record hubward sends must arrive field for field, and the agent's replies (its underlying
error included) must come back as a Go service writes them."""
import re

import pytest

from migration_cases import MAIN_PATH, ROUTES, SERVICE_FAILURES, expect_args, ids, two_requests_at_once
from relay_env import assert_body, assert_error, assert_plain

MIGRATION_STUB = "go"  # read by the module's environment fixture
CONTACT = "Error while contacting migration agent via Rpc call , "


@pytest.mark.parametrize("case, path, request_, method, arg, reply, status, body", MAIN_PATH, ids=ids(MAIN_PATH))
def test_main_path(env, case, path, request_, method, arg, reply, status, body):
    if reply is not None:
        env.migration.script(**{method: {"reply": reply}})
    assert_body(env.post(path, **request_), status, body)
    [(got_method, got_arg)] = env.migration.calls()
    assert got_method == method
    expect_args(got_arg, arg)


@pytest.mark.parametrize("route, reply, status, kind, logged", SERVICE_FAILURES, ids=ids(SERVICE_FAILURES))
def test_agent_reported_failure_carries_the_underlying_error(env, route, reply, status, kind, logged):
    path, request_, method = ROUTES[route]
    env.migration.script(**{method: {"reply": reply}})
    r = env.post(path, **request_)
    if kind == "error":
        assert_error(r, status, reply["HttpErrorCode"], reply["HttpErrorMessage"] + ", " + reply["HttpOrigErr"])
    elif kind == "empty":
        assert_body(r, status, "")
    else:
        assert_plain(r, status, kind[1])
    assert env.errors() == logged


def test_failure_without_underlying_error_has_the_message_alone(env):
    env.migration.script(TierHandler={"reply": {"Err": True, "HttpErrorCode": "ErrUnknownVolume",
                                                "HttpErrorMessage": "no volume p", "HttpRespCode": 404}})
    assert_error(env.post("/api/v1/tiers", body={"primary": "p"}), 404, "ErrUnknownVolume", "no volume p")


@pytest.mark.parametrize("route", ["job stop", "file status", "collector"])
def test_call_failed_by_the_agent_answers_503(env, route):
    path, request_, method = ROUTES[route]
    env.migration.script(**{method: {"error": "disk full"}})
    assert_error(env.post(path, **request_), 503, "ErrContactingAgentFailed", CONTACT + "disk full")


def test_agent_dying_mid_call_answers_503(env):
    env.migration.script(RunStatusHandler={"crash": True})
    r = env.post("/api/v1/runstatus", body={"runId": 1})
    assert r.status == 503 and re.search(r'"code":"ErrContactingAgentFailed"', r.body), r


def test_two_requests_at_once_use_two_connections(env):
    two_requests_at_once(env)
