#!/usr/bin/python3
"""Reads a mail file with Python's own email package and prints what a receiving client sees,
one "key=value" line each, so the C++ tests compare our composer against an independent reader."""
import email
import email.policy
import hashlib
import sys


def main(path):
    with open(path, "rb") as f:
        raw = f.read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    out = []
    for key in ("From", "To", "Cc", "Subject", "Message-ID", "In-Reply-To", "References", "MIME-Version", "X-Mailer"):
        if msg[key] is not None:
            out.append("%s=%s" % (key.lower(), str(msg[key])))
    out.append("type=%s" % msg.get_content_type())
    out.append("boundary=%s" % (msg.get_boundary() or ""))
    out.append("preamble=%s" % (msg.preamble or "").strip())
    defects = list(msg.defects)
    index = 0
    for part in msg.walk():
        if part.is_multipart():
            continue
        defects += list(part.defects)
        payload = part.get_payload(decode=True) or b""
        out.append(
            "part%d type=%s filename=%s disposition=%s cid=%s len=%d md5=%s"
            % (
                index,
                part.get_content_type(),
                part.get_filename() or "",
                part.get_content_disposition() or "",
                part["Content-ID"] or "",
                len(payload),
                hashlib.md5(payload).hexdigest().upper(),
            )
        )
        index += 1
    out.append("parts=%d" % index)
    out.append("defects=%d" % len(defects))
    for d in defects:
        out.append("defect=%s" % type(d).__name__)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
