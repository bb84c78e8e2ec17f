// The encoder thread's parameter table, start-up bit-rate governor and media data check, and
// the encoder glue's callbacks and bit-rate switch, with the recording engine's entry points
// replaced by the test's.
#include "encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_pipeline.h"
#include "dr_log.h"
#include "global_data.h"
#include "global_status.h"
#include "gst_buffer.h"
#include "model.h"
#include "rec_enque.h"
#include "sim_aew.h"
#include "sim_capture.h"
#include "sim_codec.h"
#include "sim_previewer.h"
#include "sys_log.h"
#include "system_config.h"
#include "temp_root.h"
#include "thread_table.h"
#include "ticodec.h"
#include "video_pipeline.h"
#include "watchdog.h"

namespace {

// A pipeline that only records what the glue asks of it.
class FakePipeLine final : public IPipeLine {
public:
    int Play() override { return 0; }
    int Stop() override { return 0; }
    int Prepare() override { return 0; }
    int CleanUp() override { return 0; }
    int SetResolution(int, int) override { return 0; }
    int SetFps(int) override { return 0; }
    int SetQuality(int) override { return 0; }
    // Keeps each rate in call order, so a test can tell a switch made once from one repeated on
    // later passes, and see that a revert came after its reduction.
    int SetBitrate(int bps) override {
        rates.push_back(bps);
        return 0;
    }
    int SetAudioVolume(int) override { return 0; }
    int SetCallBack(PipeLineCallback, void*) override { return 0; }
    int Destroy() override { return 0; }
    std::vector<int> rates;
};

// What the engine saw during the call; the buffer itself is gone once the callback returns.
struct SeenVideo {
    // A shallow copy: its buffer pointer refers to memory the glue releases after the callback, so
    // tests read the payload from bytes and take just the plain fields from here.
    _st_VideoBuffer rec;
    std::vector<uint8_t> bytes;  // the buffer's payload
};
std::vector<SeenVideo> g_video;
std::vector<_st_AudioBuffer> g_audio;
std::mutex g_sink_mutex;  // the pipelines' threads call the sink

// Copies the payload while the caller's buffer is still alive, and does so before taking the lock,
// so the pipelines' threads hold each other up just for the push.
int video_sink(int, _st_VideoBuffer* rec) {
    SeenVideo s{*rec, std::vector<uint8_t>(rec->buffer->data, rec->buffer->data + rec->buffer->size)};
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_video.push_back(s);
    return 1;
}
int audio_sink(int, _st_AudioBuffer* block) {
    g_audio.push_back(*block);
    return 1;
}

// Each test starts with its own file root and global state, with SYS zeroed and both watchdog
// tables cleared. The encoder's video context and the simulated devices outlive a test, so the
// tests that use them set them up or reset them themselves.
class Encoder : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = std::make_unique<TempRoot>();
        m_state = std::make_unique<GlobalData>();
        // gbl has to point at the new state before the start values are written through it;
        // TearDown clears it again before the state is destroyed, so it does not dangle.
        gbl = m_state.get();
        gbl_set_start_values(gbl);
        memset(&SYS, 0, sizeof SYS);
        sys_log_sem_init();
        clear_log_temp_buffer();
        model_init();
        model_ctx_set_type(MODEL_PAVON);
        thread_wdt_ctx_clear();
        data_wdt_ctx_clear();
        gst_init(35);
        gst_enc_set_sinks(video_sink, audio_sink);
        memory_management_enc_reset();
        g_video.clear();
        g_audio.clear();
    }
    void TearDown() override {
        gst_enc_set_sinks(nullptr, nullptr);
        // The fake pipelines are members of the fixture and die with it, but the channel handles
        // live in the process-wide context: without this, the next test would find pointers to
        // destroyed objects.
        for (int ch = 0; ch < 4; ++ch) gst_video_enc_handle(ch)->pipeline = nullptr;
        sys_log_deferred_flush(20000);  // the log's writer reads the state about to go
        gbl = nullptr;
        m_state.reset();
        m_root.reset();
    }
    // Channel `ch` of a fresh video context, with a fake pipeline.
    st_VIDEO_HANDLE* Channel(int ch, int codec, int width, int height, int bps) {
        st_VideoEncParam p{};
        p.bEnable = 1;
        p.ch = ch;
        p.codec_type = codec;
        p.width = width;
        p.height = height;
        p.fps = ch < 2 ? 10 : 1;
        p.bps = bps;
        st_VIDEO_HANDLE* h = gst_video_enc_init_channel(&p, ch);
        if (h) h->pipeline = &m_pipe[ch];
        return h;
    }
    std::unique_ptr<TempRoot> m_root;
    std::unique_ptr<GlobalData> m_state;
    FakePipeLine m_pipe[4];
};

kv_enc_frame_info frame(int size, int key, uint32_t sec = 1700000000, uint32_t usec = 500) {
    kv_enc_frame_info f{};
    f.sec = sec;
    f.usec = usec;
    f.size = size;
    f.key_frame = key;
    return f;
}

}  // namespace

// ---- parameters ---------------------------------------------------------------------------------

TEST_F(Encoder, VideoParameterTable) {
    // Inputs come first, then the expected sizes of channels 0, 2, 1 and 3 in that order; pic2 is
    // the picture stream beside the front camera, pic3 the one beside the rear. The rows are
    // positional, so a new field needs a value at the same place in each of them.
    struct Case {
        const char* name;
        int service, front_on, front_res, rear_on, rear_res, video_std;
        int front_w, front_h;  // 0 x 0: no stream
        int pic2_w, pic2_h;
        int rear_w, rear_h;
        int pic3_w, pic3_h;
    };
    // In these rows service 0 gives no picture stream, service 2 one of 480 x 360 and service 4
    // one of 480 x 270; a rear picture appears where service 4 meets an enabled rear camera. The
    // 1080p front is expected with 1088 lines, a multiple of 16. The video standard sets the
    // rear's lines, 288 for PAL and 480 for NTSC, and those of its picture, 288 or 240.
    const Case cases[] = {
        {"front 720p, no service", 0, 1, 0, 0, 3, 0, 1280, 720, 0, 0, 0, 0, 0, 0},
        {"front 640x480, notification service", 2, 1, 1, 0, 3, 0, 640, 480, 480, 360, 0, 0, 0, 0},
        {"front 1080p, protocol 4, rear off", 4, 1, 6, 0, 3, 0, 1920, 1088, 480, 270, 0, 0, 0, 0},
        {"both cameras, protocol 4, PAL", 4, 1, 0, 1, 4, 1, 1280, 720, 480, 270, 720, 288, 352, 288},
        {"both cameras, protocol 4, NTSC", 4, 1, 0, 1, 3, 0, 1280, 720, 480, 270, 720, 480, 352, 240},
        {"front off, notification service", 2, 0, 0, 0, 3, 0, 0, 0, 480, 360, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memset(&SYS, 0, sizeof SYS);
        GetGlobalRegister()->net_service_type = c.service;
        SYS.usr_cfg.channel[0].enable = c.front_on;
        SYS.usr_cfg.channel[1].enable = c.rear_on;
        SYS.usr_cfg.record_channel[0].resolution = c.front_res;
        SYS.usr_cfg.record_channel[1].resolution = c.rear_res;
        SYS.usr_cfg.record_channel[0].normal_fps = 10;
        SYS.usr_cfg.record_channel[1].normal_fps = 5;
        SYS.usr_cfg.net_image_quality = 5;
        SYS.usr_cfg.videostd = c.video_std;
        SYS.video_standard = c.video_std;
        GetGlobalSystem()->SetVideoSTD(c.video_std);
        st_VideoEncParam p[4];
        memset(p, 0, sizeof p);
        load_encode_video_param(p);
        EXPECT_EQ(p[0].width, c.front_w);
        EXPECT_EQ(p[0].height, c.front_h);
        EXPECT_EQ(p[0].bEnable, c.front_w ? 1 : 0);
        if (c.front_w) {
            EXPECT_EQ(p[0].codec_type, 5);
            EXPECT_EQ(p[0].fps, 10);
            EXPECT_EQ(p[0].intra_time_msec, 1000);
            EXPECT_GE(p[0].bps, 102400);
        }
        EXPECT_EQ(p[2].width, c.pic2_w);
        EXPECT_EQ(p[2].height, c.pic2_h);
        if (c.pic2_w) {
            EXPECT_EQ(p[2].ch, 2);
            EXPECT_EQ(p[2].codec_type, 2);
            EXPECT_EQ(p[2].fps, 1);
            EXPECT_EQ(p[2].bps, 122880);
            EXPECT_EQ(p[2].qLevel, 5);
        }
        EXPECT_EQ(p[1].width, c.rear_w);
        EXPECT_EQ(p[1].height, c.rear_h);
        EXPECT_EQ(p[3].width, c.pic3_w);
        EXPECT_EQ(p[3].height, c.pic3_h);
    }
}

// Audio follows the recording setting of channel 0: with it at 0 the loader leaves the stream
// disabled and the init answers null; with it at 1 the same two calls give the one global handle,
// still without a time base.
TEST_F(Encoder, AudioParameters) {
    st_AudioEncParam a{};
    load_encode_audio_param(&a);
    EXPECT_EQ(a.bEnable, 0);
    EXPECT_EQ(gst_audio_enc_init(&a), nullptr);
    SYS.usr_cfg.record_channel[0].audio = 1;
    load_encode_audio_param(&a);
    const st_AudioEncParam want{0, 1, 1, 16, 8000, 1, 100000};
    EXPECT_EQ(memcmp(&a, &want, sizeof a), 0);
    _st_AUDIO_HANDLE* h = gst_audio_enc_init(&a);
    ASSERT_EQ(h, &audioHandle);
    EXPECT_EQ(h->sample_rate, 8000);
    EXPECT_EQ(h->time_base, 0);
    EXPECT_EQ(get_data_wdt_ref_audio_channel(), 1);
}

// ---- governor --------------------------------------------------------------------------------

TEST_F(Encoder, GovernorHalvesTheFrontRateUntilTwoMinutesOfOnTime) {
    gst_video_enc_init_context(0, 0);
    Channel(0, 5, 1280, 720, 4000000);
    CLogCapture log;
    // One pass every 100 ms from on-time 90 s (the write phase) to 130 s.
    for (int tenth = 900; tenth <= 1300; ++tenth) {
        // Integer division gives ten passes for each second: 900 to 909 are all 90 s. Repeated
        // passes, within a second or through the whole phase, must not halve the rate again.
        int on = tenth / 10;
        memory_management_enc_at(on, 1700000000 + on);
        EXPECT_EQ(GetGlobalRegister()->video_enc_bps_change, on < 120 ? 1 : 0) << tenth;
    }
    // The 401 passes leave just two calls: 4000000 halved to 2000000 at the start, then the
    // configured 4000000 again at 120 s, when tenth reaches 1200.
    EXPECT_EQ(m_pipe[0].rates, (std::vector<int>{2000000, 4000000}));
    EXPECT_TRUE(log.Contains("revert original bitrate) : Buff Usage 0.0, 30sec"));
}

TEST_F(Encoder, GovernorIsOneShotWhenTheWritePhaseComesLate) {
    gst_video_enc_init_context(0, 0);
    Channel(0, 5, 1280, 720, 4000000);
    // Started past the limit: the configured rate stays, whatever the boot phase does.
    for (int on = 200; on < 260; ++on) memory_management_enc_at(on, 1700000000 + on);
    // The first pass comes at 200 s, past the 120 s limit, so neither a reduction nor a revert may
    // reach the pipeline; even a call with the unchanged rate would fail here.
    EXPECT_TRUE(m_pipe[0].rates.empty());
    EXPECT_EQ(GetGlobalRegister()->video_enc_bps_change, 0);
}

TEST_F(Encoder, GovernorWithALowRateStillCountsAReduction) {
    gst_video_enc_init_context(0, 0);
    // One below 3 * 1024 * 1024 (3145728). The rate is too low to be halved, so the log reports no
    // change, yet the state moves to 1 and has to come back to 0 at 120 s like a real reduction.
    Channel(0, 5, 1280, 720, 3145727);
    CLogCapture log;
    memory_management_enc_at(10, 1700000010);
    EXPECT_TRUE(log.Contains("IPipeLine_SetBitrate : no change 3145727"));
    EXPECT_EQ(GetGlobalRegister()->video_enc_bps_change, 1);
    memory_management_enc_at(120, 1700000120);
    EXPECT_EQ(GetGlobalRegister()->video_enc_bps_change, 0);
    EXPECT_EQ(m_pipe[0].rates, (std::vector<int>{3145727}));
}

TEST_F(Encoder, ChangeBpsWithoutAContext) {
    // The video context is process-wide: cleared here by a fresh one without the front channel.
    gst_video_enc_init_context(0, 0);
    // The result is 0 here as it is when a front pipeline takes the new rate, so a caller cannot
    // tell from it whether a rate was set.
    EXPECT_EQ(gst_video_enc_change_bps(1), 0);
    memory_management_enc_at(10, 1700000010);
    EXPECT_EQ(GetGlobalRegister()->video_enc_bps_change, 1);  // nothing to reduce: state still moves
}

// ---- media data check ---------------------------------------------------------------------------

TEST_F(Encoder, SilentStreamsRequestARestart) {
    // The silent counts are taken off the end of eleven checks: 10 leaves a single arrival at
    // check 0, 5 leaves arrivals at checks 0 to 5. In mask each late channel sets the bit of its
    // number, so audio, channel 4, is 0x10; records is the number of shutdown lines expected in
    // the log.
    struct Case {
        const char* name;
        int silent_front_checks;  // checks without front frames
        int silent_rear_checks;
        int silent_audio_checks;
        unsigned mask;
        int records;
    };
    const Case cases[] = {
        {"all flowing", 0, 0, 0, 0, 0},
        {"audio silent 20 s", 0, 0, 10, 0x10, 1},
        {"front silent 20 s", 10, 0, 0, 0x1, 1},
        {"front 20 s and rear 10 s", 10, 5, 0, 0x3, 1},
        {"front and audio", 10, 0, 10, 0x11, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        data_wdt_ctx_clear();
        GetGlobalRegister()->sys_status = 0;
        data_wdt_register(0, 1);
        data_wdt_register(1, 1);
        data_wdt_register(4, 1);
        CLogCapture log;
        unsigned mask = 0;
        // Registration counts as an arrival, so the first check always sees one.
        for (int check = 0; check < 11; ++check) {
            if (check < 11 - c.silent_front_checks) encoder_add_dataCount(0);
            if (check < 11 - c.silent_rear_checks) encoder_add_dataCount(1);
            if (check < 11 - c.silent_audio_checks) encoder_add_dataCount(4);
            // Checks are 2 s apart, so check 10 is 20 s after the first. In the front and rear row
            // the last front frame is then 20 s old and the last rear frame 10 s old, and both
            // bits are expected together: 0x1 | 0x2 = 0x3.
            mask = encoder_check_data(1700000000 + 2 * check);
            if (mask) break;
        }
        EXPECT_EQ(mask, c.mask);
        std::string text = log.Text();
        int records = 0;
        for (size_t at = text.find("watchdog shutdown"); at != std::string::npos;
             at = text.find("watchdog shutdown", at + 1))
            records++;
        EXPECT_EQ(records, c.records);
        EXPECT_EQ(GetGlobalRegister()->sys_status, c.mask ? 16 : 0);
        if (c.mask) {
            EXPECT_TRUE(log.Contains("frame loss! system reboot...."));
        }
    }
}

// ---- glue callbacks ---------------------------------------------------------------------------

TEST_F(Encoder, FrontCallbackEnqueuesACopyAndReleasesIt) {
    gst_video_enc_init_context(0, 0);
    st_VIDEO_HANDLE* h = Channel(0, 5, 1280, 720, 4000000);
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)i;
    kv_enc_frame_info info = frame(1000, 1, 1700000001, 250000);
    on_new_buffer_from_source_front_h264(h, &info, data.data(), 1000);
    ASSERT_EQ(g_video.size(), 1u);
    const _st_VideoBuffer& r = g_video[0].rec;
    EXPECT_EQ(r.stream_kind, 5);
    EXPECT_EQ(r.channel, 0);
    EXPECT_EQ(r.size, 1000);
    EXPECT_EQ(r.width, 1280);
    EXPECT_EQ(r.height, 720);
    EXPECT_EQ(r.key_frame, 1);
    EXPECT_EQ(r.seconds, 1700000001);
    EXPECT_EQ(r.microseconds, 250000);
    EXPECT_EQ(g_video[0].bytes, data);
    EXPECT_EQ(gst_buffer_alloc_count(), 0);  // the callback's reference is gone
    EXPECT_EQ(data_wdt_entry(0)->update_count, 2u);  // registration counts one

    // A description whose size differs: logged; the record carries the bytes really copied.
    CLogCapture log;
    // The description claims 4000 bytes while 1000 are handed in; a copy that followed the
    // description would read past the end of data.
    info = frame(4000, 0);
    on_new_buffer_from_source_front_h264(h, &info, data.data(), 1000);
    EXPECT_TRUE(log.Contains("raw buffer assert, video.buf_size(4000) != raw_size(1000)"));
    ASSERT_EQ(g_video.size(), 2u);
    EXPECT_EQ(g_video[1].rec.size, 1000);
    EXPECT_EQ(g_video[1].bytes.size(), 1000u);

    // Empty frames and missing data are not counted or enqueued.
    on_new_buffer_from_source_front_h264(h, &info, data.data(), 0);
    on_new_buffer_from_source_front_h264(h, nullptr, data.data(), 10);
    EXPECT_EQ(g_video.size(), 2u);
}

TEST_F(Encoder, PicturesAreAlwaysKeyFrames) {
    gst_video_enc_init_context(0, 0);
    st_VIDEO_HANDLE* h2 = Channel(2, 2, 480, 270, 122880);
    st_VIDEO_HANDLE* h3 = Channel(3, 2, 352, 240, 122880);
    // FF D8 is the JPEG start-of-image marker; zeros are enough for the rest, as the bytes are
    // passed on undecoded. The description below has key flag 0, so the 1 in the records must come
    // from the picture callbacks.
    uint8_t data[64] = {0xFF, 0xD8};
    kv_enc_frame_info info = frame(64, 0);
    on_new_buffer_from_source_front_image(h2, &info, data, 64);
    on_new_buffer_from_source_rear_image(h3, &info, data, 64);
    ASSERT_EQ(g_video.size(), 2u);
    EXPECT_EQ(g_video[0].rec.channel, 2);
    EXPECT_EQ(g_video[0].rec.key_frame, 1);
    EXPECT_EQ(g_video[0].rec.stream_kind, 2);
    EXPECT_EQ(g_video[1].rec.channel, 3);
    EXPECT_EQ(g_video[1].rec.key_frame, 1);
    EXPECT_EQ(g_video[1].rec.width, 352);
}

TEST_F(Encoder, RearCameraLossDropsUntilTheNextKeyFrame) {
    gst_video_enc_init_context(0, 0);
    st_VIDEO_HANDLE* h = Channel(1, 5, 720, 480, 2000000);
    uint8_t data[100] = {};
    auto push = [&](int key) {
        kv_enc_frame_info info = frame(100, key);
        on_new_buffer_from_source_rear_h264(h, &info, data, 100);
    };
    CLogCapture log;
    push(1);
    push(0);
    GetGlobalRegister()->ext_cam_video_loss = 1;
    push(0);
    // A key frame that arrives during the loss is dropped as well and does not end the drop state,
    // which still reads 1 afterwards.
    push(1);
    EXPECT_EQ(gst_video_enc_get_loss(h), 1);
    GetGlobalRegister()->ext_cam_video_loss = 0;
    // The signal is back, but this frame and the next depend on pictures that were dropped, so
    // they are dropped too. The key frame after them needs no earlier picture, and recording
    // resumes with it.
    push(0);
    push(0);
    push(1);
    push(0);
    std::vector<int> keys;
    for (const SeenVideo& s : g_video) keys.push_back(s.rec.key_frame);
    // Of the eight pushes, 1 0 come before the loss, 0 1 fall into it, 0 0 wait for a key frame
    // and 1 0 come after: the first and last pairs remain.
    EXPECT_EQ(keys, (std::vector<int>{1, 0, 1, 0}));
    std::string text = log.Text();
    EXPECT_EQ(text.find("LOSS detected"), text.rfind("LOSS detected"));  // once
    EXPECT_TRUE(log.Contains("rear-cam detected, now start new I-frame"));
    EXPECT_EQ(gst_video_enc_get_loss(h), 0);
    EXPECT_EQ(gst_video_enc_get_loss(nullptr), -1);
    // Every frame was counted, dropped or not.
    EXPECT_EQ(data_wdt_entry(1)->update_count, 1u + 8u);
}

TEST_F(Encoder, ChannelChecksAndFrontBitrateSwitch) {
    CLogCapture log;
    // Standard 7 is reported in the log but does not spoil the context: the front channel set up
    // in it below works, and so does its rate switch.
    gst_video_enc_init_context(7, 0);
    st_VideoEncParam p{};
    p.bEnable = 1;
    EXPECT_EQ(gst_video_enc_init_channel(&p, 4), nullptr);
    EXPECT_TRUE(log.Contains("input ch error(4)"));
    EXPECT_TRUE(log.Contains("Input Config Error : videoStd 7"));
    p.bEnable = 0;
    EXPECT_EQ(gst_video_enc_init_channel(&p, 0), nullptr);

    Channel(0, 5, 1280, 720, 4000000);
    EXPECT_EQ(gst_video_enc_change_bps(1), 0);
    EXPECT_EQ(gst_video_enc_change_bps(0), 0);
    EXPECT_EQ(m_pipe[0].rates, (std::vector<int>{2000000, 4000000}));
    EXPECT_TRUE(log.Contains("IPipeLine_SetBitrate 4000000 -> 2000000, 0"));
}

TEST_F(Encoder, PictureChannelWithoutItsCameraIsSkipped) {
    gst_video_enc_init_context(0, 0);
    st_VideoEncParam p{};
    p.bEnable = 1;
    p.ch = 2;
    p.codec_type = 2;
    p.width = 480;
    p.height = 360;
    p.fps = 1;
    ASSERT_NE(gst_video_enc_init_channel(&p, 2), nullptr);
    CLogCapture log;
    // Channel 2 was initialised alone, without its camera on channel 0, so there is no pipeline to
    // attach the pictures to. That is skipped, not failed: the result is still 0 and the log line
    // is the trace of it.
    EXPECT_EQ(make_gst_video_pipe_lunch(), 0);
    EXPECT_EQ(gst_video_enc_handle(2)->pipeline, nullptr);
    EXPECT_TRUE(log.Contains("channel 2 has no video pipeline"));
}

// The front camera switched off with a picture service: the picture channel has no pipeline
// and must not be watched for frames, or the data check restarts the recorder at every boot.
TEST_F(Encoder, ChannelWithoutAPipelineIsNotWatched) {
    for (int service : {2, 4}) {
        SCOPED_TRACE(service);
        memset(&SYS, 0, sizeof SYS);
        data_wdt_ctx_clear();
        GetGlobalRegister()->sys_status = 0;
        GetGlobalRegister()->net_service_type = service;
        SYS.usr_cfg.channel[0].enable = 0;
        SYS.usr_cfg.record_channel[0].normal_fps = 10;
        SYS.usr_cfg.net_image_quality = 5;
        st_VideoEncParam p[4];
        memset(p, 0, sizeof p);
        load_encode_video_param(p);
        ASSERT_EQ(p[2].bEnable, 1);
        gst_video_enc_init_context(0, 0);
        for (int ch = 0; ch < 4; ++ch) gst_video_enc_init_channel(&p[ch], ch);
        EXPECT_EQ(make_gst_video_pipe_lunch(), 0);
        CLogCapture log;
        unsigned mask = 0;
        // No arrival is reported in this loop, so a channel still being watched would reach 20 s
        // of silence at the eleventh check, the span that raises the alarm in
        // SilentStreamsRequestARestart.
        for (int check = 0; check < 11 && !mask; ++check) mask = encoder_check_data(1700000000 + 2 * check);
        EXPECT_EQ(mask, 0u);
        EXPECT_FALSE(log.Contains("frame loss!"));
        EXPECT_EQ(GetGlobalRegister()->sys_status, 0u);
        for (int ch = 0; ch < 4; ++ch) {
            if (!gst_video_enc_handle(ch)->pipeline) {
                EXPECT_EQ(data_wdt_entry(ch)->registered.load(), 0u) << ch;
            }
        }
    }
}

// Both cameras at once, with a gamma file on the card: the front pipeline alone programs the
// statistics engine and the resizer, the rear one records without its exposure loop, and both
// deliver frames (run under the thread sanitizer too: the previewers' set-ups overlap). The one
// resizer serves whichever camera has the picture stream, the front's or only the rear's.
TEST_F(Encoder, TwoCamerasShareTheImagePipe) {
    for (int picture : {2, 3}) {
        SCOPED_TRACE(picture);
        m_root->write(
            "/mnt/mmc0/gamma.cfg",
            "bypass_r = 0\nbypass_g = 0\nbypass_b = 0\ntbl_sel = 0\ntbl_size = 0\n10\n20\n30\n40\n");
        sim_aew_reset();
        sim_capture_reset();
        sim_previewer_reset();
        sim_codec_reset();
        {
            std::lock_guard<std::mutex> lock(g_sink_mutex);
            g_video.clear();
        }
        // Removes the wait for the codec engine to settle. The setting is static and outlives the
        // pipelines, so it is put back to 2000 once they are finalized.
        CVideoPipeLine::SetEngineSettleMs(0);
        gst_video_enc_init_context(0, 0);
        // Both picture channels use 160 x 96, unlike either camera's size, so the same resizer
        // check serves both rounds and shows that the resizer ran for the pictures.
        const int sizes[4][2] = {{320, 240}, {720, 480}, {160, 96}, {160, 96}};
        for (int ch = 0; ch < 4; ++ch) {
            st_VideoEncParam p{};
            p.bEnable = ch < 2 || ch == picture;
            p.ch = ch;
            p.codec_type = ch < 2 ? 5 : 2;
            p.width = sizes[ch][0];
            p.height = sizes[ch][1];
            p.fps = ch < 2 ? 10 : 1;
            p.bps = 300000;
            p.qLevel = 3;
            // One picture channel is disabled in each round and must come back null, so the handle
            // is compared with the enable flag.
            ASSERT_EQ(gst_video_enc_init_channel(&p, ch) != nullptr, p.bEnable == 1) << ch;
        }
        CLogCapture log;
        ASSERT_EQ(gst_video_enc_create_pipe(), 0);
        auto frames = [](int ch) {
            std::lock_guard<std::mutex> lock(g_sink_mutex);
            int n = 0;
            for (const SeenVideo& v : g_video) n += v.rec.channel == ch;
            return n;
        };
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Ends as soon as each stream has delivered enough. At the 30 s limit it falls through, so
        // a stalled stream fails the counts below, after the pipelines have been taken down,
        // instead of hanging the test.
        while ((frames(0) < 5 || frames(1) < 5 || frames(picture) < 1) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gst_video_enc_finalize_pipe();
        CVideoPipeLine::SetEngineSettleMs(2000);
        EXPECT_GE(frames(0), 5);
        EXPECT_GE(frames(1), 5);
        EXPECT_GE(frames(picture), 1);
        int w2 = 0, h2 = 0;
        sim_resizer_output(&w2, &h2);
        EXPECT_EQ(w2, 160);
        EXPECT_EQ(h2, 96);
        // One programming of the statistics engine for two running cameras: a second would mean
        // that the rear had started an exposure loop of its own.
        EXPECT_EQ(sim_aew_get().set_params, 1);
        EXPECT_TRUE(log.Contains("/dev/video1: exposure loop and resizer belong to the front camera"));
        EXPECT_EQ(sim_previewer_get().modules[PREV_GAMMA].table.size(), 64u * 4);
        sim_capture_reset();
        sim_aew_reset();
    }
}

// The rear camera starts late (its start waits on the codec engine) after the front's exposure
// loop has set the previewer's white balance, colour matrices and edge filter: the rear's start
// leaves them as they are, since the loop sends only what changes.
TEST_F(Encoder, LateRearStartKeepsTheFrontsPreviewerSettings) {
    sim_aew_reset();
    sim_capture_reset();
    sim_previewer_reset();
    sim_codec_reset();
    sim_capture_set_clock([] { return (int64_t)1700000000000000ll; });  // statistics only when pushed
    CVideoPipeLine::SetEngineSettleMs(0);
    auto* front = static_cast<CVideoPipeLine*>(CreateVideoPipeLine("/dev/video0", nullptr));
    auto* rear = static_cast<CVideoPipeLine*>(CreateVideoPipeLine("/dev/video1", nullptr));
    // Ends both threads also after a failed assertion.
    auto end = [](IPipeLine* p) {
        IPipeLine_CleanUp(p);
        IPipeLine_Destroy(p);
        CVideoPipeLine::SetEngineSettleMs(2000);
    };
    // Locals are destroyed in reverse order, so the rear pipeline is cleaned up and destroyed
    // before the front one it was tied to by ShareImagePipeUnits.
    std::unique_ptr<IPipeLine, decltype(end)> front_guard(front, end), rear_guard(rear, end);
    front->ShareImagePipeUnits(rear);
    IPipeLine_SetResolution(front, 640, 480);
    IPipeLine_SetResolution(rear, 640, 480);
    ASSERT_EQ(IPipeLine_Prepare(front), 0);

    const int kLoopModules[] = {PREV_WB, PREV_RGB2RGB_1, PREV_RGB2RGB_2, PREV_YEE};
    // True when each of the four modules is present and was last written by a PREV_S_PARAM_RT
    // request. A later write through a different request turns it false again, which is how the
    // check after the rear's start notices overwritten settings.
    auto set_by_the_loop = [&](const sim_previewer_state& ps) {
        for (int m : kLoopModules) {
            auto it = ps.modules.find(m);
            if (it == ps.modules.end() || it->second.last_request != PREV_S_PARAM_RT) return false;
        }
        return true;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!set_by_the_loop(sim_previewer_get()) && std::chrono::steady_clock::now() < until) {
        // With the clock fixed, statistics come just from these pushes; they are repeated until
        // the loop's writes show up in the previewer's state.
        sim_aew_push(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sim_previewer_state before = sim_previewer_get();
    ASSERT_TRUE(set_by_the_loop(before)) << "the front's first exposure update";

    ASSERT_EQ(IPipeLine_Prepare(rear), 0);
    while (!sim_capture_get("/dev/video1").streaming && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(sim_capture_get("/dev/video1").streaming);
    sim_previewer_state after = sim_previewer_get();
    EXPECT_TRUE(set_by_the_loop(after));
    for (int m : kLoopModules) {
        EXPECT_EQ(after.modules[m].defaults, before.modules[m].defaults) << m;
        EXPECT_FALSE(after.modules[m].block.empty()) << m;
    }
    EXPECT_EQ(after.cont_config, before.cont_config);
    sim_capture_reset();
    sim_aew_reset();
}

// The luma plane of a JPEG picture (width 0 when it does not decode).
struct Luma {
    int width = 0, height = 0;
    std::vector<uint8_t> plane;  // lines `width` long
};
// Decodes one picture with libavcodec. A failure at any stage leaves the width at 0 and still
// reaches the frees at the end, which accept null, so each path releases what it allocated.
Luma decode_jpeg_luma(const std::vector<uint8_t>& jpeg) {
    Luma out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (ctx && pkt && frame && avcodec_open2(ctx, codec, nullptr) == 0) {
        // The packet borrows the vector's bytes: it holds no buffer reference, so av_packet_free
        // leaves them alone. The cast is needed because the field is not const.
        pkt->data = const_cast<uint8_t*>(jpeg.data());
        pkt->size = (int)jpeg.size();
        if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0) {
            out.width = frame->width;
            out.height = frame->height;
            // FFmpeg may pad its lines, so linesize can exceed the width; copying line by line
            // gives a plane where pixel x of line y is at y * width + x.
            for (int y = 0; y < frame->height; ++y)
                out.plane.insert(out.plane.end(), frame->data[0] + (size_t)y * frame->linesize[0],
                                 frame->data[0] + (size_t)y * frame->linesize[0] + frame->width);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

// The camera's stamp (64 blocks in the first eight lines of a `source_width` wide picture),
// read from that picture scaled to the decoded size.
uint64_t read_scaled_stamp(const Luma& pic, int source_width, int source_height) {
    int bw = source_width / 64;
    int y = 4 * pic.height / source_height;
    uint64_t bits = 0;
    for (int b = 0; b < 64; ++b) {
        // Samples the middle of the block, away from edges blurred by scaling and JPEG. For a
        // source 480 wide, bw is 7 and block 63 has its centre at 63 * 7 + 3 = 444, which lands on
        // 444 * 352 / 480 = 325 in a picture 352 wide.
        int x = (b * bw + bw / 2) * pic.width / source_width;
        // Brighter than mid-grey reads as 1, and block 0 is the lowest bit. The shifted 1 must be
        // 64 bits wide, as a 32-bit int could not reach blocks 32 to 63.
        if (pic.plane[(size_t)y * pic.width + x] > 128) bits |= (uint64_t)1 << b;
    }
    return bits;
}

// Both cameras with both picture streams: the front owns the one resizer and runs it at its
// picture size; the rear's buffers hold that picture, and its pictures are made from it,
// scaled to the rear channel's size: each carries the camera's stamp of its frame.
TEST_F(Encoder, RearPicturesComeFromTheFrontsResizerSize) {
    struct Row {
        int front_w, front_h, rear_w, rear_h;
    };
    for (const Row& row : {Row{480, 270, 352, 240}, Row{480, 360, 352, 288}, Row{160, 96, 160, 96}}) {
        SCOPED_TRACE(::testing::Message() << row.front_w << "x" << row.front_h << " " << row.rear_w << "x"
                                          << row.rear_h);
        sim_aew_reset();
        sim_capture_reset();
        sim_previewer_reset();
        sim_codec_reset();
        {
            std::lock_guard<std::mutex> lock(g_sink_mutex);
            g_video.clear();
        }
        CVideoPipeLine::SetEngineSettleMs(0);
        gst_video_enc_init_context(0, 0);
        const int sizes[4][2] = {{640, 480}, {720, 480}, {row.front_w, row.front_h}, {row.rear_w, row.rear_h}};
        for (int ch = 0; ch < 4; ++ch) {
            st_VideoEncParam p{};
            p.bEnable = 1;
            p.ch = ch;
            p.codec_type = ch < 2 ? 5 : 2;
            p.width = sizes[ch][0];
            p.height = sizes[ch][1];
            p.fps = ch < 2 ? 10 : 1;
            p.bps = 300000;
            p.qLevel = 5;
            ASSERT_NE(gst_video_enc_init_channel(&p, ch), nullptr) << ch;
        }
        ASSERT_EQ(gst_video_enc_create_pipe(), 0);
        // Copies the records out under the sink's lock, so the caller can walk them while the
        // pipelines' threads keep adding.
        auto pictures = [](int ch) {
            std::lock_guard<std::mutex> lock(g_sink_mutex);
            std::vector<SeenVideo> out;
            for (const SeenVideo& v : g_video)
                if (v.rec.channel == ch) out.push_back(v);
            return out;
        };
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((pictures(3).size() < 2 || pictures(2).size() < 2) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gst_video_enc_finalize_pipe();
        CVideoPipeLine::SetEngineSettleMs(2000);
        int w2 = 0, h2 = 0;
        sim_resizer_output(&w2, &h2);
        EXPECT_EQ(w2, row.front_w);
        EXPECT_EQ(h2, row.front_h);
        std::vector<SeenVideo> rear = pictures(3);
        EXPECT_GE(rear.size(), 2u);
        EXPECT_GE(pictures(2).size(), 2u);
        for (const SeenVideo& v : rear) {
            Luma pic = decode_jpeg_luma(v.bytes);
            // An ASSERT, because read_scaled_stamp indexes the plane by these sizes, and a picture
            // that failed to decode has an empty plane.
            ASSERT_EQ(pic.width, row.rear_w);
            ASSERT_EQ(pic.height, row.rear_h);
            // The stamp was laid out across the front-sized picture, so that is the source size
            // here, not the rear channel's.
            uint64_t stamp = read_scaled_stamp(pic, row.front_w, row.front_h);
            // Milliseconds, cut to 32 bits like the upper half of the stamp they are compared
            // with. The product is formed in 64 bits first: 1700000000 s is 1700000000000 ms,
            // which leaves 3487918080 after the cut.
            uint32_t ms = (uint32_t)((uint64_t)(uint32_t)v.rec.seconds * 1000 + (uint32_t)v.rec.microseconds / 1000);
            EXPECT_EQ((uint32_t)(stamp >> 32), ms) << "the stamp of the picture's own frame";
        }
        sim_capture_reset();
        sim_aew_reset();
    }
}

// Whether a thread of this process carries the name.
bool thread_named(const char* name) {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        FILE* f = fopen(path.c_str(), "r");
        // A thread can end between the listing and the open; its file is then gone and the entry
        // is passed over.
        if (!f) continue;
        char comm[32] = {};
        // The line read ends in a newline, so just the length of name is compared, and a longer
        // thread name with the same beginning would match too. Linux keeps 15 characters of a
        // thread name, enough for the 11 of /dev/video0.
        if (fgets(comm, sizeof comm, f)) found = found || strncmp(comm, name, strlen(name)) == 0;
        fclose(f);
    }
    closedir(dir);
    return found;
}

// A shutdown raised while the encode thread is still making its pipeline (the camera's thread
// started, the codec engine settling): the shutdown's wait for the threads covers the encoder
// from that moment, the encoder ends well within the wait, and the camera's thread is joined,
// not left to the process's exit.
TEST_F(Encoder, ShutdownWhileThePipelineIsMadeWaitsForItsTeardown) {
    sim_capture_reset();
    sim_aew_reset();
    sim_previewer_reset();
    sim_codec_reset();
    SYS.usr_cfg.channel[0].enable = 1;
    SYS.usr_cfg.record_channel[0].resolution = 2;  // 320 x 240
    SYS.usr_cfg.record_channel[0].normal_fps = 10;
    CGlobalStatus* st = GetGlobalStatus();
    st->SetThreadQuit(0);
    st->SetShutdown(0);
    // Holds the encode thread in its set-up for 1.5 s, the window in which the quit below has to
    // arrive.
    CVideoPipeLine::SetEngineSettleMs(1500);
    const int left_before = CThread::LeftCount();
    std::atomic<bool> ended{false};
    std::thread encoder([&] {
        EncodeThread(nullptr);
        ended = true;
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The camera thread's name is the sign that the pipeline is being made; a quit raised earlier
    // would test a shutdown with no camera thread to join.
    while (!thread_named("/dev/video0") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(thread_named("/dev/video0"));
    st->SetThreadQuit(1);
    // Read right after the quit: if the encoder marked itself just once its pipeline was complete,
    // the mark would be missing here and the shutdown would go on without it.
    EXPECT_NE(st->GetShutdownThreadB(THREAD_ID_ENCODE), 0u) << "the shutdown would not wait for the encoder";
    st->SetShutdown(SHUTDOWN_RELEASE_ALL);
    // The shutdown's wait: at most 40 s for the marks to clear; the thread ends right after.
    until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (st->GetShutdownThreadB(THREAD_ID_ENCODE) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(st->GetShutdownThreadB(THREAD_ID_ENCODE), 0u);
    until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended.load());
    // A std::thread still joinable when it is destroyed terminates the process; the checks above
    // are EXPECTs, so a failed one still leads to this join.
    encoder.join();
    CVideoPipeLine::SetEngineSettleMs(2000);
    EXPECT_EQ(gst_video_enc_handle(0)->pipeline, nullptr);
    EXPECT_FALSE(thread_named("/dev/video0"));
    EXPECT_EQ(CThread::LeftCount(), left_before);
    st->SetThreadQuit(0);
    st->SetShutdown(0);
    sim_capture_reset();
    sim_aew_reset();
}

TEST_F(Encoder, AudioBlocksAreAnchoredOneLatencyBeforeTheFirstBlock) {
    SYS.usr_cfg.record_channel[0].audio = 1;
    st_AudioEncParam a{};
    load_encode_audio_param(&a);
    _st_AUDIO_HANDLE* h = gst_audio_enc_init(&a);
    ASSERT_NE(h, nullptr);
    // One byte longer than a normal block, so that the call with 801 bytes below stays inside it.
    std::vector<unsigned char> block(801, 0xFF);
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    // 800 * 1000000000 / 7997 is 100037514 ns, the length of 800 samples at 7997 Hz. The first
    // factor is a long long because the product does not fit in 32 bits.
    kv_audio_time_info t{0, 800ll * 1000000000 / 7997};
    on_new_buffer_audio(h, &t, block.data(), 800);
    gettimeofday(&after, nullptr);
    // The second block starts one block length into the stream; its stamp has to follow from this
    // offset, not from the moment of the call.
    t.offset_ns = 800ll * 1000000000 / 7997;
    CLogCapture log;
    on_new_buffer_audio(h, &t, block.data(), 801);
    EXPECT_TRUE(log.Contains("!!!!!! audio read size 801 !!!!"));
    ASSERT_EQ(g_audio.size(), 2u);
    auto us = [](int64_t s, int64_t u) { return s * 1000000 + u; };
    int64_t first = us(g_audio[0].seconds, g_audio[0].microseconds);
    // The first stamp lies 100000 us before the wall-clock time of the callback. That time falls
    // between the two readings, so both bounds are moved back by the same amount.
    EXPECT_GE(first, us(before.tv_sec, before.tv_usec) - 100000);
    EXPECT_LE(first, us(after.tv_sec, after.tv_usec) - 100000);
    int64_t second = us(g_audio[1].seconds, g_audio[1].microseconds);
    EXPECT_NEAR(second - first, 100037, 1);  // 800 samples of the 7997 Hz stream clock
    EXPECT_EQ(g_audio[0].unused1, 2);
    EXPECT_EQ(g_audio[0].size, 800);
    // An unexpected size is logged but neither dropped nor cut: the engine gets all 801 bytes.
    EXPECT_EQ(g_audio[1].size, 801);
    EXPECT_EQ(data_wdt_entry(4)->update_count, 1u + 2u);
    // A restart of the capture clears the time base: the next block anchors anew.
    h->time_base = 0;
    t.offset_ns = 0;
    on_new_buffer_audio(h, &t, block.data(), 800);
    EXPECT_NE(h->time_base, 0);
}
