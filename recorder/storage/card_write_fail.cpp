#include "card_write_fail.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "delete_thread.h"
#include "dr_log.h"
#include "global_data.h"
#include "sd_card.h"

namespace {
std::atomic<int> g_left[2] = {{0}, {0}};
std::atomic<time_t> g_full_logged[2] = {{0}, {0}};

bool slot_ok(int slot) {
    return slot == 0 || slot == 1;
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

int sd_write_failed(int slot, int err) {
    if (!slot_ok(slot)) return 0;
    if (sd_err_is_full(err)) {
        // The overwrite keeps room only once a minute: a card that filled first gets its pass
        // now. One line every ten seconds at most, however often the writers meet it.
        const time_t now = time(nullptr);
        time_t last = g_full_logged[slot].load();
        if (now - last >= 10 && g_full_logged[slot].compare_exchange_strong(last, now))
            LOG_E("SD%d full (%s): not a card error, overwrite asked\n", slot + 1, strerror(err));
        DeleteFile_AskPass();
        return 0;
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
    g_full_logged[0] = g_full_logged[1] = 0;
}
