// An alarm output running when a full card switches events off (the soft record-off leaves the
// outputs alone): it still goes off once its time has run out.
#include <gtest/gtest.h>

#include "event.h"
#include "event_fixture.h"
#include "model.h"

namespace {

// The last value driven on output 1 up to now (-1: never driven).
int last_output1(const RecordingSink& sink) {
    int v = -1;
    for (auto& o : sink.outputs)
        if (o.first == 0) v = o.second;
    return v;
}

TEST(AlarmRelease, OutputDrivenOffAfterItsDurationWhileEventsAreOff) {
    for (int duration : {1, 5, 30}) {
        for (int stop_at : {0, 2}) {
            SCOPED_TRACE("output of " + std::to_string(duration) + " s, card full at second " +
                         std::to_string(stop_at));
            EventFixture fx;
            model_ctx_set_type(MODEL_RZ6);
            RecordingSink sink;
            event_config[EVENT_ID_PANIC_BTN].on = 1;
            event_config[EVENT_ID_PANIC_BTN].alarmout[0] = {1, duration};
            CEventThread th(&sink);
            ASSERT_EQ(0, th.LoopStart(T - 1));
            GetGlobalStatus()->SetEventOnOff(1);
            th.OnNewEvent(EVENT_ID_PANIC_BTN, tv_at(T), 0, 0, 0);
            for (long s = T; s <= T + duration + 3; ++s) {
                for (int i = 0; i < 5; ++i) th.Pass(tv_at(s, i * 200));
                if (s == T) {
                    EXPECT_EQ(1, last_output1(sink)) << "on at its event";
                }
                if (s <= T + duration) {
                    EXPECT_NE(0, last_output1(sink)) << "held through " << s - T;
                }
                if (s == T + stop_at) event_change_status(-1);  // the card-full stop, late in the second
            }
            EXPECT_EQ(0, last_output1(sink)) << "still on after its time";
            th.LoopEnd();
            event_Set_disable_eventOn(0);
        }
    }
}
}  // namespace
