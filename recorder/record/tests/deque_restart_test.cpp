// The restart of the deques after a settings change's stop: it withdraws every close target and
// stop request, whatever a writer read before it, so no side is left off for the run.
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "drive_write.h"
#include "record_engine_fixture.h"
#include "record_writer.h"
#include "sim_fault.h"
#include "test_waits.h"

using namespace rectest;

namespace {

int side_enabled(int side) {
    return side == DEQUE_SIDE_DRIVE   ? drive_ctrl_Get_deque_normal_enable()
           : side == DEQUE_SIDE_EVENT ? record_ctrl_Get_deque_event_enable()
                                      : record_ctrl_Get_deque_normal_enable();
}

st_DRV_FRAME_INFO_PACKET_A2 drv_packet(long sec) {
    st_DRV_FRAME_INFO_PACKET_A2 p;
    memset(&p, 0, sizeof p);
    p.head.time = (uint32_t)sec;
    return p;
}

// As wait_until, without its pauses: for conditions a running thread meets within a few passes.
bool spin_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::yield();
    }
    return true;
}

class DequeRestart : public Engine {
protected:
    void TearDown() override {
        sim_fault_clear_path_faults();
        sim_fault_disable();
        close_driving_file();
        drive_write_reset_state();
        Engine::TearDown();
    }
};

}  // namespace

// A writer's stop is for the target it read: once the restart withdrew it, or a later request
// replaced it (even with the same time), the stop is refused and the side stays on.
TEST_F(DequeRestart, StopForATargetNoLongerInForceLeavesTheSideOn) {
    for (int side : {DEQUE_SIDE_NORMAL, DEQUE_SIDE_EVENT, DEQUE_SIDE_DRIVE}) {
        SCOPED_TRACE(side);
        auto read = [side] {
            return side == DEQUE_SIDE_DRIVE ? drive_ctrl_close_request() : record_ctrl_close_request();
        };
        ASSERT_NE(0, record_ctrl_notify_deque_stop_at(T(12, 0, 0)));
        st_CLOSE_REQ before = read();
        record_ctrl_notify_deque_run(0);
        EXPECT_EQ(0, record_ctrl_stop_side_for(side, before));
        EXPECT_EQ(1, side_enabled(side));

        ASSERT_NE(0, record_ctrl_notify_deque_stop_at(T(12, 0, 0)));  // the same target again
        EXPECT_EQ(0, record_ctrl_stop_side_for(side, before)) << "a target of an earlier request";
        EXPECT_EQ(1, side_enabled(side));
        const st_CLOSE_REQ now = read();
        EXPECT_EQ(1, record_ctrl_stop_side_for(side, now)) << "the target in force";
        EXPECT_EQ(0, side_enabled(side));
        record_ctrl_notify_deque_run(0);
    }
}

// A close at the target that a slow card holds while the settings change gives up and restarts
// the deques: the side is on once the close ends, and the normal and driving sides open their
// next file with the same item.
TEST_F(DequeRestart, RestartDuringTheCloseAtTheTargetLeavesTheSideOn) {
    struct Row {
        const char* what;
        int mode;
        int side;
        const char* stalled;  // the card folder the close writes in
        std::function<void()> close;
        std::function<bool()> goes_on;
    };
    const long target = T(12, 20, 5);
    const Row rows[] = {
        {"normal", 1, DEQUE_SIDE_NORMAL, "/mnt/mmc0/media/",
         [target] {
             GetGlobalSystem()->SetCloseBit_n(-1, 0);  // every stream reached the target
             st_FRAME_INFO_V4 f = Rec(MDT_REC_GSNR, target, 0);
             check_file_close_n(REC_STREAM_GSNR, &f, 1, 0);
         },
         [] { return g_rec_n_mdt != nullptr; }},
        {"event", 2, DEQUE_SIDE_EVENT, "/mnt/mmc0/media/", [target] { Close_File_e_2SD(0, target); },
         [] { return true; }},
        {"driving", 1, DEQUE_SIDE_DRIVE, "/mnt/mmc0/driving/",
         [target] {
             const st_DRV_FRAME_INFO_PACKET_A2 p = drv_packet(target);
             driving_write(&p);
         },
         [] { return drive_file_is_open() != 0; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SetMode(r.mode);
        g_windows = {{T(12, 20, 1), 1, 60, 23}};
        Run(T(12, 20, 0), T(12, 20, 3));
        const st_DRV_FRAME_INFO_PACKET_A2 first = drv_packet(T(12, 20, 2));
        driving_write(&first);
        ASSERT_TRUE(r.side != DEQUE_SIDE_NORMAL || g_rec_n_mdt);
        ASSERT_TRUE(r.side != DEQUE_SIDE_EVENT || g_rec_e_mdt);
        ASSERT_TRUE(drive_file_is_open());
        ASSERT_EQ(target, record_ctrl_notify_deque_stop_at(T(12, 20, 3)));

        sim_fault_reset();
        sim_fault_stall_writes(r.stalled, 600000);
        std::thread writer(r.close);
        // The target is read before the close's first write, which the card now holds.
        ASSERT_TRUE(wait_until([] { return sim_fault_write_count() > 0; }));
        record_ctrl_notify_deque_run(0);
        sim_fault_clear_path_faults();
        writer.join();
        sim_fault_disable();

        EXPECT_EQ(1, side_enabled(r.side));
        EXPECT_TRUE(r.goes_on());
        close_driving_file();
        g_windows.clear();
    }
}

// Settings changes with recording off, one after the other, while the record and driving
// threads run their passes: each ends with every deque on, however the passes fall around the
// restart.
TEST_F(DequeRestart, RepeatedUpdatesWithRecordingOffEndWithEveryDequeOn) {
    SetMode(3);
    m_global.m_system.SetRecordStatus(0);
    std::atomic<bool> quit{false};
    std::atomic<long> passes{0};
    std::thread threads([&] {
        while (!quit) {
            record_ctrl_update_deque_status();
            drive_ctrl_update_deque_status();
            ++passes;
        }
    });
    for (int k = 0; k < 300; ++k) {
        SCOPED_TRACE(k);
        ASSERT_NE(0, record_ctrl_notify_deque_stop_at(T(12, 0, 0) + k));
        ASSERT_TRUE(spin_until([] { return Check_DequeAllStop() == 1; }));
        record_ctrl_notify_deque_run(0);
        const long seen = passes;
        ASSERT_TRUE(spin_until([&] { return passes > seen + 1; }));
        const int on[3] = {record_ctrl_Get_deque_normal_enable(), record_ctrl_Get_deque_event_enable(),
                           drive_ctrl_Get_deque_normal_enable()};
        EXPECT_EQ(1, on[0]);
        EXPECT_EQ(1, on[1]);
        EXPECT_EQ(1, on[2]);
        if (!on[0] || !on[1] || !on[2]) break;
    }
    quit = true;
    threads.join();
}
