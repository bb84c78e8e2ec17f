/*
 * Byte counts pass from the reporting caller to a worker thread through atomics, without a lock.
 * The play step polls the clock, and the first poll in a new wall-clock second takes the totals,
 * decides whether they merit a log line and zeroes them. The free functions wrap this for callers
 * and do nothing on a null monitor.
 */
#include "sdio_monitor.h"

#include <new>
#include <stdio.h>
#include <unistd.h>

#include "dbg.h"
#include "dr_log.h"

// Bytes add up between prints, while buffer use and the flag keep only the latest report: a flag
// raised and cleared within one second never shows.
void CSDIOMonitor::UpdateSdThroughput(int normal_bytes, int event_bytes, double buffer_use, int busy) {
    m_normalBytes.fetch_add(normal_bytes);
    m_eventBytes.fetch_add(event_bytes);
    m_bufferUse.store(buffer_use);
    m_force.store(busy);
}

int CSDIOMonitor::OnPlayStart() {
    m_normalBytes = 0;
    m_eventBytes = 0;
    m_sum = 0;
    struct tms t;
    m_lastTick = times(&t);
    return 0;
}

int CSDIOMonitor::OnPlayStep() {
    struct tms t;
    const clock_t now = times(&t);
    // Still in the same clock tick: sleeping 1 ms keeps the polling from spinning.
    if (now == m_lastTick) {
        usleep(1000);
        return 0;
    }
    m_lastTick = now;
    PrintSdThroughput();
    return 0;
}

void CSDIOMonitor::PrintSdThroughput() {
    PrintSdThroughputAt(time(nullptr));
}

int CSDIOMonitor::PrintSdThroughputAt(time_t now, char* line, int size) {
    if (now == m_lastSecond) return 0;
    m_lastSecond = now;
    const int normal = m_normalBytes.load();
    const int event = m_eventBytes.load();
    m_sum = normal + event;
    const int force = m_force.load();
    const double use = m_bufferUse.load();
    int printed = 0;
    // Normal writing with the pool below 80 % stays silent, but its counts are still reset below.
    if (force != 0 || use >= 80.0 || event > 0) {
        // The flag forces KB; otherwise 1048576 bytes print as 1024.00 KB and 2097152 as 2.00 MB.
        const bool kb = force != 0 || m_sum <= 1048576;
        if (force != 0 || m_sum > 1024) {
            memStat ms;
            get_meminfo2(&ms);
            // Inactive pages count as available, not as used.
            const double mem =
                ms.mem_total > 0 ? (double)(ms.mem_total - ms.mem_free - ms.inactive) * 100.0 / ms.mem_total : 0.0;
            char text[256];
            snprintf(text, sizeof(text),
                     "Info(%s) Buffer: %3.1f %%, MEM:%.2f %%, SD Write : %.2f %s/Sec, dirty %d, writeback %d\n",
                     GetThreadName2(), use, mem, kb ? m_sum / 1024.0 : m_sum / 1048576.0, kb ? "KB" : "MB",
                     (int)ms.dirty, (int)ms.writeback);
            dr_log_printf("%s", text);
            if (line && size > 0) snprintf(line, (size_t)size, "%s", text);
            printed = 1;
        }
    }
    // A count added between the read and this reset is lost: the figures are for the log only.
    m_normalBytes.store(0);
    m_eventBytes.store(0);
    return printed;
}

// Returns null when memory runs out.
CSDIOMonitor* SDIOMonitor_Create() {
    return new (std::nothrow) CSDIOMonitor();
}

void SDIOMonitor_Run(CSDIOMonitor* monitor) {
    if (!monitor) return;
    monitor->Execute("SDIOMonitor");
    monitor->CallCommand(THREAD_CMD_PLAY);
}

void SDIOMonitor_Stop(CSDIOMonitor* monitor) {
    if (!monitor) return;
    monitor->CallCommand(THREAD_CMD_STOP);
    monitor->Terminate();
}

int SDIOMonitor_Destroy(CSDIOMonitor* monitor) {
    delete monitor;
    return 0;
}

void SDIOMonitor_UpdateSdThroughput(CSDIOMonitor* monitor, int normal_bytes, int event_bytes, double buffer_use,
                                    int busy) {
    if (monitor) monitor->UpdateSdThroughput(normal_bytes, event_bytes, buffer_use, busy);
}
