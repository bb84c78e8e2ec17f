#include "card_write_fail.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <time.h>

#include <atomic>
#include <mutex>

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
CLogRepeat g_missing_rep[2] = {CLogRepeat(10), CLogRepeat(10)};

// "No room" from a card with room left counts only once it repeats: a delete pass may have made
// the room between the failure and the free-space read (the card was really full), and then the
// failures stop; a card whose free count or folder is broken keeps failing.
constexpr long long kRoomyRepeatMs = 2000;  // a repeat this long after the first one counts
constexpr long long kRoomyQuietMs = 60000;  // no such failure this long: the next one is a first
std::mutex g_roomy_lock;
long long g_roomy_first[2] = {-1, -1};  // the first of the current run of such failures, or -1
long long g_roomy_last[2] = {-1, -1};

long long mono_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
long long (*g_now_ms)() = mono_now_ms;

// True when this "no room" with room left is a repeat of one at least kRoomyRepeatMs old.
bool roomy_repeats(int slot) {
    const long long now = g_now_ms();
    std::lock_guard<std::mutex> lock(g_roomy_lock);
    if (g_roomy_first[slot] < 0 || now - g_roomy_last[slot] >= kRoomyQuietMs) g_roomy_first[slot] = now;
    g_roomy_last[slot] = now;
    return now - g_roomy_first[slot] >= kRoomyRepeatMs;
}
void roomy_clear(int slot) {
    std::lock_guard<std::mutex> lock(g_roomy_lock);
    g_roomy_first[slot] = g_roomy_last[slot] = -1;
}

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
    // A card pulled while it was written fails its writes: that says nothing about the card (and
    // its free space would be read from the bare mount point).
    if (g_left[slot].load() || !sd_card_present(slot)) return 0;
    // A folder missing on the path: the recorder did not make it (or removed it meanwhile), which
    // says nothing about the card; a card that cannot make a folder fails the mkdir itself.
    if (err == ENOENT) {
        LOG_REPEAT(g_missing_rep[slot], LOG_E, "SD%d: a folder missing on the path: not a card error\n",
                   slot + 1);
        return 0;
    }
    if (sd_err_is_full(err)) {
        // The overwrite keeps room only once a minute: a card that filled first gets its pass
        // now.
        if (sd_card_full(slot)) {
            roomy_clear(slot);
            LOG_REPEAT(g_full_rep[slot], LOG_E, "SD%d full (%s): not a card error, overwrite asked\n", slot + 1,
                       strerror(err));
            DeleteFile_AskPass();
            return 0;
        }
        // "No room" on a card with room (a folder out of entries, a damaged free count): the
        // overwrite cannot help, so once it repeats it is a card error like any other.
        if (!roomy_repeats(slot)) {
            LOG_REPEAT(g_roomy_rep[slot], LOG_E, "SD%d says full (%s) with room left: counted if lasting\n",
                       slot + 1, strerror(err));
            return 0;
        }
        LOG_REPEAT(g_roomy_rep[slot], LOG_E, "SD%d says full (%s) with room left: counted as a card error\n",
                   slot + 1, strerror(err));
    }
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
    roomy_clear(0);
    roomy_clear(1);
    for (int i = 0; i < 2; i++) g_full_rep[i] = g_roomy_rep[i] = g_missing_rep[i] = CLogRepeat(10);
}

long long sd_write_fail_now_ms() {
    return g_now_ms();
}

void sd_write_fail_set_clock(long long (*now_ms)()) {
    g_now_ms = now_ms ? now_ms : mono_now_ms;
}
