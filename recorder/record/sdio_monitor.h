// SD I/O monitor: a small worker thread that turns the byte counts the record thread reports
// into a once-a-second log line of the card write rate, the buffer-pool use, the memory use and
// the kernel's dirty and write-back amounts. It only reports.
#pragma once

#include <sys/times.h>
#include <time.h>

#include <atomic>

#include "adv_thread.h"

class CSDIOMonitor : public CAdvThread {
public:
    CSDIOMonitor() = default;
    ~CSDIOMonitor() override = default;

    // Adds the byte counts and stores the buffer use and the busy flag (record thread).
    void UpdateSdThroughput(int normal_bytes, int event_bytes, double buffer_use, int busy);
    // One print attempt at wall-clock second `now`: returns 1 when a line was printed (its text in
    // `line` when not null), 0 otherwise. Resets the byte counts whenever the second changed.
    int PrintSdThroughputAt(time_t now, char* line = nullptr, int size = 0);

    int NormalBytes() const { return m_normalBytes.load(); }
    int EventBytes() const { return m_eventBytes.load(); }

protected:
    int OnStart() override { return 0; }
    int OnStop() override { return 0; }
    int OnStep() override { return 0; }
    int OnPlayStart() override;
    int OnPlayStop() override { return 0; }
    int OnPlayStep() override;

private:
    void PrintSdThroughput();

    clock_t m_lastTick = 0;
    std::atomic<int> m_normalBytes{0};
    std::atomic<int> m_eventBytes{0};
    std::atomic<double> m_bufferUse{0};
    time_t m_lastSecond = 0;
    int m_sum = 0;
    std::atomic<int> m_force{0};
};

CSDIOMonitor* SDIOMonitor_Create();
void SDIOMonitor_Run(CSDIOMonitor* monitor);
void SDIOMonitor_Stop(CSDIOMonitor* monitor);
int SDIOMonitor_Destroy(CSDIOMonitor* monitor);
void SDIOMonitor_UpdateSdThroughput(CSDIOMonitor* monitor, int normal_bytes, int event_bytes, double buffer_use,
                                    int busy);
