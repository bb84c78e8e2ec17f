// The GPS debug dump (settings DBG_DEV_GPS_DUMP) is a file on the primary card, begun again each
// hour: a card taken off meanwhile gets no new file under its bare mount point.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "card_unmount.h"
#include "dr_log.h"
#include "file_utils.h"
#include "global_cur_data.h"
#include "global_data.h"
#include "gps.h"
#include "gps_peer_fixture.h"
#include "model.h"
#include "nmea.h"
#include "sd_card.h"
#include "sensor_sleep.h"
#include "serial.h"
#include "sim_card.h"
#include "sim_fault.h"
#include "sys_log.h"
#include "system_config.h"

namespace {

// Stands in for the real pause, so the hundreds of thread passes below do not wait.
void dump_no_sleep(int) {}

// Gives each test cleared settings, a fixed time zone and fresh parser records, since all of these
// are process-wide and would carry over from one test to the next.
class GpsDumpCard : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // Remembers whether TZ was set at all, because an unset variable and an empty one are
        // restored differently.
        m_had_tz = tz != nullptr;
        if (tz) m_tz = tz;
        setenv("TZ", "UTC0", 1);
        tzset();
        memset(&SYS, 0, sizeof SYS);
        model_init();
        model_ctx_set_type(MODEL_KL6100);
        gbl = &m_data;
        sensors_set_sleep_hook(dump_no_sleep);
        sys_log_sem_init();
        card_unmount_reset();
        // Has to follow the memset of SYS, which would clear it again.
        SYS.usr_cfg.dbg_dev_gps_dump = 1;
        gps_load_StaticParam();
        gps_load_ConfigParam();
        NmeaInit(nullptr);
        NmeaSetSpeedUnit(0);
    }
    void TearDown() override {
        // The dump is closed first, while the settings and global data it was opened under are
        // still in place.
        gps_dbg_close();
        gps_load_StaticParam();
        card_unmount_reset();
        sensors_set_sleep_hook(nullptr);
        // m_data dies with the fixture, so the global pointer must not keep its address.
        gbl = nullptr;
        memset(&SYS, 0, sizeof SYS);
        model_init();
        if (m_had_tz)
            setenv("TZ", m_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Lists a card's files and keeps the GPS dumps. The slash in the pattern ties the match to the
    // start of a file name.
    std::vector<std::string> Dumps(int slot = 0) {
        std::vector<std::string> names, out;
        file_list_dir(("/mnt/mmc" + std::to_string(slot)).c_str(), &names);
        for (const std::string& n : names)
            if (n.find("/dbg_gps_") != std::string::npos) out.push_back(n);
        return out;
    }
    TempRoot m_root;
    GlobalData m_data;
    bool m_had_tz = false;
    std::string m_tz;
};

TEST_F(GpsDumpCard, HourlyDumpIsNotBegunOnACardTakenOff) {
    ASSERT_EQ(sim_card_insert(0, st_SIM_CARD()), 0);
    SD_probe();
    GetGlobalSystem()->SetSD_P1_idx(0);
    ASSERT_EQ(SD_get_IsMounted(0), 1);
    GpsPeer peer(m_root);
    ASSERT_TRUE(peer.Ready());
    CSerial port("/dev/ttyS1", 1, 3, 0, 0);
    st_GPS_THREAD t;
    t.port = &port;
    ASSERT_EQ(gps_dbg_open(), 1);
    ASSERT_EQ(Dumps().size(), 1u);
    ASSERT_TRUE(peer.Do("start 2026-12-14 10:00:00"));
    ASSERT_TRUE(peer.Do("fix 3 36 90"));
    auto fix = [] {
        st_GPS g;
        GetGlobalCurData()->GetGPSValue(&g);
        return g.byStatus == 1;
    };
    // The pass count is bounded, so a fix that never comes fails the assertion below and does not
    // hang the test.
    for (int i = 0; i < 200 && !fix(); ++i) gps_thread_pass(&t);
    ASSERT_TRUE(fix());
    CLogCapture log;

    // The card is taken off (a forced unmount, the Wi-Fi card's hand-over), then the hour turns.
    card_unmount(0, nullptr);
    ASSERT_EQ(card_taken_off(0), 1);
    // In POSIX notation "UTC-1" lies one hour east of UTC, so local time jumps from 10:00 to 11:00
    // and the hour turns without waiting.
    setenv("TZ", "UTC-1", 1);
    tzset();
    ASSERT_TRUE(peer.Do("fix 3"));
    // Cleared so that the message waited for can only come from passes after the hour changed.
    log.Clear();
    for (int i = 0; i < 200 && !log.Contains("RE-INIT by HOUR"); ++i) gps_thread_pass(&t);
    ASSERT_TRUE(log.Contains("RE-INIT by HOUR"));
    // The one file is the dump opened at the start; a second would mean the hourly restart wrote
    // under the bare mount point.
    EXPECT_EQ(Dumps().size(), 1u);
}

// The primary card given up while the dump runs (its writes failing): not one write more goes to
// it, and the dump goes on in a new file on the card left.
TEST_F(GpsDumpCard, ADumpLeavesAGivenUpCard) {
    ASSERT_EQ(sim_card_insert(0, st_SIM_CARD()), 0);
    ASSERT_EQ(sim_card_insert(1, st_SIM_CARD()), 0);
    for (const char* c : {"/mnt/mmc0", "/mnt/mmc1"})
        for (const char* d : {"/config", "/media/normal", "/media/event", "/driving"})
            m_root.mkdirs(std::string(c) + d);
    SD_probe();
    // Either slot may become the primary card, so the test asks which one it is and calls the
    // other `left`.
    const int p1 = GetGlobalSystem()->GetSD_P1_idx(), left = 1 - p1;
    ASSERT_TRUE(p1 == 0 || p1 == 1);
    GpsPeer peer(m_root);
    ASSERT_TRUE(peer.Ready());
    CSerial port("/dev/ttyS1", 1, 3, 0, 0);
    st_GPS_THREAD t;
    t.port = &port;
    ASSERT_EQ(gps_dbg_open(), 1);
    ASSERT_EQ(Dumps(p1).size(), 1u);
    ASSERT_TRUE(peer.Do("start 2026-12-14 10:00:00"));
    ASSERT_TRUE(peer.Do("fix 3 36 90"));
    auto fix = [] {
        st_GPS g;
        GetGlobalCurData()->GetGPSValue(&g);
        return g.byStatus == 1;
    };
    for (int i = 0; i < 200 && !fix(); ++i) gps_thread_pass(&t);
    ASSERT_TRUE(fix());

    // The trailing slash limits the prefix to paths below that mount point.
    const std::string prefix = "/mnt/mmc" + std::to_string(p1) + "/";
    const std::string refused = m_root.host("/refused.log");
    // Failing and logging are both armed before the card is given up, so any later write to it
    // leaves a line in the log.
    sim_fault_fail_card(prefix.c_str(), EIO, -1);
    sim_fault_log_refusals(prefix.c_str(), refused.c_str());
    ASSERT_EQ(SD_leave_unused(p1), 1);
    ASSERT_EQ(GetGlobalSystem()->GetSD_P1_idx(), left);
    // A file that cannot be read counts as size 0, so the loop below simply keeps waiting for it.
    auto size_of = [](const std::string& path) {
        std::string text;
        return file_read_all(path.c_str(), &text, 1 << 20) == 0 ? text.size() : 0;
    };
    for (int i = 0; i < 200 && (Dumps(left).empty() || size_of(Dumps(left)[0]) == 0); ++i)
        gps_thread_pass(&t);
    // Further passes after the new dump has content give a late write to the old card the chance
    // to show up.
    for (int i = 0; i < 20; ++i) gps_thread_pass(&t);
    // Closed while the faults are still armed, so a write made on closing would be logged too.
    gps_dbg_close();
    std::string log;
    file_read_all(("/refused.log"), &log, 1 << 20);
    sim_fault_reset();
    sim_fault_disable();
    // An empty log means no write was refused, hence none was tried on the given-up card.
    EXPECT_EQ(log, "") << "written to the given-up card";
    ASSERT_EQ(Dumps(left).size(), 1u);
    EXPECT_GT(size_of(Dumps(left)[0]), 0u);
}

}  // namespace
