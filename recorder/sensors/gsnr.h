// G-sensor thread ("dr:gsnr", thread id 17): owns the G-sensor device and hands every block of
// ten samples to the model's G-sensor processing strategy, which does the rest (second
// alignment, parking, events, values, records, driving packets).
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "gsensor.h"
#include "thread.h"

class IGsnrProc;

// Results of CGsnrThread::Init.
constexpr uint32_t GSNR_INIT_OPEN_FAIL = 0xF2000000u;
constexpr uint32_t GSNR_INIT_RANGE_FAIL = 0xF2000003u;
constexpr uint32_t GSNR_INIT_START_FAIL = 0xF2000005u;
// The start-up drop loop: at most this many reads, and at most this long (the software
// watchdog is fed meanwhile).
constexpr int GSNR_INIT_MAX_READS = 1001;
constexpr int GSNR_INIT_MAX_MS = 10000;
// How long the angle-file question waits for the G-sensor thread's answer (one block read).
constexpr int GSNR_ANGLE_ANSWER_MS = 3000;

class CGsnrThread : public CThread {
public:
    CGsnrThread();
    ~CGsnrThread() override;

    // Opens the device, sets its range, starts sampling and drops blocks until the driver's time
    // stamps agree with the system clock. 0, or one of the GSNR_INIT_* codes.
    uint32_t Init();
    int SetGSnrRange();
    // Any thread: asks the strategy, on the G-sensor thread (the strategy's state is that
    // thread's), whether the mounting-angle file is to be copied to the card. Its answer, or 0
    // when the thread is not running or does not answer in time. A request not answered in time
    // stays with the thread: `late` (when given) then runs on the G-sensor thread with the
    // answer once it comes; without it the request is withdrawn. Either way the next ask is
    // answered afresh.
    int CheckDeviceInfoAngleInfoUpdate(void (*late)(int answer) = nullptr);
    // How long the ask waits (GSNR_ANGLE_ANSWER_MS; tests shorten it).
    void SetAngleAnswerWaitMs(int ms) { m_answerWaitMs = ms; }

    // Reads of the last Init's drop loop (tests).
    int InitReads() const { return m_initReads; }
    IGsnrProc* Proc() { return m_proc; }

protected:
    int OnThread() override;
    // The strategy of the running model (tests give their own).
    virtual IGsnrProc* CreateProc();

private:
    // G-sensor thread: answers a pending angle-file request.
    void ServeRequests();
    void SetServing(bool on);

    CGSensor m_dev;
    IGsnrProc* m_proc = nullptr;
    int m_initReads = 0;
    // Angle-file request handed from the boot manager to this thread.
    std::mutex m_reqLock;
    std::condition_variable m_reqDone;
    bool m_serving = false;  // the loop runs and takes requests
    int m_reqState = 0;      // 0 none, 1 pending, 2 answered, 3 being answered
    int m_reqAnswer = 0;
    void (*m_reqLate)(int) = nullptr;  // the asker gave up: what to do with the answer
    int m_answerWaitMs = GSNR_ANGLE_ANSWER_MS;
};

extern CGsnrThread* KvGsnr;

// Starts the thread: the result of Execute (0 when it runs).
int gsnr_thread_create();
// Terminates (joins) and frees the thread object; 0.
int gsnr_thread_destroy();
// The strategy's answer whether the mounting-angle file must be copied to the card; 0 without a
// thread object. `late`: see CGsnrThread::CheckDeviceInfoAngleInfoUpdate.
int check_deviceInfo_angleInfo_update(void (*late)(int answer) = nullptr);
