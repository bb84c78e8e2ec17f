#include "watchdog.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "log_records.h"
#include "system_config.h"

namespace {
st_WDT_ENTRY g_thread_wdt[THREAD_ID_MAX];
st_WDT_ENTRY g_data_wdt[DATA_WDT_MAX];
std::atomic<int> g_fd_wdt{-1};
std::atomic<time_t> g_keepalive_time{0};
std::atomic<time_t (*)()> g_wdt_clock{nullptr};

void clear_entries(st_WDT_ENTRY* e, int n) {
    for (int i = 0; i < n; i++) {
        e[i].registered = 0;
        e[i].update_count = 0;
        e[i].hang_sec = 0;
        e[i].last_count = 0;
        e[i].idle_count = 0;
    }
}

// Mask of the registered entries for which `pred` holds.
template <class Pred>
unsigned entry_mask(const st_WDT_ENTRY* e, int n, Pred pred) {
    unsigned mask = 0;
    for (int id = 0; id < n; id++)
        if (e[id].registered && pred(e[id])) mask |= 1u << id;
    return mask;
}

// MAIN is watched only once the card write phase has begun.
bool skip_entry(int id) {
    return id == THREAD_ID_MAIN && GetGlobalRegister()->boot_status != 2;
}

// False when a stop is already under way: it keeps its reason and no shutdown record is written.
bool request_reboot_by_watchdog(unsigned mask) {
    if (!reg_request_stop(0)) {
        reg_log_stop_refused("CPU WDT reboot");
        return false;
    }
    LOG_E("[CPU WDT Reset Hang] thread idle(0x%x)! system reboot....\n", mask);
    make_log_wdt_shutdown(0x6000, mask);
    return true;
}
}  // namespace

void thread_wdt_ctx_clear() {
    clear_entries(g_thread_wdt, THREAD_ID_MAX);
}
void data_wdt_ctx_clear() {
    clear_entries(g_data_wdt, DATA_WDT_MAX);
}

namespace {
// The thread table and the data table share their registration and update rules; only the
// word in the log lines differs. `func` is the public operation, named in the line prefix.
struct WdtTable {
    st_WDT_ENTRY* entries;
    int count;
    const char* kind;  // "THREAD" or "DATA"
    const char* (*name)(int);
};
const WdtTable kThreadTable = {g_thread_wdt, THREAD_ID_MAX, "THREAD", get_thread_name};
const WdtTable kDataTable = {g_data_wdt, DATA_WDT_MAX, "DATA", get_data_wdt_name};

void wdt_register(const WdtTable& t, const char* func, int id, int on) {
    if (id < 0 || id >= t.count) {
        dr_log_red("D__%s[%04d]: %s WDT register error, id %d", func, __LINE__, t.kind, id);
        return;
    }
    st_WDT_ENTRY& e = t.entries[id];
    if (!on) {
        e.registered = 0;
        return;
    }
    if (e.registered) {
        dr_log_red("D__%s[%04d]: %s WDT register : already register on, id %d", func, __LINE__, t.kind, id);
        return;
    }
    e.registered = 1;
    e.update_count = 1;
    dr_log_printf("D__%s[%04d]: %s WDT register : id %d, name %s\n", func, __LINE__, t.kind, id, t.name(id));
}

// The new update count, or 0 for a bad id.
uint32_t wdt_update(const WdtTable& t, const char* func, int id) {
    if (id < 0 || id >= t.count) {
        dr_log_red("D__%s[%04d]: %s WTD update error, id %d", func, __LINE__, t.kind, id);
        return 0;
    }
    return ++t.entries[id].update_count;
}
}  // namespace

void thread_wdt_register(int id, int on) {
    wdt_register(kThreadTable, __func__, id, on);
}
void data_wdt_register(int id, int on) {
    wdt_register(kDataTable, __func__, id, on);
}
void thread_wdt_update(int id) {
    wdt_update(kThreadTable, __func__, id);
}
int data_wdt_update(int id) {
    return (int)wdt_update(kDataTable, __func__, id);
}

unsigned get_data_wdt_ref_video_channel() {
    unsigned mask = 0;
    for (int i = DATA_WDT_VIDEO0; i <= DATA_WDT_VIDEO3; i++)
        if (g_data_wdt[i].registered) mask |= 1u << i;
    return mask;
}

int get_data_wdt_ref_audio_channel() {
    return g_data_wdt[DATA_WDT_AUDIO0].registered ? 1 : 0;
}

const st_WDT_ENTRY* thread_wdt_entry(int id) {
    return (id >= 0 && id < THREAD_ID_MAX) ? &g_thread_wdt[id] : nullptr;
}
const st_WDT_ENTRY* data_wdt_entry(int id) {
    return (id >= 0 && id < DATA_WDT_MAX) ? &g_data_wdt[id] : nullptr;
}

void print_thread_wdt_update_count(time_t t) {
    char line[1024];
    struct tm tm;
    localtime_r(&t, &tm);
    int used = snprintf(line, sizeof line, "(%02d:%02d:%02d) ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    int counted = used + 1;
    for (int id = 0; id < THREAD_ID_MAX; id++) {
        if (!g_thread_wdt[id].registered) continue;
        if (counted > 1023) {
            LOG_D("need more array!!\n");
            continue;
        }
        char piece[64];
        int n = snprintf(piece, sizeof piece, "%s[%u] ", get_thread_name(id),
                         (unsigned)g_thread_wdt[id].update_count);
        if (n < 0) continue;
        counted += n + 1;
        if (used + n < (int)sizeof line) {
            memcpy(line + used, piece, (size_t)n + 1);
            used += n;
        }
    }
    dr_log_printf("%s\n", line);
}

unsigned thread_wdt_check_update_count(unsigned n, time_t t) {
    bool hang = false, reboot = false;
    for (int id = 0; id < THREAD_ID_MAX; id++) {
        st_WDT_ENTRY& e = g_thread_wdt[id];
        if (!e.registered || skip_entry(id)) continue;
        if (e.update_count == 0) {
            e.hang_sec += 10;
            LOG_D_RED("%s thread is hang %u sec.", get_thread_name(id), (unsigned)e.hang_sec);
            hang = true;
            if (e.hang_sec >= 60) reboot = true;
        } else {
            e.hang_sec = 0;
        }
    }
    if (n % 100 == 0 || hang) {
        print_thread_wdt_update_count(t);
        // The periodic report leaves DBG_DEV_USE_DROPCACHES as configured: clearing it here would
        // switch memory management off for good.
        // The settings are read only once loaded (the config source is set after the load), as
        // the main thread still parses them while this timer already runs at start-up.
        if (gbl && GetGlobalRegister()->config_source.load() != 0 && SYS.usr_cfg.dbg_dev_print_performance == 2)
            print_system_status(0);
    }
    for (int id = 0; id < THREAD_ID_MAX; id++) g_thread_wdt[id].update_count = 0;
    if (!reboot) return 0;
    return entry_mask(g_thread_wdt, THREAD_ID_MAX, [](const st_WDT_ENTRY& e) { return e.hang_sec >= 30; });
}

unsigned thread_wdt_check_idle_count(time_t t) {
    bool idle = false;
    for (int id = 0; id < THREAD_ID_MAX; id++) {
        st_WDT_ENTRY& e = g_thread_wdt[id];
        if (!e.registered || skip_entry(id)) continue;
        uint32_t count = e.update_count;
        if (count == e.last_count) {
            if (++e.idle_count >= 5) idle = true;
        } else {
            e.last_count = count;
            e.idle_count = 0;
        }
    }
    if (idle) {
        LOG_D("[IDLE]\n");
        print_thread_wdt_update_count(t);
    }
    // Keepalive and lag both on the monotonic clock: a step of the wall clock (GPS sync, a time
    // file) is neither a hang nor a reason to stop feeding the hardware watchdog.
    time_t k = g_keepalive_time;
    if (!hw_wdt_is_open() || k == 0) return 0;
    const time_t now = wdt_monotonic_now();
    long d = (long)(k - now);
    long ad = labs(d);
    // A lag of 100 s or more either way is a clock step, not a hang.
    if (ad <= 5 || d < -99 || d > 99) return 0;
    LOG_D("CPU WDT HANG SEC(%ld) : %02ld:%02ld(%ld), %02ld:%02ld(%ld)\n", ad, (long)(k / 3600) % 60,
          (long)k % 60, (long)k, (long)(now / 3600) % 60, (long)now % 60, (long)now);
    print_thread_wdt_update_count(t);
    print_system_status(0);
    if (ad <= 9) return 0;
    unsigned mask =
        entry_mask(g_thread_wdt, THREAD_ID_MAX, [](const st_WDT_ENTRY& e) { return e.idle_count != 0; });
    return request_reboot_by_watchdog(mask) ? mask : 0;
}

unsigned data_wdt_check_update_count() {
    bool trip = false;
    for (int id = 0; id < DATA_WDT_MAX; id++) {
        st_WDT_ENTRY& e = g_data_wdt[id];
        if (!e.registered) continue;
        if (e.update_count == 0) {
            e.hang_sec += 2;
            if (e.hang_sec > 3)
                LOG_D("%s data is hang %u sec.\n", get_data_wdt_name(id), (unsigned)e.hang_sec);
            if (e.hang_sec >= 20) trip = true;
        } else {
            e.hang_sec = 0;
        }
    }
    for (int id = 0; id < DATA_WDT_MAX; id++) g_data_wdt[id].update_count = 0;
    if (!trip) return 0;
    return entry_mask(g_data_wdt, DATA_WDT_MAX, [](const st_WDT_ENTRY& e) { return e.hang_sec >= 10; });
}

// ---- hardware watchdog ----------------------------------------------------------------------
int hw_wdt_open() {
    int fd = bsp_open("/dev/watchdog", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    int options = WDIOS_ENABLECARD;
    bsp_ioctl(fd, WDIOC_SETOPTIONS, &options);
    int dummy = 0;
    bsp_ioctl(fd, WDIOC_KEEPALIVE, &dummy);
    g_fd_wdt = fd;
    return fd;
}

bool hw_wdt_is_open() {
    return g_fd_wdt >= 0;
}

int hw_wdt_kick() {
    int fd = g_fd_wdt;
    if (fd < 0) return -1;
    int dummy = 0;
    return bsp_ioctl(fd, WDIOC_KEEPALIVE, &dummy) < 0 ? -1 : 0;
}

void hw_wdt_close() {
    int fd = g_fd_wdt.exchange(-1);
    if (fd >= 0) bsp_close(fd);
}

void hw_wdt_set_keepalive_time(time_t k) {
    g_keepalive_time = k;
}
time_t hw_wdt_get_keepalive_time() {
    return g_keepalive_time;
}

time_t wdt_monotonic_now() {
    time_t (*clock)() = g_wdt_clock.load();
    if (clock) return clock();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}
void wdt_set_clock_for_test(time_t (*now)()) {
    g_wdt_clock = now;
}
