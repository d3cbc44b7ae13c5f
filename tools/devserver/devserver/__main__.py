"""Entry point: tools/devserver/run [options]."""

import argparse
import asyncio
import json
import logging
import os
import signal
import ssl
import sys

from aiohttp import web

from .ca import ensure_certificates
from .caller import Caller
from .control import ENDPOINTS, Control
from .http_api import Api
from .router import Router
from .state import ServerState
from .upload_listener import UploadListener

log = logging.getLogger("devserver")

HOST = "127.0.0.1"

DESCRIPTION = """\
Development stand-in of the management server: an HTTPS API under "/ws/", a
WAMP router on wss ("wamp.2.msgpack", wampcra) and a control API for tests.
Every socket is bound to 127.0.0.1. State lives in memory; the state
directory holds the test CA, the server certificate, uploads and files.
"""

EPILOG = """\
ready file (--ready-file), written once all ports listen:
  {"pid", "https_port", "wamp_port", "control_port", "host": "https://127.0.0.1",
   "base_url": "https://127.0.0.1:<https_port>", "wamp_url": "wss://127.0.0.1:<wamp_port>/ws",
   "realm", "control_url": "http://127.0.0.1:<control_port>", "ca_file", "cert_file",
   "state_dir", "upload_port"}

The server ends when its parent process ends (or the one given by --parent-pid),
on SIGTERM/SIGINT and on POST /control/shutdown.

""" + ENDPOINTS


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="tools/devserver/run", description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--state-dir", required=True,
                        help="directory for the test CA, certificates, uploads and files")
    parser.add_argument("--https-port", type=int, default=8443,
                        help="HTTPS API port (0: any free port; default %(default)s)")
    parser.add_argument("--wamp-port", type=int, default=8444,
                        help="WAMP router (wss) port (0: any free port; default %(default)s)")
    parser.add_argument("--control-port", type=int, default=8445,
                        help="control API port, plain HTTP (0: any free port; "
                             "default %(default)s)")
    parser.add_argument("--upload-port", type=int, default=8446,
                        help="raw TLS upload listener for hand-written multipart POSTs "
                             "(0: any free port; default %(default)s)")
    parser.add_argument("--realm", default="corvanta", help="WAMP realm (default %(default)s)")
    parser.add_argument("--ready-file", help="write the ports and paths here as JSON once ready")
    parser.add_argument("--parent-pid", type=int, default=None,
                        help="end when this process ends (default: the parent process; "
                             "0 disables the watch)")
    parser.add_argument("--ping-interval", type=float, default=30.0,
                        help="seconds between the router's websocket pings (default "
                             "%(default)s)")
    parser.add_argument("--verbose", action="store_true", help="log every request")
    return parser.parse_args(argv)


def _write_atomically(path, payload):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(payload, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


async def _watch_parent(parent_pid, stop):
    original_ppid = os.getppid()
    while True:
        await asyncio.sleep(0.25)
        if os.getppid() != original_ppid or not _alive(parent_pid):
            log.info("parent process %d ended; stopping", parent_pid)
            stop()
            return


async def _start_site(app, port, ssl_context, verbose):
    runner = web.AppRunner(app, access_log=logging.getLogger("devserver.access")
                           if verbose else None)
    await runner.setup()
    site = web.TCPSite(runner, HOST, port, ssl_context=ssl_context, reuse_address=True,
                       shutdown_timeout=1.0)
    await site.start()
    return runner, runner.addresses[0][1]


async def serve(args):
    state_dir = os.path.abspath(args.state_dir)
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    certs = ensure_certificates(os.path.join(state_dir, "tls"))
    print("CA file: %s" % certs.ca_file, flush=True)

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(certs.cert_file, certs.key_file)

    loop = asyncio.get_running_loop()
    stopped = asyncio.Event()

    def stop():
        stopped.set()

    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop)

    state = ServerState(args.realm)
    router = Router(state, args.realm, args.ping_interval)
    api = Api(state, state_dir)

    runners = []
    runner, https_port = await _start_site(api.app(), args.https_port, tls, args.verbose)
    runners.append(runner)
    wamp_app = web.Application()
    wamp_app.router.add_get("/{tail:.*}", router.handle)
    runner, wamp_port = await _start_site(wamp_app, args.wamp_port, tls, args.verbose)
    runners.append(runner)

    listener = UploadListener(state, os.path.join(state_dir, "uploads"))
    upload_server = await asyncio.start_server(listener.handle, HOST, args.upload_port, ssl=tls,
                                               reuse_address=True)
    upload_port = upload_server.sockets[0].getsockname()[1]

    state.wamp_url = "wss://%s:%d/ws" % (HOST, wamp_port)
    caller = Caller(router, state.wamp_url, wamp_port, certs.ca_file)
    info = {
        "pid": os.getpid(),
        "https_port": https_port,
        "wamp_port": wamp_port,
        "host": "https://%s" % HOST,
        "base_url": "https://%s:%d" % (HOST, https_port),
        "wamp_url": state.wamp_url,
        "realm": args.realm,
        "ca_file": certs.ca_file,
        "cert_file": certs.cert_file,
        "state_dir": state_dir,
        "upload_port": upload_port,
    }
    control = Control(state, router, caller, info, stop)
    runner, control_port = await _start_site(control.app(), args.control_port, None,
                                             args.verbose)
    runners.append(runner)
    info["control_port"] = control_port
    info["control_url"] = "http://%s:%d" % (HOST, control_port)

    parent_pid = os.getppid() if args.parent_pid is None else args.parent_pid
    watcher = asyncio.ensure_future(_watch_parent(parent_pid, stop)) if parent_pid > 0 else None

    if args.ready_file:
        _write_atomically(args.ready_file, info)
    print("ready: %s" % json.dumps(info), flush=True)

    await stopped.wait()
    if watcher is not None:
        watcher.cancel()
    upload_server.close()
    await upload_server.wait_closed()
    await caller.close()
    await router.close_sessions(list(router.sessions.values()), abort=True)
    for runner in reversed(runners):
        await runner.cleanup()


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.INFO,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    if not args.verbose:
        logging.getLogger("aiohttp").setLevel(logging.WARNING)
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
