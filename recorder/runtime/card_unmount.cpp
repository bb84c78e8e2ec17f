#include "card_unmount.h"

#include <errno.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>

#include "dr_log.h"
#include "sd_card.h"
#include "sys_log.h"

namespace {
constexpr int kStepMs = 200;
// A log write already under way when the slot is marked: one record and its fsync.
constexpr int kLogWriteWaitMs = 1000;

enum { SLOT_IN_USE = 0, SLOT_OFF_MOUNTED = 1, SLOT_OFF_UNMOUNTED = 2 };
// SLOT_OFF_MOUNTED: taken off while the disk manager knew it mounted, so card_mount puts the same
// device back; SLOT_OFF_UNMOUNTED: it was not mounted, nothing to put back.
std::atomic<int> g_off[2];
// Card I/O under way outside the log files' semaphore (card_io_begin), per slot.
std::atomic<int> g_io[2];

bool slot_ok(int slot) {
    return slot == 0 || slot == 1;
}

bool io_ended(const bool slots[2]) {
    for (int slot = 0; slot < 2; slot++)
        if (slots[slot] && g_io[slot].load() != 0) return false;
    return true;
}

// Every writer of the log files holds sem_gbl_log for one record, and every other writer to the
// card holds its slot's in-flight mark for one step: once both are free after the mark, no write
// that began before the mark is left, and every later one sees the mark.
bool log_write_ended(const bool slots[2], int limit_ms, void (*feed)()) {
    bool log_free = false;
    for (int waited = 0;; waited += 10) {
        if (!log_free && sem_trywait(&sem_gbl_log) == 0) {
            sem_post(&sem_gbl_log);
            log_free = true;
        } else if (!log_free && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        if (log_free && io_ended(slots)) return true;
        if (waited >= limit_ms) return false;
        if (feed && waited % kStepMs == 0) feed();
        usleep(10 * 1000);
    }
}
}  // namespace

int card_flush_log_records(int limit_ms, void (*feed)()) {
    for (int waited = 0;; waited += kStepMs) {
        const int step = limit_ms - waited < kStepMs ? limit_ms - waited : kStepMs;
        if (sys_log_deferred_flush(step) == 0) return 0;
        if (feed) feed();
        if (waited + step >= limit_ms) return -1;
    }
}

namespace {
// Marks a slot taken off; true when the disk manager knew it mounted (there is something to do).
bool mark(int slot) {
    if (g_off[slot] == SLOT_OFF_MOUNTED) return false;  // already off; a mount back still restores it
    g_off[slot] = SD_get_IsMounted(slot) ? SLOT_OFF_MOUNTED : SLOT_OFF_UNMOUNTED;
    return g_off[slot] == SLOT_OFF_MOUNTED;
}

int unmount_marked(int slot) {
    const int rc = SD_unmount(slot);
    SD_set_IsMounted(SD_get_diskMgr(), slot, 0);
    return rc;
}

void wait_log_write(const bool slots[2], void (*feed)()) {
    if (!log_write_ended(slots, kLogWriteWaitMs, feed))
        LOG_E("a log write or card step still runs after %d ms; the cards are unmounted under it\n",
              kLogWriteWaitMs);
}
}  // namespace

int card_unmount(int slot, void (*feed)()) {
    if (!slot_ok(slot) || !mark(slot)) return 0;
    const bool slots[2] = {slot == 0, slot == 1};
    wait_log_write(slots, feed);
    return unmount_marked(slot);
}

void card_unmount_all(int flush_ms, void (*feed)()) {
    if (card_flush_log_records(flush_ms, feed) != 0)
        LOG_E("log records not written within %d ms; unmounting without them\n", flush_ms);
    card_unmount_both(feed);
}

void card_unmount_both(void (*feed)()) {
    const bool mounted[2] = {mark(0), mark(1)};
    if (!mounted[0] && !mounted[1]) return;
    wait_log_write(mounted, feed);
    for (int slot = 0; slot < 2; slot++)
        if (mounted[slot]) unmount_marked(slot);
}

int card_mount(int slot, int sync) {
    if (!slot_ok(slot)) return slot;
    const int off = g_off[slot];
    if (off == SLOT_OFF_UNMOUNTED) {
        g_off[slot] = SLOT_IN_USE;
        return 0;
    }
    if (off == SLOT_OFF_MOUNTED) SD_set_IsMounted(SD_get_diskMgr(), slot, 1);
    const int rc = SD_mount(slot, sync);
    if (off == SLOT_OFF_MOUNTED) {
        if (rc == 0)
            g_off[slot] = SLOT_IN_USE;
        else
            SD_set_IsMounted(SD_get_diskMgr(), slot, 0);
    }
    return rc;
}

int card_taken_off(int slot) {
    return slot_ok(slot) && g_off[slot] != SLOT_IN_USE ? 1 : 0;
}

int card_io_begin(int slot) {
    if (!slot_ok(slot)) return -1;
    // Counted before the mark is read, as the unmount marks before it reads the count: either
    // this step sees the mark, or the unmount sees the step.
    g_io[slot].fetch_add(1);
    if (g_off[slot].load() != SLOT_IN_USE) {
        g_io[slot].fetch_sub(1);
        return -1;
    }
    return 0;
}

void card_io_end(int slot) {
    if (slot_ok(slot)) g_io[slot].fetch_sub(1);
}

void card_unmount_reset() {
    g_off[0] = SLOT_IN_USE;
    g_off[1] = SLOT_IN_USE;
}
