#include "global_register.h"

#include <stdio.h>
#include <string.h>

#include "dbg.h"
#include "dr_log.h"
#include "global_data.h"
#include "gst_buffer.h"
#include "system_config.h"

static_assert(offsetof(GlobalRegister, sys_status) == 8, "register layout");
static_assert(offsetof(GlobalRegister, camera_mask) == 68, "register layout");
static_assert(offsetof(GlobalRegister, drv_sd_usable) == 72, "register layout");
static_assert(offsetof(GlobalRegister, power_loss_decided) == 76, "register layout");
static_assert(offsetof(GlobalRegister, terminate_reason) == 100, "register layout");
static_assert(offsetof(GlobalRegister, load_vehicle_path) == 124, "register layout");
static_assert(offsetof(GlobalRegister, record_off_sd_full) == 188, "register layout");
static_assert(offsetof(GlobalRegister, modem_info) == 220, "register layout");
static_assert(offsetof(GlobalRegister, last_drv_time) == 348, "register layout");

namespace {
// The stop under way as the requests see it: its rank and reason, with a count that makes each
// request's word unique. Only meaningful while sys_status has the stop bit (the register may be
// reset around it: start values, tests).
enum { RANK_REBOOT = 0, RANK_USER_BREAK = 1, RANK_POWER_OFF = 2 };
// Set in the word from its claim until its stop bit is set: a request claimed but not yet
// published counts as under way, so one arriving in between cannot take its place.
constexpr uint32_t kPending = 0x8000;
std::atomic<uint32_t> g_stop{0};
std::atomic<void (*)()> g_claim_hook{nullptr};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "stop word is used by signal handlers");

uint32_t stop_word(uint32_t count, int rank, int reason) {
    return (count & 0xFFFF) << 16 | (uint32_t)(rank & 0xFF) << 8 | (uint32_t)(reason & 0xFF);
}
int word_rank(uint32_t w) {
    return (int)(w >> 8 & 0x7F);
}
int word_reason(uint32_t w) {
    return (int)(int8_t)(w & 0xFF);
}

int req_rank(en_STOP_REQ req) {
    switch (req) {
        case STOP_REQ_USER_BREAK:
            return RANK_USER_BREAK;
        case STOP_REQ_POWER_OFF:
        case STOP_REQ_POWER_LOSS:
            return RANK_POWER_OFF;
        default:
            return RANK_REBOOT;
    }
}

// Rank of the stop under way; the register's own words count too, for a stop set without a
// request (a power-loss flag, a junction-box or parking reason).
int rank_under_way(const GlobalRegister* r, uint32_t w) {
    int rank = word_rank(w);
    int reason = r->terminate_reason;
    if (r->power_loss_decided == 1 || reason == 5 || reason == 6) return RANK_POWER_OFF;
    if (reason == 3 && rank < RANK_USER_BREAK) rank = RANK_USER_BREAK;
    return rank;
}

bool may_replace(en_STOP_REQ req, int rank) {
    if (req == STOP_REQ_USER_BREAK) return rank < RANK_USER_BREAK;
    if (req == STOP_REQ_POWER_LOSS) return rank < RANK_POWER_OFF;
    return false;
}
}  // namespace

bool reg_request_stop(int reason, en_STOP_REQ req) {
    GlobalRegister* r = GetGlobalRegister();
    uint32_t w = g_stop.load();
    uint32_t mine;
    for (;;) {
        const bool under_way = (r->sys_status.load() & SYS_STATUS_TERMINATE) || (w & kPending);
        if (under_way && !may_replace(req, rank_under_way(r, w))) {
            // Refused only on the word now in place: one read before another request's claim
            // and stop bit would rank that stop by the word it replaced.
            const uint32_t now = g_stop.load();
            if (now == w) return false;
            w = now;
            continue;
        }
        // Claimed in the stop word first, so of two requests at once only the later one's
        // reason is written last.
        mine = stop_word((w >> 16) + 1, req_rank(req), reason) | kPending;
        if (g_stop.compare_exchange_weak(w, mine)) break;
    }
    if (void (*hook)() = g_claim_hook.exchange(nullptr)) hook();
    // The reason before the bit: the supervision loop reads it once it sees the bit. Whoever
    // writes last writes the reason of the latest request.
    for (;;) {
        uint32_t now = g_stop.load();
        r->terminate_reason = word_reason(now);
        if (g_stop.load() == now) break;
    }
    // Only the bit: a card format's bit stays until the format itself clears it.
    r->sys_status |= SYS_STATUS_TERMINATE;
    // Published: unless a later request has taken the word meanwhile (it clears its own).
    g_stop.compare_exchange_strong(mine, mine & ~kPending);
    return true;
}

void reg_set_stop_claim_hook(void (*hook)()) {
    g_claim_hook = hook;
}

void reg_log_stop_refused(const char* what) {
    LOG_D("%s refused: a stop is under way (terminate_reason %d)\n", what,
          (int)GetGlobalRegister()->terminate_reason);
}

void regSetLoadVehiclePath(const char* path) {
    GlobalRegister* r = GetGlobalRegister();
    char tmp[sizeof r->load_vehicle_path] = {};
    if (path) strncpy(tmp, path, sizeof tmp - 1);
    memcpy(r->load_vehicle_path, tmp, sizeof tmp);
}

void regGetLoadVehiclePath(char* out) {
    memcpy(out, GetGlobalRegister()->load_vehicle_path, sizeof GetGlobalRegister()->load_vehicle_path);
}

void regSet_recordOndisable_SDfull(int v) {
    if (v == 1) {
        LOG_D("recordOndisable_SDfull be set!\n");
        GetGlobalRegister()->record_off_sd_full = 1;
    } else if (v == 0) {
        LOG_D("recordOndisable_SDfull be clear!\n");
        GetGlobalRegister()->record_off_sd_full = 0;
    } else {
        LOG_D("recordOndisable_SDfull : unknown type(%d), reject\n", v);
    }
}

int regGet_recordOndisable_SDfull() {
    return GetGlobalRegister()->record_off_sd_full;
}

int regGetVantileSPAccessType() {
    GlobalRegister* r = GetGlobalRegister();
    if (r->vantile_access_mode != VANTILE_SP_ACCESS) return 0;
    int type = r->vantile_sp_access_type;
    return (type == 1 || type == 2) ? type : 0;
}

namespace {

char g_status_text[256];

struct MemFigures {
    memStat m;
    double use;  // percent of memory in use
    double total_mb, free_mb, inactive_mb, used_mb;
};

MemFigures mem_figures() {
    MemFigures f = {};
    get_meminfo2(&f.m);
    double used_kb = static_cast<double>(f.m.mem_total) - f.m.mem_free - f.m.inactive;
    // An empty snapshot (no statistics read yet) reads as 0 % rather than a division by zero.
    f.use = f.m.mem_total > 0 ? used_kb * 100 / f.m.mem_total : 0;
    f.total_mb = f.m.mem_total / 1024.0;
    f.free_mb = f.m.mem_free / 1024.0;
    f.inactive_mb = f.m.inactive / 1024.0;
    f.used_mb = used_kb / 1024.0;
    return f;
}

}  // namespace

char* print_system_status(int mode) {
    char line[512];
    if (mode == 4) {
        MemFigures f = mem_figures();
        double gst = gst_buffer_usage();
        snprintf(
            line, sizeof line,
            "GST:%3.1f %%, MEM:%.2f %% (T:%.1fMB,F:%.1fMB,I:%.1fMB,U:%.3fMB), Dirty:%d kB,WriteBack:%d kB\n",
            gst, f.use, f.total_mb, f.free_mb, f.inactive_mb, f.used_mb, f.m.dirty, f.m.writeback);
        LOG_I("%s", line);
        dr_syslog_info("%s", line);
        return nullptr;
    }
    if (SYS.usr_cfg.dbg_dev_print_performance <= 0) return nullptr;
    if (mode < 0 || mode > 3) return g_status_text;

    double seconds = 0, usage = 0, user = 0, system = 0;
    CpuRate(&seconds, &usage, &user, &system);
    loadavgStat load = {};
    get_loadavg(&load);
    MemFigures f = mem_figures();
    st_Temperature_Value temp = {};
    if (gbl) GetGlobalSystem()->GetTemperatue_3g(&temp);
    double gst = gst_buffer_usage();
    double t = temp.ap_temp;

    if (mode == 0) {
        LOG_I(
            "CPU:%.2f %% (U:%.2f,S:%.2f,t:%.5f) LoadAvg:%.2f,%.2f,%.2f, GST:%3.1f %%, MEM:%.2f %% "
            "(T:%.1fMB,F:%.1fMB,I:%.1fMB,U:%.3fMB),Temp:%.1f, Dirty:%d kB,WriteBack:%d kB\n",
            usage, user, system, seconds, load.load1, load.load5, load.load15, gst, f.use, f.total_mb,
            f.free_mb, f.inactive_mb, f.used_mb, t, f.m.dirty, f.m.writeback);
        snprintf(line, sizeof line,
                 "CPU:%.2f %% (U:%.2f,S:%.2f,t:%.5f) LoadAvg:%.2f,%.2f,%.2f, GST:%3.1f %%, MEM:%.2f %% "
                 "(T:%.1fMB,F:%.1fMB,I:%.1fMB,U:%.1fMB),Temp:%.1f, Dirty:%d kB,WriteBack:%d kB\n",
                 usage, user, system, seconds, load.load1, load.load5, load.load15, gst, f.use, f.total_mb,
                 f.free_mb, f.inactive_mb, f.used_mb, t, f.m.dirty, f.m.writeback);
        dr_syslog_info("%s", line);
    } else if (mode == 1 || mode == 3) {
        snprintf(line, sizeof line,
                 "CPU:%.2f %% (U:%.2f,S:%.2f,t:%.5f) LoadAvg:%.2f,%.2f,%.2f,Temp:%.1f, Dirty:%d "
                 "kB,WriteBack:%d kB\n",
                 usage, user, system, seconds, load.load1, load.load5, load.load15, t, f.m.dirty,
                 f.m.writeback);
        LOG_I("%s", line);
        dr_syslog_info("%s", line);
        if (mode == 3) {
            memset(g_status_text, 0, sizeof g_status_text);
            snprintf(g_status_text, sizeof g_status_text,
                     "CPU:%.2f%% (U:%.2f,S:%.2f,t:%.5f) LoadAvg:%.2f,%.2f,%.2f,Temp:%.1f, Dirty:%d "
                     "kB,WriteBack:%d kB\n",
                     usage, user, system, seconds, load.load1, load.load5, load.load15, t, f.m.dirty,
                     f.m.writeback);
        }
    } else {  // mode 2
        snprintf(line, sizeof line,
                 "GST:%3.1f %%, MEM:%.2f %% (T:%.1fMB,F:%.1fMB,I:%.1fMB,U:%.1fMB),Temp:%.1f, Dirty:%d "
                 "kB,WriteBack:%d kB\n",
                 gst, f.use, f.total_mb, f.free_mb, f.inactive_mb, f.used_mb, t, f.m.dirty, f.m.writeback);
        LOG_I("%s", line);
        dr_syslog_info("%s", line);
    }
    return g_status_text;
}
