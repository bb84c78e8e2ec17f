"""The output check: the recorder's output stays bounded."""

import sys

from .evidence import HERE, fail_list


OUTPUT_LINES_PER_SECOND = 60
OUTPUT_REPEATS_PER_SECOND = 3


def check_output(ev):
    """Each boot's output is bounded by its length: lines and the most repeated line."""
    sys.path.insert(0, HERE)
    from board_sim import most_repeated, own_lines
    out = []
    for boot, text in enumerate(ev.outs, 1):
        start, end = ev.boot_span(boot)
        secs = max(1.0, end - start)
        lines = own_lines(text)
        if len(lines) > 3000 + OUTPUT_LINES_PER_SECOND * secs:
            out.append("boot %d: %d lines in %d s" % (boot, len(lines), secs))
        worst = most_repeated("\n".join(lines))
        if worst and worst[1] > 300 + OUTPUT_REPEATS_PER_SECOND * secs:
            out.append("boot %d: %r stands %d times in %d s" % (boot, worst[0][:120], worst[1], secs))
    return fail_list("output", out)
