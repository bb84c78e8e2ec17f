#include "manual_time.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"
#include "identity_files.h"
#include "ini_file.h"
#include "state_services.h"

namespace {

constexpr const char* TIME_DEFAULT = "2013.01.01;12:00:00";
constexpr const char* DECODER_STATUS = "/proc/i2c/tw9900/status";

std::atomic<int> g_retry_pause_ms{200};

// First line of the decoder status, at most 63 characters; empty when unreadable.
std::string decoder_status() {
    FILE* f = bsp_fopen(DECODER_STATUS, "r");
    if (!f) return std::string();
    char line[64] = {};
    if (!fgets(line, sizeof line, f)) line[0] = '\0';
    fclose(f);
    return line;
}

}  // namespace

void manual_time_set_retry_pause_ms(int ms) {
    g_retry_pause_ms = ms;
}

int dr_load_time_config(const char* path) {
    if (!path || !file_exists(path)) {
        LOG_D("fail to access(%s)\n", path ? path : "");
        return -1;
    }
    CIniFile ini;
    if (ini.Load(path) != 0) return -1;  // part of a file sets no time
    std::string value = ini.Get("SET", "LOCALTIME", TIME_DEFAULT);
    LOG_D("time.ini %s(%d)\n", value.c_str(), (int)value.size());
    if (value == TIME_DEFAULT) {
        LOG_D("system time isn't updated to default value.\n");
        return -1;
    }
    if (!state_rtc_ready()) {
        // Without a clock writer (start-up has not installed it) the file stays on the card, so
        // the user's time is not lost and no restart follows.
        LOG_D("no real-time clock writer: time not set, %s kept\n", path);
        return -1;
    }
    // The file goes first, so the time is applied once. A file that stays (a read-only card)
    // is not applied at all: it would rewind the clock and restart the recorder at every start.
    state_remove_file(path);
    if (file_exists(path)) {
        LOG_D("time.ini cannot be removed, time not applied (%s)\n", path);
        return -1;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    sscanf(value.c_str(), "%04d.%02d.%02d;%02d:%02d:%02d", &year, &month, &day, &hour, &minute, &second);
    struct tm local = {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    time_t when = mktime(&local);
    // A value the pattern does not match leaves its fields 0, which would set the clock to the
    // year 1899: such a file is used up (removed above) but the clock is left alone.
    if (when < 0) {
        LOG_D("time.ini %s is no valid time, clock not set\n", value.c_str());
        return -1;
    }

    int rc = -1;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        rc = state_rtc_settime(when);
        if (rc == 0) {
            state_log_time_set((int64_t)time(nullptr), (int64_t)when);
            break;
        }
        if (g_retry_pause_ms > 0) usleep((useconds_t)g_retry_pause_ms * 1000);
        LOG_D("Rerty[%d] set RTC time: ret = %d\n", attempt, rc);
    }
    return rc;
}

void process_ini_timeset() {
    char path[128];
    if (!find_ini_file("config/time.ini", path, sizeof path)) {
        LOG_D("MANUAL TIME UPDATE Check..     [None]\n");
        return;
    }
    LOG_D("MANUAL TIME UPDATE Check..     [Detect]\n");
    if (dr_load_time_config(path) != 0) {
        LOG_D("MANUAL TIME UPDATE Do      [FAIL]\n");
        return;
    }
    // Refused, the time is set all the same; only the restart is left to the stop under way.
    if (gbl && !reg_request_stop(0)) reg_log_stop_refused("reboot after the manual time");
    LOG_D("MANUAL TIME UPDATE Do      [OK]\n");
}

int detectVideoLoss() {
    return decoder_status().find("vdloss") != std::string::npos ? 1 : 0;
}

int detectVideoStandard() {
    if (decoder_status().find("pal") != std::string::npos) {
        LOG_D("***** PAL Detected *****\n");
        return 1;
    }
    LOG_D("***** NTSC Detected *****\n");
    return 0;
}

void Log_Check_VideoStd_missMatch(int) {}
