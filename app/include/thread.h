// Worker thread with a chosen stack size and name, and a start handshake: Execute returns
// only once the new thread has answered that it is alive.
#pragma once

#include <pthread.h>
#include <stdint.h>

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

class CThread {
public:
    explicit CThread(int stackSize);
    // Joins a running thread. Terminate before destruction: by the time this runs the
    // subclass part is gone, so a body still running would call into a destroyed object.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // 0 once the thread runs and answered the start; -1 on failure or when it already runs.
    virtual int Execute(const char* name);
    // Joins the thread; 0.
    virtual int Terminate();

    // 1 from a successful Execute until the join.
    int IsRunThread() const { return m_run.load(std::memory_order_acquire); }

protected:
    // The thread body.
    virtual int OnThread() = 0;

    int CreateThread(const char* name);
    int DestroyThread();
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
};
