"""Stand-ins of security products installed on an agent's machine, placed in
the agent's installation root (its CORVANTA_ROOT) so that a test or the demo
need not write there by hand.

- "sentinelone": the product's command-line tool at
  <root>/opt/sentinelone/bin/sentinelctl, a shell script that answers
  "version" with "Agent version: <version>" and "management status" with
  "UUID <id>", prints nothing for other commands, exits 0 and records each
  call (one line of arguments) in the server's state folder.
- "other": a product of another vendor, listed in the agent's AV override
  file <root>/opt/CorvantaAgent/programdata/customization/av_override.json,
  which the agent's monitoring reports as an installed security product.

Only an existing directory other than "/" is taken as a root.
"""

import hashlib
import json
import os
import shlex

SENTINELCTL = os.path.join("opt", "sentinelone", "bin", "sentinelctl")
OVERRIDE = os.path.join("opt", "CorvantaAgent", "programdata", "customization", "av_override.json")


class Refused(Exception):
    pass


def _root(root):
    if not isinstance(root, str) or not root:
        raise Refused("root must name the agent's installation root")
    real = os.path.realpath(root)
    if not os.path.isabs(root) or real == "/" or not os.path.isdir(real):
        raise Refused("root must be an existing directory other than /: %r" % root)
    return real


def _calls_file(state_dir, root):
    digest = hashlib.sha256(root.encode("utf-8")).hexdigest()[:16]
    return os.path.join(state_dir, "products", "sentinelctl-%s.calls" % digest)


def _write(path, text, mode):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def _sentinelctl(version, uuid, calls):
    return ("#!/bin/sh\n"
            "# Stand-in of an installed SentinelOne agent's tool (development server).\n"
            "echo \"$*\" >> %s\n"
            "case \"$1\" in\n"
            "  version) echo %s ;;\n"
            "  management) [ \"$2\" = status ] && echo %s ;;\n"
            "esac\n"
            "exit 0\n") % (shlex.quote(calls), shlex.quote("Agent version: " + version),
                           shlex.quote("UUID " + uuid))


def _read_override(path):
    try:
        with open(path) as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return {"av_override": []}
    if not isinstance(doc, dict) or not isinstance(doc.get("av_override"), list):
        return {"av_override": []}
    return doc


def place(state_dir, body):
    """Places or removes one product stand-in; answers what the root now holds."""
    root = _root(body.get("root"))
    product = body.get("product")
    remove = bool(body.get("remove"))
    if product == "sentinelone":
        tool = os.path.join(root, SENTINELCTL)
        calls = _calls_file(state_dir, root)
        if remove:
            for path in (tool, calls):
                if os.path.lexists(path):
                    os.unlink(path)
            return {"product": product, "removed": tool}
        version = str(body.get("version", "24.1.2.6"))
        uuid = str(body.get("id", "5e11-0a5e-0001"))
        os.makedirs(os.path.dirname(calls), exist_ok=True)
        open(calls, "a").close()
        _write(tool, _sentinelctl(version, uuid, calls), 0o755)
        return {"product": product, "path": tool, "version": version, "id": uuid}
    if product == "other":
        name = body.get("name")
        if not isinstance(name, str) or not name:
            raise Refused("another product needs a name")
        path = os.path.join(root, OVERRIDE)
        doc = _read_override(path)
        listed = [r for r in doc["av_override"] if not (isinstance(r, dict) and r.get("av_name") == name)]
        if not remove:
            listed.append({"av_name": name, "av_version": str(body.get("version", "1.0")),
                           "av_status": str(body.get("definitionStatus", "Up-to-Date")),
                           "av_state": str(body.get("productState", "ON"))})
        doc["av_override"] = listed
        _write(path, json.dumps(doc, indent=2), 0o600)
        return {"product": product, "path": path, "listed": [r.get("av_name") for r in listed
                                                             if isinstance(r, dict)]}
    raise Refused("product must be sentinelone or other")


def calls(state_dir, root):
    """The argument lines the stand-in sentinelctl of that root received."""
    path = _calls_file(state_dir, _root(root))
    try:
        with open(path) as f:
            return [line.rstrip("\n") for line in f]
    except OSError:
        return []
