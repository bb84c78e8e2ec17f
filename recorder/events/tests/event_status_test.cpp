// Event configuration loaders, the events on/off switch, and the per-id windows and outputs of
// the event recording's status.
#include <gtest/gtest.h>

#include <string>

#include "event_fixture.h"
#include "event_status.h"
#include "model.h"
#include "process_sem.h"
#include "record_services.h"
#include "record_thread.h"
#include "system_config.h"

namespace {

struct StatusTest : ::testing::Test, EventFixture {
    CEventStatus st;
    void Trigger(int id, long sec, long msec = 0) { st.OnNewEvent(id, tv_at(sec, msec), 0, 0, 0); }
};

// EVTREC_PRE 10 (stored 9) and EVTREC_POST 10, one trigger at T, asked at now = T + 20.
TEST_F(StatusTest, WindowDecisionsAroundOneTrigger) {
    Record(EVENT_ID_GS_SHOCK, 9, 10);
    Trigger(EVENT_ID_GS_SHOCK, T);
    const long now = T + 20;
    struct Row {
        long t;
        int decision;
        bool inWindow;
    } rows[] = {
        {T - 10, EVENT_DEC_OLD, false},    // before the pre window and older than now - 10
        {T - 9, EVENT_DEC_PRE, true},      // first pre second
        {T, EVENT_DEC_PRE, true},          // the trigger second belongs to the pre window
        {T + 1, EVENT_DEC_POST, true},     // first post second
        {T + 10, EVENT_DEC_POST, true},    // last post second
        {T + 11, EVENT_DEC_RECENT, false}, // past the window, within the last pre seconds of now
        {now, EVENT_DEC_RECENT, false},
    };
    for (const Row& r : rows) {
        unsigned long long ids = 0;
        EXPECT_EQ(r.decision, st.CheckStatus(0, ids, r.t, now)) << "t = T" << r.t - T;
        EXPECT_EQ(r.inWindow ? 1ULL << EVENT_ID_GS_SHOCK : 0ULL, ids) << "t = T" << r.t - T;
        EXPECT_EQ(r.inWindow ? 1 : 0, st.IsRecTriggerTime(0, r.t, now));
    }
    // A time ahead of now gives 4 and closes the window.
    unsigned long long ids = 0;
    EXPECT_EQ(EVENT_DEC_NONE, st.CheckStatus(0, ids, now + 1, now));
    EXPECT_EQ(0, st.GetFirstTrigTime(EVENT_ID_GS_SHOCK));
    EXPECT_EQ(EVENT_DEC_OLD, st.CheckStatus(0, ids, T + 1, now));
}

TEST_F(StatusTest, SecondTriggerExtendsLaterOneOpensNewWindow) {
    Record(EVENT_ID_PANIC_BTN, 9, 10);
    Trigger(EVENT_ID_PANIC_BTN, T);
    Trigger(EVENT_ID_PANIC_BTN, T + 5);
    const CEventID& e = st.Id(EVENT_ID_PANIC_BTN);
    EXPECT_EQ(T, e.mTsFirst);
    EXPECT_EQ(T + 15, e.mTsEnd);
    EXPECT_EQ(T + 5, e.mTsLast);
    Trigger(EVENT_ID_PANIC_BTN, T + 16);  // after the window end
    EXPECT_EQ(T + 16, e.mTsFirst);
    EXPECT_EQ(T + 26, e.mTsEnd);
}

TEST_F(StatusTest, SameSecondRaisesCountOnce) {
    Record(EVENT_ID_PANIC_BTN, 9, 10);
    Trigger(EVENT_ID_PANIC_BTN, T, 100);
    CEventID before = st.Id(EVENT_ID_PANIC_BTN);
    Trigger(EVENT_ID_PANIC_BTN, T, 900);
    Trigger(EVENT_ID_PANIC_BTN, T - 3);  // older: ignored too
    const CEventID& e = st.Id(EVENT_ID_PANIC_BTN);
    EXPECT_EQ(before.mTsEnd, e.mTsEnd);
    EXPECT_EQ(before.mTsLast, e.mTsLast);
    EXPECT_EQ(1, st.Id(EVENT_ID_PANIC_BTN).UpdateTime(T));
}

TEST_F(StatusTest, DisabledOrUnrecordedIdsOpenNoWindow) {
    event_config[EVENT_ID_AI_CH0].channel[0] = {1, 9, 10};  // recorded, but not enabled
    event_config[EVENT_ID_SIGNAL_CH0].on = 1;                // enabled, no channel 1 or 2
    event_config[EVENT_ID_SIGNAL_CH0].channel[2] = {1, 9, 10};
    Trigger(EVENT_ID_AI_CH0, T);
    Trigger(EVENT_ID_SIGNAL_CH0, T);
    EXPECT_EQ(0, st.GetFirstTrigTime(EVENT_ID_AI_CH0));
    EXPECT_EQ(0, st.GetFirstTrigTime(EVENT_ID_SIGNAL_CH0));
    EXPECT_EQ(T, st.GetLastTrigTime(EVENT_ID_SIGNAL_CH0)) << "the trigger still drives outputs";
    // The window length comes from channel 1 even when channel 2 differs.
    Record(EVENT_ID_GS_BRAKE, 9, 4);
    event_config[EVENT_ID_GS_BRAKE].channel[1] = {1, 9, 30};
    Trigger(EVENT_ID_GS_BRAKE, T);
    EXPECT_EQ(T + 4, st.Id(EVENT_ID_GS_BRAKE).mTsEnd);
    // Ids outside the table (the periodic test trigger admits 35) touch nothing.
    Trigger(35, T);
    Trigger(-1, T);
}

TEST_F(StatusTest, AllIdsFormsOfFirstAndLastTrigger) {
    Record(EVENT_ID_GS_SHOCK, 9, 10);
    Record(EVENT_ID_PANIC_BTN, 9, 10);
    EXPECT_EQ(0, st.GetFirstTrigTime(-1));
    Trigger(EVENT_ID_PANIC_BTN, T + 3);
    Trigger(EVENT_ID_GS_SHOCK, T + 7);
    EXPECT_EQ(T + 3, st.GetFirstTrigTime(-1));
    EXPECT_EQ(T + 7, st.GetLastTrigTime(-1));
}

TEST_F(StatusTest, ChannelWithoutEventsDecidesNone) {
    Record(EVENT_ID_GS_SHOCK, 9, 10);
    unsigned long long ids = 0;
    CLogCapture log;
    EXPECT_EQ(EVENT_DEC_NONE, st.CheckStatus(3, ids, T, T));
    EXPECT_NE(std::string::npos, log.Text().find("UNKNOWN STATUS error!!"));
}

long long g_play_ms = 0;
long long play_ms() {
    return g_play_ms;
}
void play_clock(struct timeval* tv) {
    tv->tv_sec = static_cast<time_t>(g_play_ms / 1000);
    tv->tv_usec = static_cast<suseconds_t>(g_play_ms % 1000 * 1000);
}

// The record thread asks about every frame it holds: a camera that no event records (the rear
// one under the default record-button channel, every one but the e-call's in record type 4) is
// asked about at its frame rate for as long as it records. Each such frame is "no event" (it is
// dropped), and the line that says so stays bounded in every record type and record-button
// channel setting: its first time, then one line a minute with the count.
TEST(EventStatusCaller, ChannelThatNoEventRecordsKeepsTheLogBounded) {
    EventFixture fx;
    model_ctx_set_type(MODEL_RZ6);
    process_sem_init();
    SYS.usr_cfg.evtrec_pre = 9;
    SYS.usr_cfg.evtrec_post = 10;
    SYS.usr_cfg.gsensor_event.rec_channels = 1;
    g_play_ms = T * 1000LL;
    record_clock_set(play_clock);
    CLogRepeat::SetClockForTest(play_ms);
    size_t lines_in_all = 0;
    for (int type : {1, 2, 3, 4}) {
        for (int recch : {1, 2, 3}) {
            SCOPED_TRACE("record type " + std::to_string(type) + ", record button channels " +
                         std::to_string(recch));
            GetGlobalRegister()->record_type = type;
            SYS.usr_cfg.rec_button.rec_channels = recch;
            EventFixture::LoadAll();
            // A thread of its own for each setting, started after it: the recorder loads its
            // event settings once, before the thread, and never under it.
            GetGlobalStatus()->SetThreadQuit(0);
            GetGlobalStatus()->SetShutdown(0);
            ASSERT_EQ(0, event_thread_create());
            // Ended on every way out of this setting, a failed assertion too: the fixture's end
            // clears the table the thread reads.
            struct EndThread {
                ~EndThread() {
                    GetGlobalStatus()->SetThreadQuit(1);
                    GetGlobalStatus()->SetShutdown(SHUTDOWN_RELEASE_ALL);
                    EXPECT_EQ(0, event_thread_destroy());
                }
            } end_thread;
            bool recorded[2] = {false, false};
            for (int id = 0; id < EVENT_ID_COUNT; ++id)
                for (int ch = 0; ch < 2; ++ch)
                    recorded[ch] |= event_config[id].on && event_config[id].channel[ch].on;
            CLogCapture log;
            // 64 s of both cameras at 9 frames a second and the G-sensor once a second; the
            // network side asks about the front camera and the G-sensor.
            for (int frame = 0; frame < 64 * 9; ++frame) {
                g_play_ms += 111;
                const long t = static_cast<long>(g_play_ms / 1000);
                for (int ch = 0; ch < 2; ++ch) {
                    const int status = event_frame_status(REC_STREAM_VIDEO, ch, t);
                    if (!recorded[ch]) {
                        ASSERT_EQ(EVENT_DEC_NONE, status) << "channel " << ch;
                    }
                }
                check_trig_av_network(REC_STREAM_VIDEO, 0, t);
                if (frame % 9 == 0) {
                    event_frame_status(REC_STREAM_GSNR, 0, t);
                    check_trig_av_network(REC_STREAM_GSNR, 0, t);
                }
            }
            const std::string text = log.Text();
            size_t lines = 0;
            for (size_t at = text.find("UNKNOWN STATUS error!!"); at != std::string::npos;
                 at = text.find("UNKNOWN STATUS error!!", at + 1))
                ++lines;
            // At most the first line and one a minute, for each side.
            EXPECT_LE(lines, 4u) << text.substr(0, 2000);
            lines_in_all += lines;
        }
    }
    EXPECT_GT(lines_in_all, 0u) << "a channel that no event records is still told";
    CLogRepeat::SetClockForTest(nullptr);
    record_clock_set(nullptr);
    GetGlobalRegister()->record_type = 0;
}

TEST(EventDecision, PriorityMapping) {
    struct {
        int flags, decision;
    } rows[] = {{0x80 | 0x1, 7}, {0x1 | 0x2 | 0x4, 0}, {0x2 | 0x8, 1}, {0x4 | 0x10, 2}, {0x8, 3}, {0x20, 5},
                {0x10, 4}, {0, 4}};
    for (auto& r : rows) EXPECT_EQ(r.decision, CEventStatus::EventStausDecision(r.flags)) << r.flags;
}

// ---- outputs ------------------------------------------------------------------------------------

TEST_F(StatusTest, AlarmOutputHeldForItsDuration) {
    Record(EVENT_ID_PANIC_BTN, 9, 10);
    event_config[EVENT_ID_PANIC_BTN].alarmout[1] = {1, 5};
    Trigger(EVENT_ID_PANIC_BTN, T);
    EXPECT_EQ(0u, st.OnUpdateAlarm(T - 1));
    EXPECT_EQ(2u, st.OnUpdateAlarm(T));
    EXPECT_EQ(2u, st.OnUpdateAlarm(T + 5));
    EXPECT_EQ(0u, st.OnUpdateAlarm(T + 6));
}

// A latched output (43201) stays on from its trigger until another accepted event that drives
// the same output releases it; with no trigger it is off.
TEST_F(StatusTest, LatchedAlarmHeldUntilAnotherEventOnThatOutput) {
    Record(EVENT_ID_AI_CH0, 9, 10);
    event_config[EVENT_ID_AI_CH0].alarmout[0] = {1, EVENT_ALARM_LATCHED};
    Record(EVENT_ID_PANIC_BTN, 9, 10);
    event_config[EVENT_ID_PANIC_BTN].alarmout[0] = {1, 2};
    Record(EVENT_ID_GS_SHOCK, 9, 10);
    event_config[EVENT_ID_GS_SHOCK].alarmout[1] = {1, 2};
    EXPECT_EQ(0u, st.OnUpdateAlarm(T)) << "no trigger, no output";
    Trigger(EVENT_ID_AI_CH0, T);
    EXPECT_EQ(1u, st.OnUpdateAlarm(T + 50000));
    Trigger(EVENT_ID_GS_SHOCK, T + 50000);  // output 2 only: the latch on output 1 stays
    EXPECT_EQ(3u, st.OnUpdateAlarm(T + 50000));
    Trigger(EVENT_ID_PANIC_BTN, T + 50001);  // drives output 1: releases the latch
    EXPECT_EQ(1u, st.OnUpdateAlarm(T + 50003) & 1u);
    EXPECT_EQ(0u, st.OnUpdateAlarm(T + 50004));
}

TEST_F(StatusTest, BuzzerMaskOfRemoteAlarmOut) {
    LoadAll();
    update_event_config_network_alarmout(0x8000, 3);
    Trigger(EVENT_ID_NET_ALARMOUT, T);
    EXPECT_EQ(1ULL << EVENT_ID_NET_ALARMOUT, st.OnUpdateBuzzerOut(T + 3));
    EXPECT_EQ(0ULL, st.OnUpdateBuzzerOut(T + 4));
}

// ---- configuration ------------------------------------------------------------------------------

TEST_F(StatusTest, LoadersByGroup) {
    User_Config& u = SYS.usr_cfg;
    u.evtrec_pre = 9;
    u.evtrec_post = 10;
    u.alarm_in[1] = {};
    u.alarm_in[1].enable = 1, u.alarm_in[1].rec_channels = 2, u.alarm_in[1].alarm0 = 5;
    u.signal[3].enable = 1, u.signal[3].rec_channels = 3, u.signal[3].alarm1 = 10;
    u.gsensor_event.rec_channels = 1, u.gsensor_event.alarm0 = 20;
    u.speed_gps1.rec_channels = 1, u.speed_gps1.send_3g = 1;
    u.speed_gps2.rec_channels = 0, u.speed_gps2.send_3g = 0;
    u.rec_button.rec_channels = 1, u.rec_button.alarm1 = 43201;
    u.cont_drv.rec_channels = 1;
    u.systemwarning_alarm0 = 30;
    LoadAll();
    struct Row {
        int id, on, channels, alarm0, alarm1, net;
    } rows[] = {
        {0, 0, 0, 0, 0, 0},   {9, 1, 2, 5, 0, 0},    {8, 0, 0, 0, 0, 0},    {19, 1, 3, 0, 10, 0},
        {20, 1, 1, 20, 0, 1}, {24, 1, 1, 20, 0, 1},  {34, 1, 1, 20, 0, 1},  {26, 1, 1, 0, 0, 1},
        {30, 1, 0, 0, 0, 0},  {27, 1, 0, 0, 0, 0},   {28, 1, 1, 0, 43201, 1}, {31, 1, 0, 30, 0, 0},
        {32, 1, 0, 0, 0, 0},  {33, 1, 1, 0, 0, 1},
    };
    for (const Row& r : rows) {
        const _EVENT_CONFIG& c = event_config[r.id];
        int channels = 0;
        for (int ch = 0; ch < 8; ++ch) channels |= c.channel[ch].on << ch;
        EXPECT_EQ(r.on, +c.on) << r.id;
        EXPECT_EQ(r.channels, channels) << r.id;
        EXPECT_EQ(r.alarm0, +c.alarmout[0].duration) << r.id;
        EXPECT_EQ(r.alarm0 != 0, +c.alarmout[0].on) << r.id;
        EXPECT_EQ(r.alarm1, +c.alarmout[1].duration) << r.id;
        EXPECT_EQ(r.net, +c.net_send) << r.id;
        EXPECT_EQ(0, +c.buzzer_out.on) << r.id;
    }
    EXPECT_EQ(9, +event_config[9].channel[7].pre);
    EXPECT_EQ(10, +event_config[9].channel[7].post);
    EXPECT_EQ(0, +event_config[31].channel[0].post) << "system warning: no channel fields";
    // A loader called with an id of another group leaves the record alone.
    _EVENT_CONFIG c;
    memset(&c, 0x5A, sizeof c);
    EXPECT_EQ(-1, load_event_config_gsnr(25, &c));
    EXPECT_EQ(-1, load_event_config_cont_drv(24, &c));
    EXPECT_EQ(-1, load_event_config(35, &c));
    EXPECT_EQ(0x5A, +c.on);
}

TEST_F(StatusTest, RecordTypeFourRecordsOnlyTheEcall) {
    GetGlobalRegister()->record_type = 4;
    SYS.usr_cfg.evtrec_post = 10;
    SYS.usr_cfg.gsensor_event.rec_channels = 3;
    SYS.usr_cfg.gsensor_event.alarm0 = 5;
    SYS.usr_cfg.rec_button.rec_channels = 1;
    LoadAll();
    for (int id = 0; id < EVENT_ID_COUNT; ++id)
        for (int ch = 0; ch < 8; ++ch)
            EXPECT_EQ(id == EVENT_ID_GS_ECALL && ch == 0 ? 1 : 0, event_config[id].channel[ch].on) << id << "/" << ch;
    Trigger(EVENT_ID_GS_SHOCK, T);
    EXPECT_EQ(0, st.GetFirstTrigTime(EVENT_ID_GS_SHOCK));
    EXPECT_EQ(1u, st.OnUpdateAlarm(T)) << "alarm outputs are kept";
    Trigger(EVENT_ID_GS_ECALL, T + 1);
    EXPECT_EQ(T + 1, st.GetFirstTrigTime(EVENT_ID_GS_ECALL));
    EXPECT_EQ((int)(T + 11), GetGlobalStatus()->GetEcallProcessStatusTrg());
}

TEST_F(StatusTest, RemoteAlarmOut) {
    LoadAll();
    update_event_config_network_alarmout(0x8001, 10);
    const _EVENT_CONFIG& c = event_config[EVENT_ID_NET_ALARMOUT];
    EXPECT_EQ(1, +c.on);
    EXPECT_EQ(1, +c.alarmout[0].on);
    EXPECT_EQ(10, +c.alarmout[0].duration);
    EXPECT_EQ(0, +c.alarmout[1].on);
    EXPECT_EQ(0, +c.alarmout[1].duration);
    EXPECT_EQ(1, +c.buzzer_out.on);
    EXPECT_EQ(10, +c.buzzer_out.duration);
    update_event_config_network_alarmout(0x8003, 0);
    EXPECT_EQ(0, +c.alarmout[0].on + c.alarmout[1].on + c.buzzer_out.on);
    EXPECT_EQ(0, +c.alarmout[0].duration + c.alarmout[1].duration + c.buzzer_out.duration);
}

TEST_F(StatusTest, EventsOnOffWithFixedOff) {
    CGlobalStatus* s = GetGlobalStatus();
    struct Step {
        int request, result, state;
    } steps[] = {
        {0, 0, 0}, {1, 1, 1}, {-1, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0},
    };
    for (const Step& k : steps) {
        EXPECT_EQ(k.result, event_change_status(k.request)) << k.request;
        EXPECT_EQ(k.state, s->GetEventOnOff()) << k.request;
    }
    event_load_StaticParam();  // next start
    EXPECT_EQ(1, event_change_status(1));
    EXPECT_EQ(1, s->GetEventOnOff());
}
}  // namespace
