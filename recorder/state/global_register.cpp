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
