"""Raw TLS upload listener: takes a hand-written multipart POST exactly as the
agent's large-file uploader sends it (a head that aiohttp would refuse,
"Transfer-Encoding: identity" beside Content-Length), streams the body to
uploads/ without holding it in memory, and records each upload."""

import asyncio
import hashlib
import logging
import os
import re
import time
import urllib.parse

from .formdata import disposition_names, part_disposition

log = logging.getLogger("devserver.upload")

MAX_HEAD = 65536
CHUNK = 1 << 20


class UploadListener:
    def __init__(self, state, uploads_dir):
        self.state = state
        self.uploads_dir = uploads_dir

    async def handle(self, reader, writer):
        try:
            await self._serve(reader, writer)
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError) as e:
            log.info("upload connection ended: %s", e)
        finally:
            try:
                writer.close()
                await writer.wait_closed()
            except Exception:  # noqa: BLE001 - the peer may be gone already
                pass

    async def _answer(self, writer, status, text):
        body = text.encode()
        writer.write(b"HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n" % (status, b"OK" if status == 200 else b"Status",
                                                     len(body)) + body)
        await writer.drain()

    @staticmethod
    async def _flood_status_line(reader, writer, status, flood, entry, line_ends=False):
        """A status line that never ends: "HTTP/1.1 <status> " followed by
        `flood` blanks, sent as fast as the client reads; stops when the
        client goes away. With `line_ends` the line then ends ("\r\n") and
        the answer is closed. entry["flooded"]: the bytes sent, the whole
        line."""
        sent = 0
        entry["flooded"] = 0
        piece = b" " * (256 * 1024)
        try:
            writer.write(b"HTTP/1.1 %d " % status)
            left = flood
            # Writes to a TLS connection the client closed are dropped
            # silently: the reader's end of stream tells it went away.
            while left > 0 and not writer.transport.is_closing() and not reader.at_eof():
                chunk = piece[:min(left, len(piece))]
                writer.write(chunk)
                await writer.drain()
                await asyncio.sleep(0)
                sent += len(chunk)
                left -= len(chunk)
                entry["flooded"] = sent
            if line_ends and left == 0 and not writer.transport.is_closing():
                writer.write(b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                await writer.drain()
        except (ConnectionError, RuntimeError):
            pass
        entry["flooded"] = sent

    async def _serve(self, reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        started = time.time()
        if len(head) > MAX_HEAD:
            await self._answer(writer, 400, "head too large")
            return
        lines = head.decode("latin-1").split("\r\n")
        method, target, _version = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        parsed = urllib.parse.urlsplit(target)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        entry = {"method": method, "path": parsed.path, "query": query, "rawQuery": parsed.query,
                 "target": target, "head": head.decode("latin-1"), "listener": "raw"}
        length = int(headers.get("content-length", "-1"))
        match = re.search(r"boundary=([^;\s]+)", headers.get("content-type", ""))
        if length < 0 or not match:
            await self._answer(writer, 400, "Content-Length and a multipart boundary are required")
            return
        # A scripted answer is taken with the head: "cut" ends the connection
        # after that many body bytes, "drop" after the body, "status" answers.
        script = self.state.take_script(method, parsed.path)
        boundary = match.group(1).encode("latin-1")
        trailer = b"\r\n--" + boundary + b"--\r\n"

        os.makedirs(self.uploads_dir, mode=0o700, exist_ok=True)
        self.state.upload_seq += 1
        seq = self.state.upload_seq
        digest = hashlib.sha256()
        received = 0
        size = 0
        part_head = b""
        in_data = False
        tail = b""
        target_path = os.path.join(self.uploads_dir, "raw%d.part" % seq)
        with open(target_path, "wb") as out:
            while received < length:
                chunk = await reader.read(min(CHUNK, length - received))
                if not chunk:
                    break
                received += len(chunk)
                if script is not None and script.cut is not None and received >= script.cut:
                    entry["cutAt"] = received
                    break
                if not in_data:
                    part_head += chunk
                    end = part_head.find(b"\r\n\r\n")
                    if end < 0:
                        if len(part_head) > MAX_HEAD:
                            break
                        continue
                    chunk = part_head[end + 4:]
                    part_head = part_head[:end + 4]
                    in_data = True
                # Hold back what may be the trailer until the body has ended.
                data = tail + chunk
                keep = len(trailer)
                if len(data) > keep:
                    out.write(data[:-keep])
                    digest.update(data[:-keep])
                    size += len(data) - keep
                    tail = data[-keep:]
                else:
                    tail = data
        head_text = part_head.decode("utf-8", "replace")
        field, name = disposition_names(part_disposition(part_head))
        entry.update({"id": seq, "field": field, "filename": name, "partHead": head_text,
                      "size": size, "sha256": digest.hexdigest(), "storedAt": target_path,
                      "contentLength": length, "received": received,
                      "startedAt": started, "endedAt": time.time()})
        complete = received == length and tail == trailer
        entry["complete"] = complete
        final = os.path.join(self.uploads_dir, "raw%d-%s" % (
            seq, re.sub(r"[^A-Za-z0-9._-]", "_", os.path.basename(entry["filename"]) or "upload")[-100:]))
        os.replace(target_path, final)
        entry["storedAt"] = final
        self.state.uploads.append(entry)
        if "cutAt" in entry:
            entry["status"] = None
            entry["scripted"] = True
            writer.transport.abort()
            return
        if received < length:
            entry["status"] = None
            return  # the sender went away: nobody to answer
        if script is not None:
            entry["scripted"] = True
            if script.delay > 0:
                await asyncio.sleep(script.delay)
            if script.drop:
                entry["status"] = None
                writer.transport.abort()
                return
            if script.status is not None and script.flood is not None:
                entry["status"] = int(script.status)
                await self._flood_status_line(reader, writer, int(script.status), script.flood, entry,
                                              script.line_ends)
                return
            if script.status is not None:
                entry["status"] = int(script.status)
                await self._answer(writer, int(script.status), "scripted")
                return
        if not complete:
            entry["status"] = 400
            await self._answer(writer, 400, "body does not end with the closing boundary")
        elif query.get("filesize") is not None and query["filesize"] != str(size):
            entry["status"] = 400
            await self._answer(writer, 400, "filesize does not match the uploaded data")
        else:
            entry["status"] = 200
            await self._answer(writer, 200, "stored %d bytes" % size)
