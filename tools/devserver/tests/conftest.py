import pytest

from helpers import Server, start_server


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    proc, info = start_server(str(tmp_path_factory.mktemp("devserver")))
    srv = Server(proc, info)
    yield srv
    proc.terminate()
    proc.wait(10)


@pytest.fixture(autouse=True)
def _reset(request):
    """Every test starts with default router switches and no scripted answers."""
    yield
    if "server" in request.fixturenames:
        srv = request.getfixturevalue("server")
        srv.ctl("POST", "/control/router", {"reset": True})
        srv.ctl("DELETE", "/control/script")
