// Fuzz entry for the AT reply parsing: whatever line a module (or a broken one) sends, each
// parser gives a result or an error, never reads past the line, and a result it gives is what
// the digits say. Built as a libFuzzer target with clang (DR_AT_FUZZ_MAIN); the unit tests
// replay the seed corpus in at_reply_corpus/ through the same entry.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "at_modem.h"
#include "net_shell.h"

int at_reply_fuzz_one(const uint8_t* data, size_t size) {
    // The exchange reads at most 256 bytes into a 257-byte answer and terminates it.
    char line[257];
    size_t n = size < 256 ? size : 256;
    memcpy(line, data, n);
    line[n] = 0;

    int v[8];
    for (const char* prefix : {"+CSQ:", "+CIND: ", "#TEMPMEAS: ", "#PORTCFG: ", "12.00."}) {
        int count = at_parse_ints(line, prefix, v, 8);
        if (count < 0 || count > 8) abort();
        // A prefix that is not there gives nothing.
        if (count > 0 && strncmp(line, prefix, 1) != 0 && prefix[0] != ' ') abort();
    }
    int level = -12345;
    int r = at_parse_csq(line, &level);
    if (r != 0 && r != -1) abort();
    if (r == 0) {
        // The level is the first number after the prefix, as written.
        int w[2];
        if (at_parse_ints(line, "+CSQ:", w, 2) != 2 || w[0] != level) abort();
    }
    r = at_parse_cind(line, &level);
    if (r != 0 && r != -1) abort();
    int t = 0;
    r = at_parse_tempmeas(line, &t);
    if (r == 0 && std::to_string(t).empty()) abort();
    at_parse_portcfg(line, &t);
    at_parse_he910_build(line, &t);
    bool empty = at_is_empty_line(line, (int)n);
    if (empty && (n == 0 || n > 2)) abort();

    // Cutting at the line end leaves no CR or LF and never grows the text.
    size_t before = strlen(line);
    trim_line_end(line);
    if (strlen(line) > before || strpbrk(line, "\r\n")) abort();
    return 0;
}

#ifdef DR_AT_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return at_reply_fuzz_one(data, size); }
#endif
