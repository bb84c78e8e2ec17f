/*
 * Checks the debug hooks and the version printing through their return values, the events they
 * raise and the log lines they write. The hook tests swap the event raiser for a recorder, so ids
 * land in a vector instead of reaching the real event path. The version tests put files under a
 * temporary root and a new global state behind gbl, then look at both the log and the stored
 * version. Hook state outlives a call, so it is reset around each hook test.
 */
#include "version_print.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "dr_log.h"
#include "global_data.h"
#include "temp_root.h"
#include "version.h"

namespace {

std::vector<int> g_print_raised;
int RecordEvent(int id) {
    g_print_raised.push_back(id);
    return 0;
}

class DebugHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        dbg_hooks_reset();
        g_print_raised.clear();
        dbg_set_event_raiser(RecordEvent);
    }
    void TearDown() override {
        dbg_set_event_raiser(nullptr);
        dbg_hooks_reset();
    }
};

TEST_F(DebugHooksTest, EventCycleWraps) {
    // The loop makes 11 calls for 9 ids, so calls 10 and 11 must return 20 and 34 again.
    const std::vector<int> cycle = {20, 34, 21, 22, 23, 28, 26, 30, 33};
    std::vector<int> returned;
    for (size_t i = 0; i < cycle.size() + 2; ++i) returned.push_back(dbg_btn_event_occure());
    std::vector<int> want = cycle;
    want.push_back(20);
    want.push_back(34);
    EXPECT_EQ(returned, want);
    EXPECT_EQ(g_print_raised, want);
}

TEST_F(DebugHooksTest, TemperatureOffsetAccumulates) {
    EXPECT_EQ(dbg_get_temp_pw_control_temp_change(), 0);
    CLogCapture logs;
    dbg_set_temp_pw_control_temp_change(5);
    dbg_set_temp_pw_control_temp_change(-8);
    // Offsets add up instead of replacing each other: 0 + 5 - 8 = -3.
    EXPECT_EQ(dbg_get_temp_pw_control_temp_change(), -3);
    EXPECT_TRUE(logs.Contains("dbg temp value -3\n"));
}

TEST_F(DebugHooksTest, SimulatedGpsSpeed) {
    st_GPS gps;
    memset(&gps, 0, sizeof gps);
    // With no key pressed yet, the hook hands back the same pointer and leaves the zeroed status
    // alone.
    EXPECT_EQ(dbg_gps_test_function(&gps), &gps);
    EXPECT_EQ(gps.byStatus, 0);
    struct Case {
        int key;
        int status;
        int speed;
    } cases[] = {{'1', 1, 110}, {'2', 1, 130}, {'3', 0, 0}};
    for (const Case& c : cases) {
        memset(&gps, 0, sizeof gps);
        dbg_test_function(c.key);
        dbg_gps_test_function(&gps);
        // Raw offsets pin the packet layout as well as the values. Both speeds fit in one byte, so
        // byte 18 must stay 0.
        const unsigned char* raw = reinterpret_cast<const unsigned char*>(&gps);
        EXPECT_EQ(raw[0], c.status) << (char)c.key;
        EXPECT_EQ(raw[17], c.speed) << (char)c.key;
        EXPECT_EQ(raw[18], 0) << (char)c.key;
    }
}

TEST_F(DebugHooksTest, FotaTestTimerFiresOnce) {
    CLogCapture logs;
    // 70 is already past the 60 limit, yet nothing fires because the last argument is 0.
    EXPECT_EQ(fota_dbg_test_step(1000, 70, 0), 0);  // not recording
    EXPECT_EQ(fota_dbg_test_step(1001, 10, 1), 0);
    // 60 - 10 leaves 50.
    EXPECT_TRUE(logs.Contains("FOTA TEST LEFT TIME 50\n"));
    logs.Clear();
    EXPECT_EQ(fota_dbg_test_step(1001, 10, 1), 0);  // same second: nothing
    EXPECT_FALSE(logs.Contains("FOTA TEST"));
    EXPECT_EQ(fota_dbg_test_step(1050, 60, 1), 1);
    EXPECT_TRUE(logs.Contains("FOTA TEST now start..\n"));
    EXPECT_EQ(fota_dbg_test_step(1051, 61, 1), 0);  // once per run
}

class VersionPrintTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state.reset(new GlobalData());
        gbl = m_state.get();
    }
    // gbl only borrows the object m_state owns, so it is cleared before the fixture's members are
    // destroyed.
    void TearDown() override { gbl = nullptr; }
    TempRoot m_root;
    std::unique_ptr<GlobalData> m_state;
};

TEST_F(VersionPrintTest, EmptyMicomVersionIsReadUntilStored) {
    CLogCapture logs;
    check_hw_version();  // no file: nothing
    m_root.write("/proc/micom_version", "\n");
    check_hw_version();
    // An empty line is logged but leaves the stored version empty, which is why the next call
    // reads the file again.
    EXPECT_TRUE(logs.Contains("HW MICOM VERSION : \n"));
    char stored[64] = {};
    GetGlobalSystem()->GetPowerMicomVersion(stored);
    EXPECT_STREQ(stored, "");
    m_root.write("/proc/micom_version", "MCU 1.4\n");
    check_hw_version();
    GetGlobalSystem()->GetPowerMicomVersion(stored);
    EXPECT_STREQ(stored, "MCU 1.4");
    m_root.write("/proc/micom_version", "MCU 9.9\n");
    logs.Clear();
    check_hw_version();  // stored: the file is not read again
    EXPECT_FALSE(logs.Contains("HW MICOM VERSION"));
    GetGlobalSystem()->GetPowerMicomVersion(stored);
    EXPECT_STREQ(stored, "MCU 1.4");
}

TEST_F(VersionPrintTest, FirmwareVersionLines) {
    m_root.write("/proc/orva_bdid", "BOARD-7\nmore\n");
    CLogCapture logs;
    dbg_fw_version();
    EXPECT_TRUE(logs.Contains("Unknown version, build : "));
    EXPECT_TRUE(logs.Contains("HW Board ID : BOARD-7\n"));
    EXPECT_FALSE(logs.Contains("HW MICOM VERSION"));  // no file: skipped
    GetGlobalSystem()->SetVersion(reinterpret_cast<const unsigned char*>("ZN3300_V1.02.03"));
    logs.Clear();
    dbg_fw_version();
    EXPECT_TRUE(logs.Contains("version ZN3300_V1.02.03, build : "));
}

}  // namespace
