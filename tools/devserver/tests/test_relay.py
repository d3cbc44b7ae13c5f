"""Terminal relays: the websocket end an agent connects to and the control
calls a test drives it with."""

import asyncio
import time

import aiohttp
import pytest


def wait_for(predicate, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()


def test_relay_records_texts_sends_and_closes_with_a_code(server):
    relay = server.ctl("POST", "/control/relay")
    assert relay["url"] == "wss://127.0.0.1:%d/relay/%s" % (server.info["https_port"], relay["id"])
    view = lambda: server.ctl("GET", "/control/relay?id=" + relay["id"])  # noqa: E731
    assert view() == {"connected": False, "received": [], "close_code": None}

    async def peer():
        async with aiohttp.ClientSession() as http:
            async with http.ws_connect(relay["url"], ssl=server.tls) as ws:
                assert wait_for(lambda: view()["connected"])
                await ws.send_str("40 120\r\n")
                await ws.send_bytes(b"\x00binary is not kept")
                await ws.send_str("tw-42")
                assert wait_for(lambda: len(view()["received"]) == 2)
                server.ctl("POST", "/control/relay/send", {"id": relay["id"], "text": "exit\n"})
                msg = await ws.receive(timeout=5)
                assert (msg.type, msg.data) == (aiohttp.WSMsgType.TEXT, "exit\n")
                server.ctl("POST", "/control/relay/close", {"id": relay["id"], "code": 4001})
                msg = await ws.receive(timeout=5)
                assert msg.type == aiohttp.WSMsgType.CLOSE and msg.data == 4001

    asyncio.run(peer())
    assert wait_for(lambda: not view()["connected"])
    assert view() == {"connected": False, "received": ["40 120\r\n", "tw-42"], "close_code": 4001}


def test_relay_keeps_the_close_code_of_its_peer(server):
    relay = server.ctl("POST", "/control/relay")

    async def peer():
        async with aiohttp.ClientSession() as http:
            async with http.ws_connect(relay["url"], ssl=server.tls) as ws:
                await ws.send_str("bye")
                await ws.close(code=1000, message=b"Terminal application closed")

    asyncio.run(peer())
    view = wait_for(lambda: (lambda v: v if v["close_code"] is not None else None)(
        server.ctl("GET", "/control/relay?id=" + relay["id"])))
    assert view == {"connected": False, "received": ["bye"], "close_code": 1000}


def test_relay_sends_a_text_of_megabytes_in_one_message(server):
    relay = server.ctl("POST", "/control/relay")
    text = "".join("%09d%s\n" % (i, "p" * 90) for i in range(30720))
    assert len(text) == 3072000

    async def peer():
        async with aiohttp.ClientSession() as http:
            async with http.ws_connect(relay["url"], ssl=server.tls, max_msg_size=8 * 1024 * 1024) as ws:
                assert wait_for(lambda: server.ctl("GET", "/control/relay?id=" + relay["id"])["connected"])
                server.ctl("POST", "/control/relay/send", {"id": relay["id"], "text": text})
                msg = await ws.receive(timeout=10)
                assert msg.type == aiohttp.WSMsgType.TEXT
                assert msg.data == text

    asyncio.run(peer())


@pytest.mark.parametrize("path,body", [
    ("/control/relay/send", {"id": "nope", "text": "x"}),
    ("/control/relay/close", {"id": "nope"}),
])
def test_unknown_relays_are_refused(server, path, body):
    with pytest.raises(AssertionError, match="400"):
        server.ctl("POST", path, body)
    with pytest.raises(AssertionError, match="400"):
        server.ctl("GET", "/control/relay?id=nope")


def test_a_relay_takes_one_peer_and_unknown_ids_get_404(server):
    relay = server.ctl("POST", "/control/relay")

    async def peers():
        async with aiohttp.ClientSession() as http:
            with pytest.raises(aiohttp.WSServerHandshakeError) as missing:
                await http.ws_connect(relay["url"].rsplit("/", 1)[0] + "/unknown", ssl=server.tls)
            assert missing.value.status == 404
            async with http.ws_connect(relay["url"], ssl=server.tls):
                with pytest.raises(aiohttp.WSServerHandshakeError) as second:
                    await http.ws_connect(relay["url"], ssl=server.tls)
                assert second.value.status == 409

    asyncio.run(peers())
    with pytest.raises(AssertionError, match="400"):
        server.ctl("POST", "/control/relay/send", {"id": relay["id"], "text": "late"})
