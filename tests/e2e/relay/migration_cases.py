"""The migration agent's routes as tables of cases, shared by the tests against our RPC stub and
against Go's net/rpc stub."""
import json
import threading

from relay_env import server_connections

JOB = {"runId": 11, "instance": 2, "tierId": 3, "primaryVolume": "pv", "policy": {"name": "p1", "version": 7,
       "rules": "size>1M"}, "isrecall": 1, "shadowvolume": "sv", "epoch": "e9"}
FILE_STATUS = {"fileid": "f1", "path": ["/a/b", "/c"], "volname": "vol", "name": "n",
               "metadata": {"k": "v", "n": 1.5, "b": True, "nested": {"x": [1, "y"]}},
               "chunkinfos": [{"chunkid": "c1", "offset": -5, "hash": "h1"}]}
TWV = {"primaryVolume": "pv", "shadowVolume": "sv", "epoch": "e1", "lastRunID": 18446744073709551615,
       "tierid": 4, "policyid": 5, "schedule": "daily"}

# (case id, path, request, method the agent receives, argument it receives, scripted reply,
#  status answered, body answered)
MAIN_PATH = [
    ("collector", "/MigrateAll", dict(query="root=%2Fvol%2Fa+b"), "CollectorHandler", "/vol/a b",
     {"JsonBytes": "{\"x\":1}"}, 201, ""),
    ("collector form body first", "/MigrateAll", dict(query="root=/from/query", form="root=%2Ffrom%2Fbody"),
     "CollectorHandler", "/from/body", None, 201, ""),
    ("job", "/api/v1/jobs", dict(body=JOB), "RunPolicyHandler", JOB,
     {"HttpRespCode": 202, "JsonBytes": "{\"ignored\":1}"}, 200, ""),
    ("job stop", "/api/v1/jobs", dict(query="stop=1&runid=42", body=JOB), "StopRunHandler", {"runId": 42},
     None, 200, ""),
    ("job stop=false, largest run id", "/api/v1/jobs", dict(query="stop=false&runid=18446744073709551615"),
     "StopRunHandler", {"runId": 18446744073709551615}, False, 200, ""),
    ("job stop in form body", "/api/v1/jobs", dict(query="runid=1", form="stop=yes&runid=7"),
     "StopRunHandler", {"runId": 7}, None, 200, ""),
    ("tier, shadow volume key in capitals, unknown key", "/api/v1/tiers",
     dict(body={"primary": "p1", "secondary": "s1", "suffix": "_t", "SHADOWVOLUME": "sv", "delete": True, "x": 1}),
     "TierHandler", {"primary": "p1", "secondary": "s1", "suffix": "_t", "ShadowVolume": "sv", "delete": True},
     {"JsonBytes": "{\"tier\":\"created\"}"}, 200, "{\"tier\":\"created\"}"),
    ("tier with only a primary, empty answer", "/api/v1/tiers", dict(body={"primary": "p"}), "TierHandler",
     {"primary": "p", "secondary": "", "suffix": "", "ShadowVolume": "", "delete": False}, None, 200, ""),
    ("volumes", "/api/v1/volumes",
     dict(body={"agentName": "a", "twvpair": True, "tocheckmedia": True, "mediavolpath": "/m"}),
     "ListVolumeHandler", {"agentName": "a", "twvpair": True, "tocheckmedia": True, "mediavolpath": "/m"},
     {"HttpRespCode": 201, "JsonBytes": "[{\"v\":\"<a&b>\"}]"}, 200, "[{\"v\":\"<a&b>\"}]"),
    ("stop job", "/api/v1/stopjob", dict(body={"runId": 9}), "StopRunHandler", {"runId": 9}, False, 200, ""),
    ("run status", "/api/v1/runstatus", dict(body={"runId": 5, "instance": 2}), "RunStatusHandler",
     {"runId": 5, "instance": 2}, {"HttpRespCode": 202, "JsonBytes": "{\"state\":\"done\"}"}, 200,
     "{\"state\":\"done\"}"),
    ("file status", "/api/v1/filestatus", dict(body=FILE_STATUS), "FileStatusHandler", FILE_STATUS,
     {"JsonBytes": "{\"f1\":\"migrated\"}"}, 200, "{\"f1\":\"migrated\"}"),
    ("file status split", "/api/v1/filestatussplit", dict(body=FILE_STATUS), "FileStatusHandlerSplit",
     FILE_STATUS, {"JsonBytes": "[1,2]"}, 200, "[1,2]"),
    ("twv migration takes the agent's status", "/api/v1/twvtoostramigration", dict(body=TWV),
     "TWVToOSTRAMigrationHandler", TWV, {"HttpRespCode": 202, "JsonBytes": "{\"accepted\":true}"}, 202,
     "{\"accepted\":true}"),
    ("remove cbv", "/api/v1/removecbv", dict(body={"volume": "v1"}), "CBVAttributeRemoveHandler",
     {"volume": "v1"}, None, 200, ""),
    ("ping epoch takes the agent's status, no body", "/api/v1/pingepoch",
     dict(body={"shadowVol": "sv", "epoch": "e1"}), "PingEpochHandler", {"shadowVol": "sv", "epoch": "e1"},
     {"HttpRespCode": 208, "JsonBytes": "{\"dropped\":1}"}, 208, ""),
]

# One valid request per route (the stop path of /api/v1/jobs counted as a route of its own).
ROUTES = {
    "collector": ("/MigrateAll", dict(query="root=/r"), "CollectorHandler"),
    "job": ("/api/v1/jobs", dict(body=JOB), "RunPolicyHandler"),
    "job stop": ("/api/v1/jobs", dict(query="stop=1&runid=4"), "StopRunHandler"),
    "tier": ("/api/v1/tiers", dict(body={"primary": "p"}), "TierHandler"),
    "volumes": ("/api/v1/volumes", dict(body={"agentName": "a"}), "ListVolumeHandler"),
    "stop job": ("/api/v1/stopjob", dict(body={"runId": 1}), "StopRunHandler"),
    "run status": ("/api/v1/runstatus", dict(body={"runId": 1}), "RunStatusHandler"),
    "file status": ("/api/v1/filestatus", dict(body={"fileid": "f"}), "FileStatusHandler"),
    "file status split": ("/api/v1/filestatussplit", dict(body={"fileid": "f"}), "FileStatusHandlerSplit"),
    "twv": ("/api/v1/twvtoostramigration", dict(body={"primaryVolume": "p"}), "TWVToOSTRAMigrationHandler"),
    "remove cbv": ("/api/v1/removecbv", dict(body={"volume": "v"}), "CBVAttributeRemoveHandler"),
    "ping epoch": ("/api/v1/pingepoch", dict(body={"shadowVol": "s"}), "PingEpochHandler"),
}
# Routes whose agent answers only with a flag: they know transport failures and success, nothing else.
FLAG_ROUTES = {"job stop", "stop job", "remove cbv"}

UPLOAD_AGENT_FAILED = "Error in processing the request from upload agent"
FAILURE = {"Err": True, "HttpErrorCode": "ErrUplAgentTierDoesNotExist", "HttpErrorMessage": "tier <t1> & co gone",
           "HttpOrigErr": "lookup failed", "HttpRespCode": 404, "JsonBytes": "{\"not\":\"sent\"}"}

# Service failures (Err set): (route, scripted reply, status, answer kind, error lines logged).
# Answer kind: "error" (the agent's error body), "empty" (no body), ("plain", text).
SERVICE_FAILURES = [
    ("tier", FAILURE, 404, "error", []),
    ("job", dict(FAILURE, HttpRespCode=409), 409, "error", []),
    ("volumes", dict(FAILURE, HttpErrorCode="ErrNotInTheCatalogue", HttpRespCode=500), 500, "error", []),
    ("file status", dict(FAILURE, HttpRespCode=422), 422, "error", []),
    ("file status split", dict(FAILURE, HttpRespCode=422), 422, "error", []),
    ("twv", dict(FAILURE, HttpRespCode=409), 409, "error", [UPLOAD_AGENT_FAILED]),
    ("ping epoch", dict(FAILURE, HttpRespCode=410), 410, "error", [UPLOAD_AGENT_FAILED]),
    ("run status", dict(FAILURE, HttpRespCode=404), 404, "empty", []),
    ("collector", dict(FAILURE, HttpRespCode=409, HttpErrorMessage="collection already running"), 409,
     ("plain", "collection already running"), []),
]


def ids(table):
    return [row[0] for row in table]


def expect_args(got, want):
    """Compares a recorded argument with what the request carried (numbers compared by value)."""
    assert json.loads(json.dumps(got)) == want


def two_requests_at_once(env):
    """Two requests whose calls the agent holds at the same time: each must have its own connection."""
    gate = env.migration.gate()
    env.migration.script(RunStatusHandler={"hold": gate.path, "reply": {"JsonBytes": "{}"}})
    replies = []

    def one(run_id):
        replies.append(env.post("/api/v1/runstatus", body={"runId": run_id}))
    threads = [threading.Thread(target=one, args=(i,)) for i in (1, 2)]
    for t in threads:
        t.start()
    try:
        env.migration.wait_calls(2)
        assert server_connections(env.sb, 65300) == 2
        assert replies == []
    finally:
        gate.release()
        for t in threads:
            t.join()
    assert [r.status for r in replies] == [200, 200]
    assert sorted(a["runId"] for _, a in env.migration.calls()) == [1, 2]
