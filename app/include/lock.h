// Recursive mutex, mutex with one condition, and a scope holder.
#pragma once

#include <pthread.h>
#include <time.h>

// The time `ms` milliseconds from now on `clock`, for the timed waits and joins.
struct timespec deadline_after_ms(clockid_t clock, int ms);

class CLock {
public:
    CLock();
    ~CLock();
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;
    void Lock();
    void Unlock();
    pthread_mutex_t* Mutex() { return &m_mutex; }

protected:
    pthread_mutex_t m_mutex;
};

class CCondLock : public CLock {
public:
    CCondLock();
    ~CCondLock();
    // The caller holds the mutex exactly once and holds it again on return.
    void Wait();
    // Waits at most `ms` milliseconds; returns 0 when signalled, -1 on time-out.
    int TimedWait(int ms);
    void Signal();

private:
    pthread_cond_t m_cond;
};

class CAutoLock {
public:
    explicit CAutoLock(CLock* lock) : m_lock(lock) { m_lock->Lock(); }
    ~CAutoLock() { m_lock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CLock* m_lock;
};
