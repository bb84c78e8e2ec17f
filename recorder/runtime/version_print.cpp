/*
 * Keeps the state behind a few manual test aids in atomics, so the hooks need no lock. A key code
 * sets the speed later stamped into GPS records, and the update timer remembers its last second
 * between calls, so it has to be polled.
 */
#include "version_print.h"

#include <atomic>

#include "boot_mgr.h"
#include "dr_log.h"
#include "global_data.h"

namespace {

constexpr int FOTA_TEST_DELAY = 60;  // seconds after write-on
constexpr int TEST_EVENTS[] = {20, 34, 21, 22, 23, 28, 26, 30, 33};
constexpr int TEST_EVENT_COUNT = sizeof(TEST_EVENTS) / sizeof(TEST_EVENTS[0]);

std::atomic<int> g_gps_speed{0};  // 0 off, else the simulated speed
std::atomic<int> g_temp_offset{0};
std::atomic<int> g_event_index{0};
std::atomic<int> g_fota_started{0};
std::atomic<long long> g_fota_last_second{-1};
std::atomic<int (*)(int)> g_raise_event{nullptr};

}  // namespace

void dbg_test_function(int key) {
    switch (key) {
        case '1':
            g_gps_speed = 110;
            LOG_DBG("update gps speed 110\n");
            break;
        case '2':
            g_gps_speed = 130;
            LOG_DBG("update gps speed 130\n");
            break;
        case '3':
            g_gps_speed = 0;
            LOG_DBG("update gps off\n");
            break;
        default:
            break;
    }
}

st_GPS* dbg_gps_test_function(st_GPS* gps) {
    // Read once, so the test for off and the stored speed use the same value.
    int speed = g_gps_speed;
    if (gps && speed) {
        gps->byStatus = 1;
        gps->wSpeed = (int16_t)speed;  // bytes 17-18: speed low byte, then 0
    }
    return gps;
}

int fota_dbg_test_step(time_t now, int write_ongoing, int recording) {
    if (!recording || g_fota_started) return 0;
    // The exchange lets one call through per second, so the countdown is logged once a second
    // however often this is polled.
    if (g_fota_last_second.exchange((long long)now) == (long long)now) return 0;
    // At 45 s after write-on 15 are left and only logged; at 60 s none are, and the start is
    // reported.
    int left = FOTA_TEST_DELAY - write_ongoing;
    if (left > 0) {
        LOG_D("FOTA TEST LEFT TIME %d\n", left);
        return 0;
    }
    g_fota_started = 1;
    LOG_D("FOTA TEST now start..\n");
    return 1;
}

int fota_dbg_test_function() {
    int recording = gbl ? GetGlobalSystem()->GetRecordStatus() : 0;
    return fota_dbg_test_step(time(nullptr), boot_mgr_get_write_ongoing_time(), recording);
}

void dbg_set_temp_pw_control_temp_change(int d) {
    int sum = (g_temp_offset += d);
    LOG_D("dbg temp value %d\n", sum);
}

int dbg_get_temp_pw_control_temp_change() {
    return g_temp_offset;
}

int dbg_btn_event_occure() {
    int index = g_event_index;
    int id = TEST_EVENTS[index];
    // After index 8 (id 33), 9 % 9 gives 0 and the cycle restarts at 20.
    g_event_index = (index + 1) % TEST_EVENT_COUNT;
    LOG_DBG("event test %d\n", id);
    if (int (*raise)(int) = g_raise_event.load()) raise(id);
    return id;
}

void dbg_set_event_raiser(int (*raise)(int id)) {
    g_raise_event = raise;
}

// The installed event raiser stays in place.
void dbg_hooks_reset() {
    g_gps_speed = 0;
    g_temp_offset = 0;
    g_event_index = 0;
    g_fota_started = 0;
    g_fota_last_second = -1;
}
