"""What the router answers before any handler runs: redirects, 405 and 404, alike over both protocols."""
import pytest

import hubward_env as hw

ROUTES = [
    "/MigrateAll", "/api/v1/jobs", "/api/v1/tiers", "/api/v1/volumes", "/api/v1/stopjob",
    "/api/v1/runstatus", "/api/v1/filestatus", "/api/v1/filestatussplit",
    "/api/v1/twvtoostramigration", "/api/v1/updateagentconfig", "/api/v1/removecbv",
    "/api/v1/startscanrun", "/api/v1/stopscanrun", "/api/v1/scannerstatus", "/api/v1/pingepoch",
    "/api/v1/hubward/gethealth", "/api/v1/telemetry/gettelemetry",
    "/api/v1/telemetry/telemetryoptinfo", "/api/v1/isalive", "/api/v1/getpendingtaskscount",
    "/api/v1/getscannerresourcecn",
]

# (method, path) -> (status, body, Location)
CASES = [
    ("POST", "/api/v1/jobs/", 301, "", "/api/v1/jobs"),
    ("POST", "/api/v1/telemetry/gettelemetry/", 301, "", "/api/v1/telemetry/gettelemetry"),
    ("POST", "//api/v1//jobs", 301, "", "/api/v1/jobs"),
    ("POST", "/api/v1/./x/../jobs", 301, "", "/api/v1/jobs"),
    ("GET", "/api/v1/jobs", 405, "", ""),
    ("PUT", "/api/v1/isalive", 405, "", ""),
    ("POST", "/no/such/route", 404, hw.NOT_FOUND, ""),
    ("POST", "/API/v1/jobs", 404, hw.NOT_FOUND, ""),
    ("POST", "/api/v1/getscannerresourcescn", 404, hw.NOT_FOUND, ""),
    ("GET", "/", 404, hw.NOT_FOUND, ""),
]


@pytest.fixture
def hub(sandbox, certs):
    return hw.start(sandbox, certs)


@pytest.mark.parametrize("http", ["1.1", "2"])
def test_router_answers(sandbox, certs, hub, http):
    got, want = [], []
    for method, path, status, body, location in CASES:
        r = sandbox.run(hw.curl(certs, path, http=http, method=method, extra=["--path-as-is"]))
        b, version, s, loc = hw.parse_curl(r)
        got.append((method, path, version, s, b, loc.replace(f"https://{hw.SERVER_NAME}:8000", "")))
        want.append((method, path, http, status, body, location))
    assert got == want


def test_404_is_plain_text_and_405_has_no_allow_header(sandbox, certs, hub):
    r = sandbox.run(hw.curl(certs, "/no/such/route", extra=["-D", "/dev/stderr"]))
    headers = r.stderr.lower()
    assert "content-type: text/plain; charset=utf-8" in headers
    assert "x-content-type-options: nosniff" in headers
    r = sandbox.run(hw.curl(certs, "/api/v1/jobs", method="GET", extra=["-D", "/dev/stderr"]))
    assert r.stdout.startswith("|1.1 405") and "allow:" not in r.stderr.lower(), r.stderr


# Rows whose handler is not written yet are not mounted, so their paths still answer 404.
# Remove a path from here when its handler lands.
NOT_MOUNTED_YET = {"/api/v1/updateagentconfig"}


def test_every_route_is_a_post_route(sandbox, certs, hub):
    # A GET on a row's path reaches the method check of the router, never a handler or the 404.
    statuses = {p: hw.parse_curl(sandbox.run(hw.curl(certs, p, method="GET")))[2] for p in ROUTES}
    pending = {p: statuses.pop(p) for p in NOT_MOUNTED_YET}
    assert statuses == {p: 405 for p in ROUTES if p not in NOT_MOUNTED_YET}
    assert set(pending.values()) <= {404, 405}
