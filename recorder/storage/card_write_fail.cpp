#include "card_write_fail.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>

#include <atomic>

#include "board.h"
#include "delete_thread.h"
#include "dr_log.h"
#include "global_data.h"
#include "overwrite.h"
#include "sd_card.h"

namespace {
std::atomic<int> g_left[2] = {{0}, {0}};
// The writers may meet a full card many times a second: one line every ten seconds at most.
CLogRepeat g_full_rep[2] = {CLogRepeat(10), CLogRepeat(10)};
CLogRepeat g_roomy_rep[2] = {CLogRepeat(10), CLogRepeat(10)};

bool slot_ok(int slot) {
    return slot == 0 || slot == 1;
}

// Free KB of the card in `slot` from one statfs (no retries: a writer is waiting); -1 when it
// cannot be read.
long long card_free_k(int slot) {
    char mount[16];
    snprintf(mount, sizeof mount, "/mnt/mmc%d", slot);
    struct statfs fs;
    if (bsp_statfs(mount, &fs) != 0) return -1;
    return (long long)fs.f_bavail * (long long)fs.f_bsize / 1024;
}
}  // namespace

int sd_err_is_full(int err) {
    return err == ENOSPC || err == EDQUOT ? 1 : 0;
}

int sd_card_present(int slot) {
    int mask = 0;
    SD_Check_CardCount(&mask);
    return slot_ok(slot) && (mask & (slot == 0 ? 0x01 : 0x10)) ? 1 : 0;
}

int sd_card_full(int slot) {
    if (!slot_ok(slot)) return 0;
    const long long free_k = card_free_k(slot);
    return free_k >= 0 && free_k <= OW_FAIL_FREE_K ? 1 : 0;
}

int sd_write_failed(int slot, int err) {
    if (!slot_ok(slot)) return 0;
    if (sd_err_is_full(err)) {
        // The overwrite keeps room only once a minute: a card that filled first gets its pass
        // now.
        if (sd_card_full(slot)) {
            LOG_REPEAT(g_full_rep[slot], LOG_E, "SD%d full (%s): not a card error, overwrite asked\n", slot + 1,
                       strerror(err));
            DeleteFile_AskPass();
            return 0;
        }
        // "No room" on a card with room (a folder out of entries, a damaged free count): the
        // overwrite cannot help, so it is a card error like any other.
        LOG_REPEAT(g_roomy_rep[slot], LOG_E, "SD%d says full (%s) with room left: counted as a card error\n",
                   slot + 1, strerror(err));
    }
    // A card pulled while it was written fails its writes: that says nothing about the card.
    if (g_left[slot].load() || !sd_card_present(slot)) return 0;
    if (gbl) GetGlobalSystem()->AddSDWriteFail(1, slot);
    return 1;
}

void sd_card_left(int slot) {
    if (!slot_ok(slot)) return;
    if (!g_left[slot].exchange(1))
        LOG_D("SD%d left its slot: its write failures are not counted\n", slot + 1);
}

int sd_card_has_left(int slot) {
    return slot_ok(slot) && g_left[slot].load() ? 1 : 0;
}

void sd_write_fail_reset() {
    g_left[0] = g_left[1] = 0;
    for (int i = 0; i < 2; i++) g_full_rep[i] = g_roomy_rep[i] = CLogRepeat(10);
}
