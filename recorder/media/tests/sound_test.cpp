// The sound thread stepped with given seconds on the simulated codec (its clock fifty times
// faster): the prompt tables of the three variants, the once-a-second intake, mute, repeats
// with their silent gaps and what reached the speaker; the event-to-sound map and the buzzer
// settings; the thread's life cycle.
#include "sound.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio_test_helper.h"
#include "dr_log.h"
#include "global_data.h"
#include "global_status.h"
#include "model.h"
#include "sim_sound.h"
#include "system_config.h"
#include "temp_root.h"
#include "thread_table.h"
#include "watchdog.h"

namespace {

constexpr int kPeriod = SOUND_PERIOD_FRAMES;

class Sound : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = std::make_unique<TempRoot>();
        m_state = std::make_unique<GlobalData>();
        gbl = m_state.get();
        gbl_set_start_values(gbl);
        memset(&SYS, 0, sizeof SYS);
        model_init();
        model_ctx_set_type(MODEL_ZN3300);
        thread_wdt_ctx_clear();
        sim_mixer_reset();
        sim_sound_set_speed(50);
        // Prompts of 1000 frames: two whole periods are played, the rest is not.
        m_error = tone(1000, 8, 3000);
        m_beep = tone(1000, 20, 5000);
        m_root->write("/opt/app/sound/error.wav", wav_bytes(m_error));
        m_root->write("/opt/app/sound/beep.wav", wav_bytes(m_beep));
        m_root->write("/opt/app/sound/event.wav", wav_bytes(tone(kPeriod * 4, 12)));
        m_root->write("/opt/app/sound/14_Shock_V.wav", wav_bytes(tone(kPeriod * 4, 6)));
        m_root->write("/opt/app/sound/8_eCall_V.wav", wav_bytes(tone(kPeriod * 4, 14)));
    }
    void TearDown() override {
        sound_thread_destroy();
        sim_sound_set_speed(1);
        gbl = nullptr;
        m_state.reset();
        m_root.reset();
    }
    // Steps at second `now` until the thread is idle again (bounded).
    void PlayOut(CSoundThread& t, time_t now) {
        for (int i = 0; i < 400 && (t.CurrentId() != 0 || i == 0); ++i) t.Step(now);
    }
    std::vector<int16_t> Periods(const std::vector<int16_t>& s, int n) {
        return std::vector<int16_t>(s.begin(), s.begin() + n * kPeriod);
    }
    static std::vector<int16_t> Silence(int periods) { return std::vector<int16_t>(periods * kPeriod, 0); }

    std::unique_ptr<TempRoot> m_root;
    std::unique_ptr<GlobalData> m_state;
    std::vector<int16_t> m_error, m_beep;
};

std::set<int> loaded(CSoundThread& t) {
    std::set<int> ids;
    for (int id = 0; id <= SOUND_ID_MAX; ++id)
        if (t.Source(id)) ids.insert(id);
    return ids;
}

}  // namespace

TEST_F(Sound, PromptTablesOfTheVariants) {
    CSoundThread base;
    CPavonSoundThread pavon;
    CVelmorSoundThread velmor;
    ASSERT_EQ(base.Setup(), 0);
    ASSERT_EQ(pavon.Setup(), 0);
    ASSERT_EQ(velmor.Setup(), 0);
    EXPECT_EQ(loaded(base), (std::set<int>{2, 3, 5, 6, 7, 8, 11, 12, 14, 15, 16, 17, 18, 19, 21, 23, 24, 25, 26, 27,
                                           28, 29, 30, 31, 32, 33, 34}));
    EXPECT_EQ(loaded(pavon), (std::set<int>{2, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}));
    EXPECT_EQ(loaded(velmor), (std::set<int>{2, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18, 19, 22, 23}));
    EXPECT_EQ(base.Source(7)->Repeat(), 3);
    EXPECT_EQ(pavon.Source(7)->Repeat(), 4);
    EXPECT_EQ(velmor.Source(7)->Repeat(), 1);
    EXPECT_EQ(base.Source(21)->Repeat(), 2);
    EXPECT_EQ(base.Source(5)->Repeat(), 10000000);
    EXPECT_EQ(base.Source(2)->Interval(), 1000000);
    // A missing file leaves its source without data; an existing one is loaded.
    EXPECT_EQ(base.Source(12)->Wav().GetData(), nullptr);
    EXPECT_NE(base.Source(7)->Wav().GetData(), nullptr);
    EXPECT_EQ(pavon.Source(25), nullptr);
    CLogCapture log;
    EXPECT_EQ(pavon.Play(25), -1);  // server notification sounds have no slot on this model
    EXPECT_TRUE(log.Contains("mSources[25] is NULL"));
}

// A sound with repeat 3: three plays of its whole periods, ten silent periods between plays and
// one after the last; the speaker goes on for it and off once the stream has run dry.
TEST_F(Sound, RepeatsWithSilentGapsReachTheSpeaker) {
    CSoundThread t;
    ASSERT_EQ(t.Setup(), 0);
    t.SetMute(0);
    ASSERT_EQ(t.Play(7), 0);
    PlayOut(t, 100);
    std::vector<int16_t> want;
    for (int r = 0; r < 3; ++r) {
        std::vector<int16_t> p = Periods(m_error, 2);
        want.insert(want.end(), p.begin(), p.end());
        std::vector<int16_t> gap = Silence(r < 2 ? 10 : 1);
        want.insert(want.end(), gap.begin(), gap.end());
    }
    EXPECT_EQ(sim_sound_played(), want);
    EXPECT_EQ(t.CurrentId(), 0);
    // Idle steps see the stream run dry and switch the amplifier off.
    for (int i = 0; i < 100; ++i) {
        std::vector<std::string> trace = sim_mixer_trace();
        if (!trace.empty() && trace.back() == "Speaker Out=0") break;
        t.Step(100);
    }
    std::vector<std::string> trace = sim_mixer_trace();
    ASSERT_GE(trace.size(), 4u);
    EXPECT_EQ(trace[2], "Speaker Out=1");
    EXPECT_EQ(trace.back(), "Speaker Out=0");
}

TEST_F(Sound, OneRequestPerSecondTheLastWins) {
    CSoundThread t;
    ASSERT_EQ(t.Setup(), 0);
    t.SetMute(0);
    t.Play(3);
    t.Play(11);  // same second: replaces 3
    t.Step(100);
    EXPECT_EQ(t.CurrentId(), 11);
    t.Play(3);
    t.Step(100);  // no intake within the second
    EXPECT_EQ(t.CurrentId(), 11);
    t.Step(101);  // cuts the playing sound at the next second
    EXPECT_EQ(t.CurrentId(), 3);
    PlayOut(t, 101);
    // The beep's two periods (one step each), then the event's four and the closing silence.
    std::vector<int16_t> played = sim_sound_played();
    ASSERT_EQ(played.size(), (size_t)(2 + 4 + 1) * kPeriod);
    EXPECT_EQ(std::vector<int16_t>(played.begin(), played.begin() + 2 * kPeriod), Periods(m_beep, 2));
}

TEST_F(Sound, ARequestForThePlayingSoundDoesNotRestartIt) {
    CSoundThread t;
    ASSERT_EQ(t.Setup(), 0);
    t.SetMute(0);
    t.Play(3);
    t.Step(100);
    t.Step(100);
    t.Play(3);
    t.Step(101);
    PlayOut(t, 101);
    EXPECT_EQ(sim_sound_played().size(), (size_t)(4 + 1) * kPeriod);
}

TEST_F(Sound, MuteHoldsTheRequest) {
    CSoundThread t;
    ASSERT_EQ(t.Setup(), 0);
    EXPECT_EQ(t.IsMute(), 1);
    t.Play(11);
    for (time_t s = 100; s < 103; ++s) t.Step(s);
    EXPECT_EQ(t.CurrentId(), 0);
    EXPECT_TRUE(sim_sound_played().empty());
    t.SetMute(0);
    t.Step(103);
    EXPECT_EQ(t.CurrentId(), 11);
}

TEST_F(Sound, ChimePolicyOnChimeModels) {
    model_ctx_set_type(MODEL_KL6100);
    CSoundThread t;
    ASSERT_EQ(t.Setup(), 0);
    CLogCapture log;
    SYS.usr_cfg.audio_chime_type = 0;
    EXPECT_EQ(t.Play(11), -1);
    EXPECT_TRUE(log.Contains("[id 11]Audio Chime Off"));
    EXPECT_EQ(t.Play(15), 0);
    EXPECT_EQ(t.Play(24), 0);
    EXPECT_EQ(t.Play(8), -1);
    SYS.usr_cfg.audio_chime_type = 2;
    EXPECT_EQ(t.Play(8), 0);
    EXPECT_EQ(t.Play(11), -1);
    EXPECT_TRUE(log.Contains("[id 11]Audio Chime SD Error Only"));
    SYS.usr_cfg.audio_chime_type = 1;
    EXPECT_EQ(t.Play(11), 0);
}

TEST_F(Sound, EcallPromptsAreNotInterrupted) {
    CVelmorSoundThread t;
    ASSERT_EQ(t.Setup(), 0);
    t.SetMute(0);
    t.Play(23);
    t.Step(100);
    EXPECT_EQ(t.CurrentId(), 23);
    t.Play(19);  // shock prompt while the e-call prompt plays: dropped
    t.Step(101);
    EXPECT_EQ(t.CurrentId(), 23);
    PlayOut(t, 101);
    t.Play(19);
    t.Step(102);
    EXPECT_EQ(t.CurrentId(), 19);
    t.Play(23);  // the e-call prompt replaces the shock prompt
    t.Step(103);
    EXPECT_EQ(t.CurrentId(), 23);
}

TEST_F(Sound, EventsMapToSoundsByTheirBuzzerSettings) {
    const int map[][2] = {{8, 3},   {9, 3},   {20, 18}, {34, 18}, {21, 16}, {22, 17}, {23, 19},
                          {24, 23}, {26, 21}, {30, 21}, {28, 15}, {33, 20}, {31, 0},  {1, 0}};
    for (auto& m : map) EXPECT_EQ(sound_event_to_sound(m[0]), m[1]) << m[0];

    User_Config& u = SYS.usr_cfg;
    EXPECT_EQ(kv_event_buzzer_check(8), 0);
    u.alarm_in[0].buzzer_on = 1;
    EXPECT_EQ(kv_event_buzzer_check(8), 1);
    EXPECT_EQ(kv_event_buzzer_check(9), 0);
    u.gsensor_event.buzzer_on = 1;
    EXPECT_EQ(kv_event_buzzer_check(23), 1);
    GetGlobalStatus()->SetGSNR_Buzzer_off_state(1);
    EXPECT_EQ(kv_event_buzzer_check(23), 0);
    EXPECT_EQ(kv_event_buzzer_check(24), 1);  // the e-call ignores the buzzer-off time
    u.gsensor_event.buzzer_on = 0;
    EXPECT_EQ(kv_event_buzzer_check(24), 0);
    EXPECT_EQ(kv_event_buzzer_check(28), 0);
    model_ctx_set_type(MODEL_MW4200T);
    EXPECT_EQ(kv_event_buzzer_check(24), 1);
    EXPECT_EQ(kv_event_buzzer_check(28), 1);
    EXPECT_EQ(kv_event_buzzer_check(26), 0);
    u.speed_gps1.buzzer_on = 1;
    EXPECT_EQ(kv_event_buzzer_check(26), 1);
    u.cont_drv.buzzer_on = 1;
    EXPECT_EQ(kv_event_buzzer_check(33), 1);
    EXPECT_EQ(kv_event_buzzer_check(99), 1);  // unknown events sound

    CLogCapture log;
    sound_play_soundID(36);
    sound_play_soundID(-1);
    EXPECT_TRUE(log.Contains("wrong soundID(36), skip"));
    EXPECT_TRUE(log.Contains("wrong soundID(-1), skip"));
    u.alarm_in[1].buzzer_on = 0;
    sound_play_eventID(9);
    EXPECT_TRUE(log.Contains("event ID(9) buzzer check false!!"));
}

TEST_F(Sound, ThreadLifeCycle) {
    model_ctx_set_type(MODEL_PAVON);
    ASSERT_EQ(sound_thread_create(), 0);
    ASSERT_NE(gSoundThread.load(), nullptr);
    EXPECT_NE(dynamic_cast<CPavonSoundThread*>(gSoundThread.load()), nullptr);
    CLogCapture log;
    sound_play_eventID(31);  // no sound for this event: slot 0 is always empty
    sound_play_soundID(7);
    GetGlobalStatus()->SetThreadQuit(1);
    GetGlobalStatus()->SetShutdown(SHUTDOWN_RELEASE_ALL);
    EXPECT_EQ(sound_thread_destroy(), 0);  // joins once the thread has ended
    EXPECT_EQ(gSoundThread.load(), nullptr);
    EXPECT_TRUE(log.Contains("Thread End"));
    EXPECT_FALSE(GetGlobalStatus()->GetThreadB(THREAD_ID_SOUND));

    // A pending terminate: nothing is created.
    GetGlobalRegister()->sys_status = 16;
    EXPECT_EQ(sound_thread_create(), 0);
    EXPECT_EQ(gSoundThread.load(), nullptr);
}
