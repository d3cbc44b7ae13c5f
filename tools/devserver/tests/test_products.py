"""Stand-ins of installed security products placed in an agent's root."""

import json
import os
import stat
import subprocess

import pytest


def test_sentinelone_stand_in_answers_the_agents_queries_and_records_them(server, tmp_path):
    root = str(tmp_path)
    placed = server.ctl("POST", "/control/product", {"root": root, "product": "sentinelone",
                                                     "version": "23.4.1", "id": "AB12-CD34"})
    tool = os.path.join(root, "opt/sentinelone/bin/sentinelctl")
    assert placed["path"] == tool
    assert stat.S_IMODE(os.stat(tool).st_mode) == 0o755

    def run(*args):
        return subprocess.run([tool, *args], capture_output=True, text=True, check=True).stdout

    assert run("version") == "Agent version: 23.4.1\n"
    assert run("management", "status") == "UUID AB12-CD34\n"
    assert run("control", "start") == ""
    assert run("management", "token", "set", "t o'k") == ""
    calls = server.ctl("GET", "/control/product/calls?root=" + root)["calls"]
    assert calls == ["version", "management status", "control start", "management token set t o'k"]

    server.ctl("POST", "/control/product", {"root": root, "product": "sentinelone", "remove": True})
    assert not os.path.exists(tool)
    assert server.ctl("GET", "/control/product/calls?root=" + root)["calls"] == []


def test_other_products_are_listed_in_the_override_file(server, tmp_path):
    root = str(tmp_path)
    path = os.path.join(root, "opt/CorvantaAgent/programdata/customization/av_override.json")
    server.ctl("POST", "/control/product", {"root": root, "product": "other", "name": "ClamAV", "version": "1.0.3"})
    server.ctl("POST", "/control/product", {"root": root, "product": "other", "name": "Sophos",
                                            "definitionStatus": "Out-of-Date", "productState": "OFF"})
    with open(path) as f:
        assert json.load(f) == {"av_override": [
            {"av_name": "ClamAV", "av_version": "1.0.3", "av_status": "Up-to-Date", "av_state": "ON"},
            {"av_name": "Sophos", "av_version": "1.0", "av_status": "Out-of-Date", "av_state": "OFF"}]}
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    answer = server.ctl("POST", "/control/product", {"root": root, "product": "other", "name": "ClamAV",
                                                     "remove": True})
    assert answer["listed"] == ["Sophos"]


@pytest.mark.parametrize("body", [
    {"root": "/", "product": "sentinelone"},
    {"root": "relative/dir", "product": "sentinelone"},
    {"root": "/nonexistent-devserver-root", "product": "sentinelone"},
    {"product": "sentinelone"},
    {"root": "TMP", "product": "unknown"},
    {"root": "TMP", "product": "other"},
])
def test_bad_stand_in_requests_are_refused(server, tmp_path, body):
    body = dict(body)
    if body.get("root") == "TMP":
        body["root"] = str(tmp_path)
    with pytest.raises(AssertionError, match="400"):
        server.ctl("POST", "/control/product", body)
    assert os.listdir(str(tmp_path)) == []
