// The codec engine handle and the H.264 and JPEG encoders, on the libavcodec stand-in of the
// codec chip; what they produce is read back with an independent decoder.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "cmem.h"
#include "codec_test_helper.h"
#include "dr_log.h"
#include "sim_codec.h"
#include "temp_root.h"
#include "ticodec.h"

namespace {

constexpr int kMiB = 1 << 20;

// Opens the engine before each test, since the encoders work through the shared CERunTime. The
// arena use is noted first, so the memory helpers count only what the test itself takes. The
// engine is closed as often as it was opened before the simulated codec is reset, which also
// clears failures a test armed but never used.
class Codec : public ::testing::Test {
protected:
    void SetUp() override {
        sim_codec_reset();
        m_held = sim_cmem_used();  // earlier tests may keep a stuck thread's buffers for good
        ASSERT_NE(CERunTime.OpenCodecEngine(), nullptr);
    }
    // Exactly `bytes` of the arena left to hand out, and what this test holds of it.
    void arena_room(size_t bytes) { sim_cmem_set_capacity(m_held + bytes); }
    // Relative to the start of the test, so zero means that everything taken since then was given
    // back.
    size_t cmem_used() const { return sim_cmem_used() - m_held; }
    size_t m_held = 0;
    void TearDown() override {
        while (CERunTime.OpenCount() > 0) CERunTime.CloseCodecEngine();
        sim_codec_reset();
    }
    TempRoot m_root;
};

// Gives each frame number its own microsecond value, 1000 apart, so a test can tell whether the
// encoder passed the right time stamp through. Frame 14, for example, gets 14000. This is not the
// real spacing of frames.
kv_video_frame_info frame_at(int sec, int frame_no) {
    kv_video_frame_info in{};
    in.sec = (uint32_t)sec;
    in.usec = (uint32_t)frame_no * 1000;
    in.frame_no = frame_no;
    return in;
}

}  // namespace

// The stand-in encodes H.264 through libavcodec's libx264 encoder.
TEST(CodecEngine, LibavcodecHasLibx264) {
    EXPECT_NE(avcodec_find_encoder_by_name("libx264"), nullptr);
    EXPECT_NE(avcodec_find_encoder(AV_CODEC_ID_MJPEG), nullptr);
}

// Uses no fixture, because the fixture's own open would already have raised the counts that are
// checked here.
TEST(CodecEngine, OpenCountAndRuntime) {
    TempRoot root;
    sim_codec_reset();
    CLogCapture log;
    Engine_Handle a = CERunTime.OpenCodecEngine();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(CERunTime.OpenCodecEngine(), a);
    EXPECT_TRUE(log.Contains("CodecEngine is already created"));
    EXPECT_EQ(CERunTime.OpenCount(), 2);
    // The second open only raised the count; the runtime was started once.
    EXPECT_EQ(sim_codec_runtime_state().gt_init_count, 1);
    CERunTime.CloseCodecEngine();
    // The first of two closes must leave the engine usable for the other holder; only the second
    // one shuts the runtime down.
    EXPECT_EQ(CERunTime.GetCodecEngine(), a);
    EXPECT_EQ(sim_codec_runtime_state().exit_count, 0);
    CERunTime.CloseCodecEngine();
    EXPECT_EQ(CERunTime.GetCodecEngine(), nullptr);
    EXPECT_EQ(sim_codec_runtime_state().exit_count, 1);
    EXPECT_EQ(sim_codec_runtime_state().engines_open, 0);
    CERunTime.CloseCodecEngine();  // one close too many changes nothing
    EXPECT_EQ(CERunTime.OpenCount(), 0);

    // A failed open leaves it closed; the next open starts the runtime again and succeeds.
    sim_codec_fail(SIM_CODEC_ENGINE_OPEN, nullptr, 1);
    EXPECT_EQ(CERunTime.OpenCodecEngine(), nullptr);
    EXPECT_TRUE(log.Contains("Failed to open codec engine codec"));
    EXPECT_EQ(CERunTime.OpenCount(), 0);
    EXPECT_NE(CERunTime.OpenCodecEngine(), nullptr);
    // Three starts in all: the first open, the one that failed and the one that succeeded after
    // it. The nested open and the surplus close add none.
    EXPECT_EQ(sim_codec_runtime_state().gt_init_count, 3);
    CERunTime.CloseCodecEngine();
}

// The records the codec receives for each stream the recorder makes.
TEST_F(Codec, H264RecordsPerResolutionAndRate) {
    struct Case {
        int width, height, fps, bitrate, maxHeight;
    };
    // The last column is the height rounded up to a multiple of 16: 1080 becomes 1088 and 360
    // becomes 368, while 720, 480 and 576 already fit.
    const Case cases[] = {{1920, 1080, 30, 8000000, 1088},
                          {1280, 720, 10, 3145728, 720},
                          {720, 480, 10, 1048576, 480},
                          {720, 576, 25, 2000000, 576},
                          {640, 360, 5, 102400, 368}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width * 10000 + c.height);
        CTiH264Enc enc(0, c.width, c.height, c.fps, c.bitrate);
        ASSERT_EQ(enc.Open(), 0);
        VIDENC1_Params p;
        VIDENC1_DynamicParams d;
        ASSERT_EQ(sim_codec_last_video(&p, &d), 0);
        // Whole records are compared in one go, so a change in any field shows up. Frame rates are
        // given in thousandths, 30 as 30000, and the height here is the rounded one, while the
        // dynamic record below carries the real height.
        const VIDENC1_Params wantP = {48, 2, 2, c.maxHeight, c.width, c.fps * 1000, 10485760, 1, 0, 9, 0, -1};
        EXPECT_EQ(memcmp(&p, &wantP, sizeof(p)), 0);
        const VIDENC1_DynamicParams wantD = {
            48, c.height, c.width, c.fps * 1000, c.fps * 1000, c.bitrate, c.fps, 0, 0, -1, 1, 0};
        EXPECT_EQ(memcmp(&d, &wantD, sizeof(d)), 0);
        EXPECT_EQ(sim_codec_last_status_size(), 156);

        // Reset applies the new bit rate and asks for an IDR frame.
        ASSERT_EQ(enc.Reset(c.bitrate / 2), 0);
        ASSERT_EQ(sim_codec_last_video(nullptr, &d), 0);
        // Starting from the opening record proves that Reset changes these two fields and nothing
        // else.
        VIDENC1_DynamicParams wantR = wantD;
        wantR.targetBitRate = c.bitrate / 2;
        wantR.forceFrame = 3;
        EXPECT_EQ(memcmp(&d, &wantR, sizeof(d)), 0);
    }
    // Each encoder went out of scope at the end of its round, so its destructor must have released
    // the codec instance.
    EXPECT_EQ(sim_codec_instances(), 0);
}

TEST_F(Codec, JpegRecordsAndQualityLevels) {
    struct Case {
        int width, height, level, factor, maxHeight;
    };
    // Levels 0 to 6 each have their own factor. Those outside the range, here 7 and -1, fall back
    // to 80, the factor of level 3. The maximum height is again rounded up to 16, so 270 becomes
    // 272.
    const Case cases[] = {{480, 270, 0, 55, 272}, {480, 360, 1, 65, 368}, {352, 240, 2, 70, 240},
                          {352, 288, 3, 80, 288}, {480, 270, 4, 83, 272}, {480, 270, 5, 85, 272},
                          {480, 270, 6, 87, 272}, {480, 270, 7, 80, 272}, {480, 270, -1, 80, 272}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        CTiJpegEnc enc(0, c.width, c.height, 1, 122880, c.level);
        EXPECT_EQ(enc.QualityFactor(), c.factor);
        ASSERT_EQ(enc.Open(), 0);
        IMGENC1_Params p;
        IMGENC1_DynamicParams d;
        ASSERT_EQ(sim_codec_last_image(&p, &d), 0);
        const IMGENC1_Params wantP = {24, c.maxHeight, c.width, 0, 1, 1};
        EXPECT_EQ(memcmp(&p, &wantP, sizeof(p)), 0);
        const IMGENC1_DynamicParams wantD = {32, 0, 9, c.height, c.width, c.width, 0, c.factor};
        EXPECT_EQ(memcmp(&d, &wantD, sizeof(d)), 0);
        EXPECT_EQ(sim_codec_last_status_size(), 160);
    }
}

// Every second starts with an IDR frame when Reset comes before its frame 0; the stream
// decodes back frame for frame.
TEST_F(Codec, H264KeyFramesAndCountersDecodeBack) {
    const int w = 352, h = 240, fps = 15, seconds = 3;
    CTiH264Enc enc(0, w, h, fps, 512000);
    ASSERT_EQ(enc.Open(), 0);
    std::vector<std::vector<uint8_t>> units;
    for (int s = 0; s < seconds; ++s)
        for (int f = 0; f < fps; ++f) {
            // Reset has to come before the encode call of the frame that is to be the key frame,
            // because it only asks for the next one.
            if (f == 0) {
                ASSERT_EQ(enc.Reset(512000), 0);
            }
            auto pic = nv12_picture(w, h, s * fps + f);
            kv_video_frame_info in = frame_at(100 + s, f);
            kv_enc_frame_info out{};
            unsigned char* data = enc.Encode(pic.data(), (int)pic.size(), &in, &out);
            ASSERT_NE(data, nullptr);
            ASSERT_GT(out.size, 0);
            EXPECT_EQ(out.key_frame, f == 0 ? 1 : 0) << s << "/" << f;
            // The distance from the key frame starts at 0 on the key frame itself and climbs to
            // 14, while the key frame count starts at 1 and rises once a second.
            EXPECT_EQ(out.since_i_frame, f);
            EXPECT_EQ(out.i_frame_count, s + 1);
            EXPECT_EQ(out.sec, 100u + s);
            EXPECT_EQ(out.usec, (uint32_t)f * 1000);
            EXPECT_EQ(out.frame_no, f);
            EXPECT_EQ(out.fps, fps);
            // Copied at once, because the returned pointer leads into the encoder's own buffer,
            // where later frames may overwrite it.
            units.emplace_back(data, data + out.size);
        }
    auto frames = decode_h264(units);
    // One decoded frame for each unit is what lets the loop below match them by index.
    ASSERT_EQ(frames.size(), (size_t)(fps * seconds));
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].width, w);
        EXPECT_EQ(frames[i].height, h);
        EXPECT_EQ(frames[i].key, i % fps == 0) << i;
        EXPECT_EQ(has_idr_nal(units[i]), i % fps == 0) << i;
    }
}

// A forced key frame lands exactly where asked for, also off the one-second grid.
TEST_F(Codec, H264IdrExactlyWhereAsked) {
    const int w = 320, h = 180, fps = 30;
    CTiH264Enc enc(0, w, h, fps, 800000);
    ASSERT_EQ(enc.Open(), 0);
    // Frames 7 and 20 lie inside a second. The loop also passes frame 30, whose number restarts at
    // 0 with no reset before it, and expects no key frame there: the number alone forces nothing.
    const std::vector<int> resets = {0, 7, 20};
    std::vector<std::vector<uint8_t>> units;
    for (int i = 0; i < 40; ++i) {
        bool asked = std::find(resets.begin(), resets.end(), i) != resets.end();
        if (asked) {
            ASSERT_EQ(enc.Reset(800000), 0);
        }
        auto pic = nv12_picture(w, h, i);
        kv_video_frame_info in = frame_at(7, i % 30);
        kv_enc_frame_info out{};
        unsigned char* data = enc.Encode(pic.data(), (int)pic.size(), &in, &out);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(out.key_frame == 1, asked) << i;
        units.emplace_back(data, data + out.size);
    }
    auto frames = decode_h264(units);
    ASSERT_EQ(frames.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i)
        EXPECT_EQ(has_idr_nal(units[i]), i == 0 || i == 7 || i == 20) << i;
}

// The encoder is ready once opened, as the chip's is: the first picture costs no more than the
// next (a slow first encode cost the capture thread the camera's buffers), and the per-second
// reset with the same size and rate keeps it; a new size builds a new one.
TEST_F(Codec, H264EncoderIsReadyWhenOpened) {
    CTiH264Enc enc(0, 320, 240, 10, 300000);
    ASSERT_EQ(enc.Open(), 0);
    EXPECT_EQ(sim_codec_video_opens(), 1);
    // Resets come at frames 0 and 10 with bit rates of 200000 and 210000, both different from the
    // opening 300000. The count of encoder opens must still be 1 afterwards, so a new bit rate
    // alone does not build a new encoder.
    for (int i = 0; i < 12; ++i) {
        if (i % 10 == 0) {
            ASSERT_EQ(enc.Reset(200000 + 1000 * i), 0);
        }
        auto pic = nv12_picture(320, 240, i);
        kv_video_frame_info in = frame_at(3 + i / 10, i % 10);
        kv_enc_frame_info out{};
        ASSERT_NE(enc.Encode(pic.data(), (int)pic.size(), &in, &out), nullptr) << i;
    }
    EXPECT_EQ(sim_codec_video_opens(), 1);
    CTiH264Enc other(0, 640, 480, 10, 300000);
    ASSERT_EQ(other.Open(), 0);
    EXPECT_EQ(sim_codec_video_opens(), 2);
}

// Frames sit end to end at 32-byte steps and never cross the ring's end; the ring wraps.
TEST_F(Codec, H264RingNeverCrossesItsEnd) {
    // Room for exactly 10 MiB, the smallest ring an encoder accepts, so that 90 frames are enough
    // to go round it.
    arena_room(10 * kMiB);
    const int w = 640, h = 480;
    CTiH264Enc enc(0, w, h, 2, 10000000);
    ASSERT_EQ(enc.Open(), 0);
    EXPECT_EQ(cmem_used(), (size_t)10 * kMiB);
    unsigned char* start = nullptr;
    int wraps = 0;
    long prev_end = -1;
    for (int i = 0; i < 90; ++i) {
        // With 9 MiB to pass before the ring wraps, the frames must average more than about 100
        // KiB. Noise compresses badly, and key frames cannot borrow from earlier pictures.
        ASSERT_EQ(enc.Reset(10000000), 0);  // noise as IDR frames: large frames
        auto pic = nv12_picture(w, h, i, true);
        kv_video_frame_info in = frame_at(9, 0);
        kv_enc_frame_info out{};
        unsigned char* data = enc.Encode(pic.data(), (int)pic.size(), &in, &out);
        ASSERT_NE(data, nullptr);
        // The first frame lies at the start of the ring, so its address serves as the base for all
        // offsets.
        if (!start) start = data;
        long off = data - start;
        EXPECT_EQ(off % 32, 0);
        EXPECT_GE(off, 0);
        EXPECT_LE(off + out.size, 10L * kMiB);
        // The first frame is at offset 0 as well, but prev_end is still -1 then, so it is not
        // counted as a wrap.
        if (off == 0 && prev_end >= 0) wraps++;
        if (off != 0) {
            EXPECT_EQ(off, prev_end);
        }
        // Each frame starts with at least 1 MiB before the end.
        EXPECT_LT(off + kMiB, 10L * kMiB);
        // Rounds the size up to the next multiple of 32: 1000 bytes take 1024, and the next frame
        // has to start there or at 0.
        prev_end = off + ((out.size + 31) & ~31);
    }
    EXPECT_GE(wraps, 1);
}

TEST_F(Codec, H264RingTakesWhatMemoryGives) {
    CLogCapture log;
    arena_room(12 * kMiB);
    {
        CTiH264Enc enc(0, 1280, 720, 10, 2000000);
        ASSERT_EQ(enc.Open(), 0);
        EXPECT_TRUE(log.Contains("Encode Ring Buffer Size (12MB)"));
        EXPECT_EQ(cmem_used(), (size_t)12 * kMiB);
    }
    EXPECT_EQ(cmem_used(), 0u);  // destroying the encoder gives the ring back

    // One byte short of 10 MiB, so even the smallest ring cannot be had. The failed open must
    // leave neither a codec instance nor memory behind.
    arena_room(10 * kMiB - 1);
    CTiH264Enc enc(0, 1280, 720, 10, 2000000);
    EXPECT_EQ(enc.Open(), -1);
    EXPECT_TRUE(log.Contains("failed to CMEM_alloc(10485760)"));
    EXPECT_EQ(sim_codec_instances(), 0);
    EXPECT_EQ(cmem_used(), 0u);
}

TEST_F(Codec, EncodersThatFailToOpen) {
    CLogCapture log;
    auto pic = nv12_picture(320, 240, 0);
    kv_video_frame_info in = frame_at(1, 0);
    kv_enc_frame_info out{};

    // A frame rate of 0 is refused before the codec is touched. This case has to run first: the -1
    // below means that no video instance has been created since the reset.
    CTiH264Enc zero(0, 320, 240, 0, 100000);
    EXPECT_EQ(zero.Open(), -1);
    EXPECT_EQ(sim_codec_last_video(nullptr, nullptr), -1);  // no instance was made
    EXPECT_EQ(zero.Encode(pic.data(), 0, &in, &out), nullptr);
    EXPECT_TRUE(log.Contains("H.264 Encoder is not opened"));
    EXPECT_EQ(zero.Reset(100000), -1);
    EXPECT_TRUE(log.Contains("mEncode is NULL"));

    sim_codec_fail(SIM_CODEC_CREATE, "h264enc", 1);
    CTiH264Enc refused(0, 320, 240, 10, 100000);
    EXPECT_EQ(refused.Open(), -1);
    EXPECT_TRUE(log.Contains("Failed to open video encode algorithm: h264enc"));

    // Here the instance already exists when its parameters are refused, so Open has to delete it
    // again; the count of 0 below checks that.
    sim_codec_fail(SIM_CODEC_CONTROL, "h264enc", 1);
    CTiH264Enc setparams(0, 320, 240, 10, 100000);
    EXPECT_EQ(setparams.Open(), -1);
    EXPECT_TRUE(log.Contains("XDM_SETPARAMS failed, mStatus=-1"));
    EXPECT_EQ(sim_codec_instances(), 0);

    // The frame rate of 0 is what fails here, not the bit rate of 0: the JPEG encoder in
    // JpegTooLargeForItsBufferFails opens with that same bit rate.
    CTiJpegEnc jzero(0, 320, 240, 0, 0, 3);
    EXPECT_EQ(jzero.Open(), -1);
    EXPECT_EQ(jzero.Encode(pic.data(), 0, &in, &out), nullptr);
    EXPECT_TRUE(log.Contains("JPEG Encoder is not opened"));
    sim_codec_fail(SIM_CODEC_CREATE, "jpegenc", 1);
    CTiJpegEnc jrefused(0, 320, 240, 1, 0, 3);
    EXPECT_EQ(jrefused.Open(), -1);
    EXPECT_TRUE(log.Contains("Failed to open video encode algorithm: jpegenc"));
    EXPECT_EQ(out.size, 0);
}

TEST_F(Codec, ProcessFailureIsOneFrame) {
    CLogCapture log;
    CTiH264Enc enc(0, 320, 240, 10, 300000);
    ASSERT_EQ(enc.Open(), 0);
    auto pic = nv12_picture(320, 240, 0);
    kv_video_frame_info in = frame_at(3, 0);
    kv_enc_frame_info out{};
    // Arms a single failure. The same encoder must then deliver the next picture without being
    // opened again, and the failed call must leave the size at 0.
    sim_codec_fail(SIM_CODEC_PROCESS, "h264enc", 1);
    EXPECT_EQ(enc.Encode(pic.data(), 0, &in, &out), nullptr);
    EXPECT_TRUE(log.Contains("VIDENC1_process() failed with a fatal error (-1 ext: 0x8000)"));
    EXPECT_EQ(out.size, 0);
    EXPECT_NE(enc.Encode(pic.data(), 0, &in, &out), nullptr);
    EXPECT_GT(out.size, 0);
}

// A stalled codec call holds the encoding thread until released, then completes.
TEST_F(Codec, StalledProcessHoldsTheCaller) {
    CTiH264Enc enc(0, 320, 240, 10, 300000);
    ASSERT_EQ(enc.Open(), 0);
    auto pic = nv12_picture(320, 240, 0);
    // Three states: 0 while the call is still running, 1 for a frame and -1 for a null result. It
    // is atomic because the main thread reads it while the worker may still write.
    std::atomic<int> done{0};
    kv_enc_frame_info out{};
    // Set before the thread starts, so its first process call is sure to be caught.
    sim_codec_stall(SIM_CODEC_PROCESS, "h264enc");
    std::thread t([&] {
        kv_video_frame_info in = frame_at(3, 0);
        done = enc.Encode(pic.data(), 0, &in, &out) ? 1 : -1;
    });
    ASSERT_EQ(sim_codec_wait_stalled(10000), 0);
    EXPECT_EQ(done.load(), 0);
    sim_codec_release();
    // The join must come before out is read, as out is a plain record that the worker fills.
    t.join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_GT(out.size, 0);
}

TEST_F(Codec, JpegDecodesAtTheRequestedSize) {
    struct Case {
        int width, height;
    };
    const Case cases[] = {{480, 270}, {480, 360}, {352, 240}, {352, 288}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width * 1000 + c.height);
        CTiJpegEnc enc(0, c.width, c.height, 1, 122880, 3);
        ASSERT_EQ(enc.Open(), 0);
        unsigned char* first = nullptr;
        for (int i = 0; i < 2; ++i) {
            auto pic = nv12_picture(c.width, c.height, i);
            kv_video_frame_info in = frame_at(50 + i, 0);
            kv_enc_frame_info out{};
            unsigned char* data = enc.Encode(pic.data(), 0, &in, &out);
            ASSERT_NE(data, nullptr);
            if (!first) first = data;
            EXPECT_EQ(data, first);  // every picture from the start of the buffer
            EXPECT_EQ(out.key_frame, 1);
            EXPECT_EQ(out.i_frame_count, 0);
            EXPECT_EQ(out.since_i_frame, 0);
            EXPECT_EQ(out.sec, 50u + i);
            // Decoded before the next round, since the next picture goes to the same address and
            // overwrites this one.
            DecodedFrame f = decode_jpeg(data, out.size);
            EXPECT_EQ(f.width, c.width);
            EXPECT_EQ(f.height, c.height);
        }
    }
}

// A picture larger than the 1 MiB output buffer is an error, never written past the buffer.
TEST_F(Codec, JpegTooLargeForItsBufferFails) {
    CLogCapture log;
    // Level 6 gives the highest quality factor, 87, which together with full-size noise drives the
    // picture past the buffer.
    CTiJpegEnc enc(0, 1920, 1080, 1, 0, 6);
    ASSERT_EQ(enc.Open(), 0);
    auto noise = nv12_picture(1920, 1080, 1, true);
    kv_video_frame_info in = frame_at(5, 0);
    kv_enc_frame_info out{};
    EXPECT_EQ(enc.Encode(noise.data(), 0, &in, &out), nullptr);
    EXPECT_TRUE(log.Contains("IMGENC1_process() failed with a fatal error (-1 ext: 0x10000)"));
    EXPECT_EQ(out.size, 0);
    // The same size and level without noise fits, so the failure came from the content and the
    // encoder stays usable after it.
    auto plain = nv12_picture(1920, 1080, 1);
    EXPECT_NE(enc.Encode(plain.data(), 0, &in, &out), nullptr);
    EXPECT_GT(out.size, 0);
}
