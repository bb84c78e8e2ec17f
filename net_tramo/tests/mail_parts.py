#!/usr/bin/python3
"""Takes a mail apart with Python's own email package: every attachment is saved under its file
name in a folder, and what a client sees is printed as "key=value" lines (headers, the HTML text,
one line per attachment). Used by the clip tests and the end-to-end test (import `parts`)."""
import email
import email.policy
import os
import sys


def parts(raw, folder=None):
    """Returns {"subject", "to", "cc", "from", "html", "attachments": [(name, type, cid, size)],
    "defects"}; with a folder, the attachments are written there."""
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    out = {k: str(msg[k] or "") for k in ("Subject", "To", "Cc", "From", "Message-ID")}
    out = {k.lower(): v for k, v in out.items()}
    out["html"] = ""
    out["attachments"] = []
    defects = list(msg.defects)
    for part in msg.walk():
        if part.is_multipart():
            continue
        defects += list(part.defects)
        payload = part.get_payload(decode=True) or b""
        name = part.get_filename()
        if part.get_content_type() == "text/html" and not name:
            out["html"] += payload.decode("utf-8", "replace")
            continue
        cid = (part["Content-ID"] or "").strip("<>")
        out["attachments"].append((name or "", part.get_content_type(), cid, len(payload)))
        if folder and name:
            with open(os.path.join(folder, os.path.basename(name)), "wb") as f:
                f.write(payload)
    out["defects"] = [type(d).__name__ for d in defects]
    return out


def main(path, folder=None):
    with open(path, "rb") as f:
        p = parts(f.read(), folder)
    lines = ["%s=%s" % (k, p[k]) for k in ("from", "to", "cc", "subject")]
    lines.append("html=" + p["html"].replace("\n", "\\n"))
    for name, ctype, cid, size in p["attachments"]:
        lines.append("attachment name=%s type=%s cid=%s size=%d" % (name, ctype, cid, size))
    lines.append("defects=%d" % len(p["defects"]))
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
