// G.711 against values of the ITU-T tables, the WAV reader on hand-made files, the PCM device
// on the simulated codec through the real ALSA library, and the audio pipeline's block times
// and restart rules.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "audio_pipeline.h"
#include "alsa_sim/drsim_pace.h"
#include "audio_test_helper.h"
#include "dr_log.h"
#include "encoder_glue.h"
#include "g711.h"
#include "pcm_sound.h"
#include "rec_enque.h"
#include "sim_capture.h"
#include "sim_sound.h"
#include "temp_root.h"
#include "wav_file.h"

// ---- G.711 --------------------------------------------------------------------------------------

// Code words and decoder outputs of ITU-T G.711 Table 2a (mu-law), on the 14-bit scale of the
// table: the 16-bit samples here are those values times 4.
TEST(G711, MulawAgainstTheItuTable) {
    struct Row {
        int value14;  // a value inside the code's interval (its decoder output)
        unsigned char code;
    };
    const Row rows[] = {
        {0, 0xFF},    {2, 0xFE},    {30, 0xF0},     {33, 0xEF},     {93, 0xE0},     {99, 0xDF},
        {219, 0xD0},  {231, 0xCF},  {471, 0xC0},    {495, 0xBF},    {975, 0xB0},    {1023, 0xAF},
        {1983, 0xA0}, {2079, 0x9F}, {3999, 0x90},   {4191, 0x8F},   {8031, 0x80},   {-2, 0x7E},
        {-30, 0x70},  {-33, 0x6F},  {-1023, 0x2F},  {-8031, 0x00},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Lin2Mulaw(r.value14 * 4), r.code) << r.value14;
        if (r.value14 != 0) {
            EXPECT_EQ(Mulaw2Lin(r.code), r.value14 * 4) << r.value14;
        }
    }
    // The ends of the 16-bit range clip to the outermost codes.
    EXPECT_EQ(Lin2Mulaw(0), 0xFF);
    EXPECT_EQ(Lin2Mulaw(32767), 0x80);
    EXPECT_EQ(Lin2Mulaw(-32768), 0x00);
    // Every code decodes to a value that encodes back to it (negative zero reads as zero).
    for (int c = 0; c < 256; ++c) {
        if (c != 0x7F) {
            EXPECT_EQ(Lin2Mulaw(Mulaw2Lin((unsigned char)c)), c) << c;
        }
    }
}

// A-law (Table 1a, 13-bit scale, even bits inverted): the first intervals and the ends.
TEST(G711, AlawAgainstTheItuTable) {
    struct Row {
        int value13;
        unsigned char code;
    };
    const Row rows[] = {{1, 0xD5}, {3, 0xD4}, {33, 0xC5}, {4032, 0xAA}, {-1, 0x55}, {-4032, 0x2A}};
    for (const Row& r : rows) {
        EXPECT_EQ(Lin2Alaw(r.value13 * 8), r.code) << r.value13;
        EXPECT_EQ(Alaw2Lin(r.code), r.value13 * 8) << r.value13;
    }
    for (int c = 0; c < 256; ++c) EXPECT_EQ(Lin2Alaw(Alaw2Lin((unsigned char)c)), c) << c;
    EXPECT_EQ(g711_search_segment(64, (const short[]){63, 127, 255}, 3), 1);
    EXPECT_EQ(g711_search_segment(300, (const short[]){63, 127, 255}, 3), 3);
}

// ---- WAV files ----------------------------------------------------------------------------------

TEST(WavFile, AcceptedAndRefusedFiles) {
    TempRoot root;
    std::vector<int16_t> s = tone(1000);
    struct Case {
        const char* name;
        std::string bytes;
        int frames;  // 0: refused
        const char* message;
    };
    std::string ok = wav_bytes(s);
    std::string list = wav_chunk("LIST", std::string(7, 'x')) + '\0';  // odd size, then its pad byte
    std::string lying = wav_bytes(s);
    lying.replace(lying.find("data") + 4, 4, std::string("\xff\xff\x00\x00", 4));  // claims more than there is
    const Case cases[] = {
        {"8 kHz mono 16-bit", ok, 1000, nullptr},
        {"44.1 kHz stereo 16-bit", wav_bytes(s, 44100, 2), 500, nullptr},
        {"12-bit mono", wav_bytes(s, 8000, 1, 12), 2000, nullptr},
        {"odd LIST chunk before the data", wav_bytes(s, 8000, 1, 16, 1, list), 1000, nullptr},
        {"one extra byte", ok + "x", 0, "NOT RIFF... 0"},
        {"6000 Hz", wav_bytes(s, 6000), 0, "sampleRate is not valid... 6000"},
        {"ADPCM", wav_bytes(s, 8000, 1, 16, 2), 0, "audio format is not 1... 2"},
        {"three channels", wav_bytes(s, 8000, 3), 0, "numChannel is not valid... 3"},
        {"24-bit", wav_bytes(s, 8000, 1, 24), 0, "bit per sample is not valid... 24"},
        {"no data chunk", "RIFF" + std::string("\x0c\x00\x00\x00", 4) + "WAVE" + std::string("fmt \0\0\0\0", 8), 0,
         "Can't find fmt or data chunk"},
        {"not WAVE", "RIFF" + std::string("\x04\x00\x00\x00", 4) + "AVI ", 0, "NOT WAVE"},
        {"data chunk claims too much", lying, 0, "Invalid ChunkSize"},
        {"empty file", "", 0, "Size error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root.write("/opt/app/sound/t.wav", c.bytes);
        CLogCapture log;
        CWavFile w("/opt/app/sound/t.wav");
        EXPECT_EQ(w.GetNumOfFrames(), c.frames);
        EXPECT_EQ(w.GetData() != nullptr, c.frames > 0);
        if (c.message) {
            EXPECT_TRUE(log.Contains(c.message)) << log.Text();
        }
        if (c.bytes == ok) {
            EXPECT_EQ(memcmp(w.GetData(), s.data(), 2000), 0);
        }
    }
    CLogCapture log;
    CWavFile missing("/opt/app/sound/none.wav");
    EXPECT_TRUE(log.Contains("file access error /opt/app/sound/none.wav"));
    EXPECT_EQ(missing.GetNumOfFrames(), 0);
}

TEST(WavFile, ChunkParser) {
    std::string body = wav_chunk("abcd", "12") + wav_chunk("efgh", "345");
    CChunkData root(&body[0], 10);
    EXPECT_EQ(root.GetFourCC(), wav_fourcc("abcd"));
    EXPECT_EQ(root.GetDataSize(), 2);
    CChunkData all(nullptr, 0);
    EXPECT_EQ(all.GetDataPtr(), nullptr);
    CChunkData parent(&body[0], 10);
    EXPECT_EQ(parent.ParseChunk(&body[0], (int)body.size()), 0);
    ASSERT_NE(parent.FindChunk(wav_fourcc("efgh")), nullptr);
    EXPECT_EQ(parent.FindChunk(wav_fourcc("efgh"))->GetDataSize(), 3);
    CLogCapture log;
    EXPECT_EQ(parent.ParseChunk(&body[0], (int)body.size()), -1);
    EXPECT_TRUE(log.Contains("Already parsed"));
}

// ---- PCM device --------------------------------------------------------------------------------

namespace {
class Pcm : public ::testing::Test {
protected:
    void SetUp() override {
        sim_mixer_reset();
        sim_sound_set_speed(50);
    }
    void TearDown() override { sim_sound_set_speed(1); }
    TempRoot m_root;
};
}  // namespace

TEST_F(Pcm, CaptureReadsTheMicrophoneFile) {
    std::vector<int16_t> mic = tone(1600, 10, 1234);
    m_root.write(SIM_SOUND_MIC, wav_bytes(mic));
    CPavonSound s;
    ASSERT_EQ(s.Open("plughw:0,0", SND_PCM_STREAM_CAPTURE, 8000, 800, 1), 0);
    std::vector<short> buf(800);
    ASSERT_EQ(s.Read(buf.data(), 1600), 800);
    EXPECT_EQ(std::vector<int16_t>(buf.begin(), buf.end()), std::vector<int16_t>(mic.begin(), mic.begin() + 800));
    EXPECT_EQ(s.GetState(), SND_PCM_STATE_RUNNING);
    CLogCapture log;
    std::vector<short> big(32001);
    EXPECT_EQ(s.Read(big.data(), 64002), -1);
    EXPECT_TRUE(log.Contains("frames size error : 32001(64002,1)"));
    EXPECT_EQ(s.Write(buf.data(), 1600), -1);
    EXPECT_TRUE(log.Contains("it's not a playback stream"));
    EXPECT_EQ(s.Close(), 0);
    EXPECT_EQ(s.Read(buf.data(), 1600), -1);
    EXPECT_EQ(s.GetState(), -1);
}

TEST_F(Pcm, PlaybackReachesTheSpeakerAndRunsDry) {
    CPavonSound s;
    ASSERT_EQ(s.Open("plughw:0,0", SND_PCM_STREAM_PLAYBACK, 8000, 400, 1), 0);
    // A new playback stream switches the amplifiers off.
    EXPECT_EQ(sim_mixer_trace(), (std::vector<std::string>{"Speaker Out=0", "Line Out=0"}));
    std::vector<int16_t> t = tone(1200);
    ASSERT_EQ(s.Write((short*)t.data(), 2400), 0);
    EXPECT_EQ(sim_sound_played(), t);
    // Unfed, the stream runs dry: the state shows the underrun.
    // (The codec's clock runs fifty times faster here: the 1200 frames last 3 ms.)
    int state = s.GetState();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (state != SND_PCM_STATE_XRUN && std::chrono::steady_clock::now() < until) state = s.GetState();
    EXPECT_EQ(state, SND_PCM_STATE_XRUN);
    EXPECT_EQ(s.Prepare(), 0);
    ASSERT_EQ(s.Write((short*)t.data(), 800), 0);  // plays again after an underrun
    EXPECT_EQ(sim_sound_played().size(), 1600u);
}

TEST_F(Pcm, MixerVolumes) {
    CPavonSound s;
    s.SetSpeakerVolume(1, 100, 0);
    sim_mixer_element e;
    ASSERT_TRUE(sim_mixer_get("Mono DAC", &e));
    EXPECT_EQ(e.volume[0], 31);
    s.SetSpeakerVolume(1, 50, 0);
    ASSERT_TRUE(sim_mixer_get("Mono DAC", &e));
    EXPECT_EQ(e.volume[0], 15);  // max x volume / 100, integer
    ASSERT_TRUE(sim_mixer_get("Speaker Out", &e));
    EXPECT_EQ(e.on[0], 1);

    // Capture gain: a volume at or below the range's minimum becomes 1; gain off sets 0.
    s.SetInputGain(INPUT_GAIN_ON, 0, 0);
    ASSERT_TRUE(sim_mixer_get("Capture", &e));
    EXPECT_EQ(e.volume[1], 1);
    s.SetInputGain(INPUT_GAIN_ON, 40, 0);
    ASSERT_TRUE(sim_mixer_get("Capture", &e));
    EXPECT_EQ(e.volume[1], 31);
    s.SetInputGain(INPUT_GAIN_OFF, 3, 0);
    ASSERT_TRUE(sim_mixer_get("Capture", &e));
    EXPECT_EQ(e.volume[1], 0);
    s.SetInputGain(INPUT_GAIN_AUTO, 3, 0);
    ASSERT_TRUE(sim_mixer_get("ALC", &e));
    EXPECT_EQ(e.on[1], 1);
    // A missing element skips its step.
    sim_mixer_set("Mono DAC", nullptr);
    EXPECT_EQ(s.SetSpeakerVolume(1, 100, 0), 0);
}

TEST_F(Pcm, UnknownDeviceAndUnsupportedRate) {
    {
        // The open failure's line is said once per run of failures, a run the whole process
        // shares: an open that succeeds ends one an earlier test left open.
        CPavonSound ok;
        ASSERT_EQ(ok.Open("plughw:0,0", SND_PCM_STREAM_CAPTURE, 8000, 800, 1), 0);
        EXPECT_EQ(ok.Close(), 0);
    }
    CLogCapture log;
    CPavonSound s;
    EXPECT_EQ(s.Open("nosuchdevice", SND_PCM_STREAM_CAPTURE, 8000, 800, 1), -1);
    EXPECT_TRUE(log.Contains("failed to snd_pcm_open(nosuchdevice, 1)"));
    EXPECT_EQ(s.Open("plughw:0,0", SND_PCM_STREAM_CAPTURE, 8020, 800, 1), -1);
    EXPECT_TRUE(log.Contains("The rate 8020 Hz is not supported by your hardware."));
    EXPECT_EQ(s.OpenCount(), 2);
}

// The simulated converter runs at the board's rate, 7997 frames a second when 8000 are asked
// for (the rate the pipeline stamps its blocks with), at any speed of its clock; a late reader's
// skipped frames move the stream's start by their own length.
TEST(PcmClock, ConverterDeliversTheBoardsRate) {
    constexpr int64_t kSecond = 1000000000ll;
    EXPECT_NEAR((double)drsim_frames_after(100 * kSecond, 8000, 1), 799700.0, 1.0);
    EXPECT_NEAR((double)drsim_frames_after(2 * kSecond, 8000, 50), 799700.0, 1.0);  // 100 s of its clock
    EXPECT_NEAR((double)drsim_frames_after(3600 * kSecond, 8000, 1), 3600.0 * 7997, 1.0);
    EXPECT_NEAR((double)drsim_frames_after(kSecond, 48000, 1), 48000.0 * 7997 / 8000, 1.0);
    EXPECT_EQ(drsim_frames_after(0, 8000, 1), 0u);
    EXPECT_EQ(drsim_frames_after(-kSecond, 8000, 1), 0u);
    for (uint64_t frames : {1ull, 800ull, 799700ull, 123456789ull}) {
        int64_t ns = drsim_ns_for(frames, 8000, 1);
        EXPECT_NEAR((double)ns, (double)frames * 1e9 / 7997, 1.0) << frames;
        EXPECT_NEAR((double)drsim_frames_after(ns, 8000, 1), (double)frames, 1.0) << frames;
        EXPECT_NEAR((double)drsim_ns_for(frames, 8000, 50), (double)ns / 50, 1.0) << frames;
    }
}

// The simulated microphone delivers in real time: ten seconds of capture take ten seconds.
TEST(PcmRealTime, TenSecondsOfCaptureTakeTenSeconds) {
    TempRoot root;
    sim_sound_set_speed(1);
    CPavonSound s;
    ASSERT_EQ(s.Open("plughw:0,0", SND_PCM_STREAM_CAPTURE, 8000, 800, 1), 0);
    std::vector<short> buf(800);
    const int64_t waited_before = sim_process_run_delay_us();
    auto start = std::chrono::steady_clock::now();
    int frames = 0;
    for (int i = 0; i < 100; ++i) {
        int n = s.Read(buf.data(), 1600);
        ASSERT_EQ(n, 800);
        frames += n;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Time the host held this process off its processors is the host's, not the microphone's.
    const int64_t waited_after = sim_process_run_delay_us();
    const double held = waited_before >= 0 && waited_after >= waited_before ? (waited_after - waited_before) / 1e6 : 0;
    EXPECT_EQ(frames, 80000);
    EXPECT_GT(secs, 9.8);
    EXPECT_LT(secs, 10.6 + held);
}

// ---- audio pipeline ----------------------------------------------------------------------------

namespace {
// The callback's user record begins with the 64-bit time base that a restart clears.
struct Consumer {
    int64_t time_base = 12345;
    std::vector<kv_audio_time_info> times;
    std::vector<std::vector<uint8_t>> blocks;
};

int consume(void* user, void* description, void* data, int size) {
    auto* c = static_cast<Consumer*>(user);
    c->times.push_back(*static_cast<kv_audio_time_info*>(description));
    c->blocks.emplace_back((uint8_t*)data, (uint8_t*)data + size);
    return 0;
}

class SteppedAudio : public CAudioPipeLine {
public:
    explicit SteppedAudio(const char* device = "plughw:0,0") : CAudioPipeLine(device) {}
    using CAudioPipeLine::OnPlayStart;
    using CAudioPipeLine::OnPlayStep;
    using CAudioPipeLine::OnStart;
    using CAudioPipeLine::OnStep;
    using CAudioPipeLine::OnStop;
};

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class AudioPipeline : public Pcm {
protected:
    void SetUp() override {
        Pcm::SetUp();
        CAudioPipeLine::SetErrorCount(0);
    }
    void Run(SteppedAudio& a, int blocks) {
        a.SetCallBack(consume, &m_consumer);
        a.OnStart();
        a.OnPlayStart();
        for (int i = 0; i < blocks; ++i) a.OnPlayStep();
        a.OnStop();
    }
    // Each capture failure's line is said once per run of failures, a run the whole process
    // shares: a capture that opens and reads ends those an earlier test left open.
    void EndFailureRuns() {
        m_root.write(SIM_SOUND_MIC, wav_bytes(tone(800, 20, 3000)));
        SteppedAudio ok;
        Consumer sink;
        ok.SetCallBack(consume, &sink);
        ok.OnStart();
        ok.OnPlayStart();
        ok.OnPlayStep();
        ok.OnStop();
        ASSERT_EQ(sink.blocks.size(), 1u);
    }
    Consumer m_consumer;
};
}  // namespace

TEST_F(AudioPipeline, BlocksAreMulawWithTheirStreamTime) {
    std::vector<int16_t> mic = tone(2400, 20, 3000);
    m_root.write(SIM_SOUND_MIC, wav_bytes(mic));
    SteppedAudio a;
    Run(a, 3);
    ASSERT_EQ(m_consumer.blocks.size(), 3u);
    for (int b = 0; b < 3; ++b) {
        EXPECT_EQ(m_consumer.times[b].offset_ns, b * 800ll * 1000000000 / 7997);
        EXPECT_EQ(m_consumer.times[b].duration_ns, 800ll * 1000000000 / 7997);
        ASSERT_EQ(m_consumer.blocks[b].size(), 800u);
        for (int i = 0; i < 800; ++i) ASSERT_EQ(m_consumer.blocks[b][i], Lin2Mulaw(mic[b * 800 + i])) << b << "/" << i;
    }
    EXPECT_EQ(CAudioPipeLine::ErrorCount(), 0);
    EXPECT_EQ(a.OpenCount(), 1);
}

// A capture of exact zeros (a stalled converter) restarts the device at the first block and then
// at every tenth; each block is still handed on.
TEST_F(AudioPipeline, SilentCaptureRestartsAtTheFirstAndEveryTenthBlock) {
    SteppedAudio a;  // no microphone file: exact zeros
    CLogCapture log;
    Run(a, 11);
    EXPECT_EQ(m_consumer.blocks.size(), 11u);
    EXPECT_EQ(count(log.Text(), "Audio Data Error : Capture [0x0,0x0,0x0,0x0],[0xff,0xff,0xff,0xff]"), 2);
    EXPECT_TRUE(log.Contains("[0]Audio Data Error"));
    EXPECT_TRUE(log.Contains("[10]Audio Data Error"));
    EXPECT_EQ(count(log.Text(), "Restart Audio -----"), 2);
    EXPECT_EQ(a.OpenCount(), 3);
    EXPECT_EQ(CAudioPipeLine::ErrorCount(), 11);
    EXPECT_EQ(m_consumer.time_base, 0);  // the consumer re-anchors after a restart
    // The restarting block goes out with its own stream time; the stream starts again after it.
    EXPECT_EQ(m_consumer.times[0].offset_ns, 0);
    EXPECT_EQ(m_consumer.times[1].offset_ns, 0);
    EXPECT_EQ(m_consumer.times[2].offset_ns, 800ll * 1000000000 / 7997);
}

namespace {
std::vector<_st_AudioBuffer> g_stamped;
std::vector<int64_t> g_stamped_at;  // wall clock of each block's hand-over, microseconds

int64_t wall_us() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}
int stamp_sink(int, _st_AudioBuffer* block) {
    g_stamped.push_back(*block);
    g_stamped_at.push_back(wall_us());
    return 1;
}
}  // namespace

// A block read right before a silent-capture restart keeps the time of the stream it belongs to:
// handed on after the restart, the glue would add its old offset to the new anchor and stamp it
// far in the future (then the stamps go back).
TEST_F(AudioPipeline, BlockBeforeARestartIsStampedInTheOldStream) {
    sim_sound_set_speed(1);  // real time: stamps are compared with the clock
    std::vector<int16_t> mic = tone(800 * 8, 20, 3000);
    for (int i = 0; i < 4; ++i) mic[800 * 5 + i] = 0;  // the sixth block starts with exact zeros
    m_root.write(SIM_SOUND_MIC, wav_bytes(mic));
    audioHandle.time_base = 0;
    gst_enc_set_sinks(nullptr, stamp_sink);
    g_stamped.clear();
    g_stamped_at.clear();
    SteppedAudio a;
    a.SetCallBack(on_new_buffer_audio, &audioHandle);
    a.OnStart();
    a.OnPlayStart();
    for (int i = 0; i < 8; ++i) a.OnPlayStep();
    a.OnStop();
    gst_enc_set_sinks(nullptr, nullptr);
    EXPECT_EQ(a.OpenCount(), 2);  // one restart
    ASSERT_EQ(g_stamped.size(), 8u);
    int64_t last = 0;
    for (size_t i = 0; i < g_stamped.size(); ++i) {
        int64_t stamp = (int64_t)g_stamped[i].seconds * 1000000 + g_stamped[i].microseconds;
        EXPECT_LT(std::llabs(stamp - g_stamped_at[i]), 200000) << "block " << i;
        EXPECT_GE(stamp, last) << "block " << i;
        last = stamp;
    }
}

namespace {
long long g_fake_ms = 0;
long long fake_now_ms() {
    return g_fake_ms;
}
void fake_sleep(unsigned us) {
    g_fake_ms += us / 1000;
}
}  // namespace

// A capture device that cannot be opened: the stream loop and the idle loop wait between failed
// reads, the device is tried about once a second, and each failure is logged once, then counted.
TEST_F(AudioPipeline, UnopenableDeviceIsPacedAndLogsAHandfulOfLinesAMinute) {
    EndFailureRuns();
    g_fake_ms = 1000;
    CLogRepeat::SetClockForTest(fake_now_ms);
    CAudioPipeLine::SetSleepForTest(fake_sleep);
    SteppedAudio a("nosuchdevice");
    a.SetCallBack(consume, &m_consumer);
    CLogCapture log;
    ::testing::internal::CaptureStdout();
    a.OnStart();
    a.OnPlayStart();
    int steps = 0;
    for (; g_fake_ms < 92000 && steps < 5000; ++steps) a.OnPlayStep();
    int idle = 0;
    for (long long until = g_fake_ms + 60000; g_fake_ms < until && idle < 5000; ++idle) a.OnStep();
    a.OnStop();
    std::string out = ::testing::internal::GetCapturedStdout();
    CAudioPipeLine::SetSleepForTest(nullptr);
    CLogRepeat::SetClockForTest(nullptr);
    EXPECT_LE(steps, 911);
    EXPECT_LE(idle, 601);
    EXPECT_LE(a.OpenTries(), 93);
    // 90 s of failing reads and reopens: the first line of each, then a counted line a minute.
    int lines = count(log.Text(), "Read ret(-1)");
    EXPECT_GE(lines, 2);
    EXPECT_LE(lines, 3);
    EXPECT_TRUE(log.Contains("times in 60 s)"));
    int opens = count(out, "failed to audio_rec_open(nosuchdevice)");
    EXPECT_GE(opens, 1);
    EXPECT_LE(opens, 3);
    int device_lines = count(log.Text(), "failed to snd_pcm_open(nosuchdevice");
    EXPECT_GE(device_lines, 1);
    EXPECT_LE(device_lines, 3);
}

TEST_F(AudioPipeline, QuietSamplesThatAreNotZeroDoNotRestart) {
    std::vector<int16_t> mic(800, 0);
    mic[0] = 1;
    mic[1] = 2;
    mic[2] = 3;  // mu-law 0xFF like zeros, but a live converter
    m_root.write(SIM_SOUND_MIC, wav_bytes(mic));
    SteppedAudio a;
    CLogCapture log;
    Run(a, 3);
    EXPECT_FALSE(log.Contains("Audio Data Error"));
    EXPECT_EQ(a.OpenCount(), 1);
    EXPECT_EQ(CAudioPipeLine::ErrorCount(), 3);
    EXPECT_EQ(m_consumer.time_base, 12345);
}

TEST_F(AudioPipeline, FailedReadsRestartAtTheFirstAndEleventh) {
    EndFailureRuns();
    SteppedAudio a("nosuchdevice");
    CLogCapture log;
    ::testing::internal::CaptureStdout();
    Run(a, 11);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(m_consumer.blocks.empty());
    EXPECT_GE(count(log.Text(), "Read ret(-1)"), 1);
    EXPECT_EQ(a.OpenTries(), 3);  // start + 2 restarts
    EXPECT_GE(count(out, "failed to audio_rec_open(nosuchdevice)"), 1);
}

TEST_F(AudioPipeline, SettersAreRefusedWhileTheThreadRuns) {
    IPipeLine* p = CreateAudioPipeLine("plughw:0,0");
    auto* a = static_cast<CAudioPipeLine*>(p);
    EXPECT_EQ(IPipeLine_SetAudioVolume(p, 3), 0);
    EXPECT_EQ(a->Gain(), 3);
    ASSERT_EQ(IPipeLine_Prepare(p), 0);
    EXPECT_EQ(IPipeLine_SetAudioVolume(p, 1), -1);
    EXPECT_EQ(a->Gain(), 3);
    EXPECT_EQ(IPipeLine_Play(p), 0);
    EXPECT_EQ(IPipeLine_Stop(p), 0);
    EXPECT_EQ(IPipeLine_CleanUp(p), 0);
    EXPECT_EQ(IPipeLine_Destroy(p), 0);
}
