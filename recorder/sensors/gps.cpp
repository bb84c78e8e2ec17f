/*
 * Reads a GPS receiver over a serial port on its own thread and publishes the decoded records to
 * the shared current data. A pass of the loop first handles power loss and receiver set-up, then
 * takes one line and decodes it; the published record also drives the correction of the system
 * clock. The set-up state goes from 0 (to do) through 1 (drop one line) to 2 (decode), and a
 * recovered power loss puts it back to 0. gps_load_StaticParam has to run before
 * gps_load_ConfigParam, because it clears the dump switches, and both before the thread opens its
 * dumps.
 */
#include "gps.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "board.h"
#include "boot_mgr.h"
#include "card_unmount.h"
#include "dr_log.h"
#include "global_cur_data.h"
#include "global_data.h"
#include "global_register.h"
#include "global_status.h"
#include "global_system.h"
#include "gps_filter.h"
#include "log_records.h"
#include "model.h"
#include "nmea.h"
#include "sd_card.h"
#include "sensor_sleep.h"
#include "serial.h"
#include "serial_env.h"
#include "state_services.h"
#include "sys_log.h"
#include "system_config.h"
#include "thread_table.h"
#include "ubx.h"
#include "watchdog.h"

// The number printed is the line of the call; ## drops the comma when a message has no arguments.
#define GPS_LOG(fmt, ...) dr_log_printf("D__,GPS_____%04d: " fmt, __LINE__, ##__VA_ARGS__)

namespace {
// Static state (cleared by gps_load_StaticParam).
struct GpsStatic {
    int nmea_dump;
    // Hour of the last attempt to open a dump file; a different hour starts a new file.
    int nmea_hour;
    FILE* nmea_file;
    int nmea_slot;  // the card the dump files are on
    int sens_slot;
    int sens_dump;
    FILE* sens_file;
    FILE* console;
    GpsSatInfo sat;
};
GpsStatic g_gps;

// Kept apart.
int g_agps_disable = 0;
// Set through gps_notify_powerloss_detect and cleared by the GPS loop once power is back.
std::atomic<int> g_powerloss_request{0};
int g_powerloss_processed = 0;
// 0 while no set-up is being timed; retries keep the first start time until init_end clears it.
long g_init_start_ms = 0;
int g_init_count = 0;
bool g_test_init_started = false;
struct TimeSync {
    int first_done;
    int fail_count;
    long prev_t;
    int steps;
    int boot_passed;
};
TimeSync g_sync;

// Status 255 sets a silent receiver apart from the all-zero record of an invalid fix. The clock
// sync accepts only status 1 and so ignores both.
void publish_no_data() {
    st_GPS gps;
    memset(&gps, 0, sizeof gps);
    gps.byStatus = 255;
    GetGlobalCurData()->SetGPSValue(&gps);
}

long now_ms() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return (long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// Only the first call before the next init_end has an effect, so a set-up retried over several
// passes logs one start and publishes no-data once.
void init_start(int* state) {
    (void)state;
    if (g_init_start_ms == 0) {
        g_init_start_ms = now_ms();
        LOG_D("INIT START TIME : %ld, %ld, set 0xff\n", g_init_start_ms / 1000, g_init_start_ms % 1000);
        publish_no_data();
    }
}

void init_end() {
    long end = now_ms();
    LOG_D("INIT END TIME : %ld, %ld\n", end / 1000, end % 1000);
    g_init_start_ms = 0;
}

// Sends a set-up sentence; the port's stream is not used so nothing stays buffered.
int send_sentence(CSerial* port, const char* s, const char* step) {
    int len = (int)strlen(s);
    // A null port gives -1, which cannot equal the length, so it is reported like a short write.
    int n = port ? port->Write(reinterpret_cast<const uint8_t*>(s), len) : -1;
    sensors_msleep(50);
    if (n != len) {
        LOG_E("%s failed\n", step);
        return -1;
    }
    return 0;
}

void send_reset(CSerial* port, int* state, const char* name, const char* const* sentences, int count) {
    LOG_DBG("%s\n", name);
    // A failed sentence is only logged: the others still go out and the state moves on to 1, so
    // the next pass does not repeat the set-up.
    for (int i = 0; i < count; ++i)
        if (send_sentence(port, sentences[i], name) < 0) LOG_E("%s failed reset\n", name);
    *state = 1;
    init_end();
}

// ---- debug dumps ------------------------------------------------------------------------------
void local_tm(struct tm* tm) {
    time_t t = time(nullptr);
    localtime_r(&t, tm);
}

// A dump goes to the primary card only while it is mounted and not taken off: the bare mount
// point of a card unmounted or pulled is a folder of the root file system, and what went there
// would hide under the next mount.
// Nor a card given up (left unused): it keeps no role, and its writes fail.
bool dump_card_ready(int idx, const char* what) {
    if (SD_get_IsMounted(idx) && !SD_slot_left_unused(idx) && !card_taken_off(idx)) return true;
    LOG_D("[GPS DBG] %s DUMP : SD%d not mounted, not opened\n", what, idx + 1);
    return false;
}

// Before each write to a dump: its card is still the primary card and in use (not given up,
// pulled or taken off since the file was opened), and its in-flight mark is held, so that an
// unmount waits for the write. False: nothing may be written there.
bool dump_write_begin(int idx) {
    if (idx != GetGlobalSystem()->GetSD_P1_idx() || !SD_get_IsMounted(idx) || SD_slot_left_unused(idx))
        return false;
    // On true the caller holds the mark and must release it with card_io_end; on false there is
    // nothing to release.
    return card_io_begin(idx) == 0;
}

void gps_dbg_nmea_init() {
    if (!g_gps.nmea_dump) return;
    if (g_gps.nmea_file) fclose(g_gps.nmea_file);
    // Cleared before the card check, so the early return below leaves no pointer to a closed file.
    g_gps.nmea_file = nullptr;
    struct tm tm;
    local_tm(&tm);
    g_gps.nmea_hour = tm.tm_hour;  // without a card, the next try is at the next hour
    g_gps.nmea_slot = GetGlobalSystem()->GetSD_P1_idx();
    if (!dump_card_ready(g_gps.nmea_slot, "NMEA")) return;
    char path[96];
    snprintf(path, sizeof path, "/mnt/mmc%d/dbg_gps_%04d%02d%02d_%02d%02d%02d.log", GetGlobalSystem()->GetSD_P1_idx(),
             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    g_gps.nmea_file = bsp_fopen(path, "we");
    g_gps.nmea_hour = tm.tm_hour;
    if (g_gps.nmea_file)
        LOG_D("[GPS DBG] NMEA DUMP : %s\n", path);
    else
        LOG_D("[GPS DBG] NMEA DUMP : file create fail\n");
}

void gps_dbg_nmea_process(const char* data, int len) {
    if (!g_gps.nmea_dump) return;
    struct tm tm;
    local_tm(&tm);
    // With no file open, only a change of hour leads to another try, so a missing card does not
    // cost an attempt for every line received.
    if (tm.tm_hour != g_gps.nmea_hour) {
        LOG_D("GSP DUMP : RE-INIT by HOUR\n");
        gps_dbg_nmea_init();
    } else if (g_gps.nmea_file && !dump_card_ready(g_gps.nmea_slot, "NMEA")) {
        // Given up, pulled or taken off: the dump goes on in a new file on the primary card.
        LOG_D("[GPS DBG] NMEA DUMP : SD%d no longer in use, closed\n", g_gps.nmea_slot + 1);
        gps_dbg_nmea_init();
    } else if (g_gps.nmea_file && g_gps.nmea_slot != GetGlobalSystem()->GetSD_P1_idx()) {
        LOG_D("[GPS DBG] NMEA DUMP : SD%d no longer the primary card, closed\n", g_gps.nmea_slot + 1);
        gps_dbg_nmea_init();
    }
    if (!g_gps.nmea_file || !dump_write_begin(g_gps.nmea_slot)) return;
    size_t n = fwrite(data, 1, (size_t)len, g_gps.nmea_file);
    // fwrite may only have filled the buffer, so a failed flush counts as nothing written and
    // takes the error path below.
    if (fflush(g_gps.nmea_file) != 0) n = 0;  // on the card while its mark is held
    card_io_end(g_gps.nmea_slot);
    if ((int)n != len) {
        LOG_D("write error. write_len(%d) vs msg_len(%d)\n", (int)n, len);
        fclose(g_gps.nmea_file);
        g_gps.nmea_file = nullptr;
        g_gps.nmea_dump = 0;  // closed for good
    }
}

// Console and card file are independent: without a usable card the lines still go to the console
// and to standard output.
void gps_dbg_sens_init() {
    if (!g_gps.sens_dump) return;
    g_gps.console = bsp_fopen("/dev/tty0", "we");
    if (g_gps.console)
        LOG_D("[GPS DBG] SENS TV-OUT open, %s\n", "/dev/tty0");
    else
        LOG_D("[GPS DBG] SENS TV-OUT open fail, %s\n", "/dev/tty0");
    g_gps.sens_slot = GetGlobalSystem()->GetSD_P1_idx();
    if (!dump_card_ready(g_gps.sens_slot, "SENS")) return;
    struct tm tm;
    local_tm(&tm);
    char path[112];
    snprintf(path, sizeof path, "/mnt/mmc%d/dbg_gps_sensitivity_%04d%02d%02d_%02d%02d%02d.txt",
             GetGlobalSystem()->GetSD_P1_idx(), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    g_gps.sens_file = bsp_fopen(path, "we");
    if (g_gps.sens_file)
        LOG_D("[GPS DBG] SENS DUMP : %s\n", path);
    else
        LOG_D("[GPS DBG] SENS DUMP : file create fail. %s\n", path);
}

void gps_dbg_sens_process() {
    if (!g_gps.sens_dump) return;
    int snr[NMEA_SAT_ENTRIES];
    // A copy is sorted, so the satellite table itself keeps its order.
    for (int i = 0; i < NMEA_SAT_ENTRIES; ++i) snr[i] = g_gps.sat.snr[i];
    SortSatInfo(snr, NMEA_SAT_ENTRIES);
    st_GPS gps;
    GetGlobalCurData()->GetGPSValue(&gps);
    struct tm tm;
    local_tm(&tm);
    char line[512];
    int len = snprintf(line, sizeof line, "[%02d/%02d/%02d %02d:%02d:%02d] %s,%1.1f,", tm.tm_year % 100, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, gps.byStatus == 1 ? "A" : "V", g_gps.sat.hdop);
    // More satellites can be in view than the table has entries, so the smaller number limits the
    // list. Sorted values 36, 34 and 32 print as "36,34,32,"; the loop stops early once the line
    // reaches 504 of its 512 bytes.
    int n = g_gps.sat.in_view < NMEA_SAT_ENTRIES ? g_gps.sat.in_view : NMEA_SAT_ENTRIES;
    for (int i = 0; i < n && len < (int)sizeof line - 8; ++i) len += snprintf(line + len, sizeof line - len, "%2d,", snr[i]);
    if (g_gps.console) fprintf(g_gps.console, "%s\n", line);
    // A refused mark is not held, so this branch closes the file without card_io_end. The dump
    // switch stays on for the other outputs.
    if (g_gps.sens_file && !dump_write_begin(g_gps.sens_slot)) {
        // Its card given up, pulled or taken off since: the file ends there.
        LOG_D("[GPS DBG] SENS DUMP : SD%d no longer the primary card, closed\n", g_gps.sens_slot + 1);
        fclose(g_gps.sens_file);
        g_gps.sens_file = nullptr;
    } else if (g_gps.sens_file) {
        const bool ok = fprintf(g_gps.sens_file, "%s\r\n", line) >= 0 && fflush(g_gps.sens_file) == 0;
        // Released whether or not the write worked, since an unmount waits for the mark.
        card_io_end(g_gps.sens_slot);
        if (!ok) {
            fclose(g_gps.sens_file);
            g_gps.sens_file = nullptr;
        }
    }
    printf("%s\n", line);
}

}  // namespace

int gps_dbg_open() {
    gps_dbg_nmea_init();
    gps_dbg_sens_init();
    // Follows the switches, not whether a file could be opened. GpsThread keeps the result as its
    // debug flag, which also decides on GSA and GSV in SetGlonassConfig.
    return g_gps.nmea_dump || g_gps.sens_dump ? 1 : 0;
}

void gps_dbg_close() {
    // The pointers are set to null, so the second call at the end of GpsThread finds nothing left
    // to close.
    for (FILE** f : {&g_gps.nmea_file, &g_gps.sens_file, &g_gps.console}) {
        if (*f) fclose(*f);
        *f = nullptr;
    }
}

namespace {

// ---- set-up steps ---------------------------------------------------------------------------
void gps_dbg_mtk_reset(CSerial* port, int* state) {
    // The two hex digits after * are the XOR of the characters between $ and *, here 0x37 for
    // PMTK104. Whoever edits a sentence must work them out again.
    static const char* const s[] = {"$PMTK104*37\r\n"};
    send_reset(port, state, "gps_dbg_mtk_reset", s, 1);
}
void gps_dbg_sirf_startV_rest(CSerial* port, int* state) {
    static const char* const s[] = {"$PSRF101,0,0,0,0,0,0,12,8*1C\r\n", "$PSRF103,03,00,01,01*26\r\n",
                                    "$PSRF103,00,7,00,0*22\r\n"};
    send_reset(port, state, "gps_dbg_sirf_startV_rest", s, 3);
}
void gps_dbg_sirf_startV_B02_reset(CSerial* port, int* state) {
    static const char* const s[] = {"$PSRF132,33,0,0*0B\r\n"};
    send_reset(port, state, "gps_dbg_sirf_startV_B02_reset", s, 1);
}

void check_test_initialize(CSerial* port, int* state, int mode) {
    if (*state) return;
    LOG_DBG("gps init count : %d\n", ++g_init_count);
    if (!g_test_init_started) {
        g_test_init_started = true;
        init_start(state);
    }
    switch (mode) {
        case 1: gps_dbg_mtk_reset(port, state); break;
        case 2: gps_dbg_sirf_startV_rest(port, state); break;
        case 3: gps_dbg_sirf_startV_B02_reset(port, state); break;
        default: *state = 1; break;
    }
}

// Sends nothing to the receiver; the state goes straight to 1.
void check_gps_initialize(CSerial*, int* state, int) {
    if (*state) return;
    init_start(state);
    *state = 1;
    dr_log_printf("gps initialize complete in FW default\n");
    init_end();
}

int check_apgs_initialize(CSerial* port, int* state) {
    if (*state) return 0;
    init_start(state);
    if (g_agps_disable == 1) {
        *state = 1;
        dr_log_printf("gps initialize complete in FW default\n");
    } else if (!UbxAGPSEnable(port)) {
        // The state stays 0 and the start time is kept, so the next pass tries again within the
        // same timed set-up.
        return 1;
    } else {
        *state = 1;
        dr_log_printf("UbxAGPSEnable initialize complete\n");
    }
    init_end();
    return 0;
}

void SetGlonassConfig(CSerial* port, int* state, int dbg) {
    if (*state) return;
    LOG_DBG("############### SetGlonassConfig().................\n");
    // The results of these sends are not used, so the state reaches 1 even when the port refuses
    // them all.
    send_sentence(port, "$PSRF103,07,00,00,01*23\r\n", "GNS off");
    if (dbg) {
        send_sentence(port, "$PSRF103,02,00,01,01*27\r\n", "GSA on");
        send_sentence(port, "$PSRF103,03,00,01,01*26\r\n", "GSV on");
    } else {
        // Compared with the "on" sentence, one character changes from 1 to 0, which flips the
        // lowest checksum bit: 27 becomes 26.
        send_sentence(port, "$PSRF103,02,00,00,01*26\r\n", "GSA off");
        send_sentence(port, "$PSRF103,03,00,00,01*27\r\n", "GSV off");
    }
    send_sentence(port, "$PSRF103,00,7,00,0*22\r\n", "1Hz");
    *state = 1;
    init_end();
}

// Returns 1 while power is down, and the pass then neither sets up nor reads. No-data is published
// once per loss; after recovery, state 0 makes the receiver set-up run again.
int gps_powerloss_check(int* state) {
    if (!g_powerloss_request) return 0;
    if (GetGlobalStatus()->GetDC_PowerLoss() == 1) {
        if (!g_powerloss_processed) {
            publish_no_data();
            g_powerloss_processed = 1;
        }
        return 1;
    }
    g_powerloss_request = 0;
    g_powerloss_processed = 0;
    *state = 0;
    dr_log_printf("DC-Low recovered. now process nmea. gps status change default\n");
    return 0;
}

int current_hour_24(time_t now) {
    struct tm tm;
    localtime_r(&now, &tm);
    // Midnight counts as 24, because the daily sync takes a configured hour of 0 as off.
    return tm.tm_hour == 0 ? 24 : tm.tm_hour;
}
}  // namespace

// ---- clock from GPS ---------------------------------------------------------------------------

int do_set_time_byGPS_at(time_t now) {
    st_GPS gps;
    GetGlobalCurData()->GetGPSValue(&gps);
    if (gps.byStatus != 1) return 0;
    long t = gps_record_utc(&gps);
    // This runs more often than the record changes; a repeated second is ignored so that it does
    // not break the run.
    if (t == g_sync.prev_t) return 0;
    // Times 100, 101 and so on up to 110 make ten steps, and only then does the sync go ahead. A
    // jump, or a year before 2012, sets the count back to 0.
    if ((t == g_sync.prev_t + 1 || t == g_sync.prev_t - 1) && gps.wYear > 2011)
        g_sync.steps++;
    else
        g_sync.steps = 0;
    g_sync.prev_t = t;
    if (g_sync.steps <= 9) return 0;
    // An attempt uses up the run whatever its outcome, so a retry needs ten new steps.
    g_sync.steps = 0;
    struct tm lt;
    localtime_r(&now, &lt);
    // Positive when the system clock is ahead: 1000 against a GPS time of 970 gives 30.
    long diff = (long)now - t;
    long adiff = labs(diff);
    LOG_D("GPS Time is valid[cnt = %d], (tm.tm_year+1900) = %d\n", 10, (int)gps.wYear);
    LOG_D("gps time sync try at %02d:%02d:%02d.%03ld\n", lt.tm_hour, lt.tm_min, lt.tm_sec, 0L);
    LOG_D("Time Difference [%d] [%d]=RTC(%d)-GPS(%d)\n", (int)adiff, (int)diff, (int)now, (int)t);
    // Within 2 s the clock is left alone, yet the 1 still counts as a successful sync.
    if (adiff <= 2) return 1;
    int rc = -1;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        rc = state_rtc_settime((time_t)t);
        if (rc == 0) break;
        LOG_D("Rerty[%d] set RTC time: ret = %d\n", attempt, rc);
        if (attempt < 5) sensors_msleep(200);
    }
    if (rc != 0) {
        LOG_D("set RTC fail !!! : %d\n", rc);
        // 0 stands for success in the log record, so failures -1, -2 and -3 become 1, 2 and 3, and
        // other values 4.
        unsigned char result = rc == -1 ? 1 : rc == -2 ? 2 : rc == -3 ? 3 : 4;
        make_log_gps_time_sync((int64_t)now, (int64_t)t, result);
        return -1;
    }
    LOG_D("set RTC OK !!!\n");
    make_log_gps_time_sync((int64_t)now, (int64_t)t, 0);
    // A correction of 59 s lets the recorder run on; from 60 s a stop is requested, and the
    // message appears only if the request is accepted.
    if (adiff >= 60 && reg_request_stop(0)) LOG_D("GPS TIME Sync. Now Reboot!!\n");
    return 1;
}

void UpdateSystemTimebyGPS_at(time_t now) {
    CGlobalSystem* sys = GetGlobalSystem();
    const int on = SYS.usr_cfg.gpstimesync;
    const int val = SYS.usr_cfg.gpstimesyncval;
    // The stored sync time serves as a done mark: equal to the configured hour it means done, -1
    // still to do. A result of 0 means the GPS time has not proved steady yet and does not count
    // as a failure.
    auto outcome = [&](int r, bool first) {
        if (r > 0) {
            sys->SetSyncTime(val);
            if (first) {
                g_sync.first_done = 1;
                LOG_D("gps sync success, try-count(%d)\n", g_sync.fail_count);
            }
            g_sync.fail_count = 0;
        } else if (r == 0) {
            sys->SetSyncTime(-1);
        } else {
            sys->SetSyncTime(-1);
            g_sync.fail_count++;
            LOG_D("gps sync fail, try-count(%d)\n", g_sync.fail_count);
            // The tenth failure is marked as done to end the attempts; each failure already stands
            // for five tries at setting the clock.
            if (g_sync.fail_count >= 10) {
                LOG_D("gps sync fail and over max-try-count(%d)\n", g_sync.fail_count);
                sys->SetSyncTime(val);
                g_sync.first_done = 1;
                g_sync.fail_count = 0;
            }
        }
    };
    if (!g_sync.first_done) {
        // The first sync is not tied to the hour, and a setting of 0 permits it while the test
        // below switches the daily one off.
        if (on && val >= 0 && sys->GetSyncTime() != val) outcome(do_set_time_byGPS_at(now), true);
        return;
    }
    if (!on || val <= 0) return;
    // With a setting of 3, tries go on from 03:00 until one succeeds and stores 3. At 04:00 the
    // mark returns to -1, ready for the next day.
    if (current_hour_24(now) == val) {
        if (sys->GetSyncTime() != val) outcome(do_set_time_byGPS_at(now), false);
    } else if (sys->GetSyncTime() != -1) {
        sys->SetSyncTime(-1);
    }
}

void gps_time_sync_check_at(int on_time, time_t now) {
    CGlobalSystem* sys = GetGlobalSystem();
    if (!sys->GetTimeSyncOnOff()) return;
    if (!g_sync.boot_passed) {
        // Once 90 s have passed the flag stays set and the on-time is no longer tested.
        if (on_time <= 90) return;
        g_sync.boot_passed = 1;
    }
    // No sync in these states, as it may shift the clock and request a stop.
    if (GetGlobalRegister()->sys_status != 0 || GetGlobalStatus()->GetEcallProcessStatus() ||
        regGetVantileSPAccessType() != 0)
        return;
    UpdateSystemTimebyGPS_at(now);
}

void gps_time_sync_check() { gps_time_sync_check_at(boot_mgr_get_on_time(), time(nullptr)); }

// ---- thread -----------------------------------------------------------------------------------

void SortSatInfo(int* v, int count) {
    // Selection sort, largest first: 30, 0, 36, 34 becomes 36, 34, 30, 0.
    for (int i = 0; i < count; ++i) {
        int best = i;
        for (int j = i + 1; j < count; ++j)
            if (v[j] > v[best]) best = j;
        int tmp = v[i];
        v[i] = v[best];
        v[best] = tmp;
    }
}

void gps_load_StaticParam() {
    publish_no_data();
    // Closed before memset wipes the pointers to them. No lock is taken, so this must not run
    // while GpsThread is using the files.
    for (FILE* f : {g_gps.nmea_file, g_gps.sens_file, g_gps.console})
        if (f) fclose(f);
    memset(&g_gps, 0, sizeof g_gps);
    memset(&g_sync, 0, sizeof g_sync);
    g_powerloss_request = 0;
    g_powerloss_processed = 0;
    g_init_start_ms = 0;
    g_init_count = 0;
    g_test_init_started = false;
}

int gps_load_ConfigParam() {
    const User_Config& c = SYS.usr_cfg;
    g_gps.nmea_dump = c.dbg_dev_gps_dump ? 1 : 0;
    if (g_gps.nmea_dump)
        LOG_D("[GPS DBG] NMEA DUMP    [Yes]\n");
    else
        LOG_D("[GPS DBG] NMEA DUMP    [No]\n");
    g_gps.sens_dump = c.dbg_dev_gps_sensitivity ? 1 : 0;
    if (g_gps.sens_dump)
        LOG_D("[GPS DBG] SENS DUMP    [Yes]\n");
    else
        LOG_D("[GPS DBG] SENS DUMP    [No]\n");
    // Only the value 1 makes check_apgs_initialize skip UbxAGPSEnable.
    g_agps_disable = c.dbg_dev_gps_agps_disable;
    return g_agps_disable;
}

void gps_notify_powerloss_detect(int request) {
    if (model_get_gps_reset() == 1)
        g_powerloss_request = request;
    else
        LOG_D("[GPS function] SKIP PowerLoss reset\n");
}

int gps_read_line(st_GPS_THREAD* t, char* out, int size) {
    // Hands out up to n buffered bytes, keeps one place for the closing 0 and moves the rest to
    // the front. With "ab\ncd" buffered, the line is "ab\n", the result 3, and "cd" stays.
    auto take = [&](int n) {
        int m = n < size - 1 ? n : size - 1;
        memcpy(out, t->pending, (size_t)m);
        out[m] = 0;
        memmove(t->pending, t->pending + m, (size_t)(t->pending_len - m));
        t->pending_len -= m;
        return m;
    };
    for (;;) {
        // The buffer is searched before reading, because one read can bring several lines and they
        // go out one per call.
        char* nl = static_cast<char*>(memchr(t->pending, '\n', (size_t)t->pending_len));
        if (nl) return take((int)(nl - t->pending) + 1);
        // A full buffer without a line end is handed out as it is, since there is no room to read
        // more.
        if (t->pending_len >= (int)sizeof t->pending) return take(t->pending_len);
        int n = t->port ? t->port->Read(reinterpret_cast<uint8_t*>(t->pending + t->pending_len),
                                        (int)sizeof t->pending - t->pending_len)
                        : -1;
        // When a read brings nothing, unfinished text is handed out, so callers can get part of a
        // sentence; -1 means nothing was buffered either.
        if (n <= 0) return t->pending_len > 0 ? take(t->pending_len) : -1;
        t->pending_len += n;
    }
}

int gps_thread_pass(st_GPS_THREAD* t) {
    if (gps_powerloss_check(&t->setup)) return 0;
    if (t->test_mode) {
        check_test_initialize(t->port, &t->setup, t->test_mode);
    } else if (IsSupporGNSS()) {
        check_gps_initialize(t->port, &t->setup, t->dbg);
    } else if (check_apgs_initialize(t->port, &t->setup) == 1) {
        // Four failures end the pass early for a retry, and the fifth falls back to
        // SetGlonassConfig. The count is not cleared here, so a set-up repeated later falls back
        // at its first failure.
        t->agps_fail++;
        if (t->agps_fail < 5) {
            GPS_LOG("@@ failed to set AGPS(%d).... retry\n", t->agps_fail);
            sensors_msleep(200);
            return 0;
        }
        GPS_LOG("@@ failed to probe UBX... SET Sirf GLONASS!!!\n");
        SetGlonassConfig(t->port, &t->setup, t->dbg);
    }
    static char line[GPS_BLOCK_SIZE];
    if (t->setup == 1) {
        // The first line after set-up may be cut short or older than the new settings, so it is
        // dropped.
        gps_read_line(t, line, sizeof line);
        t->setup = 2;
        return 0;
    }
    int n = gps_read_line(t, line, sizeof line);
    if (n <= 0) {
        // 40 passes with a 50 ms sleep make 2 s, plus the time spent reading. From the 41st on,
        // no-data replaces the last fix.
        if (++t->empty > 40) {
            LOG_REPEAT(t->empty_rep, GPS_LOG, "@@ Failed ReadComport2 in 2 sec\n");
            publish_no_data();
        }
        return 0;
    }
    t->empty = 0;
    LOG_REPEAT_END(t->empty_rep, GPS_LOG, "@@ ReadComport2 receiving again\n");
    // Dumped before decoding, so the file also shows lines the parser rejects.
    gps_dbg_nmea_process(line, n);
    if (NmeaDecode(line, n) == 0) {
        st_GPS gps;
        memset(&gps, 0, sizeof gps);
        GlobalRegister* reg = GetGlobalRegister();
        int save_ref = reg->boot_status == 2 && GetGlobalSystem()->GetRecordStatus() == 1 ? 1 : 0;
        memset(&g_gps.sat, 0, sizeof g_gps.sat);
        // The result is not tested: an invalid fix gives an all-zero record, and publishing it
        // replaces the previous position.
        GetGpsInfo(&g_gps.sat, t->dbg, save_ref, IsSupportGpsFilter(), &gps);
        GetGlobalCurData()->SetGPSValue(&gps);
        gps_dbg_sens_process();
    }
    gps_time_sync_check();
    return 0;
}

void* GpsThread(void* arg) {
    const int id = THREAD_ID_GPS;
    GPS_LOG("GpsThread()\n");
    GlobalRegister* reg = GetGlobalRegister();
    // Nothing is allocated or registered yet, so there is nothing to undo.
    if (reg->sys_status & SYS_STATUS_TERMINATE) return nullptr;
    // Asked once and remembered, so that GpsFilterInit and GpsFilterFree stay paired.
    const bool filter = IsSupportGpsFilter() != 0;
    if (filter) GpsFilterInit();
    SERIALEnv env = {};
    if (arg) env = *static_cast<SERIALEnv*>(arg);
    st_GPS_THREAD* t = new st_GPS_THREAD();
    t->port = new CSerial(env.port, env.baud, env.data, env.stop, env.parity);
    // The log shows parity before stop, whereas the constructor takes stop before parity.
    GPS_LOG("Entering GPS main loop.[%d,%d,%d,%d,%d]\n", env.port, env.baud, env.data, env.parity, env.stop);
    t->test_mode = SYS.usr_cfg.dbg_dev_gps_init_mode;
    NmeaInit(nullptr);
    NmeaSetSpeedUnit(0);
    CGlobalSystem* sys = GetGlobalSystem();
    CGlobalStatus* st = GetGlobalStatus();
    // Comes before gps_dbg_open, which may open files on the card; on quitting, the files are
    // closed before this is undone.
    sys->RegSDAccessThread(id);
    st->SetThreadB(id, 1);
    thread_wdt_register(id, 1);
    // Its log records (the clock set from GPS) go to the log's writer: a stalled card must not
    // hold the fixes, as the filter's reference file does not either.
    sys_log_defer_this_thread(true);
    dr_log_printf("start gps loop\n");
    t->dbg = gps_dbg_open();
    for (;;) {
        usleep(50 * 1000);
        // The hang check clears this count every 10 s, and six checks in a row without an update
        // lead to a reboot, so a pass must not block for long.
        thread_wdt_update(id);
        if (st->GetThreadQuit()) {
            if (st->GetThreadB(id)) {
                gps_dbg_close();
                LOG_D("%s Thread Quit : Ready\n", get_thread_name(id));
                sys->UnRegSDAccessThread(id);
                // Taken off the watchdog before the wait below, which raises no count.
                thread_wdt_register(id, 0);
                st->SetThreadB(id, 0);
                st->SetShutdownThreadB(id, 1);
            }
            // The thread holds here until the shutdown value reaches its own id, which puts its
            // end in order with the others.
            while (st->GetShutdown() < (unsigned)id) {
                LOG_D("%s GetGlobalStatus()->GetShutdown() -%d/%d\n", get_thread_name(id), (int)st->GetShutdown(), id);
                usleep(100 * 1000);
            }
            break;
        }
        gps_thread_pass(t);
    }
    delete t->port;
    gps_dbg_close();
    publish_no_data();
    if (filter) GpsFilterFree();
    delete t;
    sys->UnRegSDAccessThread(id);
    // Cleared only after the port, files and filter are released.
    st->SetShutdownThreadB(id, 0);
    LOG_D("%s Thread End %d\n", get_thread_name(id), 0);
    return nullptr;
}
