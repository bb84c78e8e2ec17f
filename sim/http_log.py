"""What the HTTP test servers share: a request body read whole or found cut, and the request
log they keep, one JSON object per line."""

import gzip
import json
import socket
import threading
import zlib

_lock = threading.Lock()


def read_body(handler):
    """The request's body, and whether the client went away before it was whole."""
    length = int(handler.headers.get("Content-Length", "0") or 0)
    raw = handler.rfile.read(length) if length > 0 else b""
    return raw, len(raw) < length


def log_entry(handler, entry):
    """Appends one request to the server's log (handler.server.log_path)."""
    with _lock:
        with open(handler.server.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")


def log_cut(handler, entry):
    """A client gone before its body was whole (a program ended mid-call): logged as "cut",
    nothing to decode and nobody to answer."""
    entry["cut"] = True
    log_entry(handler, entry)
    handler.close_connection = True


def cut_at(ans, length):
    """Where an answer of LENGTH body bytes breaks off: "cut_body": N bytes, or "cut_share": F of
    its length (0 <= F < 1: a cut that always cuts something of a body that has any); None when it
    goes whole."""
    if ans.get("cut_body") is not None:
        return int(ans["cut_body"])
    if ans.get("cut_share") is not None:
        return min(int(float(ans["cut_share"]) * length), max(length - 1, 0))
    return None


def send_body(handler, body, ans):
    """The answer's BODY, whole or (with "cut_body" or "cut_share" in ANS, cut_at) its first
    bytes; a client gone away meanwhile ends it quietly."""
    try:
        n = cut_at(ans, len(body))
        if n is not None:
            cut_answer(handler, body, n)
            return
        handler.wfile.write(body)
    except OSError:
        pass


def cut_answer(handler, body, n):
    """The answer's first N bytes of BODY (its length announced in full), then the connection
    closes: a link lost part-way through the answer."""
    handler.close_connection = True
    handler.wfile.write(body[:n])
    handler.wfile.flush()
    try:
        handler.connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def encoded(ans, out):
    """The body as the answer's claimed encoding compresses it ("gzip" or "deflate"; else as is)."""
    if ans.get("encoding") == "gzip":
        return gzip.compress(out)
    if ans.get("encoding") == "deflate":
        c = zlib.compressobj(wbits=-15)
        return c.compress(out) + c.flush()
    return out


def hang(handler):
    """Never answers: the connection stays open until the client gives up (10 minutes at most)."""
    handler.close_connection = True
    handler.connection.settimeout(600)
    try:
        while handler.connection.recv(4096):
            pass
    except OSError:
        pass
