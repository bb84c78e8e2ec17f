// The frame rate a channel records at, from the setting to the encoder and the recording's data
// header: both take the rate the frame-rate control keeps, and every setting keeps frames.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <vector>

#include "../../state/tests/settings_fixture.h"
#include "encoder_config.h"
#include "fps_control.h"
#include "record_ctrl.h"
#include "sim_capture.h"
#include "sim_codec.h"
#include "temp_root.h"
#include "video_pipeline.h"

namespace {

constexpr const char* kCam = "/dev/video0";
constexpr int64_t kStart = 1700000000000000ll;
constexpr int64_t kFrameUs = 33334;
std::atomic<int64_t> s_now{0};

int collect(void* user, void* description, void*, int) {
    auto* per_second = static_cast<std::map<uint32_t, int>*>(user);
    (*per_second)[static_cast<kv_enc_frame_info*>(description)->sec]++;
    return 0;
}

class Stepped : public CVideoPipeLine {
public:
    Stepped() : CVideoPipeLine(kCam, nullptr) {}
    using CVideoPipeLine::OnPlayStart;
    using CVideoPipeLine::OnPlayStep;
    using CVideoPipeLine::OnPlayStop;
    using CVideoPipeLine::OnStart;
    using CVideoPipeLine::OnStop;
};

}  // namespace

TEST(KeptRate, SettingToEncoderAndDataHeader) {
    TempRoot root;
    const struct {
        const char* value;
        int loaded;
        int kept;
    } rows[] = {{"", 10, 10}, {"abc", 10, 10}, {"0", 10, 10}, {"7", 7, 5}, {"25", 25, 15}, {"30", 30, 30}};
    const System_Config saved = SYS;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("CH0_NORMALFPS=\"") + r.value + "\"");
        CSettingsRun run;
        run.Parse(MODEL_RZ6, std::string("[RECORD]\nCH0_NORMALFPS=") + r.value + "\n");
        SYS = run.Cfg();
        SYS.usr_cfg.channel[0].enable = 1;
        const RecordChannel_Config& rc = SYS.usr_cfg.record_channel[0];
        EXPECT_EQ(r.loaded, rc.normal_fps);

        // The data header's rate.
        record_load_ConfigParam();
        ASSERT_EQ(30, config_sourceFps(record_GetParam()->ch[0].height));
        EXPECT_EQ(r.kept, record_GetParam()->ch[0].fps);

        // The encoder's target rate, and the frames kept each second.
        sim_codec_reset();
        sim_capture_reset();
        s_now = kStart;
        sim_capture_set_clock([] { return s_now.load(); });
        CVideoPipeLine::SetEngineSettleMs(0);
        std::map<uint32_t, int> per_second;
        {
            Stepped p;
            p.SetResolution(640, 480);
            p.SetFps(rc.normal_fps);
            p.SetBitrate(1000000);
            p.SetCallBack(collect, &per_second);
            ASSERT_EQ(p.OnStart(), 0);
            p.OnPlayStart();
            for (int i = 0; i < 30 + 60; ++i) {
                s_now += kFrameUs;
                ASSERT_EQ(sim_capture_pump(kCam), 1);
                p.OnPlayStep();
            }
            VIDENC1_Params create{};
            VIDENC1_DynamicParams dyn{};
            ASSERT_EQ(sim_codec_last_video(&create, &dyn), 0);
            EXPECT_EQ(r.kept * 1000, dyn.targetFrameRate);
            EXPECT_EQ(r.kept * 1000, create.maxFrameRate);
            p.OnPlayStop();
            p.OnStop();
        }
        ASSERT_EQ(2u, per_second.size());
        for (const auto& s : per_second) EXPECT_EQ(r.kept, s.second) << "second " << s.first;
        sim_capture_reset();
        sim_codec_reset();
    }
    SYS = saved;
    record_Cleanup();
}

// The rate the recorder computes for the encoder and the header is the one the frame-rate
// control keeps, for every target on both camera rates.
TEST(KeptRate, RecorderAndFrameRateControlAgree) {
    for (int source : {25, 30})
        for (int target = 0; target <= 31; ++target) {
            CFpsControl fps;
            fps.ResetFPSInfo(source, target);
            EXPECT_EQ(fps.TargetFps(), config_keptFps(source, target))
                << source << " fps source, target " << target;
        }
}
