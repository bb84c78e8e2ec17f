// A whole recorder (cards probed, roles chosen, recording engine, driving writer, state monitor,
// overwrite passes) on an RZ6 with two cards, record types 1 and 3: the card written fails its
// writes until the recorder gives it up; recording goes on on the other card alone.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "../../record/tests/record_engine_fixture.h"
#include "card_unmount.h"
#include "corrupt_flag.h"
#include "delete_thread.h"
#include "disk_check.h"
#include "dr_log.h"
#include "drive_write.h"
#include "file_remove.h"
#include "net_process.h"
#include "net_restart.h"
#include "net_service.h"
#include "overwrite.h"
#include "record_ctrl.h"
#include "sd_card.h"
#include "sim_card.h"
#include "sim_fault.h"
#include "state_monitor.h"
#include "storage_util.h"
#include "sys_log.h"

namespace {
const char* const kCardA = "0353445352313647801a2b3c4d00e5a1";  // slot 0, kept
const char* const kCardB = "0353445352313647801a2b3c4d00e5b2";  // slot 1, written and given up

time_t g_give_up_ow_now = 0;
time_t give_up_ow_clock() {
    return g_give_up_ow_now;
}
int g_detection = 0;
int give_up_event_status(int on) {
    return g_detection = on;
}
void give_up_event_clear() {}
void give_up_no_sleep(int) {}

class CardGiveUp : public rectest::Engine {
protected:
    static long At(int h, int m, int s) { return rectest::T(h, m, s); }
    void SetUp() override {
        rectest::Engine::SetUp();
        sys_log_sem_init();
        storage_set_sleep(give_up_no_sleep);
        ow_set_clock(give_up_ow_clock);
        static const st_RECORD_EVENT_API api = {
            rectest::fake_check,  rectest::fake_check_net, nullptr, rectest::fake_net_event_time, nullptr,
            give_up_event_status, give_up_event_clear};
        record_set_event_api(&api);
        state_monitor_clear();
        ow_card_set_take();
        sim_fault_reset();
        SYS.usr_cfg.autoformat = 1;
        SYS.usr_cfg.overwrite = 1;
        SYS.usr_cfg.sd_driving_enable = 1;
        SYS.usr_cfg.driving_write_overwrite = 1;
        SYS.usr_cfg.sd_driving_maxsize = 120;
        SYS.usr_cfg.sd_driving_max_count = 6;
        SYS.usr_cfg.sd_normal_ratio = 5;
        m_root.mkdirs("/mnt/user0");
    }
    void TearDown() override {
        close_driving_file();
        drive_write_reset_state();
        sim_fault_clear_path_faults();
        sim_fault_disable();
        state_monitor_clear();
        ow_card_set_take();
        ow_set_clock(nullptr);
        storage_set_sleep(nullptr);
        rectest::Engine::TearDown();
    }
    void Card(int slot, const char* cid, uint64_t capacity_kb = 64ULL << 20) {
        st_SIM_CARD c;
        c.cid = cid;
        c.capacity_kb = capacity_kb;
        ASSERT_EQ(sim_card_insert(slot, c), 0);
    }
    // Declares the slot's capacity so that `free_k` KB are free now.
    void FreeK(int slot, const char* cid, uint64_t free_k) {
        uint32_t total = 0, f = 0;
        const std::string m = "/mnt/mmc" + std::to_string(slot);
        ASSERT_EQ(GetDiskSizeKEx(m.c_str(), &total, &f), 0);
        Card(slot, cid, (uint64_t)(total - f) + free_k);
    }
    void Sparse(const std::string& logical, off_t size) {
        m_root.write(logical, "");
        ASSERT_EQ(truncate(m_root.host(logical).c_str(), size), 0);
    }
    // A continuous recording an earlier run left, with its hour marker.
    void OldRecording(int slot, unsigned seq, int hour) {
        char day[80], name[128];
        snprintf(day, sizeof day, "/mnt/mmc%d/media/normal/20261214", slot);
        snprintf(name, sizeof name, "%s/%02d/%010u_20261214_%02d0000_001", day, hour, seq, hour);
        Sparse(std::string(name) + ".mdt", 32 << 20);
        m_root.write(std::string(name) + ".mdx", std::string(2048, 'x'));
        snprintf(name, sizeof name, "%s/20261214_%02d_%010u.rtx", day, hour, seq);
        m_root.write(name, "");
    }
    void OldDriving(int slot, unsigned seq, int hour) {
        char name[96];
        snprintf(name, sizeof name, "/mnt/mmc%d/driving/%010u_20261214_%02d0000.drv", slot, seq, hour);
        m_root.write(name, std::string(4000, 'd'));
    }
    void Drive(long sec) {
        st_DRV_FRAME_INFO_PACKET_A2 p;
        memset(&p, 0, sizeof p);
        unsigned char* b = reinterpret_cast<unsigned char*>(&p);
        const uint32_t id = 0xE5EF02AA, t = (uint32_t)sec;
        memcpy(b, &id, 4);
        b[4] = 2;
        memcpy(b + 8, &t, 4);
        b[82] = 1248 & 0xFF;
        b[83] = 1248 >> 8;
        driving_write(&p);
    }
    // Seconds of the whole recorder: frames and driving packets, the record writer's passes, the
    // driving writer's pass (its closes), the state monitor's second.
    void Live(long from, long to) {
        Run(from, to, false, [this](long s) {
            Drive(s);
            st_DRV_GOVERNOR gov = {};
            st_DRV_GOVERNOR_LIMITS limits = {};
            drive_write_pass(&gov, &limits, (long long)s * 1000);
            ASSERT_EQ(state_monitor_second((time_t)s, 0), 1);
            Check_RecordOnoff_Status();  // the main loop's own record on/off step
        });
    }
    // The recorder's start-up steps for the cards as they are.
    void Boot(int mode) {
        SetMode(mode);
        SD_probe();
        LoadCorruptedSD();
        SD_update_master_ini();
        SD_check_MediaStartPath();
        drvfile_init();
        make_rtx_list_2SD(3);
        g_give_up_ow_now = At(12, 0, 0);
        Overwrite_Init();
        drive_ctrl_Set_deque_normal_enable(1);
        GetGlobalSystem()->SetBTNSDFormatTimeOut(1);  // the format-key window of the start is over
        GetGlobalStatus()->SetACCStatus(1);
    }
    std::vector<std::string> Under(const std::string& logical) { return Files(logical, ""); }
    bool Has(const std::string& logical) { return m_root.exists(logical); }

    // Two cards, slot 1 the primary and one failure from being given up, recording; then slot 1
    // fails every write.
    void Start(int mode) {
        Card(0, kCardA);
        Card(1, kCardB);
        for (int s : {0, 1})
            for (const char* d : {"/config", "/media/normal", "/media/event", "/driving", "/tmp"})
                m_root.mkdirs("/mnt/mmc" + std::to_string(s) + d);
        m_root.write("/mnt/mmc1/config/master.ini", "");  // slot 1 is the primary card
        // Slot 1's card was restarted for failing writes twice already: the next failure gives up.
        m_root.write("/mnt/user0/corrupted_sd1", std::string("E\ncid:") + kCardB + "\nw\n");
        OldRecording(1, 3, 10);
        OldRecording(1, 4, 11);
        if (mode == 1) {
            OldRecording(0, 1, 8);
            OldRecording(0, 2, 9);
        }
        for (unsigned seq = 3; seq <= 7; seq++) OldDriving(1, seq, (int)seq);
        OldDriving(0, 1, 1);
        OldDriving(0, 2, 2);
        // Type 3 sizes its media quota when the card set is chosen: the card left has 900 MB
        // free then, so its quota holds about 80 MB of recordings.
        // (A card the probe takes holds at least 3 GB: other files fill the rest.)
        if (mode == 3) {
            Sparse("/mnt/mmc0/config/other.bin", 3LL << 30);
            FreeK(0, kCardA, 900 << 10);
        }
        Boot(mode);
        CGlobalSystem* sys = GetGlobalSystem();
        ASSERT_EQ(sys->GetSD_count(), 2);
        ASSERT_EQ(sys->GetSD_P1_idx(), 1);
        ASSERT_EQ(sys->GetSD_normal_idx(), 1);

        Live(At(12, 58, 0), At(12, 58, 5));
        ASSERT_FALSE(Files("/mnt/mmc1/media/normal/20261214/12", ".mdt").empty());
        // Slot 1 fails every write from here on.
        sim_fault_fail_writes("/mnt/mmc1", EIO, -1);
    }
    // Seconds of the whole recorder until a writer has counted a failure on slot 1 (the state
    // monitor acts on it a second later); the next second to play.
    long UntilWriteFails() {
        long s = At(12, 58, 5);
        while (GetGlobalSystem()->GetSDWriteFail(1) <= 0 && s < At(12, 58, 20)) {
            Live(s, s + 1);
            s++;
        }
        EXPECT_GT(GetGlobalSystem()->GetSDWriteFail(1), 0);
        return s;
    }

    // The give-up held by the hand-over: its record-off request, with the cards unmounted
    // (`take_off`) or not yet.
    void HeldGiveUp(bool take_off) {
        Start(1);
        CGlobalSystem* sys = GetGlobalSystem();
        CGlobalStatus* st = GetGlobalStatus();
        CLogCapture log;
        long s = UntilWriteFails();
        st->SetRecordOffRequest(1);
        RecordOff(1);
        Live(s, s + 3);
        if (take_off) card_unmount_all(0, nullptr);
        Live(s + 3, s + 10);
        ASSERT_TRUE(log.Contains("Write Error Occure SD2"));
        EXPECT_FALSE(log.Contains("SD2 left unused"));
        EXPECT_EQ(sys->GetRecordStatus(), 0);
        EXPECT_EQ(sys->GetValidSD(), 0);

        // The hold ends as the hand-over ends it: cards back, a probe, recording on, request off.
        const std::vector<std::string> given_up = Under("/mnt/mmc1");
        if (take_off) {
            card_mount(0, 0);
            card_mount(1, 0);
        }
        SD_probe();
        RecordOn();
        st->SetRecordOffRequest(0);
        EXPECT_EQ(sys->GetRecordStatus(), 0);
        Live(s + 10, s + 20);
        EXPECT_TRUE(log.Contains("SD2 left unused: recording goes on on the other card"));
        EXPECT_EQ(sys->GetRecordStatus(), 1);
        EXPECT_EQ(sys->GetSD_normal_idx(), 0);
        Live(s + 20, s + 70);
        sys->SetRecordStatus(0);
        Drain(s + 71);
        close_driving_file();
        EXPECT_EQ(Under("/mnt/mmc1"), given_up);
        EXPECT_FALSE(Files("/mnt/mmc0/media/normal/20261214/12", ".mdt").empty());
    }

    void GoesBackOn(bool ignition_off, bool slot_taken_off) {
        Start(1);
        CGlobalSystem* sys = GetGlobalSystem();
        CLogCapture log;
        if (ignition_off) GetGlobalStatus()->SetACCStatus(0);
        long s = UntilWriteFails();
        if (slot_taken_off) card_unmount(1, nullptr);
        Live(s, s + 15);
        ASSERT_TRUE(log.Contains("Write Error Occure SD2"));
        EXPECT_TRUE(log.Contains("SD2 left unused: recording goes on on the other card"));
        EXPECT_EQ(sys->GetRecordStatus(), 1);
        EXPECT_EQ(sys->GetValidSD(), 1);
        EXPECT_EQ(sys->GetSD_normal_idx(), 0);
        const std::vector<std::string> given_up = Under("/mnt/mmc1");
        Live(s + 15, s + 20);
        sys->SetRecordStatus(0);
        Drain(s + 21);
        close_driving_file();
        EXPECT_EQ(Under("/mnt/mmc1"), given_up);
        EXPECT_FALSE(Files("/mnt/mmc0/media/normal/20261214/12", ".mdt").empty());
        card_unmount_reset();
    }

    void Play(int mode) {
        Start(mode);
        CGlobalSystem* sys = GetGlobalSystem();
        CLogCapture log;
        for (long s = At(12, 58, 5); s < At(12, 58, 20) && !log.Contains("goes on on the other card"); s++)
            Live(s, s + 1);
        ASSERT_TRUE(log.Contains("SD2 left unused: recording goes on on the other card"));
        EXPECT_EQ(CorruptedSD_GivenUp(1), 1);
        EXPECT_NE(GetGlobalRegister()->sys_status.load(), SYS_STATUS_TERMINATE);
        EXPECT_EQ(sys->GetSD_count(), 1);
        EXPECT_EQ(sys->GetSD_P1_idx(), 0);
        EXPECT_EQ(sys->GetSD_normal_idx(), 0);
        EXPECT_EQ(sys->GetSD_event_idx(), 0);
        EXPECT_EQ(SD_get_DualCard(), 0);
        EXPECT_EQ(sys->GetRecordStatus(), 1);
        const std::vector<std::string> given_up = Under("/mnt/mmc1");
        // The network program, started on the given-up primary card, is stopped to start again
        // on a settings file naming the card left.
        pid_t prog = fork();
        if (prog == 0) {
            pause();
            _exit(0);
        }
        ASSERT_GT(prog, 0);
        GetGlobalRegister()->net_service_type = 1;
        pid_network = prog;
        const int restarting = net_restart_step(0);
        if (restarting != 1) kill(prog, SIGKILL);  // never stopped: not left behind
        EXPECT_EQ(restarting, 1);
        EXPECT_NE(m_root.read(NET_CONFIG_PATH).find("SD_P1_INDEX=0"), std::string::npos);
        int prog_status = 0;
        EXPECT_EQ(waitpid(prog, &prog_status, 0), prog);
        EXPECT_TRUE(WIFSIGNALED(prog_status) && WTERMSIG(prog_status) == SIGTERM);
        net_restart_reset();
        pid_network = 0;
        GetGlobalRegister()->net_service_type = 0;

        // Two hourly closes of the driving file on the card left, an overwrite pass after each.
        Live(At(12, 59, 50), At(13, 0, 5));
        g_give_up_ow_now = At(13, 0, 10);
        DeleteFile_pass(OW_get_info(), g_give_up_ow_now);
        Live(At(13, 59, 55), At(14, 0, 5));
        g_give_up_ow_now = At(14, 0, 10);
        DeleteFile_pass(OW_get_info(), g_give_up_ow_now);
        sys->SetRecordStatus(0);
        Drain(At(14, 0, 6));
        close_driving_file();

        // Nothing new on the given-up card; the later recordings on the card left.
        EXPECT_EQ(Under("/mnt/mmc1"), given_up);
        for (int h : {12, 13, 14}) {
            char hour[64];
            snprintf(hour, sizeof hour, "/mnt/mmc0/media/normal/20261214/%02d", h);
            EXPECT_FALSE(Files(hour, ".mdt").empty()) << hour;
        }
        // The card left keeps its driving files: its own totals are trimmed, not the old card's.
        EXPECT_TRUE(Has("/mnt/mmc0/driving/0000000001_20261214_010000.drv"));
        EXPECT_TRUE(Has("/mnt/mmc0/driving/0000000002_20261214_020000.drv"));
        EXPECT_GE(Files("/mnt/mmc0/driving", ".drv").size(), 5u);

        // The card left fills: the overwrite removes only what it needs, never on the given-up card.
        g_give_up_ow_now = At(15, 30, 0);
        stOverwriteInfo_t* info = OW_get_info();
        if (mode == 1) {
            const int64_t limit =
                307200 + ow_driving_allowance_k() + std::max<int64_t>(0, ow_network_reserve_k());
            FreeK(0, kCardA, (uint64_t)limit - 2000);
            DeleteFile_pass(info, g_give_up_ow_now);
            EXPECT_FALSE(Has("/mnt/mmc0/media/normal/20261214/08/0000000001_20261214_080000_001.mdt"));
            EXPECT_TRUE(Has("/mnt/mmc0/media/normal/20261214/09/0000000002_20261214_090000_001.mdt"));
        } else {
            // Only the hours recorded after the give-up can make room.
            std::vector<std::string> later;
            for (int h : {12, 13}) {
                char hour[64];
                snprintf(hour, sizeof hour, "/mnt/mmc0/media/normal/20261214/%02d", h);
                for (const std::string& f : Files(hour, ".mdt")) later.push_back(f);
            }
            ASSERT_FALSE(later.empty());
            for (const std::string& f : later) ASSERT_EQ(truncate(m_root.host(f).c_str(), 400 << 20), 0);
            CLogCapture passes;
            for (int pass = 0; pass < 4; pass++) DeleteFile_pass(info, g_give_up_ow_now);
            EXPECT_FALSE(passes.Contains("OVERWRITE FAIL")) << passes.Text().substr(0, 4000);
            EXPECT_EQ(info->disk_full, 0);
            for (const std::string& f : later) EXPECT_FALSE(Has(f)) << f;
            EXPECT_FALSE(Files("/mnt/mmc0/media/normal/20261214/14", ".mdt").empty());
        }
        EXPECT_EQ(Under("/mnt/mmc1"), given_up);
    }

    // The card not in use (given up at run time, or left unused at the start) taken out of its
    // slot, as the card alert asks: it is marked left and unmounted; the usable-card flag, the
    // roles and recording stay, and recordings go on on the other card.
    void PullUnusedCard(bool at_start) {
        card_unmount_reset();
        CGlobalSystem* sys = GetGlobalSystem();
        CLogCapture log;
        long s = At(12, 58, 5);
        if (at_start) {
            Card(0, kCardA);
            Card(1, kCardB);
            for (int slot : {0, 1})
                for (const char* d : {"/config", "/media/normal", "/media/event", "/driving", "/tmp"})
                    m_root.mkdirs("/mnt/mmc" + std::to_string(slot) + d);
            m_root.write("/mnt/user0/corrupted_sd1", std::string("F\ncid:") + kCardB + "\nw\n");
            Boot(1);
            ASSERT_EQ(sys->GetSD_count(), 1);
            Live(At(12, 58, 0), s);
        } else {
            Start(1);
            for (; s < At(12, 58, 20) && !log.Contains("goes on on the other card"); s++) Live(s, s + 1);
            ASSERT_TRUE(log.Contains("SD2 left unused: recording goes on on the other card"));
            Live(s, s + 2);
            s += 2;
        }
        ASSERT_EQ(sys->GetRecordStatus(), 1);
        ASSERT_EQ(sys->GetSD_normal_idx(), 0);
        const size_t before = Files("/mnt/mmc0/media/normal", ".mdt").size();
        sim_card_remove(1);
        for (long t = s; t < s + 130; t++) {
            Live(t, t + 1);
            ASSERT_EQ(sys->GetRecordStatus(), 1) << t - s << " s after the pull";
            ASSERT_EQ(sys->GetValidSD(), 1) << t - s << " s after the pull";
        }
        EXPECT_FALSE(log.Contains("Detect SD Card Changing"));
        EXPECT_TRUE(log.Contains("SD2 left its slot (a card not in use)"));
        EXPECT_EQ(SD_get_IsMounted(1), 0);
        EXPECT_EQ(sys->GetSD_count(), 1);
        EXPECT_EQ(sys->GetSD_P1_idx(), 0);
        EXPECT_GT(Files("/mnt/mmc0/media/normal", ".mdt").size(), before);
        sys->SetRecordStatus(0);
        Drain(s + 131);
        close_driving_file();
        card_unmount_reset();
    }
};

TEST_F(CardGiveUp, RecordTypeOneGoesOnOnTheOtherCard) {
    Play(1);
}
TEST_F(CardGiveUp, RecordTypeThreeGoesOnOnTheOtherCardAndKeepsOverwriting) {
    Play(3);
}

// The give-up waits while recording is held off on request or the cards are taken off (the Wi-Fi
// card's hand-over, a firmware install): no recording on a card about to be unmounted or already
// unmounted. The hand-over's own recording on (a probe, then RecordOn) while it still waits writes
// nothing on the failing card; once the hold ends recording comes back on the card left.
TEST_F(CardGiveUp, GiveUpWaitsForARecordOffRequest) {
    HeldGiveUp(false);
}
TEST_F(CardGiveUp, GiveUpWaitsForCardsTakenOff) {
    HeldGiveUp(true);
}

// The give-up completes and recording goes back on on the card left, as it was when the card
// failed: with the ignition off (parking recording), and with the given-up slot left taken off
// (a mount back after a hand-over that failed on the failing card).
TEST_F(CardGiveUp, RecordingGoesBackOnWithTheIgnitionOff) {
    GoesBackOn(true, false);
}
TEST_F(CardGiveUp, RecordingGoesBackOnWithTheGivenUpSlotLeftTakenOff) {
    GoesBackOn(false, true);
}

// The main loop's record check turning recording on while the failure is acted on (the cards
// still valid for it): the give-up turns it off again and completes.
TEST_F(CardGiveUp, RecordingTurnedOnWhileGivingUpIsTurnedOffAgain) {
    Start(1);
    CGlobalSystem* sys = GetGlobalSystem();
    CGlobalStatus* st = GetGlobalStatus();
    CLogCapture log;
    long s = UntilWriteFails();
    st->SetRecordOffRequest(1);  // holds the give-up while the slip is played
    for (; s < At(12, 58, 30) && !log.Contains("Write Error Occure SD2"); s++) Live(s, s + 1);
    ASSERT_TRUE(log.Contains("Write Error Occure SD2"));
    sys->SetValidSD(1);
    RecordOn();
    sys->SetValidSD(0);
    ASSERT_EQ(sys->GetRecordStatus(), 1);
    st->SetRecordOffRequest(0);
    // No frames come (the cameras lost): no writer pass turns recording off on seeing the cards
    // invalid; only the give-up can.
    for (long t = s; t < s + 5; t++) ASSERT_EQ(state_monitor_second((time_t)t, 0), 1);
    EXPECT_TRUE(log.Contains("SD2 left unused: recording goes on on the other card"));
    Live(s + 5, s + 15);
    EXPECT_TRUE(log.Contains("SD2 left unused: recording goes on on the other card"));
    EXPECT_EQ(sys->GetRecordStatus(), 1);
    EXPECT_EQ(sys->GetSD_normal_idx(), 0);
}

// The other card pulled while the give-up waits: no card is left, recording stays off, and
// nothing is written under the pulled card's mount point.
TEST_F(CardGiveUp, OtherCardPulledWhileGivingUpRecordsNowhere) {
    Start(1);
    CGlobalSystem* sys = GetGlobalSystem();
    CLogCapture log;
    long s = UntilWriteFails();
    sim_card_remove(0);
    const std::vector<std::string> pulled = Under("/mnt/mmc0");
    Live(s, s + 15);
    ASSERT_TRUE(log.Contains("Write Error Occure SD2"));
    EXPECT_TRUE(log.Contains("SD2 left unused: no usable card left"));
    EXPECT_EQ(sys->GetRecordStatus(), 0);
    EXPECT_EQ(sys->GetValidSD(), 0);
    EXPECT_EQ(Under("/mnt/mmc0"), pulled);
}

// The first network clip after the primary card was given up, with the ignition off (the network
// program, which makes its work folder, is not started again on the card left meanwhile): the
// clip's folders are made on the new primary card, and nothing is counted against that card.
TEST_F(CardGiveUp, FirstNetworkClipAfterTheGiveUpMakesItsFolders) {
    GetGlobalRegister()->net_service_type = 1;
    Start(1);
    std::error_code ec;
    std::filesystem::remove_all(m_root.host("/mnt/mmc0/tmp"), ec);
    GetGlobalStatus()->SetACCStatus(0);
    CGlobalSystem* sys = GetGlobalSystem();
    CLogCapture log;
    long s = At(12, 58, 5);
    for (; s < At(12, 58, 20) && !log.Contains("goes on on the other card"); s++) Live(s, s + 1);
    ASSERT_TRUE(log.Contains("SD2 left unused: recording goes on on the other card"));
    ASSERT_EQ(sys->GetSD_P1_idx(), 0);
    rectest::g_net_windows = {{s + 4, 2, 3, 23}};
    Live(s, s + 12);
    sys->SetRecordStatus(0);
    Drain(s + 13);
    close_driving_file();
    EXPECT_EQ(Files("/mnt/mmc0/tmp/work", ".mdt").size(), 1u);
    EXPECT_EQ(sys->GetSDWriteFail(0), 0);
    EXPECT_FALSE(log.Contains("Write Error Occure SD1"));
    EXPECT_FALSE(m_root.exists("/mnt/user0/corrupted_sd0"));
    EXPECT_NE(GetGlobalRegister()->sys_status.load(), SYS_STATUS_TERMINATE);
    GetGlobalRegister()->net_service_type = 0;
}

TEST_F(CardGiveUp, GivenUpCardPulledLeavesRecordingOn) {
    PullUnusedCard(false);
}
TEST_F(CardGiveUp, CardLeftUnusedAtStartPulledLeavesRecordingOn) {
    PullUnusedCard(true);
}

}  // namespace
