"""The WAMP router, exercised by python3-autobahn peers in both roles over
wss with MessagePack."""

import asyncio
import base64
import hashlib
import hmac
import json

import aiohttp
import msgpack
import pytest
from autobahn.wamp.exception import ApplicationError
from autobahn.wamp.types import CallOptions, RegisterOptions

from helpers import JoinRefused, join, join_agent, join_role, run

PREFIX = RegisterOptions(match="prefix", force_reregister=True, details_arg="details")


@pytest.fixture
def node(server):
    return server.register()


@pytest.mark.parametrize("case", ["right key", "wrong key", "unknown session key"])
def test_agent_join_is_checked_against_the_node_key(server, node, case):
    authid = server.agent_authid(node)
    secret = node["nodeUid"]
    if case == "wrong key":
        secret = "not-" + secret
    elif case == "unknown session key":
        authid = "0" * 40 + "@agent.127.0.0.1"

    async def scenario():
        try:
            peer = await join(server, authid, secret)
        except JoinRefused as exc:
            return exc.reason
        details = peer.welcome
        extra = peer.challenge_extra
        peer.leave()
        return details, extra

    out = run(scenario())
    if case == "right key":
        details, extra = out
        assert details.authid == "node.%d" % node["nodeId"]
        assert details.authrole == "agent"
        # The agent signs the challenge with the node key as it is: no salt.
        assert set(extra) == {"challenge"}
    else:
        assert out == "wamp.error.not_authorized"


def test_agent_signature_is_base64_hmac_sha256_of_challenge(server, node):
    """Speaks the join on the wire, the way the agent's client does."""

    async def scenario():
        async with aiohttp.ClientSession() as http:
            async with http.ws_connect(server.info["wamp_url"], protocols=("wamp.2.msgpack",),
                                       ssl=server.tls) as ws:
                assert ws.protocol == "wamp.2.msgpack"
                await ws.send_bytes(msgpack.packb([1, server.info["realm"], {
                    "authmethods": ["wampcra"], "authid": server.agent_authid(node),
                    "roles": {"callee": {}, "caller": {}}}]))
                code, method, extra = msgpack.unpackb((await ws.receive()).data)
                assert (code, method) == (4, "wampcra")
                json.loads(extra["challenge"])
                digest = hmac.new(node["nodeUid"].encode(), extra["challenge"].encode(),
                                  hashlib.sha256).digest()
                signature = base64.b64encode(digest).decode()
                assert len(signature) == 44
                await ws.send_bytes(msgpack.packb([5, signature, {}]))
                return msgpack.unpackb((await ws.receive()).data)

    welcome = run(scenario())
    assert welcome[0] == 2
    assert welcome[2]["authid"] == "node.%d" % node["nodeId"]
    assert welcome[2]["authrole"] == "agent"


def test_call_through_prefix_registration_discloses_the_caller(server, node):
    seen = []

    async def scenario():
        agent = await join_agent(server, node)
        prefix = agent.welcome.authid + "."

        def handler(*args, details=None, **kwargs):
            seen.append((args, kwargs, details))
            return {"echo": list(args), "kw": kwargs}

        await agent.register(handler, prefix, options=PREFIX)
        backend = await join_role(server, "backend", authid="svc.backend.app.user42")
        answer = await backend.call(prefix + "rmm.os.filesystem.dirlist", "/etc", depth=1)
        undisclosed = server.ctl("POST", "/control/router", {"disclose_caller": False})
        await backend.call(prefix + "ping")
        return prefix, answer, backend._session_id, undisclosed

    prefix, answer, backend_session, undisclosed = run(scenario())
    assert answer == {"echo": ["/etc"], "kw": {"depth": 1}}
    args, kwargs, details = seen[0]
    assert details.procedure == prefix + "rmm.os.filesystem.dirlist"
    assert details.caller == backend_session
    assert details.caller_authid == "svc.backend.app.user42"
    assert details.caller_authrole == "backend"
    assert undisclosed["switches"]["disclose_caller"] is False
    details = seen[1][2]
    assert details.procedure == prefix + "ping"
    assert (details.caller, details.caller_authid, details.caller_authrole) == (None, None, None)


def test_control_call_uses_the_requested_role(server, node):
    async def scenario():
        agent = await join_agent(server, node)

        def handler(details=None):
            return [details.caller_authrole, details.caller_authid]

        await agent.register(handler, agent.welcome.authid + ".", options=PREFIX)
        # The control API is synchronous; call it off the loop so the agent can answer.
        loop = asyncio.get_running_loop()
        calls = [loop.run_in_executor(None, server.ctl, "POST", "/control/call", body)
                 for body in ({"node": node["nodeId"], "procedure": ".status"},
                              {"node": node["nodeId"], "procedure": ".get_idle_time",
                               "role": "msp_agent"})]
        return await asyncio.gather(*calls)

    backend, msp = run(scenario())
    assert backend["uri"] == "node.%d.status" % node["nodeId"]
    assert backend["result"]["args"] == [["backend", "backend"]]
    assert msp["result"]["args"] == [["msp_agent", "caller-msp_agent"]]
    assert backend["error"] is None and msp["error"] is None
    # The callee's final answer is kept as it came: [YIELD, invocation, options, args].
    answers = server.ctl("GET", "/control/answers?procedure=node.%d.status" % node["nodeId"])["answers"]
    assert len(answers) == 1
    frame = msgpack.unpackb(base64.b64decode(answers[0]["frame_b64"]), raw=False)
    assert frame[0] == 70 and frame[3] == [["backend", "backend"]]


def test_progress_results_are_relayed_in_order(server, node):
    async def scenario():
        agent = await join_agent(server, node)

        async def handler(details=None):
            if details.progress:
                details.progress(1, op_stage="start")
                details.progress(2, op_stage="copy")
            return "OK"

        await agent.register(handler, agent.welcome.authid + ".", options=PREFIX)
        backend = await join_role(server, "backend")
        got = []
        with_progress = await backend.call(
            agent.welcome.authid + ".rmm.xfer.download.file",
            options=CallOptions(on_progress=lambda *a, **kw: got.append((a, kw))))
        without = await backend.call(agent.welcome.authid + ".rmm.xfer.download.file")
        loop = asyncio.get_running_loop()
        control = await loop.run_in_executor(None, server.ctl, "POST", "/control/call", {
            "node": node["nodeId"], "procedure": ".rmm.xfer.download.file"})
        return got, with_progress, without, control

    got, with_progress, without, control = run(scenario())
    assert got == [((1,), {"op_stage": "start"}), ((2,), {"op_stage": "copy"})]
    assert with_progress == "OK" and without == "OK"
    assert control["progress"] == [{"args": [1], "kwargs": {"op_stage": "start"}},
                                   {"args": [2], "kwargs": {"op_stage": "copy"}}]
    assert control["result"] == {"args": ["OK"], "kwargs": {}}


def test_errors_are_relayed_to_the_caller(server, node):
    async def scenario():
        agent = await join_agent(server, node)

        def handler(details=None):
            raise ApplicationError("wamp.error.runtime_error", what="disk gone")

        await agent.register(handler, agent.welcome.authid + ".", options=PREFIX)
        backend = await join_role(server, "backend")
        errors = []
        for uri in (agent.welcome.authid + ".status", "node.0.status"):
            try:
                await backend.call(uri)
            except ApplicationError as exc:
                errors.append((exc.error, exc.kwargs))
        return errors

    assert run(scenario()) == [("wamp.error.runtime_error", {"what": "disk gone"}),
                               ("wamp.error.no_such_procedure", {})]


def test_force_reregister_moves_the_procedure_to_the_newer_session(server, node):
    async def scenario():
        old = await join_agent(server, node)
        new = await join_agent(server, node)
        prefix = old.welcome.authid + "."
        await old.register(lambda details=None: "old", prefix, options=PREFIX)
        refused = None
        try:
            await new.register(lambda details=None: "new", prefix,
                               options=RegisterOptions(match="prefix"))
        except ApplicationError as exc:
            refused = exc.error
        await new.register(lambda details=None: "new", prefix, options=PREFIX)
        backend = await join_role(server, "backend")
        answer = await backend.call(prefix + "ping")
        registrations = server.ctl("GET", "/control/router")["registrations"]
        mine = [r for r in registrations if r["procedure"] == prefix]
        return refused, answer, mine, old.is_attached(), new._session_id

    refused, answer, mine, old_attached, new_session = run(scenario())
    assert refused == "wamp.error.procedure_already_exists"
    assert answer == "new"
    assert [r["session"] for r in mine] == [new_session]
    assert old_attached  # the older session loses the procedure, not its connection


def test_publish_reaches_subscribers_and_is_recorded(server, node):
    async def scenario():
        agent = await join_agent(server, node)
        backend = await join_role(server, "backend")
        topic = agent.welcome.authid + ".live"
        received = asyncio.get_running_loop().create_future()
        await backend.subscribe(lambda *a, **kw: received.set_result((a, kw)), topic)
        agent.publish(topic, {"cpu": 12})
        return topic, await asyncio.wait_for(received, 5)

    topic, event = run(scenario())
    assert event == (({"cpu": 12},), {})
    events = server.ctl("GET", "/control/events?topic=" + topic)["events"]
    assert [e["args"] for e in events] == [[{"cpu": 12}]]
    assert events[0]["authid"] == "node.%d" % node["nodeId"]
    # The frame as it came: [PUBLISH, request, options, topic, args], the
    # numbers in the encoding the publisher chose.
    frame = msgpack.unpackb(base64.b64decode(events[0]["frame_b64"]), raw=False)
    assert frame[0] == 16 and frame[3] == topic and frame[4] == [{"cpu": 12}]


def test_register_error_switch_refuses_the_next_registrations(server, node):
    server.ctl("POST", "/control/router", {"register_error": "com.vemramsp.no_such_user",
                                           "register_error_times": 1})

    async def scenario():
        agent = await join_agent(server, node)
        prefix = agent.welcome.authid + "."
        outcomes = []
        for _ in range(2):
            try:
                await agent.register(lambda details=None: "OK", prefix, options=PREFIX)
                outcomes.append("registered")
            except ApplicationError as exc:
                outcomes.append(exc.error)
        return outcomes

    assert run(scenario()) == ["com.vemramsp.no_such_user", "registered"]


def test_welcome_without_authid_switch(server, node):
    server.ctl("POST", "/control/router", {"welcome_without_authid": True})

    async def scenario():
        agent = await join_agent(server, node)
        return agent.welcome.authid, agent.welcome.authrole

    assert run(scenario()) == (None, "agent")


@pytest.mark.parametrize("action", ["close", "abort"])
def test_control_ends_agent_sessions_only(server, node, action):
    async def scenario():
        agent = await join_agent(server, node)
        backend = await join_role(server, "backend")
        loop = asyncio.get_running_loop()
        answer = await loop.run_in_executor(None, server.ctl, "POST", "/control/router",
                                            {action: True, "node": node["nodeId"]})
        await asyncio.wait_for(agent.closed, 5)
        return answer["closed"], backend.is_attached()

    assert run(scenario()) == (1, True)


def test_cancelled_call_sends_no_interrupt_to_the_callee(server, node):
    async def scenario():
        agent = await join_agent(server, node)
        finished = []
        invocations = []
        second_call = asyncio.Event()

        async def slow(details=None):
            invocations.append(details)
            if len(invocations) == 1:
                # The first call is held until the second one arrives. Both come
                # from one caller session, so whatever the router sends about the
                # cancelled first call (an interrupt) arrives before the second
                # call, however slow the machine.
                try:
                    await second_call.wait()
                except asyncio.CancelledError:
                    finished.append("interrupted")
                    raise
            else:
                second_call.set()
            finished.append("completed")
            return "late"

        await agent.register(slow, agent.welcome.authid + ".", options=PREFIX)
        loop = asyncio.get_running_loop()
        timed_out = await loop.run_in_executor(None, server.ctl, "POST", "/control/call", {
            "node": node["nodeId"], "procedure": ".slow", "timeout": 0.2})
        again = await loop.run_in_executor(None, server.ctl, "POST", "/control/call", {
            "node": node["nodeId"], "procedure": ".slow"})
        return timed_out["error"]["error"], finished, again["result"]

    error, finished, again = run(scenario())
    assert error == "devserver.timeout"
    assert finished == ["completed", "completed"]
    assert again == {"args": ["late"], "kwargs": {}}


def test_websocket_pings_and_their_switches(server):
    server.ctl("POST", "/control/router", {"ping_interval": 0.1})

    async def next_of(ws, kind, timeout):
        try:
            while True:
                msg = await ws.receive(timeout=timeout)
                if msg.type == kind:
                    return msg
        except asyncio.TimeoutError:
            return None

    async def scenario():
        seen = {}
        async with aiohttp.ClientSession() as http:
            async with http.ws_connect(server.info["wamp_url"], protocols=("wamp.2.msgpack",),
                                       ssl=server.tls, autoping=False) as ws:
                # What must come is awaited generously; what must not come, briefly.
                seen["router pings"] = await next_of(ws, aiohttp.WSMsgType.PING, 10) is not None
                await ws.ping(b"agent")
                seen["pong answered"] = await next_of(ws, aiohttp.WSMsgType.PONG, 10) is not None
                server.ctl("POST", "/control/router", {"answer_pings": False,
                                                       "send_pings": False})
                await ws.ping(b"agent")
                seen["pong when silenced"] = await next_of(ws, aiohttp.WSMsgType.PONG,
                                                           0.5) is not None
                seen["ping when silenced"] = await next_of(ws, aiohttp.WSMsgType.PING,
                                                           0.5) is not None
            status = None
            try:
                async with http.ws_connect(server.info["wamp_url"], ssl=server.tls):
                    pass
            except aiohttp.WSServerHandshakeError as exc:
                status = exc.status
            seen["without subprotocol"] = status
        return seen

    assert run(scenario()) == {"router pings": True, "pong answered": True,
                               "pong when silenced": False, "ping when silenced": False,
                               "without subprotocol": 400}
