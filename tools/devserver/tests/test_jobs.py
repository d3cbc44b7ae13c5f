"""Pending action-set jobs and the two schedule configurations."""

import pytest


def _jobs(server, node, path="/ws/agent/job/actionset/0"):
    status, answer = server.api_json("GET", path, headers=server.session_headers(node))
    assert status == 200
    return answer


def _report(server, node, uid, job_type, status):
    body = {"nodes": [{"nodeId": str(node["nodeId"]),
                       "jobs": [{"jobUid": uid, "jobType": job_type, "jobStatus": status}]}]}
    got, answer = server.api_json("POST", "/ws/agent/submit/job", body, headers=server.session_headers(node))
    assert got == 200 and answer["resultCode"] == "SUCCESS"


def test_pending_jobs_per_node_and_for_all(server):
    first, second = server.register(), server.register()
    assert _jobs(server, first)["jobs"] == []
    server.ctl("POST", "/control/jobs", {"node": first["nodeId"],
                                         "jobs": [{"jobUid": "j1", "jobStatus": "START_REQUESTED"}]})
    server.ctl("POST", "/control/jobs", {"jobs": [{"jobUid": "all", "jobStatus": "START_REQUESTED"}]})
    answer = _jobs(server, first)
    assert answer["resultCode"] == "SUCCESS"
    assert answer["updateTime"].isdigit()
    assert [j["jobUid"] for j in answer["jobs"]] == ["j1", "all"]
    assert [j["jobUid"] for j in _jobs(server, second, "/ws/agent/job/actionset")["jobs"]] == ["all"]


@pytest.mark.parametrize("job_type,status,leaves", [
    ("ACTIONSET", "COMPLETED", True),
    ("ACTIONSET", "CANCELLED", True),
    ("ACTIONSET", "STARTED", False),
    ("ACTION", "COMPLETED", False),
    ("CONDITION_ACTION", "CANCELLED", False),
])
def test_a_job_leaves_with_its_whole_job_report(server, job_type, status, leaves):
    node = server.register()
    server.ctl("POST", "/control/jobs", {"node": node["nodeId"], "jobs": [{"jobUid": "j", "jobStatus": "START_REQUESTED"}]})
    _report(server, node, "j", job_type, status)
    assert (_jobs(server, node)["jobs"] == []) == leaves


def test_cancel_lists_the_job_as_cancel_requested(server):
    node = server.register()
    server.ctl("POST", "/control/jobs", {"node": node["nodeId"], "jobs": [{"jobUid": "j", "jobStatus": "START_REQUESTED"}]})
    server.ctl("POST", "/control/jobs", {"node": node["nodeId"], "cancel": "j"})
    assert [j["jobStatus"] for j in _jobs(server, node)["jobs"]] == ["CANCEL_REQUESTED"]


def test_bad_job_lists_are_refused(server):
    server.register()
    with pytest.raises(AssertionError, match="400"):
        server.ctl("POST", "/control/jobs", {"jobs": [{"jobStatus": "START_REQUESTED"}]})


@pytest.mark.parametrize("path", ["/ws/agent/config/actionsetschedules", "/ws/agent/config/scheduledTask"])
def test_schedule_configurations_default_to_empty_unless_stored(server, path):
    node = server.register()
    status, answer = server.api_json("GET", path + "/0", headers=server.session_headers(node))
    assert status == 200 and answer == {"config": {}, "updateTime": "0"}
    stored = {"config": {"u1": {"enabled": True}}, "updateTime": "12"}
    server.ctl("POST", "/control/document", {"path": path, "node": node["nodeId"], "body": stored})
    status, answer = server.api_json("GET", path + "/0", headers=server.session_headers(node))
    assert status == 200 and answer == stored


def test_patch_job_document_leaves_out_jobs_reported_completed(server):
    node = server.register()
    doc = {"resultCode": "SUCCESS", "jobs": [{"jobUid": "p1", "jobStatus": "START_REQUESTED"},
                                             {"jobUid": "p2", "jobStatus": "START_REQUESTED"}]}
    server.ctl("POST", "/control/document", {"path": "/ws/agent/job/patch_management",
                                             "body_text": __import__("json").dumps(doc)})
    path = "/ws/agent/job/patch_management/0"
    assert [j["jobUid"] for j in _jobs(server, node, path)["jobs"]] == ["p1", "p2"]
    _report(server, node, "p1", "PATCH_MANAGEMENT", "STARTED")
    assert [j["jobUid"] for j in _jobs(server, node, path)["jobs"]] == ["p1", "p2"]
    _report(server, node, "p1", "PATCH_MANAGEMENT", "COMPLETED")
    assert [j["jobUid"] for j in _jobs(server, node, path)["jobs"]] == ["p2"]


def test_data_without_class_is_kept_per_data_set(server):
    node = server.register()
    headers = server.session_headers(node)
    points = [{"monTime": "2026-01-01T00:00:00Z", "action": "update",
               "data": [{"identifier": "pkg-1", "status": "INSTALLED", "_action_": "insert"}]}]
    doc = {"nodes": [{"nodeId": str(node["nodeId"]),
                      "datasets": [{"dataspecName": "patchMgmtHistory", "datapoints": points}]}]}
    status, _ = server.api_json("POST", "/ws/agent/submit/data", doc, headers)
    assert status == 200
    state = server.ctl("GET", "/control/node?id=%d" % node["nodeId"])
    assert state["data"]["Unclassified"]["patchMgmtHistory"] == points


def _condition_jobs(server, node, path="/ws/agent/job/condition/0"):
    status, answer = server.api_json("GET", path, headers=server.session_headers(node))
    assert status == 200
    return answer


def _report_condition(server, node, uid, status, create_ms=1700000000123, **extra):
    job = {"jobUid": uid, "jobType": "CONDITION", "jobStatus": status, "createTime": create_ms,
           "sourceConfigUid": "k", "data": {"message": {"code": "c", "params": {}}}}
    job.update(extra)
    body = {"nodes": [{"nodeId": str(node["nodeId"]), "jobs": [job]}]}
    got, answer = server.api_json("POST", "/ws/agent/submit/job", body, headers=server.session_headers(node))
    assert got == 200 and answer["resultCode"] == "SUCCESS"


def test_condition_jobs_list_the_triggered_ones_in_seconds(server):
    node, other = server.register(), server.register()
    answer = _condition_jobs(server, node)
    assert answer["resultCode"] == "SUCCESS" and answer["jobs"] == []
    assert answer["updateTime"].isdigit() and len(answer["updateTime"]) == 10  # whole seconds
    _report_condition(server, node, "t1", "TRIGGERED")
    _report_condition(server, node, "r1", "TRIGGERED")
    _report_condition(server, node, "r1", "RESET")
    _report_condition(server, node, "a1", "TRIGGERED", jobType="ACTIONSET")
    # A script-result job is reported in seconds already.
    _report_condition(server, node, "s1", "TRIGGERED", create_ms=1700000005)
    jobs = _condition_jobs(server, node, "/ws/agent/job/condition")["jobs"]
    assert [(j["jobUid"], j["jobStatus"], j["createTime"]) for j in jobs] == [
        ("t1", "TRIGGERED", 1700000000), ("s1", "TRIGGERED", 1700000005)]
    assert _condition_jobs(server, other)["jobs"] == []


@pytest.mark.parametrize("reason,expected_data", [
    (None, {"message": {"code": "c", "params": {}}}),
    ("OPERATOR", {"message": {"code": "c", "params": {}}, "resetReason": "OPERATOR"}),
])
def test_condition_reset_lists_the_job_as_reset_until_the_agent_reports_it(server, reason, expected_data):
    node = server.register()
    _report_condition(server, node, "t1", "TRIGGERED")
    body = {"node": node["nodeId"], "jobUid": "t1"}
    if reason is not None:
        body["resetReason"] = reason
    server.ctl("POST", "/control/condition-reset", body)
    jobs = _condition_jobs(server, node)["jobs"]
    assert [(j["jobUid"], j["jobStatus"]) for j in jobs] == [("t1", "RESET")]
    assert jobs[0]["data"] == expected_data
    _report_condition(server, node, "t1", "RESET")
    assert _condition_jobs(server, node)["jobs"] == []
    # Triggered again under the same uid: an open alert once more, no reset pending.
    _report_condition(server, node, "t1", "TRIGGERED")
    assert [j["jobStatus"] for j in _condition_jobs(server, node)["jobs"]] == ["TRIGGERED"]


def test_condition_reset_needs_an_open_condition_job(server):
    node = server.register()
    _report_condition(server, node, "done", "RESET")
    for uid in ("missing", "done"):
        with pytest.raises(AssertionError, match="400"):
            server.ctl("POST", "/control/condition-reset", {"node": node["nodeId"], "jobUid": uid})


def test_a_stored_document_answers_the_condition_job_path(server):
    node = server.register()
    _report_condition(server, node, "t1", "TRIGGERED")
    stored = {"resultCode": "FAILURE"}
    server.ctl("POST", "/control/document", {"path": "/ws/agent/job/condition", "node": node["nodeId"], "body": stored})
    assert _condition_jobs(server, node) == stored


def _antivirus_report(server, node, uid, status):
    # As the agent reports an antivirus job: the job's record under "nodes".
    _report(server, node, uid, "ANTIVIRUS", status)


def test_antivirus_jobs_are_listed_until_the_node_completes_them(server):
    first, second = server.register(), server.register()
    path = "/ws/agent/job/antivirus/0"
    empty = _jobs(server, first, path)
    assert empty["resultCode"] == "SUCCESS" and empty["jobs"] == [] and empty["updateTime"].isdigit()
    retry = {"jobUid": "av-1", "sourceUid": "13441800-d235-4477-ac43-ba9e3de7ea9b"}
    server.ctl("POST", "/control/jobs", {"node": first["nodeId"], "kind": "antivirus",
                                         "jobs": [retry, {"jobUid": "av-2"}]})
    server.ctl("POST", "/control/jobs", {"kind": "antivirus", "jobs": [{"jobUid": "av-all"}]})
    assert _jobs(server, first, path)["jobs"] == [retry, {"jobUid": "av-2"}, {"jobUid": "av-all"}]
    assert [j["jobUid"] for j in _jobs(server, second, "/ws/agent/job/antivirus")["jobs"]] == ["av-all"]
    assert _jobs(server, first, "/ws/agent/job/actionset/0")["jobs"] == [], "another kind's list"

    # Listed again and again until completed; another node's report changes nothing.
    assert [j["jobUid"] for j in _jobs(server, first, path)["jobs"]] == ["av-1", "av-2", "av-all"]
    _antivirus_report(server, second, "av-1", "COMPLETED")
    _antivirus_report(server, first, "av-2", "STARTED")
    assert [j["jobUid"] for j in _jobs(server, first, path)["jobs"]] == ["av-1", "av-2", "av-all"]
    _antivirus_report(server, first, "av-1", "COMPLETED")
    assert [j["jobUid"] for j in _jobs(server, first, path)["jobs"]] == ["av-2", "av-all"]

    # Added again: pending anew.
    server.ctl("POST", "/control/jobs", {"node": first["nodeId"], "kind": "antivirus", "jobs": [retry]})
    assert [j["jobUid"] for j in _jobs(server, first, path)["jobs"]] == ["av-2", "av-all", "av-1"]


def test_a_stored_antivirus_document_wins_and_unknown_kinds_are_refused(server):
    node = server.register()
    doc = {"resultCode": "SUCCESS", "updateTime": "7", "jobs": [{"jobUid": "doc-1"}]}
    server.ctl("POST", "/control/document", {"path": "/ws/agent/job/antivirus", "node": node["nodeId"], "body": doc})
    assert _jobs(server, node, "/ws/agent/job/antivirus/0") == doc
    with pytest.raises(AssertionError, match="400"):
        server.ctl("POST", "/control/jobs", {"kind": "patch", "jobs": [{"jobUid": "x"}]})


def test_every_report_of_a_job_is_kept_in_arrival_order(server):
    node = server.register()
    for job_type, status in [("ACTIONSET", "STARTED"), ("ACTION", "STARTED"), ("ACTION", "COMPLETED"),
                             ("ACTIONSET", "COMPLETED"), ("ACTIONSET", "STARTED")]:
        _report(server, node, "ordered", job_type, status)
    _report(server, node, "other", "ACTIONSET", "STARTED")
    got = server.ctl("GET", "/control/job-reports?node=%s&jobUid=ordered" % node["nodeId"])
    assert [(r["jobType"], r["jobStatus"]) for r in got["reports"]] == [
        ("ACTIONSET", "STARTED"), ("ACTION", "STARTED"), ("ACTION", "COMPLETED"),
        ("ACTIONSET", "COMPLETED"), ("ACTIONSET", "STARTED")]
    # The node view keeps the last report per job and every report in order.
    details = server.ctl("GET", "/control/node?id=%s" % node["nodeId"])
    assert [r["jobStatus"] for r in details["jobReports"]["ordered"]][-2:] == ["COMPLETED", "STARTED"]
    assert sorted(server.ctl("GET", "/control/job-reports?node=%s" % node["nodeId"])["reports"]) == ["ordered", "other"]
    assert server.ctl("GET", "/control/job-reports?node=%s&jobUid=none" % node["nodeId"])["reports"] == []
