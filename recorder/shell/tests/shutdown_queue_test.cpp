// The shutdown's exit against card writers it left running: a record thread and a driving writer
// held in a card write keep their queue and item across the write, so the queues outlive them.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <thread>
#include <vector>

#include "dr_log.h"
#include "drive_write.h"
#include "gst_buffer.h"
#include "mdt_format.h"
#include "rec_enque.h"
#include "record_ctrl.h"
#include "record_file.h"
#include "record_queue.h"
#include "record_services.h"
#include "record_thread.h"
#include "recorder_fixture.h"
#include "shutdown.h"
#include "sim_fault.h"
#include "thread_table.h"

namespace {

// The shutdown on a virtual clock (the remount succeeds, DC never drops).
class ClockShutdown : public CShutdown {
public:
    explicit ClockShutdown(st_MAIN_CTX* ctx) : CShutdown(ctx) {}

protected:
    void SleepMs(int ms) override { m_ms += ms; }
    int DcOffMs() override { return (int)m_ms; }
    int OnTimeSec() override { return 300; }
    void StartRemount() override { g_sd_remount_ok = 1; }
    int PowerDown() override { return -1; }
    void CardMount(int, int) override {}
    void CardsUnmount() override {}

private:
    long m_ms = 0;
};

st_FRAME_INFO_V4 frame(uint8_t type, long sec, int ms, uint8_t ftype, uint32_t len) {
    st_FRAME_INFO_V4 f;
    memset(&f, 0, sizeof f);
    f.dwStructId = MDT_ID_FRAME_INFO;
    f.byVersion = MDT_FRAME_INFO_VERSION;
    f.byRecordType = type;
    f.dwPayloadLength = len;
    f.dwTime = (uint32_t)sec;
    const mdt_zone_t z = mdt_local_zone((time_t)sec);
    f.sUtcOffset = z.utc_minutes;
    f.byDst = z.dst;
    f.wMillisec = (uint16_t)ms;
    f.byFrameType = ftype;
    f.byUnits = type == MDT_REC_GSNR ? 10 : 1;
    if (type == MDT_REC_VIDEO) {
        f.byStreamKind = MDT_STREAM_H264;
        f.wWidth = 640;
        f.wHeight = 360;
    }
    return f;
}

void gsnr_item(long sec) {
    st_FRAME_INFO_V4 f = frame(MDT_REC_GSNR, sec, 0, 0, 60);
    std::vector<char> data(60, 1);
    enque(ENQUE_GSNR, &f, data.data(), 60);
}

// A key frame larger than the writer's buffer: its bytes go to the card in the frame's own write.
void video_item(long sec) {
    const int size = 256 * 1024;
    st_FRAME_INFO_V4 f = frame(MDT_REC_VIDEO, sec, 30, MDT_FRAME_H264_KEY, (uint32_t)size);
    std::vector<uint8_t> pic((size_t)size, 7);
    GstBuffer* b = gst_buffer_new_and_alloc_ptr(size, pic.data());
    ASSERT_TRUE(b);
    enque(ENQUE_VIDEO, &f, reinterpret_cast<char*>(b), (int)sizeof(b));
    gst_buffer_unref(b);
}

template <class F>
bool within(int seconds, F done) {
    for (int i = 0; i < seconds * 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

class ShutdownQueueTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        model_ctx_set_type(MODEL_KL6100);
        gst_init(35);
        m_root->mkdirs("/mnt/mmc0/media");
        SYS.usr_cfg.channel[0].enable = 1;
        SYS.usr_cfg.record_channel[0] = {0, 1, 10, 1, 0};
        SYS.usr_cfg.sd_driving_enable = 1;
        GlobalRegister* r = reg();
        r->record_type = 1;
        r->boot_status = 2;
        r->delete_thread_timer = -1;
        r->terminate_reason = 5;  // junction-box power-down: the exit waits on after the clean-up
        record_load_StaticParam();
        record_load_ConfigParam();
        ASSERT_EQ(0, init_record_queue());
        CGlobalSystem* sys = GetGlobalSystem();
        sys->SetValidSD(1);
        sys->SetRecordStatus(1);
        sys->SetSD_count(1);
        sys->SetSD_P1_idx(0);
        sys->SetNormalFileSeqNum(1);
        sys->SetEventFileSeqNum(1);
        sys->SetDrvFileSeqNum(1);
        GetGlobalStatus()->SetSystemInit(1);
        sim_fault_reset();
    }
    void TearDown() override {
        sim_fault_disable();
        // Threads a failed assertion left before the shutdown: told to end as the shutdown does.
        GetGlobalStatus()->SetThreadQuit(1);
        GetGlobalStatus()->SetShutdown(31);
        for (pthread_t* t : {&m_record, &m_drive})
            if (*t) {
                timespec until;
                clock_gettime(CLOCK_REALTIME, &until);
                until.tv_sec += 60;
                EXPECT_EQ(0, pthread_timedjoin_np(*t, nullptr, &until));
            }
        rec_close_all_files();
        close_driving_file();
        rec_file_reset();
        cleanup_record_queue();
        drive_write_reset_state();
        record_Cleanup();
        enque_reset_state();
        gst_init(35);
        RecorderTest::TearDown();
    }
    pthread_t m_record = 0;
    pthread_t m_drive = 0;
    st_MAIN_CTX m_ctx;
};

// KL6100 on a junction-box power-down with both card writers held in the middle of a write: the
// shutdown gives up on them and leaves; once the card moves again they finish their item, close
// their files and end, on queues that are still there.
TEST_F(ShutdownQueueTest, QueuesOutliveCardWritersLeftInAWrite) {
    const long now = (long)time(nullptr);
    gsnr_item(now);
    gsnr_item(now + 1);
    ASSERT_EQ(0, recorder_thread_create(&m_record, RecordThread, nullptr, "t:record"));
    ASSERT_EQ(0, recorder_thread_create(&m_drive, DrivingWriteThread, nullptr, "t:drive_write"));
    // As the boot phase does once the threads run (each starts with its dequeuing off).
    ASSERT_TRUE(within(30, [] {
        record_ctrl_notify_deque_init();
        return rec_files_open() == 1;
    })) << "the normal file was not opened";
    sim_fault_stall_writes("/mnt/mmc0/media/", 3000);
    sim_fault_stall_writes("/mnt/mmc0/driving/", 3000);
    const uint64_t before = sim_fault_write_count();
    video_item(now);
    st_DRV_FRAME_INFO_PACKET_A2 packet;
    memset(&packet, 0, sizeof packet);
    packet.head.time = (uint32_t)now;
    packet.head.extra_type = DRV_PACKET_EXTRA_GSNR_GYRO_CONTEXT;
    enque_driving(&packet);
    ASSERT_TRUE(within(30, [&] { return sim_fault_write_count() >= before + 2; }))
        << "no writer reached the card";

    ClockShutdown sd(&m_ctx);
    CLogCapture log;
    sd.Run();
    const st_LEAVE leave = sd.Leave();
    EXPECT_TRUE(leave.exit_now);
    EXPECT_TRUE(log.Contains("record queues kept: a thread that uses them has not ended"));
    EXPECT_EQ(1, core_queue_count(rec_video_queue(0, REC_DIR_NORMAL))) << "the frame is still being written";
    EXPECT_EQ(1, core_queue_count(rec_sensor_queue(REC_Q_DRIVING))) << "the packet is still being written";
    sim_fault_clear_path_faults();  // the card moves again; the threads are joined in TearDown
}

}  // namespace
