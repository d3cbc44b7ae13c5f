"""Answers of the stand-in programs that integration tests put first on the
agent's PATH, and the calls they received.

A stand-in (tests/integration/support/standin.py, installed under a tool's
name) asks the control API what its tool answers for its argument list and
reports the call. An answer is looked up by the tool and the exact argument
list first, then by the tool alone ("args": null); without one the stand-in
prints nothing and exits 0. An answer may name a real program to run in the
stand-in's place ("passthrough").

The service list seeds the three service-manager queries the agent's
collectors make, so that one list answers on machines with and without a
running systemd.
"""

import time

# At most this many recorded calls are kept (the oldest go first).
MAX_CALLS = 20000


class StandIns:
    def __init__(self):
        self.answers = {}
        self.calls = []
        self._seq = 0

    def set(self, tool, args, output="", exit_code=0, passthrough=None):
        key = (tool, tuple(args) if args is not None else None)
        self.answers[key] = {"output": output, "exit": int(exit_code), "passthrough": passthrough}
        return key

    def delete(self, tool=None):
        if tool is None:
            self.answers.clear()
            return
        for key in [k for k in self.answers if k[0] == tool]:
            del self.answers[key]

    def run(self, tool, args):
        """The answer for one call, which is recorded."""
        self._seq += 1
        self.calls.append({"id": self._seq, "time": time.time(), "tool": tool, "args": list(args)})
        if len(self.calls) > MAX_CALLS:
            del self.calls[: len(self.calls) - MAX_CALLS]
        answer = self.answers.get((tool, tuple(args))) or self.answers.get((tool, None))
        return answer or {"output": "", "exit": 0, "passthrough": None}

    def list_calls(self, tool=None, since=0):
        return [c for c in self.calls if (tool is None or c["tool"] == tool) and c["id"] > since]

    def set_services(self, services):
        """services: [{"name", "running": bool, "enabled"?: bool (true)}]."""
        sysv = []
        units = ["  UNIT                 LOAD   ACTIVE   SUB     DESCRIPTION"]
        disabled = ["UNIT FILE                STATE    VENDOR PRESET"]
        for s in services:
            name = s["name"]
            running = bool(s.get("running"))
            sysv.append(" [ %s ]  %s" % ("+" if running else "-", name))
            unit = name if name.endswith(".service") else name + ".service"
            units.append("  %s loaded %s %s %s" % (unit, "active" if running else "inactive",
                                                  "running" if running else "dead", s.get("description", name)))
            if not s.get("enabled", True):
                disabled.append("%s disabled enabled" % unit)
        units.append("")
        units.append("%d loaded units listed." % len(services))
        disabled.append("")
        disabled.append("%d unit files listed." % (len(disabled) - 2))
        self.set("service", ["--status-all"], "\n".join(sysv) + "\n")
        self.set("systemctl", ["list-units", "--type=service", "--all"], "\n".join(units) + "\n")
        self.set("systemctl", ["list-unit-files", "--type=service", "--state=disabled"], "\n".join(disabled) + "\n")


def custom_fields_document(fields):
    """The node's custom-field list as the agent downloads it, from
    [{"attributeId", "attributeName", "value", "attributeType"? ("TEXT"), ...}]."""
    out = []
    for i, f in enumerate(fields):
        entry = {"attributeType": "TEXT", "entityType": "NODE", "scriptPermission": "READ_WRITE",
                 "attributeDefinitionScope": ["NODE"], "valueId": 9000 + i}
        entry.update(f)
        out.append(entry)
    return out
