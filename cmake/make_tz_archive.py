#!/usr/bin/python3
"""Packs a compiled zone database folder into a zip archive whose bytes
depend only on the zone data: sorted entries, fixed times, links stored as
the files they name. Usage: make_tz_archive.py <zoneinfo folder> <out.zip>"""
import os
import sys
import zipfile

SKIP = {"posix", "right"}


def main():
    source, target = sys.argv[1], sys.argv[2]
    entries = []
    for folder, dirs, files in os.walk(source, followlinks=False):
        dirs[:] = sorted(d for d in dirs if os.path.relpath(os.path.join(folder, d), source) not in SKIP)
        for name in files:
            full = os.path.join(folder, name)
            if os.path.isfile(full):
                entries.append(os.path.relpath(full, source))
    tmp = target + ".tmp"
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for rel in sorted(entries):
            info = zipfile.ZipInfo(rel, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(source, rel), "rb") as f:
                archive.writestr(info, f.read())
    os.replace(tmp, target)


if __name__ == "__main__":
    main()
