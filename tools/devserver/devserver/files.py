"""Files served at /files/<name>: kept on disk under the state directory and
streamed from there in pieces, so a test can serve files of any size (a
multi-GiB sparse file costs neither memory nor disk).

A stored file is written once, under a name of the store's own choosing
(the served name may hold "/" and any other character); runs of zero bytes
in what is stored become holes, so a sparse file sent in stays sparse.
"""

import asyncio
import hashlib
import os
import re
import time

CHUNK = 1 << 18

_SAFE_NAME = re.compile(r"^[A-Za-z0-9._-]+$")


class StoredFile:
    def __init__(self, path, size, sha256, content_type="application/octet-stream",
                 last_modified=None, etag=None):
        self.path = path
        self.size = size
        self.sha256 = sha256
        self.content_type = content_type
        self.last_modified = int(last_modified if last_modified is not None else time.time())
        self.etag = etag or '"%s"' % sha256[:32]

    def read(self, start, length):
        """The bytes [start, start + length) in pieces of at most CHUNK."""
        with open(self.path, "rb") as f:
            f.seek(start)
            while length > 0:
                piece = f.read(min(CHUNK, length))
                if not piece:
                    return
                length -= len(piece)
                yield piece


class _Writer:
    """Writes pieces into a new file of the store, leaving zero runs as holes."""

    def __init__(self, directory):
        os.makedirs(directory, mode=0o700, exist_ok=True)
        self.path = os.path.join(directory, ".incoming-%d-%d" % (os.getpid(), time.monotonic_ns()))
        self.file = open(self.path, "wb")
        self.digest = hashlib.sha256()
        self.size = 0

    def write(self, piece):
        self.digest.update(piece)
        if piece.count(0) == len(piece):
            self.file.seek(len(piece), os.SEEK_CUR)
        else:
            self.file.write(piece)
        self.size += len(piece)

    def close(self, final):
        self.file.truncate(self.size)
        self.file.close()
        os.replace(self.path, final)

    def discard(self):
        self.file.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass


class FileStore:
    def __init__(self, state, files_dir):
        self.state = state
        self.files_dir = files_dir
        self.stored_dir = os.path.join(files_dir, ".stored")
        self._seq = 0

    def _final_path(self):
        self._seq += 1
        return os.path.join(self.stored_dir, "%d" % self._seq)

    def _keep(self, name, writer, content_type, last_modified, etag):
        final = self._final_path()
        writer.close(final)
        old = self.state.files.get(name)
        stored = StoredFile(final, writer.size, writer.digest.hexdigest(),
                            content_type or "application/octet-stream", last_modified, etag)
        self.state.files[name] = stored
        if old is not None and old.path.startswith(self.stored_dir):
            try:
                os.unlink(old.path)
            except OSError:
                pass
        return stored

    def put_bytes(self, name, data, content_type=None, last_modified=None, etag=None):
        writer = _Writer(self.stored_dir)
        try:
            for offset in range(0, len(data), CHUNK):
                writer.write(data[offset:offset + CHUNK])
        except BaseException:
            writer.discard()
            raise
        return self._keep(name, writer, content_type, last_modified, etag)

    async def put_stream(self, name, content, content_type=None, last_modified=None, etag=None):
        """Stores what an aiohttp request body stream delivers, whatever its size."""
        writer = _Writer(self.stored_dir)
        try:
            async for piece in content.iter_chunked(CHUNK):
                writer.write(piece)
        except BaseException:
            writer.discard()
            raise
        return self._keep(name, writer, content_type, last_modified, etag)

    def find(self, name):
        """The stored file of that name, else a plain file of a safe name put
        into files/ by hand; None when there is neither."""
        if name in self.state.files:
            return self.state.files[name]
        if not _SAFE_NAME.match(name) or name in (".", ".."):
            return None
        path = os.path.join(self.files_dir, name)
        if not os.path.isfile(path):
            return None
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            for piece in iter(lambda: f.read(CHUNK), b""):
                digest.update(piece)
        return StoredFile(path, os.path.getsize(path), digest.hexdigest(),
                          last_modified=os.path.getmtime(path))


async def stream_file(request, response, stored, start, length, cut=None):
    """Writes the range of a stored file into a prepared response; with `cut`
    only that many bytes, then the connection is closed (a transfer that
    breaks off mid-body)."""
    limit = length if cut is None else min(cut, length)
    for piece in stored.read(start, limit):
        await response.write(piece)
    if cut is not None:
        await asyncio.sleep(0.05)  # let the bytes leave before the close
        request.transport.close()
        raise ConnectionResetError("answer cut after %d bytes" % limit)
