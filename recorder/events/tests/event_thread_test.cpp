// The event thread's loop on a fake clock: each pass is stepped with a given time.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "event_fixture.h"
#include "ipc.h"
#include "kv_peer.h"
#include "model.h"
#include "record_services.h"
#include "system_config.h"

namespace {

// Steps the event loop on the test's own thread, with no real thread running. The object is
// created in Start and not in the constructor, so that a test can first fill the settings and the
// event table. The destructor body runs before sink is destroyed, which matters because the loop
// holds a pointer to it.
struct ThreadTest : ::testing::Test, EventFixture {
    RecordingSink sink;
    CEventThread* th = nullptr;
    ThreadTest() { model_ctx_set_type(MODEL_RZ6); }
    ~ThreadTest() override {
        if (th) th->LoopEnd();
        delete th;
    }
    void Start(long now) {
        th = new CEventThread(&sink);
        // A failed assertion here returns from Start only, not from the test. th is already set by
        // then, so the destructor still ends and deletes it. Start overwrites th, so a test that
        // starts twice must delete the old object first.
        ASSERT_EQ(0, th->LoopStart(now));
    }
    void PassAt(long sec, long msec = 0) { th->Pass(tv_at(sec, msec)); }
    // Five passes of one second.
    void Second(long sec) {
        // Five passes 200 ms apart, all inside the same second. Work meant to happen once a second
        // must therefore show up once here, not five times.
        for (int i = 0; i < 5; ++i) PassAt(sec, i * 200);
    }
    // Drains all waiting frames and counts those whose message id, at byte 16, matches. Frames of
    // other kinds are thrown away, so two kinds cannot be counted one after the other from the
    // same traffic.
    static int WordsOf(KvPeer& peer, uint32_t msg) {
        int n = 0;
        for (std::vector<uint8_t> f = peer.Take(); !f.empty(); f = peer.Take())
            if (KvPeer::u32(f, 16) == msg) ++n;
        return n;
    }
};

TEST_F(ThreadTest, AlarmInputsRaiseEverySecondAndSoundOnTheRisingEdge) {
    GetGlobalRegister()->net_service_type = 1;
    KvPeer peer;
    ASSERT_GE(ipc_init(), 0);
    SYS.usr_cfg.alarm_in[0].enable = 1, SYS.usr_cfg.alarm_in[0].buzzer_on = 1;
    SYS.usr_cfg.alarm_in[1].enable = 1;  // no buzzer
    SYS.usr_cfg.alarm_in[2].buzzer_on = 1;  // not enabled
    // The table is a copy of the settings, so it has to be loaded after they are filled in.
    LoadAll();
    Start(T);
    // Inputs 0, 1 and 2 are all active. Input 2 is not enabled, so 2 inputs over 5 seconds give 10
    // words although 25 passes run.
    GetGlobalCurData()->SetAlarmIn(0x7);
    for (long s = T + 1; s <= T + 5; ++s) Second(s);
    EXPECT_EQ(10, WordsOf(peer, ipc_new_event)) << "two enabled inputs, five seconds";
    EXPECT_EQ(std::vector<int>{EVENT_ID_AI_CH0}, sink.eventSounds);
    EXPECT_EQ(T + 5, th->Status().GetLastTrigTime(EVENT_ID_AI_CH1));
    EXPECT_EQ(0, th->Status().GetLastTrigTime(EVENT_ID_AI_CH2));
    GetGlobalCurData()->SetAlarmIn(0);
    // The level has to be seen low on a pass; without this second the next 0x1 would be no rising
    // edge and would make no sound.
    Second(T + 6);
    GetGlobalCurData()->SetAlarmIn(0x1);
    Second(T + 7);
    EXPECT_EQ((std::vector<int>{EVENT_ID_AI_CH0, EVENT_ID_AI_CH0}), sink.eventSounds) << "a new press sounds again";
}

TEST_F(ThreadTest, AlarmStatusDrivenOnFivePasses) {
    event_config[EVENT_ID_PANIC_BTN].on = 1;
    event_config[EVENT_ID_PANIC_BTN].alarmout[0] = {1, 10};
    Start(T);
    for (int i = 0; i < 8; ++i) PassAt(T);
    // Each drive writes both outputs, so five drives leave 10 entries and passes six to eight add
    // none.
    EXPECT_EQ(10u, sink.outputs.size()) << "status 0 driven five times at start, then left alone";
    sink.Clear();
    th->OnNewEvent(EVENT_ID_PANIC_BTN, tv_at(T), 0, 0, 0);
    for (int i = 0; i < 8; ++i) PassAt(T);
    ASSERT_EQ(10u, sink.outputs.size());
    for (size_t i = 0; i < sink.outputs.size(); i += 2) {
        // Entries are {channel, on}, channel first: output 1 goes on while output 2 is driven off
        // in the same call.
        EXPECT_EQ(std::make_pair(0, 1), sink.outputs[i]);
        EXPECT_EQ(std::make_pair(1, 0), sink.outputs[i + 1]);
    }
    sink.Clear();
    // The trigger at T with duration 10 holds through T + 10, so T + 11 is the first second with
    // status 0. One pass makes one drive, hence two entries.
    PassAt(T + 11);  // the hold ended: status 0 again
    ASSERT_EQ(2u, sink.outputs.size());
    EXPECT_EQ(std::make_pair(0, 0), sink.outputs[0]);
    // Models without alarm outputs drive nothing.
    model_ctx_set_type(MODEL_PAVON);
    sink.Clear();
    // Called directly, so neither the five-drive count nor a pass decides the result: the model
    // alone stops it.
    th->MakeAlarmOut(3);
    EXPECT_TRUE(sink.outputs.empty());
}

// A release while events are off goes through the five-drive rule as any other change: one
// refused or lost micro-controller request must not leave a relay on. Rows: the hold runs out
// with events off (events staying off, or back on after the first drive); the record-off drives
// the outputs off while the hold still runs.
TEST_F(ThreadTest, ReleaseWhileEventsAreOffIsDrivenFiveTimes) {
    struct Case {
        const char* what;
        bool record_off;  // else the hold runs out
        bool back_on;     // events on again after the first off-drive
    } cases[] = {
        {"hold runs out, events stay off", false, false},
        {"hold runs out, events back on", false, true},
        {"record-off, events stay off", true, false},
    };
    event_config[EVENT_ID_PANIC_BTN].on = 1;
    event_config[EVENT_ID_PANIC_BTN].alarmout[0] = {1, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous row left events off, and a trigger that arrives while they are off is
        // ignored.
        GetGlobalStatus()->SetEventOnOff(1);
        // The old loop is ended and deleted before Start overwrites the pointer.
        if (th) th->LoopEnd();
        delete th;
        th = nullptr;
        sink.Clear();
        Start(T);
        th->OnNewEvent(EVENT_ID_PANIC_BTN, tv_at(T), 0, 0, 0);
        Second(T);
        // The trigger came before the first pass, so the very first drive is already "on" and no
        // status 0 drive precedes it.
        ASSERT_EQ(std::make_pair(0, 1), sink.outputs[0]) << "output 1 on";
        sink.Clear();
        GetGlobalStatus()->SetEventOnOff(0);
        long s = T + 1;
        if (c.record_off) {
            // The record-off drives the outputs from outside a pass. This call has to count as the
            // first of the five drives, with the passes making the other four.
            th->MakeAlarmOut(0);
        } else {
            // Duration 3 holds T to T + 3, so T + 4 is the first second without the output.
            s = T + 4;  // the hold has run out
            PassAt(s);
        }
        ASSERT_EQ(2u, sink.outputs.size());
        EXPECT_EQ(std::make_pair(0, 0), sink.outputs[0]);
        if (c.back_on) GetGlobalStatus()->SetEventOnOff(1);
        // Ten passes, more than the four drives still due, so a sixth drive would show. In the
        // record-off row they fall in T + 2 and T + 3, inside the hold, so only the events switch
        // keeps the output off.
        for (int i = 0; i < 2; ++i) Second(s + 1 + i);  // about two seconds of passes
        int offs = 0;
        for (const auto& o : sink.outputs)
            if (o == std::make_pair(0, 0)) ++offs;
        // The drive checked above plus four from the passes.
        EXPECT_EQ(5, offs);
    }
    GetGlobalStatus()->SetEventOnOff(1);
}

TEST_F(ThreadTest, BuzzerAtMostOnceASecond) {
    LoadAll();
    // 0x8000 selects the buzzer alone, with no output bit.
    update_event_config_network_alarmout(0x8000, 3);
    // Set after LoadAll, which clears and reloads each record of the table.
    event_config[EVENT_ID_PANIC_BTN].buzzer_out = {1, 1};
    Start(T);
    th->OnNewEvent(EVENT_ID_NET_ALARMOUT, tv_at(T), 0, 0, 0);
    // Six seconds of five passes give 30 chances to sound. Duration 3 allows T to T + 3, which is
    // four sounds, and the last two seconds show that it stops.
    for (long s = T; s <= T + 5; ++s) Second(s);
    EXPECT_EQ((std::vector<int>{24, 24, 24, 24}), sink.sounds) << "remote alarm-out: sound 24 for T..T+3";
    sink.Clear();
    // Duration 1 covers T + 6 and T + 7, and the pass at T + 8 stays silent.
    th->OnNewEvent(EVENT_ID_PANIC_BTN, tv_at(T + 6), 0, 0, 0);
    for (long s = T + 6; s <= T + 8; ++s) Second(s);
    EXPECT_EQ((std::vector<int>{11, 11}), sink.sounds) << "any other buzzer: sound 11";
}

TEST_F(ThreadTest, PeriodicTestTrigger) {
    SYS.usr_cfg.dbg_dev_cont_trigger = 1;  // minutes
    SYS.usr_cfg.dbg_dev_cont_trigger_source = EVENT_ID_GS_SHOCK;
    Start(T);
    PassAt(T);
    EXPECT_EQ(0, th->Status().GetLastTrigTime(EVENT_ID_GS_SHOCK)) << "no step in the start second";
    PassAt(T + 1);
    EXPECT_EQ(T + 1, th->Status().GetLastTrigTime(EVENT_ID_GS_SHOCK));
    // The interval is one minute from the last trigger at T + 1, so nothing may fire up to and
    // including T + 60.
    for (long s = T + 2; s <= T + 60; ++s) PassAt(s);
    EXPECT_EQ(T + 1, th->Status().GetLastTrigTime(EVENT_ID_GS_SHOCK));
    PassAt(T + 61);
    EXPECT_EQ(T + 61, th->Status().GetLastTrigTime(EVENT_ID_GS_SHOCK));
    // An id outside the tables is raised without touching them.
    SYS.usr_cfg.dbg_dev_cont_trigger_source = 35;
}

TEST_F(ThreadTest, NotificationLeavesWithTheFlushOfTheNextSecond) {
    GetGlobalRegister()->net_service_type = 1;
    KvPeer peer;
    ASSERT_GE(ipc_init(), 0);
    LoadAll();
    Start(T);
    // Raised ahead of the loop's clock: the event counts in the second it is given, not in the
    // second of the latest pass.
    th->OnNewEvent(EVENT_ID_GS_SHOCK, tv_at(T + 5, 300), 0, 0, 0);
    // The event word goes out inside OnNewEvent itself; only the merged notification waits for a
    // flush.
    EXPECT_EQ(1, WordsOf(peer, ipc_new_event));
    for (long s = T + 1; s <= T + 6; ++s) Second(s);
    EXPECT_EQ(0, WordsOf(peer, ipc_net_event_notify)) << "flush for second T+5 only";
    // A pass flushes for the second before its own, and a merge takes only earlier seconds. An
    // event of T + 5 therefore needs the flush for T + 6, which this pass makes.
    PassAt(T + 7);
    EXPECT_EQ(1, WordsOf(peer, ipc_net_event_notify));
}

TEST_F(ThreadTest, LagIsCaughtUpOneSecondPerPass) {
    Start(T);
    // Ten seconds late, but one pass moves the notification second by one only, so no second's
    // flush is skipped.
    PassAt(T + 10);
    EXPECT_EQ(T + 1, th->NotifySecond());
    for (int i = 0; i < 8; ++i) PassAt(T + 10);
    EXPECT_EQ(T + 9, th->NotifySecond());
    PassAt(T + 10);
    PassAt(T + 10);
    // Two more passes move it by one: it stops at the current second and does not run ahead.
    EXPECT_EQ(T + 10, th->NotifySecond());
}

TEST_F(ThreadTest, ClockSteppedBackResynchronises) {
    Record(EVENT_ID_PANIC_BTN, 9, 10);
    Start(T);
    Second(T + 1);
    th->OnNewEvent(EVENT_ID_PANIC_BTN, tv_at(T + 1), 0, 0, 0);
    // An hour back. Both counters must take the new time at once; if they kept T + 1, nothing
    // would step until the clock had caught up again.
    PassAt(T - 3600);
    EXPECT_EQ(T - 3600, th->NotifySecond());
    EXPECT_EQ(T - 3600, th->StepSecond());
    PassAt(T - 3599);
    EXPECT_EQ(T - 3599, th->NotifySecond()) << "one step per second again, not one per pass";
    PassAt(T - 3599);
    EXPECT_EQ(T - 3599, th->NotifySecond());
    // A trigger no newer than the last one of its id is ignored, and the last one was at T + 1.
    // That this one is accepted shows that the step back also cleared the old trigger times.
    th->OnNewEvent(EVENT_ID_PANIC_BTN, tv_at(T - 3599), 0, 0, 0);
    EXPECT_EQ(T - 3599, th->Status().GetLastTrigTime(EVENT_ID_PANIC_BTN)) << "triggers accepted on the new clock";
    EXPECT_EQ(T - 3599, th->Status().GetFirstTrigTime(EVENT_ID_PANIC_BTN));
}

TEST_F(ThreadTest, CarSignalSoundsOncePerWindow) {
    GetGlobalRegister()->record_type = 2;
    SYS.usr_cfg.signal[0].enable = 1, SYS.usr_cfg.signal[0].rec_channels = 1;
    SYS.usr_cfg.evtrec_post = 10;
    LoadAll();
    Start(T);
    th->OnNewEvent(EVENT_ID_SIGNAL_CH0, tv_at(T + 1), 0, 0, 0);
    Second(T + 1);
    // The window opened at T + 1 is still running, so this moves its end from T + 11 to T + 12 and
    // makes no second sound. T + 20 lies past that end.
    th->OnNewEvent(EVENT_ID_SIGNAL_CH0, tv_at(T + 2), 0, 0, 0);  // extends the same window
    Second(T + 2);
    EXPECT_EQ(std::vector<int>{EVENT_ID_SIGNAL_CH0}, sink.eventSounds);
    th->OnNewEvent(EVENT_ID_SIGNAL_CH0, tv_at(T + 20), 0, 0, 0);  // a new window
    Second(T + 20);
    EXPECT_EQ(2u, sink.eventSounds.size());
}

TEST_F(ThreadTest, EventWordsOnTheWire) {
    GetGlobalRegister()->net_service_type = 1;
    GetGlobalRegister()->boot_status = 2;
    KvPeer peer;
    ASSERT_GE(ipc_init(), 0);
    Start(T);
    // The high half is the id's own bits plus status bits. 0x40 is present in every row; a shock
    // adds its own 0x100 to make 0x140, while id 12 has no bits of its own and gets 0x200 with 3G
    // off.
    struct Case {
        int id, threeGOff;
        uint32_t lo, hi;
    } cases[] = {
        {EVENT_ID_GS_SHOCK, 0, 0x40, 0x140},
        {EVENT_ID_GS_TURN_RIGHT, 0, 0x8, 0x140},
        {EVENT_ID_AI_CH7 - 3, 1, 0, 0x240},  // id 12: no event bits, the word is sent all the same
        {EVENT_ID_SYSTEM_WARNING, 0, 0, 0x40},
    };
    long t = T;
    for (const Case& c : cases) {
        GetGlobalSystem()->SetTemperatue_3g_off(c.threeGOff);
        // Each event gets a new second, since repeats of an id within one second do not count
        // again.
        th->OnNewEvent(c.id, tv_at(++t), 0, 0, 0);
        std::vector<uint8_t> f = peer.Take();
        // A payload of three 32-bit words: the time at byte 24, then the low and high halves of
        // the event word.
        ASSERT_EQ(16u + 8 + 12, f.size()) << c.id;
        EXPECT_EQ((uint32_t)ipc_new_event, KvPeer::u32(f, 16));
        EXPECT_EQ((uint32_t)t, KvPeer::u32(f, 24));
        EXPECT_EQ(c.lo, KvPeer::u32(f, 28)) << c.id;
        EXPECT_EQ(c.hi, KvPeer::u32(f, 32)) << c.id;
    }
    // Events off: nothing at all.
    GetGlobalStatus()->SetEventOnOff(0);
    th->OnNewEvent(EVENT_ID_GS_SHOCK, tv_at(T + 100), 0, 0, 0);
    EXPECT_TRUE(peer.Take().empty());
    // The trigger is dropped before it reaches the status, so no window or output can follow from
    // it later.
    EXPECT_NE(T + 100, th->Status().GetLastTrigTime(EVENT_ID_GS_SHOCK));
    // Models without event triggers, or no service: no word.
    GetGlobalStatus()->SetEventOnOff(1);
    model_ctx_set_type(MODEL_PAVON);
    th->OnNewEvent(EVENT_ID_GS_SHOCK, tv_at(T + 101), 0, 0, 0);
    EXPECT_TRUE(peer.Take().empty());
}

TEST_F(ThreadTest, NothingStepsWhileEventsAreOffOrACardFormatRuns) {
    SYS.usr_cfg.dbg_dev_cont_trigger = 1;
    SYS.usr_cfg.dbg_dev_cont_trigger_source = EVENT_ID_GS_SHOCK;
    Start(T);
    GetGlobalRegister()->sys_status = SYS_STATUS_FORMAT;
    PassAt(T + 1);
    // A format holds back only the event step. The notification second is a separate counter and
    // goes on.
    EXPECT_EQ(T, th->StepSecond());
    EXPECT_EQ(T + 1, th->NotifySecond()) << "temperatures and notifications still step";
    GetGlobalRegister()->sys_status = 0;
    PassAt(T + 2);
    // The event step goes straight to the current second: T + 1, spent in the format, is not made
    // up for.
    EXPECT_EQ(T + 2, th->StepSecond());
}

TEST(EventThreadLife, StartsRaisesAndEndsAtItsShutdownStage) {
    EventFixture fx;
    model_ctx_set_type(MODEL_RZ6);

    SYS.usr_cfg.evtrec_post = 10;
    // The table is filled before the thread exists, because the running thread reads it.
    EventFixture::Record(EVENT_ID_PANIC_BTN, 9, 10);
    ASSERT_EQ(0, event_thread_create());
    ASSERT_NE(nullptr, pEventThread.load());
    EXPECT_EQ(0, gblSetEventStatus_ex2(EVENT_ID_PANIC_BTN));
    EXPECT_GT(pEventThread.load()->Status().GetLastTrigTime(EVENT_ID_PANIC_BTN), 0);
    unsigned long long ids = 0;
    long t = pEventThread.load()->Status().GetLastTrigTime(EVENT_ID_PANIC_BTN);
    // Asked about the trigger's own second, which belongs to the pre window, so the answer does
    // not depend on how long the test has taken.
    EXPECT_EQ(EVENT_DEC_PRE, pEventThread.load()->CheckStatus(0, ids, t, t));
    // Cleared so that the bit checked below can only come from the call through the engine's
    // interface.
    ids = 0;
    EXPECT_EQ(EVENT_DEC_PRE, record_event_api()->check_status(0, &ids, t, t)) << "the engine asks the thread";
    EXPECT_EQ(1ULL << EVENT_ID_PANIC_BTN, ids);
    // Both flags are set before the destroy call, because the loop ends at its shutdown stage.
    GetGlobalStatus()->SetThreadQuit(1);
    GetGlobalStatus()->SetShutdown(SHUTDOWN_RELEASE_ALL);
    EXPECT_EQ(0, event_thread_destroy());
    EXPECT_EQ(nullptr, pEventThread.load());
    EXPECT_EQ(EVENT_DEC_NONE, record_event_api()->check_status(0, &ids, t, t)) << "no thread: no event";
    // A second destroy finds no thread and still reports success.
    EXPECT_EQ(0, event_thread_destroy());
    EXPECT_EQ(0, gblSetEventStatus_ex2(EVENT_ID_PANIC_BTN)) << "no thread: nothing raised";
}

// A sink whose output call looks, from another thread (as the micro-controller's protocol
// thread raising a car-signal event would), whether the event lock is free.
struct LockProbeSink : RecordingSink {
    CEventThread* th = nullptr;
    std::vector<int> lockFree;
    void DriveAlarmOut(int ch, int on) override {
        RecordingSink::DriveAlarmOut(ch, on);
        int r = -1;
        // The probe needs a thread of its own: a trylock from the driving thread could succeed on
        // a recursive mutex that this thread already holds. The join makes r final before it is
        // read, and a lock that was gained is given back at once.
        std::thread other([&] {
            r = pthread_mutex_trylock(th->Lock().Mutex());
            if (r == 0) pthread_mutex_unlock(th->Lock().Mutex());
        });
        other.join();
        lockFree.push_back(r == 0 ? 1 : 0);
    }
};

TEST(EventThreadOutputs, DrivenWithoutTheEventLock) {
    EventFixture fx;
    model_ctx_set_type(MODEL_RZ6);
    event_config[EVENT_ID_PANIC_BTN].on = 1;
    event_config[EVENT_ID_PANIC_BTN].alarmout[0] = {1, 10};
    LockProbeSink sink;
    CEventThread th(&sink);
    // The sink has to exist before the thread object, so the link back is set afterwards, and
    // before the first pass, whose output call follows it.
    sink.th = &th;
    ASSERT_EQ(0, th.LoopStart(T));
    th.OnNewEvent(EVENT_ID_PANIC_BTN, tv_at(T), 0, 0, 0);
    th.Pass(tv_at(T));
    ASSERT_EQ(2u, sink.outputs.size());
    EXPECT_EQ(std::make_pair(0, 1), sink.outputs[0]);
    // One pass makes one drive of two outputs, hence two probes.
    EXPECT_EQ((std::vector<int>{1, 1}), sink.lockFree) << "a raiser could take the event lock meanwhile";
    th.LoopEnd();
}

// The record-off path drives the outputs from the record thread while the event thread drives
// them on its pass: the record-off call is held between its two outputs until the event thread's
// call has been made (or 300 ms have passed, when that call waits for it).
struct HeldOutputSink : IEventSink {
    // Orders two competing calls so that mixed outputs would show. The sink receives only a
    // channel and a value, so the thread-local status tells which caller made each entry.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, int>> outputs;  // status of the call, channel
    bool holding = false, released = false;
    thread_local static int status;
    void RaiseEvent(int, timeval) override {}
    void PlayEventSound(int) override {}
    void PlaySound(int) override {}
    void DriveAlarmOut(int ch, int) override {
        std::unique_lock<std::mutex> l(mu);
        outputs.push_back({status, ch});
        // The first output of the record-off call stops here. The wait releases mu, so the other
        // call can record its outputs if nothing else holds it back; if it is held back, the
        // timeout lets this call go on.
        if (status == 0 && ch == 0) {
            holding = true;
            cv.notify_all();
            cv.wait_for(l, std::chrono::milliseconds(300), [&] { return released; });
        }
        // The last output of the other call ends the wait early. Interleaved calls would then
        // leave the statuses 0, 1, 1, 0, while calls made in turn leave 0, 0, 1, 1.
        if (status == 1 && ch == 1) {
            released = true;
            cv.notify_all();
        }
    }
};
thread_local int HeldOutputSink::status = 0;

TEST(EventThreadOutputs, RecordOffAndThePassDriveBothOutputsInTurn) {
    EventFixture fx;
    model_ctx_set_type(MODEL_RZ6);
    HeldOutputSink sink;
    CEventThread th(&sink);
    std::thread recordOff([&] {
        HeldOutputSink::status = 0;
        th.MakeAlarmOut(0);
    });
    {
        std::unique_lock<std::mutex> l(sink.mu);
        // Waits until the record-off call is between its two outputs, so that the second call
        // surely starts in the middle of the first.
        ASSERT_TRUE(sink.cv.wait_for(l, std::chrono::seconds(5), [&] { return sink.holding; }));
    }
    HeldOutputSink::status = 1;
    th.MakeAlarmOut(1);
    recordOff.join();
    ASSERT_EQ(4u, sink.outputs.size());
    // Each call's two outputs follow each other: never one output of each.
    EXPECT_EQ(sink.outputs[0].first, sink.outputs[1].first);
    EXPECT_EQ(sink.outputs[2].first, sink.outputs[3].first);
}

// The record-off runs between the pass working out "on" and driving it (here inside the buzzer's
// sound call, which the pass makes in between): the outputs end off.
struct RecordOffMidPassSink : RecordingSink {
    // Armed by the test and used once. PlaySound clears it before making the nested calls, so a
    // later sound cannot run the record-off again.
    CEventThread* th = nullptr;
    void PlaySound(int id) override {
        RecordingSink::PlaySound(id);
        if (!th) return;
        CEventThread* t = th;
        th = nullptr;
        // The switch goes off before the outputs do. In the other order, the pass could still find
        // events on after the outputs had been driven off.
        event_change_status(0);  // the record-off: events off, then the outputs driven off
        t->MakeAlarmOut(0);
    }
};

TEST(EventThreadOutputs, RecordOffBetweenWorkingOutAndDrivingLeavesTheOutputsOff) {
    EventFixture fx;
    model_ctx_set_type(MODEL_RZ6);
    event_config[EVENT_ID_PANIC_BTN].on = 1;
    event_config[EVENT_ID_PANIC_BTN].alarmout[0] = {1, 10};
    // Without a buzzer the pass would make no sound call, and the record-off would have nowhere to
    // run.
    event_config[EVENT_ID_PANIC_BTN].buzzer_out = {1, 1};
    RecordOffMidPassSink sink;
    CEventThread th(&sink);
    ASSERT_EQ(0, th.LoopStart(T));
    th.OnNewEvent(EVENT_ID_PANIC_BTN, tv_at(T), 0, 0, 0);
    // Armed only now, so that the record-off can run in no call before OnUpdateAlarm.
    sink.th = &th;
    th.OnUpdateAlarm(T);
    ASSERT_EQ(nullptr, sink.th) << "the record-off ran inside the pass";
    ASSERT_EQ(4u, sink.outputs.size()) << "the record-off's two outputs, then the pass's two";
    // The pass had worked out status 1 before the sound, so it has to look at the switch again
    // when it drives.
    EXPECT_EQ(std::make_pair(0, 0), sink.outputs[2]) << "output 1 ends off";
    EXPECT_EQ(std::make_pair(1, 0), sink.outputs[3]);
    th.LoopEnd();
}

TEST_F(ThreadTest, RemoteAlarmOutOffReleasesTheOutput) {
    LoadAll();
    Start(T);
    // The status the outputs are driven from, after each remote command.
    update_event_config_network_alarmout(0x1, 30);
    th->OnNewEvent(EVENT_ID_NET_ALARMOUT, tv_at(T + 1), 0, 0, 0);
    EXPECT_EQ(0x1u, th->Status().OnUpdateAlarm(T + 1)) << "on with mask 0x1";
    // No event follows this update. Clearing the configuration must be enough to end a hold that
    // had 30 seconds to run.
    update_event_config_network_alarmout(0, 0);
    EXPECT_EQ(0x0u, th->Status().OnUpdateAlarm(T + 2)) << "off: output 1 lets go";
    update_event_config_network_alarmout(0x2, 30);
    th->OnNewEvent(EVENT_ID_NET_ALARMOUT, tv_at(T + 3), 0, 0, 0);
    // The new trigger must not bring output 1 back from the first command: the status follows the
    // present mask.
    EXPECT_EQ(0x2u, th->Status().OnUpdateAlarm(T + 3)) << "mask 0x2: output 2 only";
}

TEST_F(ThreadTest, ClockSteppedForwardNotifiesAtOnce) {
    GetGlobalRegister()->net_service_type = 1;
    KvPeer peer;
    ASSERT_GE(ipc_init(), 0);
    LoadAll();
    Start(T);
    Second(T + 1);
    // Called only to empty the peer, so that the count below starts from nothing.
    WordsOf(peer, ipc_net_event_notify);
    const long S = T + 3600;
    // A jump this large is taken in one step. At one second per pass, 3600 seconds would need 3600
    // passes, which is 720 seconds at five a second.
    PassAt(S);
    th->OnNewEvent(EVENT_ID_GS_SHOCK, tv_at(S, 100), 0, 0, 0);
    int seen = 0;
    for (long s = S; s <= S + 2 && !seen; ++s)
        for (int i = 0; i < 5 && !seen; ++i) {
            PassAt(s, i * 200);
            seen = WordsOf(peer, ipc_net_event_notify);
        }
    EXPECT_EQ(1, seen) << "notified by S+2, not a fifth of an hour later";
}

TEST_F(ThreadTest, ClockSteppedBackDoesNotHoldLaterNotifications) {
    GetGlobalRegister()->net_service_type = 1;
    KvPeer peer;
    ASSERT_GE(ipc_init(), 0);
    LoadAll();
    Start(T);
    th->OnNewEvent(EVENT_ID_GS_SHOCK, tv_at(T + 1), 0, 0, 0);  // due with the flush for T+1
    // The flush made here is for T, so the item of T + 1 is still queued when the clock steps
    // back.
    PassAt(T + 1);
    const long B = T - 3600;
    // On the new clock the old item lies an hour ahead, so no ordinary flush would reach it before
    // then. The step itself has to send it.
    PassAt(B);
    th->OnNewEvent(EVENT_ID_PANIC_BTN, tv_at(B, 100), 0, 0, 0);
    int seen = 0;
    for (long s = B; s <= B + 2; ++s)
        for (int i = 0; i < 5; ++i) {
            PassAt(s, i * 200);
            // Added up over all 15 passes without stopping early, so that a notification sent
            // twice would also fail. The first call also picks up what the step above sent.
            seen += WordsOf(peer, ipc_net_event_notify);
        }
    EXPECT_EQ(2, seen) << "the old item goes out at the step and the new one in its own second";
}

TEST(EventThreadLife, RaisersMeetNoFreedObjectWhileItIsDestroyed) {
    EventFixture fx;
    model_ctx_set_type(MODEL_RZ6);
    EventFixture::Record(EVENT_ID_PANIC_BTN, 9, 10);
    for (int round = 0; round < 20; ++round) {
        // The previous round left both flags at shutdown, and a new loop would end at once.
        GetGlobalStatus()->SetThreadQuit(0);
        GetGlobalStatus()->SetShutdown(0);
        ASSERT_EQ(0, event_thread_create());
        std::atomic<bool> stop{false};
        std::thread raiser([&] {
            // Keeps calling both entry points, the raise and the output drive, while the object is
            // alive, being torn down and already gone.
            while (!stop.load()) {
                gblSetEventStatus_ex2(EVENT_ID_PANIC_BTN);
                record_event_api()->make_alarm_out(0);
            }
        });
        GetGlobalStatus()->SetThreadQuit(1);
        GetGlobalStatus()->SetShutdown(SHUTDOWN_RELEASE_ALL);
        EXPECT_EQ(0, event_thread_destroy());
        // The raiser is stopped only after the destroy has returned, so its calls overlap the
        // whole teardown.
        stop.store(true);
        raiser.join();
        EXPECT_EQ(nullptr, pEventThread.load());
    }
}
// A raiser still inside holds the release back; the wait keeps the watchdog fed meanwhile.
TEST(EventThreadLife, ReleaseWaitsForARaiserAndTicksMeanwhile) {
    EventFixture fx;
    model_ctx_set_type(MODEL_RZ6);
    GetGlobalStatus()->SetThreadQuit(0);
    GetGlobalStatus()->SetShutdown(0);
    ASSERT_EQ(0, event_thread_create());
    std::atomic<int> ticks{0};
    std::atomic<bool> inside{false};
    std::thread raiser([&] {
        // The reference lives until the end of this lambda, which waits for three ticks. The
        // destroy call can therefore finish only if it keeps calling its callback while it waits.
        CEventThreadRef ref;
        inside.store(true);
        while (ticks.load() < 3) usleep(1000);
    });
    while (!inside.load()) usleep(1000);
    GetGlobalStatus()->SetThreadQuit(1);
    GetGlobalStatus()->SetShutdown(SHUTDOWN_RELEASE_ALL);
    // The callback runs while the raiser reads the same counter, which is why ticks is atomic.
    EXPECT_EQ(0, event_thread_destroy(5000, [&] { ticks++; }));
    EXPECT_GE(ticks.load(), 3);
    raiser.join();
    EXPECT_EQ(nullptr, pEventThread.load());
}
}  // namespace
