// The G-sensor and gyro devices against the board's simulated drivers, and the G-sensor thread:
// its start-up drop loop, its choice of strategy and its life cycle.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "global_register.h"
#include "global_status.h"
#include "gsensor.h"
#include "gsnr.h"
#include "gsnr_process.h"
#include "gsnr_processors.h"
#include "gsnr_services.h"
#include "gyrosensor.h"
#include "model.h"
#include "sim_gsensor.h"
#include "sim_gyro.h"
#include "thread_table.h"
#include "system_config.h"
#include "temp_root.h"

namespace {

std::vector<st_MOTION_SAMPLE> now_samples(int dev, int seconds, int offset = 0, int rate = 100) {
    sim_motion_scenario scn;
    scn.time_offset = offset;
    scn.samples_per_second = rate;
    return sim_motion_generate(dev, scn, (uint32_t)time(nullptr), seconds);
}

class Motion : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&SYS, 0, sizeof SYS);
        model_init();
        gbl = &m_data;
        sim_motion_configure(SIM_MOTION_GSENSOR, sim_motion_scenario(), false);
        sim_motion_configure(SIM_MOTION_GYRO, sim_motion_scenario(), false);
        // The event detection's strategies, as the start-up sequence installs them.
        st_GSNR_SERVICES services = {gsnr_proc_create};
        gsnr_set_services(&services);
    }
    void TearDown() override {
        gsnr_set_services(nullptr);
        gbl = nullptr;
        memset(&SYS, 0, sizeof SYS);
        model_init();
    }
    TempRoot m_root;
    GlobalData m_data;
};

TEST_F(Motion, PollAnswers) {
    EXPECT_EQ(0, motion_poll_result(1, POLLIN));
    EXPECT_EQ(-1, motion_poll_result(1, POLLIN | POLLERR)) << "POLLERR with POLLIN is a failure";
    EXPECT_EQ(-1, motion_poll_result(1, POLLERR));
    EXPECT_EQ(-1, motion_poll_result(0, 0)) << "timeout";
    EXPECT_EQ(-1, motion_poll_result(-1, POLLIN));
}

TEST_F(Motion, GSensorRequestsAndBlocks) {
    CLogCapture log;
    CGSensor g;
    EXPECT_EQ(-1, g.Start());
    EXPECT_TRUE(log.Contains("ERROR_GSNR_ARGUMENT")) << "a closed device never reaches the driver";
    ASSERT_EQ(0, g.Open(GSENSOR_DEVICE, 1));
    EXPECT_EQ(FD_CLOEXEC, fcntl(g.GetFd(), F_GETFD) & FD_CLOEXEC);
    for (auto rc : {std::pair<int, int>{2, 3}, {3, 3}, {4, 5}, {8, 8}, {16, 12}, {1, 3}}) {
        EXPECT_EQ(0, g.SetRange(rc.first));
        EXPECT_EQ(rc.second, sim_motion_range_code()) << rc.first << " g";
    }
    EXPECT_EQ(0, g.Start());
    EXPECT_TRUE(sim_motion_started(SIM_MOTION_GSENSOR));

    auto s = now_samples(SIM_MOTION_GSENSOR, 1);
    sim_motion_push(SIM_MOTION_GSENSOR, s);
    GsnrData10Hz b;
    ASSERT_EQ(0, g.Read(&b));
    ASSERT_EQ(0, g.Read(&b));
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(s[10 + i].sec, b.ts[i].sec);
        EXPECT_EQ(s[10 + i].usec, b.ts[i].usec);
        EXPECT_EQ(s[10 + i].x, b.X[i]);
        EXPECT_EQ(s[10 + i].z, b.Z[i]);
    }
    sim_motion_fail_reads(SIM_MOTION_GSENSOR, 1);
    log.Clear();
    EXPECT_EQ(-1, g.Read(&b));
    EXPECT_TRUE(log.Contains("failed to ioctl() CGSensor::Read"));
    EXPECT_EQ(0, g.Read(&b)) << "a failed read takes no block";
    EXPECT_EQ(0, g.Stop());
    EXPECT_FALSE(sim_motion_started(SIM_MOTION_GSENSOR));
}

TEST_F(Motion, NoBlockWithinASecondFailsTheRead) {
    CLogCapture log;
    CGSensor g;
    ASSERT_EQ(0, g.Open(GSENSOR_DEVICE, 1));
    GsnrData10Hz b;
    EXPECT_EQ(-1, g.Read(&b));
    EXPECT_TRUE(log.Contains("failed to ioctl() CGSensor::Read"));
}

TEST_F(Motion, GyroFunctions) {
    CLogCapture log;
    EXPECT_EQ(-1, GyroSensor_Start(nullptr));
    CGyroSensor* g = GyroSensor_Create(GYRO_DEVICE);
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(0, GyroSensor_Start(g));
    sim_motion_push(SIM_MOTION_GYRO, now_samples(SIM_MOTION_GYRO, 1));
    GyroData10Hz b;
    EXPECT_EQ(0, GyroSensor_Read10Hz(g, &b));
    EXPECT_EQ(0, GyroSensor_Destroy(g));
    EXPECT_TRUE(log.Contains("GyroSensor::Stopped. (mFd:-1)"));

    bsp_unregister_device(GYRO_DEVICE);  // registered by the open above
    EXPECT_EQ(nullptr, GyroSensor_Create(GYRO_DEVICE));
    EXPECT_TRUE(log.Contains("failed to open /dev/gyro"));
    sim_gyro_register();
}

// ---- G-sensor thread ------------------------------------------------------------------------

TEST_F(Motion, InitStartsAtOnceWhenTheDriverAgreesWithTheClock) {
    CLogCapture log;
    CGsnrThread t;
    sim_motion_push(SIM_MOTION_GSENSOR, now_samples(SIM_MOTION_GSENSOR, 1));
    EXPECT_EQ(0u, t.Init());
    EXPECT_EQ(1, t.InitReads());
    EXPECT_TRUE(log.Contains("Gsnr time-stamp check [OK]"));
    EXPECT_EQ(3, sim_motion_range_code()) << "2 g on this model";
    EXPECT_TRUE(sim_motion_started(SIM_MOTION_GSENSOR));
}

TEST_F(Motion, InitGivesUpOnADriverOffTheClock) {
    CLogCapture log;
    CGsnrThread t;
    // Far enough off that no delay before the reads can bring the stamps within the second.
    sim_motion_push(SIM_MOTION_GSENSOR, now_samples(SIM_MOTION_GSENSOR, 101, 100));
    EXPECT_EQ(0u, t.Init());
    EXPECT_EQ(GSNR_INIT_MAX_READS, t.InitReads());
    EXPECT_TRUE(log.Contains("GSNR INIT ERROR!!!"));
    EXPECT_TRUE(log.Contains("DATA DROP END"));
}

TEST_F(Motion, InitReportsADeviceThatDoesNotOpen) {
    CGSensor probe;  // the layer registers its devices at the first open
    ASSERT_EQ(0, probe.Open(GSENSOR_DEVICE, 1));
    probe.Close();
    bsp_unregister_device(GSENSOR_DEVICE);
    CGsnrThread t;
    EXPECT_EQ(GSNR_INIT_OPEN_FAIL, t.Init());
    sim_gsensor_register();
}

// Ends a G-sensor thread a failed assertion left running (declared after the thread object, so it
// runs before the thread object goes): releases a held strategy, quit and shutdown, then the join.
struct EndThreadOnExit {
    CThread* thread;
    std::function<void()> release;
    ~EndThreadOnExit() {
        if (release) release();
        GetGlobalStatus()->SetThreadQuit(1);
        GetGlobalStatus()->SetShutdown(31);
        thread->Terminate();
    }
};

// Waits for another thread's step; the bound is one only a hang reaches, never a busy host.
template <typename F>
bool wait_for(F pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

TEST_F(Motion, ThreadBuildsTheModelsStrategyAndFollowsTheShutdown) {
    struct Case {
        int model;
        const std::type_info& type;
    };
    const Case cases[] = {{MODEL_ZN3300, typeid(CGsnrProcHysteresis)},
                          {MODEL_CORVIN_S, typeid(CGsnrProc5P)},
                          {MODEL_MW4200T, typeid(CGsnrProcVelmor)}};
    for (const Case& c : cases) {
        GlobalData data;
        gbl = &data;
        model_ctx_set_type(c.model);
        ASSERT_EQ(0, gsnr_thread_create());
        ASSERT_TRUE(wait_for([] { return GetGlobalStatus()->GetThreadB(THREAD_ID_GSNR) != 0; }));
        ASSERT_NE(nullptr, KvGsnr->Proc());
        EXPECT_EQ(c.type, typeid(*KvGsnr->Proc())) << c.model;
        GetGlobalStatus()->SetThreadQuit(1);
        ASSERT_TRUE(wait_for([] { return GetGlobalStatus()->GetShutdownThreadB(THREAD_ID_GSNR) != 0; }));
        GetGlobalStatus()->SetShutdown(THREAD_ID_GSNR);
        EXPECT_EQ(0, gsnr_thread_destroy());
        EXPECT_EQ(0, check_deviceInfo_angleInfo_update()) << "no thread object";
        gbl = &m_data;
    }
}

// The mounting-angle question of the boot manager is answered on the G-sensor thread, whose
// strategy state it reads and clears, never on the asking thread.
TEST_F(Motion, AngleFileQuestionIsAnsweredOnTheGsensorThread) {
    struct FakeProc : IGsnrProc {
        int Initialize() override { return 0; }
        int OnNewGsnr(GsnrData10Hz*) override { return 0; }
        int CheckDeviceInfoAngleInfoUpdate() override {
            asked_on = std::this_thread::get_id();
            return 1;
        }
        std::thread::id asked_on;
    };
    struct Thread : CGsnrThread {
        IGsnrProc* CreateProc() override { return fake = new FakeProc; }
        FakeProc* fake = nullptr;
    };
    Thread t;
    EndThreadOnExit end_on_exit{&t, nullptr};
    // Where it is answered is the point here, not how soon: a wait only a hang outlasts.
    t.SetAngleAnswerWaitMs(30000);
    EXPECT_EQ(0, t.CheckDeviceInfoAngleInfoUpdate()) << "not running: nothing to copy";
    ASSERT_EQ(0, t.Execute("dr:gsnr"));
    ASSERT_TRUE(wait_for([] { return GetGlobalStatus()->GetThreadB(THREAD_ID_GSNR) != 0; }));
    EXPECT_EQ(1, t.CheckDeviceInfoAngleInfoUpdate());
    ASSERT_NE(nullptr, t.fake);
    EXPECT_NE(std::thread::id(), t.fake->asked_on);
    EXPECT_NE(std::this_thread::get_id(), t.fake->asked_on);
    GetGlobalStatus()->SetThreadQuit(1);
    ASSERT_TRUE(wait_for([] { return GetGlobalStatus()->GetShutdownThreadB(THREAD_ID_GSNR) != 0; }));
    GetGlobalStatus()->SetShutdown(31);
    t.Terminate();
    EXPECT_EQ(0, t.CheckDeviceInfoAngleInfoUpdate()) << "ended: nothing to copy";
}

// A strategy slow to answer (files removed from a slow card) outlasts the asker's wait. With a
// late action the answer still arrives, on the G-sensor thread; without one the request is
// withdrawn and its answer dropped. Either way the next ask gets an answer of its own.
TEST_F(Motion, AngleFileAnswerAfterTheWaitIsNotLost) {
    struct HeldProc : IGsnrProc {
        int Initialize() override { return 0; }
        int OnNewGsnr(GsnrData10Hz*) override { return 0; }
        int CheckDeviceInfoAngleInfoUpdate() override {
            std::unique_lock<std::mutex> lock(m);
            int n = ++asks;
            changed.notify_all();
            changed.wait(lock, [this] { return !hold; });
            return n;  // which ask it answered
        }
        void Hold(bool on) {
            std::lock_guard<std::mutex> lock(m);
            hold = on;
            changed.notify_all();
        }
        std::mutex m;
        std::condition_variable changed;
        bool hold = false;
        int asks = 0;
    };
    struct Thread : CGsnrThread {
        IGsnrProc* CreateProc() override { return proc = new HeldProc; }
        HeldProc* proc = nullptr;
    };
    static std::atomic<int> late_calls, late_answer;
    static std::atomic<bool> late_on_asker;
    static std::thread::id asker;
    late_calls = 0;
    late_answer = 0;
    late_on_asker = false;
    asker = std::this_thread::get_id();
    auto late = [](int answer) {
        late_answer = answer;
        late_on_asker = std::this_thread::get_id() == asker;
        late_calls++;
    };
    Thread t;
    EndThreadOnExit end_on_exit{&t, [&t] {
        if (!t.Ended() && t.proc) t.proc->Hold(false);  // the thread frees it at its end
    }};
    t.SetAngleAnswerWaitMs(200);
    ASSERT_EQ(0, t.Execute("dr:gsnr"));
    ASSERT_TRUE(wait_for([] { return GetGlobalStatus()->GetThreadB(THREAD_ID_GSNR) != 0; }));
    ASSERT_NE(nullptr, t.proc);

    t.proc->Hold(true);
    EXPECT_EQ(0, t.CheckDeviceInfoAngleInfoUpdate(late)) << "no answer in time";
    t.proc->Hold(false);
    ASSERT_TRUE(wait_for([] { return late_calls.load() == 1; })) << "the late answer is acted on";
    EXPECT_EQ(1, late_answer.load());
    EXPECT_FALSE(late_on_asker.load());
    // Asks that must be answered wait as long as only a hang would take; the held ones above and
    // below give up after the short wait whatever the host's speed.
    t.SetAngleAnswerWaitMs(30000);
    EXPECT_EQ(2, t.CheckDeviceInfoAngleInfoUpdate(late)) << "the next ask is answered afresh";

    t.proc->Hold(true);
    t.SetAngleAnswerWaitMs(200);
    EXPECT_EQ(0, t.CheckDeviceInfoAngleInfoUpdate()) << "no answer in time, nothing to do with it";
    t.proc->Hold(false);
    t.SetAngleAnswerWaitMs(30000);
    int answer = t.CheckDeviceInfoAngleInfoUpdate();
    EXPECT_EQ(t.proc->asks, answer) << "the withdrawn request's answer is not taken for this one";
    EXPECT_EQ(1, late_calls.load());

    GetGlobalStatus()->SetThreadQuit(1);
    ASSERT_TRUE(wait_for([] { return GetGlobalStatus()->GetShutdownThreadB(THREAD_ID_GSNR) != 0; }));
    GetGlobalStatus()->SetShutdown(31);
    t.Terminate();
}

TEST_F(Motion, ThreadDoesNothingWhenTheRecorderIsEndingAtStart) {
    GetGlobalRegister()->sys_status = SYS_STATUS_TERMINATE;
    ASSERT_EQ(0, gsnr_thread_create());
    EXPECT_EQ(0, gsnr_thread_destroy());
    EXPECT_EQ(0u, GetGlobalStatus()->GetThreadB(THREAD_ID_GSNR)) << "the alive bit is never set";
}

TEST_F(Motion, ThreadFeedsBlocksToTheStrategyOnceTheSystemRuns) {
    GetGlobalStatus()->SetSystemInit(1);
    sim_motion_push(SIM_MOTION_GSENSOR, now_samples(SIM_MOTION_GSENSOR, 3));
    ASSERT_EQ(0, gsnr_thread_create());
    EXPECT_TRUE(wait_for([] { return sim_motion_pending_blocks(SIM_MOTION_GSENSOR) == 0; }))
        << "every block is read";
    st_GSNR_Value v = {};
    EXPECT_TRUE(wait_for([&] {
        GetGlobalCurData()->GetGSNRValue(&v);
        return v.z > 900;
    })) << "the strategy published a G value";
    GetGlobalStatus()->SetThreadQuit(1);
    ASSERT_TRUE(wait_for([] { return GetGlobalStatus()->GetShutdownThreadB(THREAD_ID_GSNR) != 0; }));
    EXPECT_FALSE(sim_motion_started(SIM_MOTION_GSENSOR)) << "sampling stopped at the quit flag";
    GetGlobalStatus()->SetShutdown(31);
    EXPECT_EQ(0, gsnr_thread_destroy());
}

}  // namespace
