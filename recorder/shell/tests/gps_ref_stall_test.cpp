// The GPS reference on a slot-0 card left unused whose writes stall, with recording on in write
// mode on slot 1: a whole-minute reference must not reach the failing card, nor hold the log's
// writer, so the shutdown record handed over afterwards lands on slot 1 in time.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gps_filter.h"
#include "log_records.h"
#include "recorder_fixture.h"
#include "sd_card.h"
#include "sim_fault.h"
#include "test_waits.h"

namespace {

std::vector<std::string> gps_stall_names(const TempRoot& root, const std::string& logical) {
    std::vector<std::string> out;
    if (DIR* d = opendir(root.host(logical).c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Records of one type in a system.log's ring.
int gps_stall_records(const std::string& log, uint32_t type) {
    int n = 0;
    for (size_t at = LOG_FIRST_SLOT; at + LOG_SLOT_SIZE <= log.size(); at += LOG_SLOT_SIZE) {
        SYSTEM_LOG r;
        memcpy(&r, log.data() + at, sizeof r);
        if (r.magic == LOG_RECORD_MAGIC && r.type == type) n++;
    }
    return n;
}

class GpsRefStallTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        stSDInfo_t* sd = SD_get_diskMgr();
        for (int slot = 0; slot < 2; slot++) m_was[slot] = sd->mount[slot];
        // Slot 0 left unused for its failing writes (still mounted), slot 1 the primary.
        SD_set_IsMounted(sd, 0, 1);
        sd->mount[0].valid = 0;
        sd->mount[0].write_error = 1;
        SD_set_IsMounted(sd, 1, 1);
        sd->mount[1].valid = 1;
        sd->mount[1].write_error = 0;
        GetGlobalSystem()->SetValidSD(1);
        GetGlobalSystem()->SetSD_P1_idx(1);
        reg()->log_ready = 1;
        m_root->mkdirs("/mnt/mmc0/log");
        m_root->mkdirs("/mnt/mmc1/log");
        SYS.usr_cfg.gps_filter_enable = 1;
        SYS.usr_cfg.gps_filter_speed = 180;
        SYS.usr_cfg.gps_filter_retry_time = 180;
        SYS.usr_cfg.gps_filter_start_distance = 4;
        GpsFilterFree();
    }
    void TearDown() override {
        sim_fault_clear_path_faults();  // a stalled write ends here
        GpsFilterRefFlush(20000);
        GpsFilterFree();
        stSDInfo_t* sd = SD_get_diskMgr();
        for (int slot = 0; slot < 2; slot++) {
            sd->mount[slot] = m_was[slot];
            SD_set_IsMounted(sd, slot, m_was[slot].mounted);
        }
        RecorderTest::TearDown();
    }
    stSDMount_t m_was[2];
};

// The stall is 60 s (lifted at the test's end): a flush that waited behind a write to slot 0
// takes that long; 20 s is a bound only a hang reaches and still tells the two apart. Rows: slot 0
// left unused (nothing is tried there), and slot 0 holding its role as the second card (the
// reference goes there, and its stall holds that writer alone).
TEST_F(GpsRefStallTest, AStalledReferenceCardHoldsNoLogRecord) {
    for (bool left_unused : {true, false}) {
        SCOPED_TRACE(left_unused ? "slot 0 left unused" : "slot 0 the second card");
        TearDown();  // a fresh root and state for each row; the last goes with the test
        SetUp();
        if (!left_unused) {
            SD_get_diskMgr()->mount[0].valid = 1;
            SD_get_diskMgr()->mount[0].write_error = 0;
        }
        ASSERT_EQ(left_unused ? 1 : 0, SD_slot_left_unused(0));
        sim_fault_stall_writes("/mnt/mmc0", 60000);
        GpsFilterInit();
        st_GPS g;
        memset(&g, 0, sizeof g);
        g.byStatus = 1;
        g.dLatitude = 3700.0;
        g.dLongitude = 12700.0;
        g.wSpeed = 30;
        g.wYear = 2026;
        g.wMonth = 12;
        g.wDay = 14;
        g.wHour = 10;
        g.wMinute = 1;
        g.wSecond = 0;
        ASSERT_EQ(1, GpsFilterCal(&g, 1));  // write mode, recording on
        // The writer has either dropped the reference or is in the card's stall.
        ASSERT_TRUE(wait_until([&] {
            return GpsFilterRefPending() == 0 || !gps_stall_names(*m_root, "/mnt/mmc0/log").empty();
        }));

        std::atomic<int> flushed{-2};
        std::thread shutdown([&] {
            sys_log_defer_this_thread(true);
            make_log_shutdown();
            flushed = sys_log_deferred_flush(20000);
            sys_log_defer_this_thread(false);
        });
        shutdown.join();
        EXPECT_EQ(0, flushed.load()) << "the shutdown record waited behind the reference's card";
        EXPECT_EQ(1, gps_stall_records(m_root->read("/mnt/mmc1/log/system.log"), LOG_TYPE_SHUTDOWN));
        if (left_unused) {
            EXPECT_TRUE(gps_stall_names(*m_root, "/mnt/mmc0/log").empty()) << "something was tried on slot 0";
        }
    }
}

}  // namespace
