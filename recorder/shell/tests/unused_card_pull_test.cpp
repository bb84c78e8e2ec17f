// A whole recorder (cards probed, roles chosen, recording engine, driving writer, state monitor)
// on an RZ6 with two cards in record type 3, where the start-up checks refused slot 0's card:
// pulling that card only unmounts it; recording and a later event go on on slot 1.
#include <algorithm>
#include <string>
#include <vector>

#include "../../record/tests/record_engine_fixture.h"
#include "card_unmount.h"
#include "corrupt_flag.h"
#include "delete_thread.h"
#include "dr_log.h"
#include "drive_write.h"
#include "force_unmount.h"
#include "overwrite.h"
#include "record_ctrl.h"
#include "sd_card.h"
#include "sim_card.h"
#include "sim_fault.h"
#include "state_monitor.h"
#include "storage_util.h"
#include "sys_log.h"

namespace {
const char* const kRefusedCid = "0353445352313647801a2b3c4d00f0a1";  // slot 0
const char* const kInUseCid = "0353445352313647801a2b3c4d00f0b2";    // slot 1

time_t g_pull_ow_now = 0;
time_t pull_ow_clock() {
    return g_pull_ow_now;
}
int pull_event_status(int on) {
    return on;
}
void pull_event_clear() {}
void pull_no_sleep(int) {}

enum class Refused { WriteProtected, TooSmall, MountFailed };

class UnusedCardPull : public rectest::Engine {
protected:
    void SetUp() override {
        rectest::Engine::SetUp();
        sys_log_sem_init();
        storage_set_sleep(pull_no_sleep);
        ow_set_clock(pull_ow_clock);
        static const st_RECORD_EVENT_API api = {
            rectest::fake_check, rectest::fake_check_net, nullptr, rectest::fake_net_event_time, nullptr,
            pull_event_status,   pull_event_clear};
        record_set_event_api(&api);
        state_monitor_clear();
        force_unmount_clear();
        card_unmount_reset();
        ow_card_set_take();
        sim_fault_reset();
        SYS.usr_cfg.autoformat = 1;
        SYS.usr_cfg.overwrite = 1;
        SYS.usr_cfg.sd_driving_enable = 1;
        m_root.mkdirs("/mnt/user0");
    }
    void TearDown() override {
        close_driving_file();
        drive_write_reset_state();
        sim_fault_disable();
        state_monitor_clear();
        force_unmount_clear();
        card_unmount_reset();
        ow_card_set_take();
        ow_set_clock(nullptr);
        storage_set_sleep(nullptr);
        rectest::Engine::TearDown();
    }
    void Drive(long sec) {
        st_DRV_FRAME_INFO_PACKET_A2 p;
        memset(&p, 0, sizeof p);
        unsigned char* b = reinterpret_cast<unsigned char*>(&p);
        const uint32_t id = 0xE5EF02AA, t = (uint32_t)sec;
        memcpy(b, &id, 4);
        b[4] = 2;
        memcpy(b + 8, &t, 4);
        driving_write(&p);
    }
    // Seconds of the whole recorder: frames and driving packets, the writers' passes, the state
    // monitor's second (the card watch) and the main loop's record on/off step.
    void Live(long from, long to, const std::function<void(long)>& each = nullptr) {
        Run(from, to, false, [&](long s) {
            Drive(s);
            st_DRV_GOVERNOR gov = {};
            st_DRV_GOVERNOR_LIMITS limits = {};
            drive_write_pass(&gov, &limits, (long long)s * 1000);
            ASSERT_EQ(state_monitor_second((time_t)s, 0), 1);
            Check_RecordOnoff_Status();
            if (each) each(s);
        });
    }
    // Slot 0 holds a card the start-up checks refuse, slot 1 a good card; the recorder started.
    void Start(Refused kind) {
        st_SIM_CARD refused;
        refused.cid = kRefusedCid;
        refused.capacity_kb = 64ULL << 20;
        if (kind == Refused::WriteProtected) {
            refused.write_protect = true;
            refused.read_only = true;
        } else if (kind == Refused::TooSmall) {
            refused.capacity_kb = 2ULL << 20;
        } else {
            refused.mounted = false;
        }
        ASSERT_EQ(sim_card_insert(0, refused), 0);
        st_SIM_CARD good;
        good.cid = kInUseCid;
        good.capacity_kb = 64ULL << 20;
        ASSERT_EQ(sim_card_insert(1, good), 0);
        for (int s : {0, 1})
            for (const char* d : {"/config", "/media/normal", "/media/event", "/driving", "/tmp"})
                m_root.mkdirs("/mnt/mmc" + std::to_string(s) + d);
        SetMode(3);
        SD_probe();
        LoadCorruptedSD();
        SD_update_master_ini();
        SD_check_MediaStartPath();
        drvfile_init();
        make_rtx_list_2SD(3);
        g_pull_ow_now = rectest::T(12, 0, 0);
        Overwrite_Init();
        drive_ctrl_Set_deque_normal_enable(1);
        GetGlobalSystem()->SetBTNSDFormatTimeOut(1);
        GetGlobalStatus()->SetACCStatus(1);
        CGlobalSystem* sys = GetGlobalSystem();
        ASSERT_EQ(sys->GetSD_count(), 1);
        ASSERT_EQ(sys->GetSD_P1_idx(), 1);
        ASSERT_EQ(sys->GetSD_normal_idx(), 1);
        ASSERT_EQ(sys->GetSD_event_idx(), 1);
        Live(rectest::T(12, 58, 0), rectest::T(12, 58, 5));
        ASSERT_EQ(sys->GetRecordStatus(), 1);
    }
};

struct PullRow {
    Refused kind;
    int pulled;  // the slot pulled: 0 the refused card, 1 the card in use
    const char* name;
};

class UnusedCardPullRows : public UnusedCardPull, public ::testing::WithParamInterface<PullRow> {};

// A card the recorder could not use (write-protected, too small, not mounted) pulled while
// recording: recording stays on, and a panic event after the pull is recorded on the other card.
// The control row pulls the card in use: recording goes off (the card set is gone until a start).
TEST_P(UnusedCardPullRows, PulledWhileRecording) {
    const PullRow& row = GetParam();
    Start(row.kind);
    CGlobalSystem* sys = GetGlobalSystem();
    CLogCapture log;
    const long pull = rectest::T(12, 58, 5);
    const size_t before = Files("/mnt/mmc1/media/event", ".mdt").size();
    sim_card_remove(row.pulled);
    rectest::g_windows = {{pull + 5, 2, 3, 21}};
    const bool stays_on = row.pulled == 0;
    Live(pull, pull + 12, [&](long s) {
        ASSERT_EQ(sys->GetRecordStatus(), stays_on ? 1 : 0) << s - pull << " s after the pull";
    });
    sys->SetRecordStatus(0);
    Drain(pull + 13);
    close_driving_file();
    if (stays_on) {
        EXPECT_FALSE(log.Contains("Detect SD Card Changing"));
        EXPECT_TRUE(log.Contains("SD1 left its slot (a card not in use)"));
        EXPECT_EQ(sys->GetValidSD(), 1);
        EXPECT_EQ(SD_get_IsMounted(0), 0);
        EXPECT_EQ(sys->GetSD_P1_idx(), 1);
        EXPECT_GT(Files("/mnt/mmc1/media/event", ".mdt").size(), before);
    } else {
        EXPECT_TRUE(log.Contains("Detect SD Card Changing"));
        EXPECT_EQ(sys->GetValidSD(), 0);
    }
    // Nothing recorded under the refused card's mount point.
    EXPECT_TRUE(Files("/mnt/mmc0/media", ".mdt").empty());
}

INSTANTIATE_TEST_SUITE_P(Cards, UnusedCardPullRows,
                         ::testing::Values(PullRow{Refused::WriteProtected, 0, "WriteProtected"},
                                           PullRow{Refused::TooSmall, 0, "TooSmall"},
                                           PullRow{Refused::MountFailed, 0, "MountFailed"},
                                           PullRow{Refused::WriteProtected, 1, "CardInUse"}),
                         [](const ::testing::TestParamInfo<PullRow>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
