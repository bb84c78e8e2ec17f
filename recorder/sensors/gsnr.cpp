#include "gsnr.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "dr_log.h"
#include "global_data.h"
#include "global_register.h"
#include "global_status.h"
#include "gsnr_services.h"
#include "model.h"
#include "system_config.h"
#include "thread_table.h"
#include "timer.h"
#include "watchdog.h"

CGsnrThread* KvGsnr = nullptr;

namespace {
long mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

CGsnrThread::CGsnrThread() : CThread(128 * 1024) {}

CGsnrThread::~CGsnrThread() {
    delete m_proc;
    m_proc = nullptr;
}

int CGsnrThread::SetGSnrRange() {
    if (m_dev.SetRange(GetGSensorRangeSpec()) < 0) {
        LOG_E("failed to GSensor::SetRange()\n");
        return -1;
    }
    return 0;
}

uint32_t CGsnrThread::Init() {
    if (m_dev.Open(GSENSOR_DEVICE, 1) != 0) {
        LOG_E("failed to open %s. (%d) %s\n", GSENSOR_DEVICE, errno, strerror(errno));
        return GSNR_INIT_OPEN_FAIL;
    }
    if (SetGSnrRange() < 0) {
        LOG_E("failed to SetGSnrRange()\n");
        return GSNR_INIT_RANGE_FAIL;
    }
    if (m_dev.Start() < 0) {
        LOG_E("failed to GSensor::Start()\n");
        return GSNR_INIT_START_FAIL;
    }
    LOG_D("START GSNR INIT1 : DATA DROP START\n");
    GsnrData10Hz block;
    memset(&block, 0, sizeof block);
    bool ok = false;
    const long start = mono_ms();
    m_initReads = 0;
    // A driver off the system clock (before the clock is set) must not hold the thread for
    // 1001 reads of up to a second each: the watchdog is fed and the wait bounded in time.
    while (m_initReads < GSNR_INIT_MAX_READS && mono_ms() - start < GSNR_INIT_MAX_MS) {
        m_dev.Read(&block);
        m_initReads++;
        thread_wdt_update(THREAD_ID_GSNR);
        ServeRequests();
        long diff = (long)block.ts[0].sec - (long)time(nullptr);
        if (block.ts[0].sec != 0 && diff >= -1 && diff <= 1) {
            LOG_D("Gsnr time-stamp check [OK]\n");
            ok = true;
            break;
        }
    }
    if (!ok) LOG_D("GSNR INIT ERROR!!!\n");
    LOG_D("START GSNR INIT1 : DATA DROP END\n");
    return 0;
}

int CGsnrThread::CheckDeviceInfoAngleInfoUpdate(void (*late)(int answer)) {
    std::unique_lock<std::mutex> lock(m_reqLock);
    if (!m_serving) {
        LOG_T("\n");
        return 0;
    }
    // A request left by an earlier asker that gave up is taken over: its answer comes here.
    m_reqLate = nullptr;
    if (m_reqState != 3) m_reqState = 1;
    if (!m_reqDone.wait_for(lock, std::chrono::milliseconds(m_answerWaitMs),
                            [this] { return m_reqState == 2; })) {
        if (late) {
            LOG_E("no answer from the G-Sensor thread yet, angleInfo copied when it answers\n");
            m_reqLate = late;
        } else {
            LOG_E("no answer from the G-Sensor thread, angleInfo not copied\n");
            m_reqState = 0;  // withdrawn: an answer now under way is dropped
        }
        return 0;
    }
    m_reqState = 0;
    return m_reqAnswer;
}

void CGsnrThread::ServeRequests() {
    {
        std::lock_guard<std::mutex> lock(m_reqLock);
        if (m_reqState != 1) return;
        m_reqState = 3;
    }
    // Outside the lock: the strategy may remove files.
    int answer = m_proc ? m_proc->CheckDeviceInfoAngleInfoUpdate() : 0;
    void (*late)(int) = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_reqLock);
        if (m_reqState != 3) return;  // withdrawn meanwhile (perhaps asked again: answered next pass)
        if (m_reqLate) {
            late = m_reqLate;
            m_reqLate = nullptr;
            m_reqState = 0;
        } else {
            m_reqAnswer = answer;
            m_reqState = 2;
            m_reqDone.notify_all();
        }
    }
    if (late) late(answer);
}

void CGsnrThread::SetServing(bool on) {
    std::lock_guard<std::mutex> lock(m_reqLock);
    m_serving = on;
    if (!on && (m_reqState == 1 || m_reqState == 3)) {
        // The thread ends: a waiting request gets "nothing to copy" at once, a left one is dropped.
        m_reqLate = nullptr;
        m_reqAnswer = 0;
        m_reqState = 2;
        m_reqDone.notify_all();
    }
}

IGsnrProc* CGsnrThread::CreateProc() {
    // The event detection's, by GetGSnrAlgorithm(): 0 hysteresis, 1 five-point, 2 insurer
    // edition, 3 custom, anything else hysteresis.
    return gsnr_service_proc_create(GetGSnrAlgorithm());
}

int CGsnrThread::OnThread() {
    const int id = THREAD_ID_GSNR;
    LOG_I("GSnrThread()\n");
    GlobalRegister* reg = GetGlobalRegister();
    if (reg->sys_status & SYS_STATUS_TERMINATE) return 0;
    m_proc = CreateProc();
    if (!m_proc) {
        LOG_E("No GSensor Processing Instance!!!\n");
        return -1;
    }
    m_proc->Initialize();
    LOG_D("parking_mode_enable = %d\n", SYS.usr_cfg.parking_mode_enable);
    // Requests are taken before the thread reports itself running: an angle question asked once
    // it runs is answered (or its late action kept), never refused as "not running".
    SetServing(true);
    CGlobalStatus* st = GetGlobalStatus();
    st->SetThreadB(id, 1);
    thread_wdt_register(id, 1);

    GsnrData10Hz block;
    for (;;) {
        usleep(10 * 1000);
        g_cnt_gnsr++;
        thread_wdt_update(id);
        ServeRequests();
        if (st->GetThreadQuit()) {
            if (st->GetThreadB(id)) {
                m_dev.Stop();
                LOG_D("%s Thread Quit : Ready\n", get_thread_name(id));
                thread_wdt_register(id, 0);
                st->SetThreadB(id, 0);
                st->SetShutdownThreadB(id, 1);
                continue;
            }
            if (st->GetShutdown() >= (unsigned)id) break;
            usleep(100 * 1000);
            continue;
        }
        if (!st->GetSystemInit()) {
            usleep(100 * 1000);
            continue;
        }
        if (m_dev.GetFd() < 0) {
            Init();
            usleep(100 * 1000);
            continue;
        }
        if (m_dev.Read(&block) != 0) continue;
        m_proc->OnNewGsnr(&block);
    }
    SetServing(false);
    LOG_D("%s GetGlobalStatus()->GetShutdown() -%d/%d\n", get_thread_name(id), (int)st->GetShutdown(), id);
    m_dev.Close();
    delete m_proc;
    m_proc = nullptr;
    st->SetShutdownThreadB(id, 0);
    LOG_D("%s Thread End\n", get_thread_name(id));
    return 0;
}

int gsnr_thread_create() {
    KvGsnr = new CGsnrThread();
    return KvGsnr->Execute("dr:gsnr");
}

int gsnr_thread_destroy() {
    if (KvGsnr) {
        KvGsnr->Terminate();
        delete KvGsnr;
        KvGsnr = nullptr;
    }
    return 0;
}

int check_deviceInfo_angleInfo_update(void (*late)(int answer)) {
    return KvGsnr ? KvGsnr->CheckDeviceInfoAngleInfoUpdate(late) : 0;
}
