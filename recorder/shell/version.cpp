/*
 * Logs the firmware, board and micro-controller versions, and copies the micro-controller version
 * into the global state once it can be read.
 */
#include "version.h"

#include <stdio.h>
#include <string.h>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"

namespace {
// First line of a board file, at most 63 characters; false when it cannot be read.
bool read_first_line(const char* path, char* out, int size) {
    // Only a failed open returns false, and it leaves out untouched. A file that opens but yields
    // no line returns true with empty text, so callers that need a value must test the first
    // character too.
    FILE* f = bsp_fopen(path, "r");
    if (!f) return false;
    out[0] = '\0';
    if (!fgets(out, size, f)) out[0] = '\0';
    fclose(f);
    out[strcspn(out, "\r\n")] = '\0';
    return true;
}
}  // namespace

void dbg_fw_version() {
    unsigned char version[ID_TEXT_LEN + 1] = {};
    GetGlobalSystem()->GetVersion(version);
    char text[160];
    if (strlen((const char*)version) < 5)
        snprintf(text, sizeof text, "Unknown version, build : %s, %s", __DATE__, __TIME__);
    else
        snprintf(text, sizeof text, "version %s, build : %s, %s", (const char*)version, __DATE__, __TIME__);
    LOG_D("%s\n", text);
    char line[64];
    if (read_first_line("/proc/orva_bdid", line, sizeof line)) LOG_D("HW Board ID : %s\n", line);
    if (read_first_line("/proc/micom_version", line, sizeof line)) LOG_D("HW MICOM VERSION : %s\n", line);
}

void check_hw_version() {
    char stored[ID_TEXT_LEN + 1] = {};
    GetGlobalSystem()->GetPowerMicomVersion(stored);
    if (stored[0]) return;
    char line[64];
    if (!read_first_line("/proc/micom_version", line, sizeof line)) return;
    LOG_D("HW MICOM VERSION : %s\n", line);
    // An empty line is not stored, so the next call reads the file again; a stored version makes
    // later calls return early.
    if (line[0]) GetGlobalSystem()->SetPowerMicomVersion(line);
}
