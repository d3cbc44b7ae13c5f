"""What a multipart/form-data part is called: the quoted name and filename
parameters of its Content-Disposition header, with form encoding's %XX taken
back. A sender writes a double quote, CR and LF that way (and the agent also
a percent sign, a backslash, the other control characters and bytes that are
no part of valid UTF-8), so the name recorded is the file's real name."""

import re
import urllib.parse

_PARAM = re.compile(rb';\s*(name|filename)\s*=\s*"([^"]*)"', re.I)


def disposition_names(header):
    """(field, filename) of a Content-Disposition value given as bytes, each
    decoded to text ("" for one that is missing; bytes that are no UTF-8
    become U+FFFD)."""
    found = {}
    for key, value in _PARAM.findall(header):
        found.setdefault(key.lower(), value)
    return tuple(urllib.parse.unquote_to_bytes(found.get(k, b"")).decode("utf-8", "replace")
                 for k in (b"name", b"filename"))


def part_disposition(part_head):
    """The Content-Disposition value (bytes) of a part head, b"" when none."""
    for line in part_head.split(b"\r\n"):
        name, sep, value = line.partition(b":")
        if sep and name.strip().lower() == b"content-disposition":
            return value.strip()
    return b""
