"""The scanner's routes, the cluster resources to scan, and liveness, end to end."""
import re

import pytest

from relay_env import assert_body, assert_error, build_path, dial_refused
from harness import wait_until

START, STOP, STATUS = "/api/v1/startscanrun", "/api/v1/stopscanrun", "/api/v1/scannerstatus"
RESOURCES, ALIVE = "/api/v1/getscannerresourcecn", "/api/v1/isalive"
DECODING = "Error in decoding scanner configuration information, "

SCAN = {"scannerrunid": 7, "incrementalscan": True, "tocheckmedia": True, "mediavolpath": "/media",
        "lastScannedVolumes": {"v1": {"volumeid": "1", "agentname": "a", "lastscanstatus": "ok",
                                      "volumename": "vol1"}}}


@pytest.mark.parametrize("body, relayed", [
    (SCAN, SCAN),
    ({"SCANNERRUNID": 4294967295, "extra": [1]},
     {"scannerrunid": 4294967295, "incrementalscan": False, "lastScannedVolumes": None, "tocheckmedia": False,
      "mediavolpath": ""}),
], ids=["whole configuration", "no volumes, largest run id"])
def test_start_relays_the_configuration_unchanged(env, body, relayed):
    assert_body(env.post(START, body=body), 200, "")
    assert env.scanner.calls() == [("StartScannerHandler", {"ScannerRunConfig": relayed})]


@pytest.mark.parametrize("path", [START, STOP])
@pytest.mark.parametrize("body, error", [
    ({"scannerrunid": -1}, "json: cannot unmarshal number -1 into Go struct field {rec}.scannerrunid of type uint32"),
    ({"scannerrunid": 4294967296},
     "json: cannot unmarshal number 4294967296 into Go struct field {rec}.scannerrunid of type uint32"),
    ("", "EOF"),
], ids=["negative", "over 32 bits", "empty"])
def test_start_and_stop_refuse_a_bad_body(env, path, body, error):
    rec = "ScanRunConfig" if path == START else "ScanStopConfig"
    assert_error(env.post(path, body=body), 400, "ErrInternalError", DECODING + error.format(rec=rec))
    assert env.scanner.calls() == [] and env.errors() == []


def test_start_with_scanner_down_or_failing_answers_400(env):
    env.scanner.script(StartScannerHandler={"error": "scan already running"})
    assert_error(env.post(START, body=SCAN), 400, "ErrInternalError",
                 "Error while starting scanner from agent via Rpc call , scan already running")
    env.scanner.stop()
    assert_error(env.post(START, body=SCAN), 400, "ErrInternalError",
                 re.compile(re.escape("Error while starting scanner from agent via Rpc call , ") + dial_refused(65000)))


def test_stop_relays_the_run_id(env):
    env.scanner.script(StopScannerHandler={"reply": False})  # the flag is not read
    assert_body(env.post(STOP, body={"scannerrunid": 12}), 200, "")
    assert env.scanner.calls() == [("StopScannerHandler", {"ScannerRunID": 12})]


def test_stop_refused_by_the_scanner_answers_405(env):
    env.scanner.script(StopScannerHandler={"error": "no run 12"})
    r = env.post(STOP, body={"scannerrunid": 12})
    assert_error(r, 405, "ErrNoRunningJobs", "Error while stopping scanner from agent via Rpc call , no run 12")
    assert "allow" not in r.headers


def test_stop_with_scanner_down_answers_503(env):
    env.scanner.stop()
    assert_error(env.post(STOP, body={"scannerrunid": 12}), 503, "ErrContactingAgentFailed",
                 re.compile(re.escape("Error while stopping scanner from agent via Rpc call , ") + dial_refused(65000)))


@pytest.mark.parametrize("http", ["1.1", "2"])
@pytest.mark.parametrize("scanner_says, body", [
    ("running", '{"runId":7,"status":"running"}'),
    ("", '{"runId":7,"status":"not running"}'),
    ("<a&b>", '{"runId":7,"status":"\\u003ca\\u0026b\\u003e"}'),
], ids=["running", "empty means not running", "escaped"])
def test_status(env, http, scanner_says, body):
    env.scanner.script(GetRunStatusForID={"reply": scanner_says})
    r = env.post(STATUS, body={"runId": 7}, http=http)
    assert_body(r, 200, body)
    assert env.scanner.calls() == [("GetRunStatusForID", {"Runid": 7})]


def test_status_with_run_id_as_text_answers_400_without_cause(env):
    assert_error(env.post(STATUS, body={"runId": "7"}), 400, "ErrUplAgentIncorrectJobData",
                 "Could not get run id and instance from run status request")
    assert env.scanner.calls() == []


def test_status_with_scanner_down_or_failing_answers_400(env):
    prefix = "Error while getting scanner status via rpc client , "
    env.scanner.script(GetRunStatusForID={"error": "unknown run"})
    assert_error(env.post(STATUS, body={"runId": 7}), 400, "ErrInternalError", prefix + "unknown run")
    env.scanner.stop()
    assert_error(env.post(STATUS, body={"runId": 7}), 400, "ErrInternalError",
                 re.compile(re.escape(prefix) + dial_refused(65000)))


# --- liveness --------------------------------------------------------------------------------
def test_alive_when_both_services_accept(env):
    assert_body(env.post(ALIVE), 200, "")
    # Only connections are opened: no method is called.
    assert env.scanner.calls() == [] and env.migration.calls() == []
    assert env.errors() == []


def test_alive_with_migration_agent_down_is_only_logged(env):
    env.migration.stop()
    assert_body(env.post(ALIVE), 200, "")
    # The dial function's own line first, then the probe's.
    dial_line, probe_line = env.errors()
    assert re.fullmatch("Error initialising migration rpc client in agent err: " + dial_refused(65300), dial_line)
    assert re.fullmatch("Error initialising Migration rpc client in agent for IsAlive ?" + dial_refused(65300),
                        probe_line)


@pytest.mark.parametrize("how", ["stopped", "refusing the RPC opening"])
def test_not_alive_without_the_scanner(env, how):
    if how == "stopped":
        env.scanner.stop()
    else:
        env.scanner.script(connect="refuse")
    assert_body(env.post(ALIVE), 500, "")


# --- cluster resources -------------------------------------------------------------------------
CLUSTER = "/admin/Vorlin/Cluster"


def manage_reply(resources):
    x = "<?xml version=\"1.0\"?>\n<klxReply><clusterManage><listClusterResources>"
    for name, rtype, state, node in resources:
        x += (f"<resourceInfo><name>{name}</name><resourceType>{rtype}</resourceType><state>{state}</state>"
              f"<location>{node}</location><incarnation>1</incarnation><upSince>now</upSince></resourceInfo>")
    return x + "</listClusterResources></clusterManage></klxReply>"


def config_reply(resources):
    x = "<klxReply><clusterConfig><listClusterResources>"
    for name, rtype, dn in resources:
        x += (f"<resourceInfo><name>{name}</name><resourceType>{rtype}</resourceType>"
              f"<distinguishedName>{dn}</distinguishedName><poolName>{name}_POOL</poolName></resourceInfo>")
    return x + "</listClusterResources></clusterConfig></klxReply>"


@pytest.fixture
def cluster(env):
    """The cluster service's admin files (a FUSE fake) on this node, "node1"."""
    scripts = env.sb.scratch / "cluster"
    scripts.mkdir(exist_ok=True)
    for f in scripts.iterdir():
        f.unlink()
    env.sb.write("/etc/opt/vorlin/Grovex/conf/yrd.conf", "[server]\nserver-name=node1\n")
    (scripts / "ClusterConfig.cmd.reply").write_text(config_reply([]))
    (scripts / "ClusterManage.cmd.reply").write_text(manage_reply([]))
    proc = env.sb.start([build_path("tests", "fakes", "clusterfs", "clusterfs_fake"), CLUSTER, str(scripts)],
                        name="clusterfs")
    wait_until(lambda: env.sb.path(CLUSTER + "/ClusterManage.cmd").exists() or not proc.running(), 10,
               "the admin files")
    assert proc.running(), proc.stderr
    yield scripts
    proc.stop()


def test_resources_outside_a_cluster_are_null(env):
    assert_body(env.post(RESOURCES), 200, "null")


def test_resources_are_the_running_pools_of_this_node(env, cluster):
    (cluster / "ClusterManage.cmd.reply").write_text(manage_reply([
        ("p1", "pool", "Running", "node1"), ("p2", "pool", "Running", "node2"), ("v1", "volume", "Running", "node1"),
        ("p3", "pool", "Offline", "node1"), ("p4", "Pool resource pool", "Running", "node1")]))
    (cluster / "ClusterConfig.cmd.reply").write_text(config_reply([
        ("p1", "pool", "cn=pool1_srv,o=corp"), ("p4", "pool", "cn=p4&amp;x,o=corp"), ("p3", "pool", "cn=p3,o=corp")]))
    r = env.post(RESOURCES, http="2")
    assert_body(r, 200, '[{"cn":"pool1_srv","fdn":"cn=pool1_srv,o=corp","name":"p1"},'
                        '{"cn":"p4\\u0026x","fdn":"cn=p4\\u0026x,o=corp","name":"p4"}]')


def test_resources_with_no_pool_here_are_null(env, cluster):
    (cluster / "ClusterManage.cmd.reply").write_text(manage_reply([("p2", "pool", "Running", "node2")]))
    assert_body(env.post(RESOURCES), 200, "null")


@pytest.mark.parametrize("trouble", ["manage read fails", "running pool missing from the configuration"])
def test_resources_listing_failure_answers_500(env, cluster, trouble):
    if trouble == "manage read fails":
        (cluster / "ClusterManage.cmd.fail").write_text("read")
    else:
        (cluster / "ClusterManage.cmd.reply").write_text(manage_reply([("p9", "pool", "Running", "node1")]))
    assert_error(env.post(RESOURCES), 500, "ErrAgentFailedRequest", "Failed to get resource list")
