// Cost of the recording engine's per-frame window question (CheckStatus under the event lock)
// with every event id recorded on the channel, against the same question on a channel only one
// id records (the floor of the call), and of a full second of notifications: 127 queued network
// events merged into one record.
#include <benchmark/benchmark.h>
#include <string.h>

#include <memory>

#include "event.h"
#include "event_status.h"
#include "event_status_net.h"
#include "global_data.h"
#include "temp_root.h"

namespace {
constexpr long T = 1765700000;

struct State {
    TempRoot root;
    std::unique_ptr<GlobalData> data{new GlobalData()};
    State() {
        gbl = data.get();
        memset(event_config, 0, sizeof event_config);
        for (int id = 0; id < EVENT_ID_COUNT; ++id) {
            event_config[id].on = 1;
            event_config[id].channel[0] = {1, 9, 10};
            event_config[id].net_send = 1;
        }
        event_config[EVENT_ID_GS_SHOCK].channel[1] = {1, 9, 10};
    }
    ~State() { gbl = nullptr; }
};

void BM_CheckStatus(benchmark::State& s, int channel) {
    State st;
    CEventStatus status;
    CLock lock;
    for (int id = 0; id < EVENT_ID_COUNT; ++id) {
        timeval tv = {T + id, 0};
        status.OnNewEvent(id, tv, 0, 0, 0);
    }
    long t = T;
    for (auto _ : s) {
        unsigned long long ids = 0;
        CAutoLock l(&lock);
        int d = status.CheckStatus(channel, ids, t, T + 40);
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(ids);
        if (++t > T + 40) t = T;
    }
}
BENCHMARK_CAPTURE(BM_CheckStatus, all_ids_recorded, 0);
BENCHMARK_CAPTURE(BM_CheckStatus, baseline_one_id_recorded, 1);

void BM_NotifySecond(benchmark::State& s) {
    State st;
    GetGlobalRegister()->net_service_type = 2;  // queued and merged, not sent
    _net_event_notify_t rec;
    for (auto _ : s) {
        CEventStatusNet net;
        for (int i = 0; i < 127; ++i) {
            timeval tv = {T + i, 0};
            net.Queue().AddSort(tv, EVENT_ID_GS_SHOCK, nullptr, 0, 0, 0);
        }
        benchmark::DoNotOptimize(net.MergeDue(T + 200, &rec));
    }
    s.SetItemsProcessed(s.iterations() * 127);
}
BENCHMARK(BM_NotifySecond);
}  // namespace
