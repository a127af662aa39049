"""statusward's metrics page: probe runs by outcome, their durations and the health queries run, on
127.0.0.1:65311 only."""
import statusward_env as sw
from metrics_page import page_of, samples, scrape

METRICS_PORT = 65311
HEALTHY = {"serviceName": "disk", "type": "fs", "status": "Healthy", "runningSince": 1700000000}


def test_page_counts_probe_runs_by_outcome_and_queries(sandbox, certs):
    sw.start(sandbox, certs)
    sw.write_probe(sandbox, "disk", HEALTHY)
    sw.write_probe(sandbox, "failing", HEALTHY, exit=1)
    sw.write_probe(sandbox, "chatty", "not a report at all")
    for run_id in (1, 2):
        assert sw.rpc(sandbox, "GetHealthHandler", {"runId": run_id})["HttpRespCode"] == 200

    head, page = page_of(scrape(sandbox, METRICS_PORT))
    assert head.startswith("HTTP/1.1 200 OK\n") and "text/plain; version=0.0.4" in head
    got = samples(page)
    expected = {
        'statusward_probe_runs_total{outcome="ok"}': 2,
        'statusward_probe_runs_total{outcome="failed"}': 2,
        'statusward_probe_runs_total{outcome="timed_out"}': 0,
        'statusward_probe_runs_total{outcome="rejected"}': 2,
        'statusward_probe_duration_seconds_count': 6,
        'statusward_probe_duration_seconds_bucket{le="+Inf"}': 6,
        'statusward_health_queries_total': 2,
    }
    assert {k: got.get(k) for k in expected} == expected
    assert got["process_start_time_seconds"] > 1.6e9
    # Probe names and what they print stay out of the page.
    assert "chatty" not in page and "disk" not in page
    # No authentication: bound to 127.0.0.1 alone, never a wildcard address.
    assert sw.listening_addresses(sandbox, METRICS_PORT) == {"127.0.0.1"}

