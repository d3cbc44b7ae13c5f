"""A platform tool's stand-in for the integration programs: asks the
development server what the tool answers for its arguments (the server also
records the call), prints that and exits with its code, or runs the real
program the answer names in its place.

Installed as a small shell wrapper under the tool's name, first on the
agent's PATH:  exec /usr/bin/python3 -I standin.py <tool> "$@"
The control URL comes from CORVANTA_STANDIN_URL.
"""

import json
import os
import sys
import urllib.request


def main():
    tool = sys.argv[1]
    args = sys.argv[2:]
    url = os.environ.get("CORVANTA_STANDIN_URL", "")
    if not url:
        sys.stderr.write("%s stand-in: CORVANTA_STANDIN_URL is not set\n" % tool)
        return 127
    request = urllib.request.Request(url, data=json.dumps({"tool": tool, "args": args}).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=30) as reply:
        answer = json.loads(reply.read())
    program = answer.get("passthrough")
    if program:
        os.execv(program, [program] + args)
    sys.stdout.write(answer.get("output", ""))
    sys.stdout.flush()
    return int(answer.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main())
