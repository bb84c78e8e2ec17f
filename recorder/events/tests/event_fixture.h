// A fresh board root, global state, settings record and event table for one event test, and a
// sink that records what the event code did to the world outside (raises, sounds, outputs).
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "dr_log.h"
#include "event.h"
#include "event_thread.h"
#include "gsnr_fixture.h"

// The wall-clock second the event tests run at (2025-12-14 08:13:20 UTC).
constexpr long T = 1765700000;

struct RecordingSink : IEventSink {
    std::vector<int> raised, eventSounds, sounds;
    std::vector<std::pair<int, int>> outputs;  // channel, on
    IEventSink* forward = nullptr;             // raises are passed on when set
    void RaiseEvent(int id, timeval t) override {
        raised.push_back(id);
        if (forward) forward->RaiseEvent(id, t);
    }
    void PlayEventSound(int id) override { eventSounds.push_back(id); }
    void PlaySound(int id) override { sounds.push_back(id); }
    void DriveAlarmOut(int ch, int on) override { outputs.push_back({ch, on}); }
    void Clear() { raised.clear(), eventSounds.clear(), sounds.clear(), outputs.clear(); }
};

class EventFixture : public GsnrFixture {
public:
    EventFixture() {
        memset(event_config, 0, sizeof event_config);
        event_load_StaticParam();
        GetGlobalStatus()->SetEventOnOff(1);
        GetGlobalStatus()->SetSystemInit(1);
    }
    ~EventFixture() { memset(event_config, 0, sizeof event_config); }
    // Loads the whole table from the settings record as start-up does.
    static void LoadAll() {
        for (int id = 0; id < EVENT_ID_COUNT; ++id) {
            memset(&event_config[id], 0, sizeof event_config[id]);
            load_event_config(id, &event_config[id]);
        }
    }
    // Makes `id` an enabled event recorded on channel 1 with the given window.
    static void Record(int id, int pre, int post, int net_send = 0) {
        _EVENT_CONFIG& c = event_config[id];
        c.on = 1;
        c.channel[0] = {1, pre, post};
        c.net_send = net_send;
    }
};

inline timeval tv_at(long sec, long msec = 0) {
    timeval t;
    t.tv_sec = sec;
    t.tv_usec = msec * 1000;
    return t;
}
