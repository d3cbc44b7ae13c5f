#!/usr/bin/python3
"""Writes wampcra_vectors.json: signatures computed by python3-autobahn's
compute_wcs, the reference the agent's challenge answer is checked against.
Run from this folder: /usr/bin/python3 make_wampcra_vectors.py"""

import json

from autobahn.wamp import auth

CASES = [
    ("", "challenge"),
    ("secret", ""),
    ("0b4e8a3c-5d2f-4e71-9a6b-1c2d3e4f5a6b",
     '{"authid":"node.17","authrole":"agent","authmethod":"wampcra","authprovider":"devserver",'
     '"nonce":"Xy7Qp-2mLk9sTz0aB3cD4e","timestamp":"2026-01-02T03:04:05Z","session":1234567}'),
    ("key-longer-than-the-block-size-of-sha256-which-is-sixty-four-bytes-long-000000", "short"),
    ("ünïcødé-ключ", "привет 世界"),
]

with open("wampcra_vectors.json", "w", encoding="utf-8") as out:
    json.dump([{"secret": s, "challenge": c, "signature": auth.compute_wcs(s, c).decode()}
               for s, c in CASES], out, ensure_ascii=False, indent=2)
    out.write("\n")
