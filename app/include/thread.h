// Worker thread with a chosen stack size and name, and a start handshake: Execute returns
// only once the new thread has answered that it is alive.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "lock.h"

// Values of the command word.
enum ThreadCommand {
    THREAD_CMD_NONE = 0,
    THREAD_CMD_START = 1,
    THREAD_CMD_PLAY = 2,
    THREAD_CMD_STOP = 3,
    THREAD_CMD_TERMINATE = 5,
};

// Milliseconds on the monotonic clock, the clock every stop budget is measured on (a step of
// the wall clock neither stretches nor cuts a budget).
long long thread_monotonic_ms();
// Joins `thread` if it ends before `until` (thread_monotonic_ms()): 0, or ETIMEDOUT with the
// thread still joinable.
int thread_join_until(pthread_t thread, long long until);

class CThread {
public:
    explicit CThread(int stackSize);
    // Joins a running thread. Terminate before destruction: by the time this runs the
    // subclass part is gone, so a body still running would call into a destroyed object.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // 0 once the thread runs and answered the start; -1 on failure, when it already runs, or
    // while a worker left by a bounded stop still runs its body (see ReclaimLeft).
    virtual int Execute(const char* name);
    // Joins the thread; 0.
    virtual int Terminate();

    // 1 from a successful Execute until the join.
    int IsRunThread() const { return m_run.load(std::memory_order_acquire); }
    // True once the body has returned, or when the thread does not run: a join then returns at
    // once, so a stop can wait for this on its own clock and join only a thread that has ended.
    // A worker left running by a bounded stop has not ended until its body returns.
    bool Ended() const { return m_ended.load(std::memory_order_acquire) || (!IsRunThread() && !IsLeft()); }

    // Bounds a stop: from BeginStop on, the waits for the worker's answers and the join give
    // up after `ms` in all (below 0, the default: they wait for ever). A worker that does not
    // end in time is logged and left running, detached: its object must then never be
    // destroyed (IsLeft), and the process ends without waiting for it.
    void SetStopTimeout(int ms) { m_stop_timeout_ms = ms; }
    // 1 once a bounded stop left the worker running.
    int IsLeft() const { return m_left.load(std::memory_order_acquire); }
    // Workers left running in this process.
    static int LeftCount();
    // A left worker whose body has since returned no longer touches the object: it is taken
    // back (no longer left, may be started again) and 0 returned; -1 while it still runs.
    int ReclaimLeft();

    // Tests: the clock the stop budgets read (clock_gettime's form; null: the system's).
    using ClockFn = int (*)(clockid_t, struct timespec*);
    static void SetClockForTest(ClockFn clock);

protected:
    // The thread body.
    virtual int OnThread() = 0;

    int CreateThread(const char* name);
    int DestroyThread();
    // Starts the stop's time budget (see SetStopTimeout); a budget already running stays.
    void BeginStop();
    // Milliseconds left of the stop's budget; -1 without one.
    int StopLeftMs() const;
    // Worker side, lock held: stores the answer to the pending command and wakes the caller.
    void ThreadRet(int value);
    // Caller side, lock held: posts a command and waits until the worker has answered it.
    int PostAndWait(int command, intptr_t argument);

    static void* ThreadFunc(void* self);
    static void CleanUp(void* self);

    int m_command = THREAD_CMD_NONE;
    intptr_t m_argument = 0;
    int m_result = 0;
    CCondLock m_lock;
    char* m_name = nullptr;
    pthread_t m_thread{};
    pthread_attr_t m_attr;
    std::atomic<int> m_run{0};
    int m_exit = 0;  // 1 once the body has taken terminate; reset by Execute
    // Counts answers so that a waiter returns only after the answer to its own command,
    // never on a spurious wake-up.
    unsigned m_answers = 0;
    int m_stop_timeout_ms = -1;
    long long m_stop_deadline_ms = 0;  // monotonic; 0: no stop under way
    std::atomic<int> m_left{0};
    std::atomic<bool> m_ended{false};
};
