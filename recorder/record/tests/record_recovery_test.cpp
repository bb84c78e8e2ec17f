// The recording engine where the card or the clock misbehaves: failed and recovered writes,
// failed closes, clips of the same second, stalls longer than a file's slot, a format that
// empties the queues under a running pass, and the figures other threads read meanwhile.
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "board.h"
#include "dbg.h"
#include "dr_log.h"
#include "drive_write.h"
#include "ipc.h"
#include "media_scan.h"
#include "record_engine_fixture.h"
#include "record_writer.h"
#include "sim_fault.h"
#include "sys_log.h"
#include "test_text.h"

using namespace rectest;

namespace {

std::string file_name_of(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Records of each type in a data file (1 video, 2 audio, 3 G-sensor... as the format numbers).
std::map<int, int> types_of(const mdtr::File& f) {
    std::map<int, int> n;
    for (const mdtr::Record& r : f.records) n[r.type()]++;
    return n;
}

class Recovery : public Engine {
protected:
    // A message peer in place of the network program (id 1); message 13 frames arrive there.
    void OpenPeer() {
        m_global.m_register.net_service_type = 1;
        m_peer = bsp_open("/dev/kv_msg", O_RDWR | O_CLOEXEC);
        ASSERT_GE(m_peer, 0);
        ASSERT_EQ(0, bsp_ioctl(m_peer, 0xC0044400UL, reinterpret_cast<void*>(static_cast<intptr_t>(1))));
        ASSERT_GE(ipc_init(), 0);
    }
    void TearDown() override {
        if (m_peer >= 0) {
            ipc_exit();
            bsp_close(m_peer);
        }
        sim_fault_disable();
        Engine::TearDown();
    }
    // Message ids the peer received so far.
    std::vector<uint32_t> Received() {
        std::vector<uint32_t> ids;
        for (;;) {
            pollfd p{m_peer, POLLIN, 0};
            if (bsp_poll(&p, 1, 0) != 1) break;
            uint8_t b[4096];
            const ssize_t n = bsp_read(m_peer, b, sizeof(b));
            if (n < 20) break;
            ids.push_back(mdtr::u32(b + 16));
        }
        return ids;
    }

    int m_peer = -1;
};

}  // namespace

// A clip of a second that already has an unsent clip (a clip cut by a write failure and opened
// again in its pre-trigger part, the repeated hour of a daylight-saving fall-back) takes the
// next free number; the earlier clip stays as it was and is not announced again.
TEST_F(Recovery, NetworkClipNeverReplacesAnUnsentClipOfTheSameSecond) {
    OpenPeer();
    SetMode(1);
    const long trig = T(12, 30, 10);
    m_root.write("/mnt/mmc0/tmp/work/20261214_123010_001.mdt", "unsent clip");
    g_net_windows = {{trig, 2, 3, 23}};
    Run(T(12, 30, 5), T(12, 30, 20));
    const auto clips = Files("/mnt/mmc0/tmp/work", ".mdt");
    ASSERT_EQ(2u, clips.size());
    EXPECT_EQ("20261214_123010_002.mdt", file_name_of(clips[1]));
    EXPECT_EQ("unsent clip", m_root.read("/mnt/mmc0/tmp/work/20261214_123010_001.mdt"));
    EXPECT_TRUE(mdtr::read_data(m_root.host(clips[1])).ended);
    EXPECT_EQ(std::vector<uint32_t>{13}, Received());

    // The rename itself refuses a target that exists.
    m_root.write("/mnt/mmc0/tmp/work/a.mdn", "new");
    EXPECT_EQ(-1,
              bsp_rename_noreplace("/mnt/mmc0/tmp/work/a.mdn", "/mnt/mmc0/tmp/work/20261214_123010_001.mdt"));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ("unsent clip", m_root.read("/mnt/mmc0/tmp/work/20261214_123010_001.mdt"));
    EXPECT_EQ(0, bsp_rename_noreplace("/mnt/mmc0/tmp/work/a.mdn", "/mnt/mmc0/tmp/work/a.mdt"));
}

// A clip whose last data never reaches the card: the close counts a card write failure, logs
// the writer that failed, and no message 13 announces a clip without its end.
TEST_F(Recovery, FailedCloseOfAClipIsCountedAndTheClipNotAnnounced) {
    OpenPeer();
    SetMode(1);
    g_net_windows = {{T(12, 30, 10), 2, 30, 23}};
    Run(T(12, 30, 5), T(12, 30, 14));
    ASSERT_TRUE(g_rec_net_mdt);
    EXPECT_EQ(0, m_global.m_system.GetSDWriteFail(0));
    sim_fault_fail_writes("/mnt/mmc0/tmp/work", EIO, -1);
    CLogCapture log;
    Close_File_net_2SD(0, 0);
    EXPECT_FALSE(g_rec_net_mdt);
    EXPECT_GT(m_global.m_system.GetSDWriteFail(0), 0);
    EXPECT_TRUE(log.Contains("failed to IDmFileWriter_Destroy(g_rec_net_mdt)"));
    EXPECT_TRUE(Received().empty()) << "no message 13";
    sim_fault_disable();
    EXPECT_TRUE(Files("/mnt/mmc0/tmp/work", ".mdt").empty());
    EXPECT_EQ(0u, pending_net_clip.pending);
}

// Twenty failed writes in the middle of a 200 KB picture, then the card takes writes again: the
// files are cut back to their last whole record before the end record goes in, so both read
// whole and the index lists exactly the records the data file holds.
TEST_F(Recovery, WriteThatFailsThenRecoversLeavesNoTornRecord) {
    Run(T(12, 30, 0), T(12, 30, 3));
    const long s = T(12, 30, 3);
    Sensor(ENQUE_GSNR, s, 0);
    Sensor(ENQUE_GSNR, s, 100);
    Drain(s + 1);
    Video(s, 30, 0, true, 200 * 1024);
    sim_fault_fail_writes("/mnt/mmc0/media", EIO, 20);
    Drain(s + 1);
    EXPECT_EQ(1, m_global.m_system.GetSDWriteFail(0));
    EXPECT_FALSE(g_rec_n_mdt) << "the failed recording is closed";
    sim_fault_disable();
    const auto files = Files("/mnt/mmc0/media/normal", ".mdt");
    ASSERT_EQ(1u, files.size());
    mdtr::File d = ClosedPair(files[0]);
    for (const mdtr::Record& r : d.records)
        EXPECT_NE(200u * 1024, r.payload_length()) << "the torn picture is gone";
    // The start-up scan takes the file as the newest recording.
    int count = 0;
    EXPECT_EQ(2u, GetLastMediaFile_2SD(nullptr, 0, MEDIA_KIND_NORMAL, &count));
    EXPECT_EQ(1, count);
}

// A pause longer than a file's slot (a stalled card, the throttle): the stale file is closed and
// the next items open a new file at their own time and hour folder; nothing is dropped.
TEST_F(Recovery, ItemsLongAfterTheFilesSlotOpenANewFile) {
    Run(T(12, 3, 0), T(12, 3, 2), true);
    ASSERT_TRUE(g_rec_n_mdt);
    Run(T(12, 15, 0), T(12, 15, 3), true);
    rec_close_all_files();
    const auto files = Files("/mnt/mmc0/media/normal", ".mdt");
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ("0000000002_20261214_121500_001.mdt", file_name_of(files[1]));
    ClosedPair(files[0]);
    mdtr::File d = ClosedPair(files[1]);
    std::map<int, int> n = types_of(d);
    EXPECT_EQ(30, n[MDT_REC_GSNR]);
    EXPECT_GE(n[MDT_REC_GYRO], 29);
    EXPECT_GE(n[MDT_REC_AUDIO], 29);
    EXPECT_GE(n[MDT_REC_VIDEO], 58) << "both cameras";
    ASSERT_FALSE(d.records.empty());
    EXPECT_EQ((uint32_t)T(12, 15, 0), d.records.front().time());
}

// At the close target with no normal file open, no empty file is made and closed; the normal
// side stops as the stop handshake expects.
TEST_F(Recovery, CloseTargetWithNoNormalFileMakesNone) {
    record_ctrl_Set_request_close_time((int)T(12, 0, 0));
    Run(T(12, 0, 1), T(12, 0, 2));
    EXPECT_TRUE(Files("/mnt/mmc0/media/normal", ".mdt").empty());
    EXPECT_EQ(0, record_ctrl_Get_deque_normal_enable());
}

// A creation that fails leaves no entry in the first-recording list.
TEST_F(Recovery, FailedCreationLeavesNoFirstRecordingEntry) {
    IFirstMdtListCtx_Clear();
    IFirstMdtList_Create();
    sim_fault_fail_writes("/mnt/mmc0/media", EIO, 1);  // the index header write fails
    st_FRAME_INFO_V4 g = Rec(MDT_REC_GSNR, T(12, 0, 0), 0);
    EXPECT_EQ(-1, Create_File_n_2SD(nullptr, &g, 1, 1));
    sim_fault_disable();
    EXPECT_EQ(0u, IFirstMdtList_Get()->Size());
    EXPECT_EQ(0, Create_File_n_2SD(nullptr, &g, 1, 1));
    EXPECT_EQ(1u, IFirstMdtList_Get()->Size());
    IFirstMdtList_Destroy();
}

// While the throttle waits, the memory snapshot is refreshed (and logged) once a second, not on
// every pass.
TEST_F(Recovery, ThrottleWaitLogsTheMemoryOnceASecond) {
    SYS.usr_cfg.record_control = 1;
    m_root.write(
        "/proc/meminfo",
        "MemTotal: 100000 kB\nMemFree: 50000 kB\nInactive: 10000 kB\nDirty: 1600 kB\nWriteback: 0 kB\n");
    monitor_meminfo();
    const long t = T(13, 0, 2);
    EXPECT_EQ(0, record_engine_pass(t));
    ASSERT_EQ(1, record_engine_throttle_state());
    CLogCapture log;
    for (int i = 0; i < 200; ++i) record_engine_pass(t + 1);
    EXPECT_EQ(1, count_of(log.Text(), "Dirty:1600 kB")) << log.Text();
    for (int i = 0; i < 200; ++i) record_engine_pass(t + 2);
    EXPECT_EQ(2, count_of(log.Text(), "Dirty:1600 kB"));
}

// Minimums of 0 cannot be undercut: a wait that began with them still ends once the kernel has
// written its data back.
TEST_F(Recovery, ThrottleWithMinimumsOfZeroStillResumes) {
    SYS.usr_cfg.record_control = 1;
    SYS.usr_cfg.dbg_dev_dirty_record_min = 0;
    SYS.usr_cfg.dbg_dev_writeback_record_min = 0;
    record_engine_init();
    record_ctrl_notify_deque_init();
    auto meminfo = [&](int dirty, int wb) {
        m_root.write("/proc/meminfo", "MemTotal: 100000 kB\nMemFree: 50000 kB\nInactive: 10000 kB\nDirty: " +
                                          std::to_string(dirty) + " kB\nWriteback: " + std::to_string(wb) +
                                          " kB\n");
        monitor_meminfo();
    };
    Feed(T(13, 0, 0), T(13, 0, 1));
    const long t = T(13, 0, 2);
    meminfo(1600, 0);
    EXPECT_EQ(0, record_engine_pass(t));
    meminfo(0, 0);
    int moved = 0;
    for (long s = t; s <= t + 5; ++s)
        for (int i = 0; i < 3; ++i) moved += record_engine_pass(s);
    EXPECT_GT(moved, 0);
    EXPECT_NE(1, record_engine_throttle_state());
}

// The normal video writer tells once a second how far its items lag the clock.
TEST_F(Recovery, LateVideoLogsItsDelayAndTheMemoryOnceASecond) {
    Run(T(12, 0, 0), T(12, 0, 1));
    CLogCapture log;
    Feed(T(12, 0, 1), T(12, 0, 2));
    Drain(T(12, 0, 5));
    // The first picture written is the one left waiting from 12:00:00.
    EXPECT_EQ(1, count_of(log.Text(), "Write Diff Time[Video] : ")) << log.Text();
    EXPECT_TRUE(log.Contains("Write Diff Time[Video] : 5sec (00:05 <-> 00:00)"));
    EXPECT_EQ(1, count_of(log.Text(), "Dirty:")) << log.Text();
    log.Clear();
    Feed(T(12, 0, 2), T(12, 0, 3));
    Drain(T(12, 0, 2));
    EXPECT_FALSE(log.Contains("Write Diff Time[Video]")) << "on time, performance lines off";
}

// The format's stop and flush against a record thread in full run with the uploader on: no
// picture buffer is released twice or left behind.
TEST_F(Recovery, FormatFlushWaitsForTheRunningPass) {
    m_global.m_register.net_service_type = 1;
    SetMode(1);
    for (int round = 0; round < 20; ++round) {
        record_ctrl_notify_format(1, 0);
        record_ctrl_notify_deque_init();
        for (int i = 0; i < 40; ++i) Video(T(12, 0, 0), i * 10, 0, true, 64);
        std::atomic<bool> stop{false};
        std::thread record([&] {
            while (!stop.load()) record_engine_pass(T(12, 0, 1));
        });
        // The format's stop-and-flush steps.
        record_ctrl_notify_format(0, 0);
        queue_flush_all();
        stop = true;
        record.join();
        EXPECT_EQ(0, gst_buffer_alloc_count()) << "round " << round;
    }
}

// Other threads ask whether the files are closed while the record thread opens and closes them.
TEST_F(Recovery, OffAndCloseChecksFromAnotherThread) {
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::thread asker([&] {
        while (!stop.load()) {
            answers += Check_RecordClose_Complete();
            answers += Check_RecordOff_Complete();
        }
    });
    Run(T(12, 9, 58), T(12, 10, 2));
    rec_close_all_files();
    stop = true;
    asker.join();
    EXPECT_EQ(1, Check_RecordClose_Complete());
}

namespace {

// A limit of 0 or 1 ("no limit" meant) must not hold writing for good: with Dirty or Writeback
// held anywhere below the wait's minimum for 5 s, every second's items are written.
TEST_F(Recovery, ThrottleLimitsOfZeroOrOneKeepWriting) {
    SYS.usr_cfg.record_control = 1;
    long start = T(13, 0, 0);
    for (int limit : {0, 1})
        for (bool writeback : {false, true})
            for (int value : {1, 400, 799}) {
                SCOPED_TRACE(std::to_string(limit) + (writeback ? " writeback " : " dirty ") +
                             std::to_string(value));
                SYS.usr_cfg.dbg_dev_dirty_limit = writeback ? 3000 : limit;
                SYS.usr_cfg.dbg_dev_writeback_limit = writeback ? limit : 3000;
                SetMode(1);
                m_root.write("/proc/meminfo",
                             "MemTotal: 100000 kB\nMemFree: 50000 kB\nInactive: 10000 kB\nDirty: " +
                                 std::to_string(writeback ? 0 : value) +
                                 " kB\nWriteback: " + std::to_string(writeback ? value : 0) + " kB\n");
                monitor_meminfo();
                for (long s = start; s < start + 5; ++s) {
                    Feed(s, s + 1);
                    EXPECT_GT(Drain(s + 1), 0) << s - start;
                    EXPECT_EQ(0, record_engine_throttle_state()) << s - start;
                }
                start += 10;
            }
    m_root.write("/proc/meminfo", "MemTotal: 100000 kB\nMemFree: 50000 kB\nDirty: 0 kB\nWriteback: 0 kB\n");
    monitor_meminfo();
}

// The create probe of the test below: it holds the record thread in a new pair's creation, right
// after the record-status check, until the test lets it go.
struct CreateHold {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<bool> fired{false};
};
std::atomic<CreateHold*> g_create_hold{nullptr};
void hold_create(int side) {
    CreateHold* h = g_create_hold.load();
    if (!h || side != REC_SIDE_NORMAL || h->fired.exchange(true)) return;
    h->entered.set_value();
    h->release.wait();
}

// A roll-over publishes "no file open" before it opens the next pair; the record-off and
// record-close checks asked meanwhile answer "not complete" until that pass has ended (and the
// pair it opened anyway is closed by the next one).
TEST_F(Recovery, OffAndCloseChecksWaitForAPassOpeningAFile) {
    sys_log_sem_init();  // RecordOff writes its system-log record
    Run(T(12, 9, 58), T(12, 10, 0));
    ASSERT_EQ(1, rec_files_open());
    Feed(T(12, 10, 0), T(12, 10, 1));
    CreateHold hold;
    std::promise<void> go;
    hold.release = go.get_future().share();
    std::future<void> entered = hold.entered.get_future();
    g_create_hold = &hold;
    rec_file_set_create_probe(hold_create);
    std::thread record([&] {
        while (!hold.fired.load()) record_engine_pass(T(12, 10, 1));
    });
    const bool held = entered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (held) {
        EXPECT_EQ(0, rec_files_open()) << "the old pair is closed, the new one not yet open";
        RecordOff(0);
        close_driving_file();
        EXPECT_EQ(0, Check_RecordOff_Complete());
        EXPECT_EQ(0, Check_RecordClose_Complete());
    }
    go.set_value();
    record.join();
    rec_file_set_create_probe(nullptr);
    g_create_hold = nullptr;
    ASSERT_TRUE(held) << "no roll-over at 12:10:00";
    EXPECT_EQ(0, Check_RecordOff_Complete()) << "the held pass opened its pair";
    EXPECT_EQ(0, Check_RecordClose_Complete());
    record_engine_pass(T(12, 10, 1));
    EXPECT_EQ(1, Check_RecordOff_Complete());
    EXPECT_EQ(1, Check_RecordClose_Complete());
}

}  // namespace
