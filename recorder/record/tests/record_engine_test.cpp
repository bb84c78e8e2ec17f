// The record thread's passes, the close rules, file creation and the stream writers, fed with
// scripted frame streams through the real queues; every file is read back by the test reader.
#include "record_engine_fixture.h"

#include <fcntl.h>
#include <poll.h>

#include <map>

#include "board.h"
#include "card_write_fail.h"
#include "delete_thread.h"
#include "dr_log.h"
#include "ipc.h"
#include "record_writer.h"
#include "sd_card.h"
#include "sim_card.h"
#include "sim_fault.h"
#include "test_text.h"

using namespace rectest;

namespace {

std::string name_of(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

// A pair closed before any frame: 270 + 117 bytes of data, 36 + 117 of index, with the header
// bytes of the format (KST is +9 h: 540 minutes, 1C 02).
TEST_F(Engine, PairClosedBeforeAnyFrameHasGoldenHeadersAndEndRecord) {
    const long t0 = T(12, 3, 7);
    g_clock = {t0 + 5, 250000};
    st_FRAME_INFO_V4 f = Rec(MDT_REC_GSNR, t0, 0);
    ASSERT_EQ(0, Create_File_n_2SD(nullptr, &f, 1, 1));
    Close_File_n_2SD(0, 0);
    const std::string mdt = "/mnt/mmc0/media/normal/20261214/12/0000000001_20261214_120307_001.mdt";
    const std::string d = m_root.read(mdt);
    const std::string x = m_root.read(Mdx(mdt));
    ASSERT_EQ(387u, d.size());
    ASSERT_EQ(153u, x.size());
    auto b = [](const std::string& s, size_t at) { return (uint8_t)s[at]; };
    // file header
    EXPECT_EQ(0xAA, b(d, 0));
    EXPECT_EQ(0x00, b(d, 1));
    EXPECT_EQ(0xEF, b(d, 2));
    EXPECT_EQ(0xF2, b(d, 3));
    EXPECT_EQ(2, b(d, 4));
    EXPECT_EQ(t0, (long)mdtr::u32((const uint8_t*)d.data() + 8));
    EXPECT_EQ(0x1C, b(d, 12));
    EXPECT_EQ(0x02, b(d, 13));
    EXPECT_EQ("mdt", d.substr(22, 3));
    EXPECT_EQ(0xF1, b(x, 3));
    EXPECT_EQ("mdx", x.substr(22, 3));
    // data header: channel 0 records, channel 1 does not
    EXPECT_EQ(0xE2, b(d, 39));
    EXPECT_EQ(1, b(d, 36 + 132));
    EXPECT_EQ(1, b(d, 36 + 134 + 8));
    EXPECT_EQ(5, b(d, 36 + 134 + 9));
    EXPECT_EQ(10, b(d, 36 + 134 + 10));
    for (int i = 146; i < 158; ++i) EXPECT_EQ(0, b(d, 36 + (size_t)i)) << i;
    // end record at 270: type 5, offset 387 (83 01 00 00), length 0, close time with its ms
    EXPECT_EQ(5, b(d, 270 + 8));
    EXPECT_EQ(0x83, b(d, 270 + 9));
    EXPECT_EQ(0x01, b(d, 270 + 10));
    EXPECT_EQ(t0 + 5, (long)mdtr::u32((const uint8_t*)d.data() + 270 + 17));
    EXPECT_EQ(250, mdtr::u16((const uint8_t*)d.data() + 270 + 25));
    EXPECT_EQ(d.substr(270), x.substr(36));
    EXPECT_EQ(2u, m_global.m_system.GetNormalFileSeqNum());
}

// A normal file rolls over at the 10-minute mark once every stream reached it; the first file
// ends with the time of its last G-sensor record, the next starts with the mark's first one.
TEST_F(Engine, NormalRecordingRollsOverOnTheTenMinuteMark) {
    Run(T(12, 9, 55), T(12, 10, 4), /*rear=*/true);
    const auto files = Files("/mnt/mmc0/media/normal", ".mdt");
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ("0000000001_20261214_120955_001.mdt", name_of(files[0]));
    EXPECT_EQ("0000000002_20261214_121000_001.mdt", name_of(files[1]));
    mdtr::File a = ClosedPair(files[0]);
    // The open one is closed when recording stops.
    m_global.m_system.SetRecordStatus(0);
    Drain(T(12, 10, 6));
    mdtr::File b = ClosedPair(files[1]);
    ASSERT_FALSE(a.records.empty());
    ASSERT_FALSE(b.records.empty());
    const mdtr::Record& end = a.records.back();
    EXPECT_EQ(T(12, 9, 59), (long)end.time());
    EXPECT_EQ(0, end.ms());
    for (const mdtr::Record& r : a.records) {
        if (r.type() != 5) {
            EXPECT_LT((long)r.time(), T(12, 10, 0));
        }
    }
    EXPECT_EQ(4, b.records[0].type());
    EXPECT_EQ(T(12, 10, 0), (long)b.records[0].time());
    // Every unit of the five seconds before the mark is in the first file: 50 of each stream.
    std::map<std::pair<int, int>, int> counts;
    for (const mdtr::Record& r : a.records) counts[{r.type(), r.channel()}]++;
    EXPECT_EQ(50, (counts[{1, 0}]));
    EXPECT_EQ(50, (counts[{1, 1}]));
    EXPECT_EQ(50, (counts[{2, 0}]));
    EXPECT_EQ(50, (counts[{4, 0}]));
    EXPECT_EQ(50, (counts[{6, 0}]));
    for (const mdtr::Record& r : a.records) EXPECT_EQ(0, r.phase());
}

// The close rule of the normal side, per stream, by the frame's minute against the creation minute.
// A frame more than ten minutes on finds the file stale: it is closed and the frame waits for
// the next file.
TEST_F(Engine, NormalCloseRuleBoundariesAndLateFrames) {
    struct Case {
        int created_min;
        int frame_min;
        int expect;
    } cases[] = {
        {3, 9, 1}, {3, 10, -1}, {3, 13, -1}, {3, 14, -1}, {59, 59, 1}, {59, 0, -1}, {0, 9, 1}, {0, 10, -1},
    };
    for (const Case& c : cases) {
        st_FRAME_INFO_V4 g = Rec(MDT_REC_GSNR, T(12, c.created_min, 0), 0);
        ASSERT_EQ(0, Create_File_n_2SD(nullptr, &g, 1, 1));
        const int hour = c.frame_min < c.created_min ? 13 : 12;
        st_FRAME_INFO_V4 v = Rec(MDT_REC_VIDEO, T(hour, c.frame_min, 30), 0, 0, MDT_FRAME_H264_OTHER, 10);
        EXPECT_EQ(c.expect, check_file_close_n(REC_STREAM_VIDEO, &v, 1, 0))
            << "created " << c.created_min << " frame " << c.frame_min;
        Close_File_n_2SD(0, 0);
    }
}

// With the rear camera in video loss and its queue empty, its close bit no longer holds the file.
TEST_F(Engine, RearVideoLossLetsTheNormalFileClose) {
    Run(T(12, 9, 57), T(12, 9, 59), /*rear=*/true);
    ASSERT_TRUE(m_global.m_system.GetCloseBit_n(1));
    m_global.m_register.ext_cam_video_loss = 1;
    Run(T(12, 9, 59), T(12, 10, 2), /*rear=*/false);
    EXPECT_EQ(2u, Files("/mnt/mmc0/media/normal", ".mdt").size());
}

// Event-only recording: a file covers the window (pre-window phase 1, post-window phase 2,
// the event's bit in every record), and a long window is cut every 3 minutes.
TEST_F(Engine, EventFilesCoverTheirWindowAndCloseAtThreeMinutes) {
    SetMode(2);
    g_windows = {{T(12, 1, 10), 3, 200, 23}};
    Run(T(12, 1, 0), T(12, 4, 40));
    m_global.m_system.SetRecordStatus(0);
    Drain(T(12, 4, 41));
    const auto files = Files("/mnt/mmc0/media/event", ".mdt");
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ("0000000001_20261214_120107_001.mdt", name_of(files[0]));
    mdtr::File a = ClosedPair(files[0]);
    mdtr::File b = ClosedPair(files[1]);
    EXPECT_EQ(T(12, 1, 7), (long)a.start_time);
    EXPECT_EQ(T(12, 4, 7), (long)b.start_time);  // the 3-minute cut
    long last = 0;
    for (const mdtr::Record& r : a.records) {
        if (r.type() == 5) continue;
        EXPECT_EQ(r.time() <= (uint32_t)T(12, 1, 10) ? 1 : 2, r.phase()) << r.pos;
        EXPECT_EQ(DEVENT_GS_SHOCK, r.event_bits()) << r.pos;
        last = std::max(last, (long)r.time());
    }
    EXPECT_EQ(T(12, 4, 6), last);
    for (const mdtr::Record& r : b.records) {
        if (r.type() != 5) {
            EXPECT_LE((long)r.time(), T(12, 4, 30));
        }
    }
    EXPECT_EQ(0u, Files("/mnt/mmc0/media/normal", ".mdt").size());
}

// An event window whose file cannot be made asks at each G-sensor record: the failure is said
// once, until a file is made (the window's own, from the queue, once the card takes it again).
TEST_F(Engine, EventFileThatCannotBeMadeIsSaidOnceUntilOneIsMade) {
    SetMode(2);
    g_windows = {{T(12, 1, 10), 3, 20, 23}, {T(12, 2, 10), 3, 20, 23}, {T(12, 3, 10), 3, 20, 23}};
    CLogCapture log;
    sim_fault_fail_opens("/mnt/mmc0/media/event", EIO, -1);
    Run(T(12, 1, 0), T(12, 1, 40));
    EXPECT_EQ(1u, count_of(log.Text(), "Create File Fail!!"));
    sim_fault_clear_path_faults();
    Run(T(12, 1, 40), T(12, 2, 40));
    EXPECT_EQ(2u, Files("/mnt/mmc0/media/event", ".mdt").size());
    sim_fault_fail_opens("/mnt/mmc0/media/event", EIO, -1);
    Run(T(12, 2, 40), T(12, 3, 40));
    EXPECT_EQ(2u, count_of(log.Text(), "Create File Fail!!"));
    sim_fault_clear_path_faults();
    m_global.m_system.SetRecordStatus(0);
    Drain(T(12, 3, 41));
}

// Mode 3: key frames only in the normal file, all frames in the event file.
TEST_F(Engine, ModeThreeKeepsKeyFramesOnlyOnTheNormalSide) {
    SetMode(3);
    g_windows = {{T(12, 5, 3), 2, 2, 21}};
    Run(T(12, 5, 0), T(12, 5, 10));
    m_global.m_system.SetRecordStatus(0);
    Drain(T(12, 5, 11));
    const auto n = Files("/mnt/mmc0/media/normal", ".mdt");
    const auto e = Files("/mnt/mmc0/media/event", ".mdt");
    ASSERT_EQ(1u, n.size());
    ASSERT_EQ(1u, e.size());
    int nv = 0, ev = 0;
    for (const mdtr::Record& r : ClosedPair(n[0]).records)
        if (r.type() == 1) {
            EXPECT_EQ(2, r.frame_type());
            ++nv;
        }
    for (const mdtr::Record& r : ClosedPair(e[0]).records)
        if (r.type() == 1) {
            ++ev;
            EXPECT_EQ(DEVENT_GS_ACCEL, r.event_bits());
        }
    EXPECT_EQ(10, nv);
    EXPECT_EQ(50, ev);  // 12:05:01 .. 12:05:05
}

// Each new recording renames its hour's marker in the day folder and keeps the hour list's last
// line on it: the overwrite manager finds the oldest hours through these.
TEST_F(Engine, NewRecordingsKeepTheirHourMarkerInTheDayFolder) {
    SetMode(3);
    g_windows = {{T(12, 7, 3), 2, 2, 23}};
    Run(T(12, 7, 0), T(12, 7, 6));
    for (const char* kind : {"normal", "event"}) {
        const std::string marker =
            std::string("/mnt/mmc0/media/") + kind + "/20261214/20261214_12_0000000001.rtx";
        EXPECT_TRUE(m_root.exists(marker)) << marker;
        EXPECT_EQ(marker + "\n", m_root.read(std::string("/tmp/rtx_list_") + kind)) << kind;
        EXPECT_EQ(0u, Files(std::string("/mnt/mmc0/media/") + kind + "/20261214/12", ".rtx").size()) << kind;
    }
}

// The dequeue calls run about a thousand times a second: each logs its time only when it was
// slow, never on an ordinary pass (a line per call floods the log and slows the whole board).
TEST_F(Engine, DequeCallsLogOnlyWhenSlow) {
    m_global.m_register.net_service_type = 1;
    SetMode(3);
    g_windows = {{T(12, 6, 3), 2, 2, 23}};
    g_net_windows = {{T(12, 6, 3), 2, 2, 23}};
    CLogCapture log;
    Run(T(12, 6, 0), T(12, 6, 8));
    ASSERT_EQ(1u, Files("/mnt/mmc0/media/event", ".mdt").size()) << "the sides did run";
    for (const char* text : {"deque_normal", "deque_event", "deque_network"})
        EXPECT_FALSE(log.Contains(std::string(text) + " :")) << text;
}

// The settings-change handshake: a close target 2 s ahead closes the normal file at that second,
// stops the normal deque, and everything stops once the driving writer reacted.
TEST_F(Engine, CloseTargetTimeClosesTheFileAndStopsTheDeques) {
    Run(T(12, 20, 0), T(12, 20, 3));
    const int target = record_ctrl_notify_deque_stop_at(T(12, 20, 3));
    EXPECT_EQ(T(12, 20, 5), target);
    EXPECT_EQ(0, record_ctrl_notify_deque_stop_at(T(12, 20, 3))) << "a pending stop keeps its target";
    EXPECT_EQ(target, record_ctrl_Get_request_close_time());
    Run(T(12, 20, 3), T(12, 20, 8));
    EXPECT_EQ(0, record_ctrl_Get_deque_normal_enable());
    EXPECT_EQ(0, record_ctrl_Get_deque_event_enable()) << "event recording unused in mode 1";
    const auto files = Files("/mnt/mmc0/media/normal", ".mdt");
    ASSERT_EQ(1u, files.size());
    mdtr::File f = ClosedPair(files[0]);
    for (const mdtr::Record& r : f.records) {
        if (r.type() != 5) {
            EXPECT_LT((long)r.time(), (long)target);
        }
    }
    EXPECT_EQ(0, Check_DequeAllStop()) << "the driving writer has not reacted";
    drive_ctrl_update_deque_status();
    EXPECT_EQ(1, Check_DequeAllStop());
    record_ctrl_notify_deque_run(0);
    EXPECT_EQ(0, record_ctrl_Get_request_close_time());
    Run(T(12, 20, 8), T(12, 20, 10));
    EXPECT_EQ(2u, Files("/mnt/mmc0/media/normal", ".mdt").size()) << "recording goes on after the run";
}

// With recording off no item reaches a close rule: a close target still stops every side within
// a few passes, whether recording went off before the request or after it, in each mode that
// records normal files.
TEST_F(Engine, CloseTargetWithRecordingOffStopsTheDeques) {
    for (int mode : {1, 3, 4})
        for (bool off_after : {false, true}) {
            SCOPED_TRACE(std::string("mode ") + std::to_string(mode) +
                         (off_after ? ", off after" : ", off before"));
            SetMode(mode);
            Run(T(12, 30, 0), T(12, 30, 3));
            ASSERT_EQ(1, record_ctrl_Get_deque_normal_enable());
            CGlobalSystem& sys = m_global.m_system;
            if (!off_after) {
                sys.SetRecordStatus(0);
                Drain(T(12, 30, 3));
            }
            ASSERT_NE(0, record_ctrl_notify_deque_stop_at(T(12, 30, 3)));
            if (off_after) sys.SetRecordStatus(0);
            for (int pass = 0; pass < 3; ++pass) {
                record_engine_pass((time_t)T(12, 30, 3));
                drive_ctrl_update_deque_status();  // the driving writer's pass
            }
            EXPECT_EQ(1, Check_DequeAllStop());
            record_ctrl_notify_deque_run(0);
        }
}

// A card-change request for a minute closes the normal file with that minute's first G-sensor
// item (once every stream arrived) and the request is reset.
TEST_F(Engine, CardChangeRequestClosesTheNormalFileAtItsMinute) {
    m_global.m_system.SetSD_count(2);
    Run(T(12, 36, 55), T(12, 36, 58));
    m_global.m_register.delete_thread_flag = 1;
    m_global.m_register.delete_thread_timer = 37;
    CLogCapture log;
    Run(T(12, 36, 58), T(12, 37, 3));
    EXPECT_EQ(0, m_global.m_register.delete_thread_flag.load());
    EXPECT_EQ(-1, m_global.m_register.delete_thread_timer.load());
    EXPECT_NE(std::string::npos, log.Text().find("NOW Change Disk"));
    // The file of the new minute is on the other card.
    const auto files = Files("/mnt/mmc0/media/normal", ".mdt");
    ASSERT_EQ(1u, files.size());
    ClosedPair(files[0]);
    const auto moved = Files("/mnt/mmc1/media/normal", ".mdt");
    ASSERT_EQ(1u, moved.size());
    EXPECT_EQ("0000000002_20261214_123700_001.mdt", name_of(moved[0]));
}

// A card that fails writes: the failure is counted for that card, the recording is closed with
// what it had, and the next G-sensor item opens a new file once the card takes writes again.
TEST_F(Engine, WriteFailureClosesTheRecordingAndTheNextItemOpensANewFile) {
    Run(T(12, 30, 0), T(12, 30, 5));
    sim_fault_fail_writes("/mnt/mmc0/media", EIO, -1);
    Run(T(12, 30, 5), T(12, 30, 20));
    sim_fault_clear_path_faults();
    EXPECT_GT(m_global.m_system.GetSDWriteFail(0), 0);
    Run(T(12, 30, 20), T(12, 30, 23));
    m_global.m_system.SetRecordStatus(0);
    Drain(T(12, 30, 24));
    sim_fault_disable();
    const auto files = Files("/mnt/mmc0/media/normal", ".mdt");
    ASSERT_GE(files.size(), 2u);
    ClosedPair(files.back());
    // The failed one is readable up to what reached the card.
    mdtr::File first = mdtr::read_data(m_root.host(files[0]), true);
    EXPECT_EQ("", mdtr::check_invariants(first));
}

// What a failing write of a recording counts, and on which card: the card the recording was
// opened on (card 0, also when the normal role moved to card 1 meanwhile) for a card error;
// nothing for a full card, which asks the overwrite for room at once (and is tried again once a
// second, not at every item), and nothing for a card that left its slot. "No room" from a card
// with room left that goes on (a folder out of entries) is a card error: the overwrite cannot
// help. Each time the recording is closed and the next item opens a new one.
TEST_F(Engine, WriteFailureCountsOnlyCardErrorsOnTheRecordingsCard) {
    struct Row {
        const char* name;
        int err;
        bool moved;  // the normal role moves to card 1 while the recording is open
        bool pulled;
        bool counted;
        int asked;
        uint64_t free_mb;  // the card's free space as the writes fail
    } rows[] = {
        {"card error", EIO, true, false, true, 0, 2000},
        {"card full", ENOSPC, false, false, false, 1, 20},
        {"quota", EDQUOT, true, false, false, 1, 20},
        {"no room said, room left", ENOSPC, false, false, true, 0, 2000},
        {"card pulled", EIO, false, true, false, 0, 2000},
    };
    uint32_t t = T(12, 30, 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CGlobalSystem* s = &m_global.m_system;
        s->SetSD_normal_idx(0);
        ASSERT_EQ(0, sim_card_insert_with_free(0, st_SIM_CARD(), r.free_mb * 1024));
        sd_write_fail_reset();
        stDeleteTimer drain;
        drain.since_pass = 49;
        delete_timer_tick(&drain, 0);
        const int before0 = s->GetSDWriteFail(0), before1 = s->GetSDWriteFail(1);
        Run(t, t + 3);
        ASSERT_TRUE(g_rec_n_mdt);
        const std::string first = rec_file_state(REC_SIDE_NORMAL)->mdt_path;
        if (r.moved) s->SetSD_normal_idx(1);  // the open recording stays on card 0
        if (r.pulled) unlink(m_root.host("/dev/mmcblk0").c_str());
        sim_fault_fail_writes("/mnt/mmc0/media", r.err, -1);
        CLogCapture log;
        Run(t + 3, t + 8);
        sim_fault_clear_path_faults();
        if (sd_err_is_full(r.err) && !r.moved) {
            // The full card is tried again once a second, not at every item.
            EXPECT_LE(count_of(log.Text(), "Create File: /mnt/mmc0/media/normal/"), 2 * 6) << log.Text();
        }
        EXPECT_EQ(r.counted, s->GetSDWriteFail(0) > before0);
        EXPECT_EQ(0, s->GetSDWriteFail(1) - before1);
        stDeleteTimer asked;
        asked.since_pass = 49;
        EXPECT_EQ(r.asked, delete_timer_tick(&asked, 0) != 0 ? 1 : 0);
        Run(t + 8, t + 10);
        ASSERT_TRUE(g_rec_n_mdt);
        EXPECT_NE(first, rec_file_state(REC_SIDE_NORMAL)->mdt_path) << "a new recording";
        EXPECT_EQ(1, s->GetRecordStatus());
        t += 600;
    }
    m_global.m_system.SetRecordStatus(0);
    Drain(t);
    sim_fault_disable();
}

// A card pulled while recording: items are dropped, recording goes off, nothing is counted as a
// card write failure, and the open files are closed on the next pass.
TEST_F(Engine, CardPulledWhileRecordingDropsItemsWithoutCountingFailures) {
    Run(T(12, 40, 0), T(12, 40, 3));
    ASSERT_TRUE(g_rec_n_mdt);
    m_global.m_system.SetValidSD(0);
    Run(T(12, 40, 3), T(12, 40, 5));
    EXPECT_EQ(0, m_global.m_system.GetRecordStatus());
    EXPECT_FALSE(g_rec_n_mdt);
    EXPECT_EQ(0, m_global.m_system.GetSDWriteFail(0));
    EXPECT_EQ(0, core_queue_count(rec_sensor_queue(REC_Q_GSNR_NORMAL)));
}

// Before the system is initialised the normal G-sensor items are discarded and no file opens;
// a creation that cannot make its folder leaves nothing behind and is tried again.
TEST_F(Engine, NoFileBeforeInitAndFailedCreationLeavesNothing) {
    m_global.m_status.SetSystemInit(0);
    Run(T(12, 50, 0), T(12, 50, 2));
    EXPECT_TRUE(Files("/mnt/mmc0/media", ".mdt").empty());
    m_global.m_status.SetSystemInit(1);
    sim_fault_fail_writes("/mnt/mmc0/media", EIO, 1);  // the index header write fails once
    CDmFileWriter::SetRetryPauseMs(0);
    Run(T(12, 50, 2), T(12, 50, 5));
    sim_fault_disable();
    m_global.m_system.SetRecordStatus(0);
    Drain(T(12, 50, 6));
    for (const std::string& f : Files("/mnt/mmc0/media", ".mdt")) ClosedPair(f);
    EXPECT_FALSE(Files("/mnt/mmc0/media", ".mdt").empty());
}

// The dirty and write-back throttle on a fake meminfo: stop above the limits, wait at least 2 s
// and until both are under their minimum, then run at least 2 s before testing again.
TEST_F(Engine, ThrottleFollowsTheKernelsDirtyAndWritebackFigures) {
    SYS.usr_cfg.record_control = 1;
    auto meminfo = [&](int dirty, int wb) {
        m_root.write("/proc/meminfo", "MemTotal: 100000 kB\nMemFree: 50000 kB\nInactive: 10000 kB\nDirty: " +
                                          std::to_string(dirty) + " kB\nWriteback: " + std::to_string(wb) +
                                          " kB\n");
        monitor_meminfo();
    };
    meminfo(100, 0);
    Feed(T(13, 0, 0), T(13, 0, 1));
    const long t = T(13, 0, 2);
    EXPECT_GT(record_engine_pass(t) + record_engine_pass(t), 0);
    meminfo(1600, 0);
    EXPECT_EQ(0, record_engine_pass(t));
    EXPECT_EQ(1, record_engine_throttle_state());
    meminfo(700, 700);
    EXPECT_EQ(0, record_engine_pass(t + 1)) << "holds for 2 s";
    meminfo(900, 100);
    EXPECT_EQ(0, record_engine_pass(t + 2)) << "dirty still above its minimum";
    meminfo(700, 100);
    EXPECT_GT(record_engine_pass(t + 2) + record_engine_pass(t + 2), 0);
    EXPECT_EQ(2, record_engine_throttle_state());
    meminfo(1600, 0);
    EXPECT_GT(record_engine_pass(t + 3), -1);
    EXPECT_EQ(2, record_engine_throttle_state()) << "keeps running for 2 s";
    meminfo(3500, 0);
    EXPECT_EQ(0, record_engine_pass(t + 3)) << "the always-limit holds in every state";
    EXPECT_EQ(1, record_engine_throttle_state());
}

// The throttle's holds are lengths of time: a wall clock set back an hour during the wait does
// not stretch it; writing resumes once 2 s have passed.
TEST_F(Engine, ThrottleHoldIsALengthOfTimeNotAWallClockSpan) {
    SYS.usr_cfg.record_control = 1;
    auto meminfo = [&](int dirty, int wb) {
        m_root.write("/proc/meminfo", "MemTotal: 100000 kB\nMemFree: 50000 kB\nInactive: 10000 kB\nDirty: " +
                                          std::to_string(dirty) + " kB\nWriteback: " + std::to_string(wb) +
                                          " kB\n");
        monitor_meminfo();
    };
    meminfo(100, 0);
    Feed(T(13, 0, 0), T(13, 0, 2));
    const long t = T(13, 0, 2);
    const long long m = 7000000;  // monotonic ms
    EXPECT_GT(record_engine_pass(t, m), 0);
    meminfo(1600, 0);
    EXPECT_EQ(0, record_engine_pass(t, m));
    ASSERT_EQ(1, record_engine_throttle_state());
    meminfo(700, 100);
    EXPECT_EQ(0, record_engine_pass(t - 3600, m + 1000)) << "holds for 2 s";
    EXPECT_GT(record_engine_pass(t - 3599, m + 2000) + record_engine_pass(t - 3599, m + 2000), 0);
    EXPECT_EQ(2, record_engine_throttle_state());
    meminfo(1600, 0);
    record_engine_pass(t - 3598, m + 3000);
    EXPECT_EQ(2, record_engine_throttle_state()) << "runs for 2 s";
    record_engine_pass(t - 3597, m + 4000);
    EXPECT_EQ(0, record_engine_throttle_state()) << "then tests again";
    EXPECT_EQ(0, record_engine_pass(t - 3597, m + 4000));
    EXPECT_EQ(1, record_engine_throttle_state());
}

// A video frame past the next G-sensor item waits at the head until that item is written.
TEST_F(Engine, VideoWaitsForTheNextGsensorItem) {
    st_REC_PACING* p = &g_pacing[REC_DIR_NORMAL];
    _CORE_QUEUE* vq = rec_video_queue(0, REC_DIR_NORMAL);
    Sensor(ENQUE_GSNR, T(12, 0, 0), 800);
    Video(T(12, 0, 0), 850, 0, true);
    Sensor(ENQUE_GSNR, T(12, 0, 1), 0);
    Video(T(12, 0, 0), 900, 0, false);
    Video(T(12, 0, 1), 100, 0, false);
    EXPECT_EQ(1, deque_normal(REC_SLOT_GSNR, 1, p));  // opens the file
    EXPECT_EQ((long long)T(12, 0, 1) * 1000, p->next_gsnr_ms);
    EXPECT_EQ(1, deque_normal(REC_SLOT_VIDEO0, 1, p));
    EXPECT_EQ(1, deque_normal(REC_SLOT_VIDEO0, 1, p));
    EXPECT_EQ(0, deque_normal(REC_SLOT_VIDEO0, 1, p));
    EXPECT_EQ(1, core_queue_count(vq));
    EXPECT_EQ(1, deque_normal(REC_SLOT_GSNR, 1, p));
    // With no G-sensor item queued, nothing runs past the last one written.
    EXPECT_EQ(0, deque_normal(REC_SLOT_VIDEO0, 1, p));
    Sensor(ENQUE_GSNR, T(12, 0, 1), 100);
    EXPECT_EQ(1, deque_normal(REC_SLOT_VIDEO0, 1, p));
    EXPECT_EQ(0, core_queue_count(vq));
}

// Parking: the first frames after detection still go in until a key frame switches the channel
// to key frames only; the next key frame after parking ends switches back.
TEST_F(Engine, ParkingSwitchesEachChannelAtAKeyFrame) {
    record_parking_Set_enable(1);
    std::vector<uint8_t> pic(10, 0);
    auto item = [&](bool key) {
        st_FRAME_INFO_V4 f = Rec(MDT_REC_VIDEO, T(12, 0, 0), 0, 0, key ? 2 : 3, 10);
        GstBuffer* b = gst_buffer_new_and_alloc_ptr(10, pic.data());
        enque(ENQUE_VIDEO, &f, reinterpret_cast<char*>(b), (int)sizeof(b));
        gst_buffer_unref(b);
        _CORE_QUEUE* q = rec_video_queue(0, REC_DIR_NORMAL);
        _REC_ITEM* it = rec_queue_first(q);
        const int r = normal_frame_filter(it, 1);
        gst_buffer_unref(get_video_rawBuffer(it));
        rec_queue_remove_head(q);
        return r;
    };
    EXPECT_EQ(1, item(false));
    record_parking_Set_detect_status(1);
    EXPECT_EQ(1, item(false));
    EXPECT_EQ(1, item(true));
    EXPECT_EQ(1, record_parking_Get_process_status(0));
    EXPECT_EQ(0, item(false));
    EXPECT_EQ(1, item(true));
    record_parking_Set_detect_status(0);
    EXPECT_EQ(0, item(false));
    EXPECT_EQ(1, item(true));
    EXPECT_EQ(0, record_parking_Get_process_status(0));
    EXPECT_EQ(1, item(false));
}

TEST_F(Engine, EventBitsFollowTheEventIdTable) {
    struct Case {
        unsigned long long ids;
        uint16_t bits;
    } cases[] = {
        {(1ULL << 21) | (1ULL << 24), 0x0090}, {1ULL << 3, 0x0001},   {1ULL << 12, 0x0002},
        {1ULL << 18, 0x0004},                   {1ULL << 20, 0x4000}, {1ULL << 26, 0x0100},
        {1ULL << 27, 0x0200},                   {1ULL << 28, 0x0400}, {1ULL << 30, 0x1000},
        {1ULL << 33, 0x2000},                   {1ULL << 34, 0x0008}, {1ULL << 32, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.bits, rec_event_bits_from_ids(c.ids)) << std::hex << c.ids;
}

// The network program's end of the message link for the network-clip tests.
void NetClipPeer(int* peer) {
    gbl->m_register.net_service_type = 1;
    *peer = bsp_open("/dev/kv_msg", O_RDWR | O_CLOEXEC);
    ASSERT_GE(*peer, 0);
    ASSERT_EQ(0, bsp_ioctl(*peer, 0xC0044400UL, reinterpret_cast<void*>(static_cast<intptr_t>(1))));
    ASSERT_GE(ipc_init(), 0);
}

// The network clip: opened by the first G-sensor item of the network window, named and stamped
// with the trigger time, pictures only at the selected timings, renamed to .mdt at its close and
// announced with message 13.
TEST_F(Engine, NetworkClipIsRenamedAndAnnounced) {
    int peer = -1;
    ASSERT_NO_FATAL_FAILURE(NetClipPeer(&peer));
    SetMode(1);
    const long trig = T(12, 30, 10);
    g_net_windows = {{trig, 2, 3, 23}};
    Run(T(12, 30, 5), T(12, 30, 20));
    ipc_exit();
    EXPECT_TRUE(Files("/mnt/mmc0/tmp/work", ".mdn").empty());
    const auto clips = Files("/mnt/mmc0/tmp/work", ".mdt");
    ASSERT_EQ(1u, clips.size());
    EXPECT_EQ("20261214_123010_001.mdt", name_of(clips[0]));
    mdtr::File c = mdtr::read_data(m_root.host(clips[0]));
    EXPECT_EQ("", c.error);
    EXPECT_TRUE(c.ended);
    EXPECT_EQ("", mdtr::check_invariants(c));
    EXPECT_EQ(trig, (long)c.start_time);
    std::vector<long> pictures;
    int gsnr = 0;
    for (const mdtr::Record& r : c.records) {
        if (r.type() == 1) pictures.push_back((long)r.time() - trig);
        if (r.type() == 4) ++gsnr;
        if (r.type() != 5) {
            EXPECT_EQ(DEVENT_GS_SHOCK, r.event_bits());
        }
    }
    EXPECT_EQ((std::vector<long>{-1, 1, 3}), pictures);
    EXPECT_EQ(60, gsnr);  // 12:30:08 .. 12:30:13
    uint8_t b[4096];
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(1, bsp_poll(&p, 1, 0));
    const ssize_t n = bsp_read(peer, b, sizeof(b));
    ASSERT_EQ(16 + 8 + 136, n);
    EXPECT_EQ(13u, mdtr::u32(b + 16));
    EXPECT_EQ(clips[0], std::string((const char*)b + 24));
    EXPECT_EQ(DEVENT_GS_SHOCK, mdtr::u32(b + 24 + 128));
    EXPECT_EQ((uint32_t)trig, mdtr::u32(b + 24 + 132));
    bsp_close(peer);
    EXPECT_EQ(0u, pending_net_clip.pending);
}

// A network clip that cannot be made is tried again at each G-sensor item: a card that refuses
// new files says so once, and a full card is tried once a second, as the recordings' sides are;
// its start is said once per event (without: 390 lines each in 20 s).
TEST_F(Engine, NetworkClipThatCannotBeMadeKeepsTheLogBounded) {
    int peer = -1;
    ASSERT_NO_FATAL_FAILURE(NetClipPeer(&peer));
    SetMode(1);
    struct Row {
        const char* name;
        bool full;
    } rows[] = {{"card refusing new files", false}, {"card full", true}};
    long t = T(12, 30, 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const long trig = t + 10;
        g_net_windows = {{trig, 2, 3, 23}};
        if (r.full)
            sim_fault_fail_writes("/mnt/mmc0/tmp", ENOSPC, -1);
        else
            sim_fault_fail_opens("/mnt/mmc0/tmp", EIO, -1);
        CLogCapture log;
        Run(t + 5, t + 25);
        const std::string text = log.Text();
        EXPECT_EQ(1, count_of(text, "FILE CREATE CASE")) << text;
        EXPECT_EQ(1, count_of(text, "net trigger time")) << text;
        EXPECT_LE(count_of(text, "/mnt/mmc0/tmp/work/"), 2 * 20) << text;
        sim_fault_clear_path_faults();
        t += 600;
    }
    ipc_exit();
    bsp_close(peer);
    sim_fault_disable();
}

// Once announced, the clip keeps its final name through a cut: the next start must not find it
// under its work name, to be dropped or sent as another clip.
TEST_F(Engine, AnnouncedNetworkClipKeepsItsNameAfterAPowerCut) {
    m_global.m_register.net_service_type = 1;
    SetMode(1);
    for (uint32_t seed = 0; seed < 6; ++seed) {
        SCOPED_TRACE(seed);
        const int minute = 30 + (int)seed;
        g_net_windows = {{T(12, minute, 10), 2, 3, 23}};
        sim_fault_reset();
        sim_fault_arm_power_cut(1ULL << 40, seed);  // never reached: it chooses what the cut keeps
        Run(T(12, minute, 5), T(12, minute, 20));
        ASSERT_EQ(0u, pending_net_clip.pending);
        sim_fault_apply_power_cut();
        sim_fault_disable();
        EXPECT_TRUE(Files("/mnt/mmc0/tmp/work", ".mdn").empty());
        EXPECT_EQ(seed + 1, Files("/mnt/mmc0/tmp/work", ".mdt").size());
    }
}

// E-call pairs take the first free last number of their second.
TEST_F(Engine, EcallPairTakesTheFirstFreeName) {
    SetMode(4);
    m_root.write("/mnt/mmc0/ecall/0000000001_20261214_120000_001.mdt", "x");
    st_FRAME_INFO_V4 g = Rec(MDT_REC_GSNR, T(12, 0, 0), 0);
    ASSERT_EQ(0, Create_File_ecall_2SD(nullptr, &g, 4, 2));
    Close_File_e_2SD(0, 0);
    ClosedPair("/mnt/mmc0/ecall/0000000001_20261214_120000_002.mdt");
    EXPECT_EQ(2u, m_global.m_system.GetEcallFileSeqNum());
    EXPECT_EQ(0, m_global.m_system.GetEventFileCount()) << "e-call files are not counted";
}
