"""Stand-in answers, the calls recorded, the seeded service list and a
node's custom-field values."""

import pytest


def test_answer_by_exact_arguments_then_by_tool_then_nothing(server):
    server.ctl("POST", "/control/standin", {"tool": "apt-get", "args": ["update"], "output": "Hit:1\n"})
    server.ctl("POST", "/control/standin", {"tool": "apt-get", "output": "other\n", "exit": 3})
    server.ctl("POST", "/control/standin", {"tool": "ls", "args": None, "passthrough": "/bin/ls"})
    assert server.ctl("POST", "/control/standin/run", {"tool": "apt-get", "args": ["update"]}) == \
        {"output": "Hit:1\n", "exit": 0, "passthrough": None}
    assert server.ctl("POST", "/control/standin/run", {"tool": "apt-get", "args": ["-s", "upgrade"]})["exit"] == 3
    assert server.ctl("POST", "/control/standin/run", {"tool": "ls", "args": ["/x"]})["passthrough"] == "/bin/ls"
    assert server.ctl("POST", "/control/standin/run", {"tool": "who", "args": []}) == \
        {"output": "", "exit": 0, "passthrough": None}
    calls = server.ctl("GET", "/control/standin/calls?tool=apt-get")["calls"]
    assert [c["args"] for c in calls[-2:]] == [["update"], ["-s", "upgrade"]]
    later = server.ctl("GET", "/control/standin/calls?since=%d" % calls[-1]["id"])["calls"]
    assert [c["tool"] for c in later] == ["ls", "who"]
    server.ctl("POST", "/control/standin", {"tool": "apt-get", "delete": True})
    assert server.ctl("POST", "/control/standin/run", {"tool": "apt-get", "args": ["update"]})["output"] == ""


def test_a_service_list_answers_both_service_managers(server):
    server.ctl("POST", "/control/services", {"services": [
        {"name": "cron", "running": True}, {"name": "acme-agent", "running": False, "enabled": False}]})
    sysv = server.ctl("POST", "/control/standin/run", {"tool": "service", "args": ["--status-all"]})["output"]
    assert sysv.splitlines() == [" [ + ]  cron", " [ - ]  acme-agent"]
    units = server.ctl("POST", "/control/standin/run",
                       {"tool": "systemctl", "args": ["list-units", "--type=service", "--all"]})["output"]
    assert "  cron.service loaded active running cron" in units.splitlines()
    assert "  acme-agent.service loaded inactive dead acme-agent" in units.splitlines()
    assert "2 loaded units listed." in units
    disabled = server.ctl("POST", "/control/standin/run", {
        "tool": "systemctl", "args": ["list-unit-files", "--type=service", "--state=disabled"]})["output"]
    assert "acme-agent.service disabled enabled" in disabled.splitlines()
    assert "cron.service" not in disabled


def test_custom_field_values_of_one_node(server):
    node = server.register()
    other = server.register(client_uid="0c3f6f0e-52a5-4b1e-9d33-6b0f5e1c2a77")
    server.ctl("POST", "/control/custom-fields", {"node": node["nodeId"], "fields": [
        {"attributeId": 17, "attributeName": "color", "value": "blue"}]})
    status, fields = server.api_json("GET", "/ws/agent/attributes", headers=server.session_headers(node))
    assert status == 200
    assert fields[0]["attributeName"] == "color" and fields[0]["value"] == "blue"
    assert fields[0]["attributeType"] == "TEXT" and fields[0]["entityType"] == "NODE"
    status, _ = server.api_json("GET", "/ws/agent/attributes", headers=server.session_headers(other))
    assert status == 404


@pytest.mark.parametrize("path,body", [
    ("/control/standin", {"tool": "x", "args": "not a list"}),
    ("/control/services", {"services": {"name": "cron"}}),
    ("/control/custom-fields", {"fields": "color"}),
])
def test_malformed_seeds_are_refused(server, path, body):
    with pytest.raises(AssertionError, match="400"):
        server.ctl("POST", path, body)
