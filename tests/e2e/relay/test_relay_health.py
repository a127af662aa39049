"""statusward's health report, the telemetry agent and the recall service's queue lengths, end to end."""
import re

import pytest

from relay_env import assert_body, assert_error, dial_refused

HEALTH, TELEMETRY = "/api/v1/hubward/gethealth", "/api/v1/telemetry/gettelemetry"
OPT_IN, PENDING = "/api/v1/telemetry/telemetryoptinfo", "/api/v1/getpendingtaskscount"
REPORT = '{"health":"Healthy","services":[{"name":"hubward","status":"<up>"}]}'
FAILURE = {"Err": True, "HttpErrorCode": "ErrDashAgentFailedToFetchHealth", "HttpErrorMessage": "no probe answered",
           "HttpRespCode": 500}


# --- health ------------------------------------------------------------------------------------
@pytest.mark.parametrize("http", ["1.1", "2"])
@pytest.mark.parametrize("body, run_id", [
    ({"runId": 9}, 9), ({}, 0), ({"RUNID": 4, "other": [1]}, 4), ('{"runId":3} trailing text', 3),
], ids=["run id", "empty object", "key in capitals, unknown key", "text after the value"])
def test_health_relays_the_run_id_and_forwards_the_report(env, http, body, run_id):
    env.statusward.script(GetHealthHandler={"reply": {"JsonBytes": REPORT}})
    assert_body(env.post(HEALTH, body=body, http=http), 200, REPORT)
    assert env.statusward.calls() == [("GetHealthHandler", {"runId": run_id})]


def test_health_with_an_empty_report_is_200_and_empty(env):
    assert_body(env.post(HEALTH, body={"runId": 1}), 200, "")


HEALTH_MSG = "Could not unmarshal get health request from OSTRA "


@pytest.mark.parametrize("body, error", [
    (None, "EOF"),
    ({"runId": "1"}, "json: cannot unmarshal string into Go struct field GetHealthReq.runId of type uint64"),
    ({"runId": -1}, "json: cannot unmarshal number -1 into Go struct field GetHealthReq.runId of type uint64"),
    ({"runId": 1.5}, "json: cannot unmarshal number 1.5 into Go struct field GetHealthReq.runId of type uint64"),
], ids=["empty body", "text", "negative", "fraction"])
def test_health_bad_body_answers_400_and_logs(env, body, error):
    assert_error(env.post(HEALTH, body=body), 400, "ErrAgentFailedRequest", f"{HEALTH_MSG}{error}, {error}")
    assert env.errors() == [HEALTH_MSG + error]
    assert env.statusward.calls() == []


def test_health_with_statusward_down_answers_503(env):
    env.statusward.stop()
    assert_error(env.post(HEALTH, body={"runId": 1}), 503, "ErrContactingAgentFailed",
                 re.compile(re.escape("Error while contacting statusward via Rpc call , ") + dial_refused(65301)))


def test_health_failure_reported_by_statusward(env):
    env.statusward.script(GetHealthHandler={"reply": FAILURE})
    assert_error(env.post(HEALTH, body={"runId": 1}), 500, "ErrDashAgentFailedToFetchHealth", "no probe answered")
    assert env.errors() == ["Error in processing the request from statusward"]


# --- telemetry ---------------------------------------------------------------------------------
@pytest.mark.parametrize("body", [None, {"runId": 5}, "not json at all"], ids=["no body", "run id", "garbage"])
def test_telemetry_ignores_the_body_and_asks_for_run_0(env, body):
    env.telemetry.script(GetTelemetryHandler={"reply": {"HttpRespCode": 202, "JsonBytes": "{\"t\":1}"}})
    assert_body(env.post(TELEMETRY, body=body), 200, "{\"t\":1}")
    assert env.telemetry.calls() == [("GetTelemetryHandler", {"runId": 0})]


@pytest.mark.parametrize("status", [204, 202])
def test_telemetry_without_json_answers_the_agents_status(env, status):
    env.telemetry.script(GetTelemetryHandler={"reply": {"HttpRespCode": status}})
    assert_body(env.post(TELEMETRY), status, "")


# --- opt-in ------------------------------------------------------------------------------------
@pytest.mark.parametrize("body, relayed", [
    ({"opt-in": "yes"}, "yes"), ({"opt-in": ""}, ""), ({}, ""), ({"OPT-IN": "no"}, "no"),
], ids=["yes", "empty text", "no key", "key in capitals"])
@pytest.mark.parametrize("status", [200, 202, 204])
def test_opt_in_relays_the_text_and_answers_the_agents_status(env, body, relayed, status):
    env.telemetry.script(TelemetryOptInHandler={"reply": {"HttpRespCode": status, "JsonBytes": "{\"x\":1}"}})
    assert_body(env.post(OPT_IN, body=body), status, "")
    assert env.telemetry.calls() == [("TelemetryOptInHandler", {"opt-in": relayed})]


def test_opt_in_that_is_not_text_answers_400_and_logs_the_error(env):
    msg = "Could not get OptIn info from the optIn operation request"
    cause = "json: cannot unmarshal bool into Go struct field OptInReq.opt-in of type string"
    r = env.post(OPT_IN, body={"opt-in": True})
    assert_error(r, 400, "ErrTelAgentIncorrectJobData", f"{msg}, {cause}")
    assert env.errors() == [msg, f"pyraErr : ErrTelAgentIncorrectJobData: {msg}, {cause}, {r.body[:-1]}"]
    assert env.telemetry.calls() == []


@pytest.mark.parametrize("path, message, body", [
    (TELEMETRY, "Not able to connect telemetry agent over IPC", None),
    (OPT_IN, "Not able to connect to telemetry agent over IPC", {"opt-in": "yes"}),
])
def test_telemetry_agent_down_answers_400(env, path, message, body):
    env.telemetry.stop()
    assert_error(env.post(path, body=body), 400, "ErrContactingTelemetryAgent",
                 re.compile(re.escape(message + ", ") + dial_refused(65302)))
    assert message in env.errors()


@pytest.mark.parametrize("path, method, body", [
    (TELEMETRY, "GetTelemetryHandler", None), (OPT_IN, "TelemetryOptInHandler", {"opt-in": "no"}),
])
def test_telemetry_agent_reported_failure(env, path, method, body):
    env.telemetry.script(**{method: {"reply": {"Err": True, "HttpErrorCode": "ErrOpeningTelConf",
                                               "HttpErrorMessage": "telemetry.json: permission denied",
                                               "HttpRespCode": 507, "JsonBytes": "{\"a\":1}"}}})
    r = env.post(path, body=body)
    assert r.status == 507
    assert '"code":"ErrOpeningTelConf"' in r.body and '"detail":"telemetry.json: permission denied"' in r.body
    assert env.errors() == ["Error in processing the request from telemetry agent, errMsg: "
                            "telemetry.json: permission denied"]


# --- recall queue ------------------------------------------------------------------------------
@pytest.mark.parametrize("http", ["1.1", "2"])
@pytest.mark.parametrize("counts, body", [
    ({"RecallPending": 3, "RecallPriorityPending": 1, "OtherPending": 0},
     '{"recallpending":3,"recallprioritypending":1,"otherPending":0}'),
    ({"RecallPending": -1, "OtherPending": 9223372036854775807},
     '{"recallpending":-1,"recallprioritypending":0,"otherPending":9223372036854775807}'),
], ids=["counts", "extremes"])
def test_pending_counts(env, http, counts, body):
    env.recall.script(GetPendingTaskCount={"reply": counts})
    assert_body(env.post(PENDING, body="ignored", http=http), 200, body)
    assert env.recall.calls() == [("GetPendingTaskCount", {})]


def test_pending_counts_with_recall_service_down_or_failing_answer_400(env):
    prefix = "Error while getting q status via rpc client , "
    env.recall.script(GetPendingTaskCount={"error": "queue locked"})
    assert_error(env.post(PENDING), 400, "ErrInternalError", prefix + "queue locked")
    env.recall.stop()
    assert_error(env.post(PENDING), 400, "ErrInternalError", re.compile(re.escape(prefix) + dial_refused(65001)))
