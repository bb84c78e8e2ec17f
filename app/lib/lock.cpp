/*
 * Wraps a recursive pthread mutex and a condition variable that waits on m_mutex. Callers hold the
 * lock around a wait and test their condition again afterwards, since pthread waits can wake
 * without a signal.
 */
#include "lock.h"

#include <errno.h>
#include <time.h>

CLock::CLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}
CLock::~CLock() { pthread_mutex_destroy(&m_mutex); }
void CLock::Lock() { pthread_mutex_lock(&m_mutex); }
void CLock::Unlock() { pthread_mutex_unlock(&m_mutex); }

CCondLock::CCondLock() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must match the clock TimedWait builds its deadline from.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
}
CCondLock::~CCondLock() { pthread_cond_destroy(&m_cond); }
void CCondLock::Wait() { pthread_cond_wait(&m_cond, &m_mutex); }
struct timespec deadline_after_ms(clockid_t clock, int ms) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    // One carry is enough: 0.7 s plus 1500 ms gives 1 s and 1200000000 ns, which becomes 2 s and
    // 200000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

int CCondLock::TimedWait(int ms) {
    struct timespec ts = deadline_after_ms(CLOCK_MONOTONIC, ms);
    return pthread_cond_timedwait(&m_cond, &m_mutex, &ts) == 0 ? 0 : -1;
}
void CCondLock::Signal() { pthread_cond_signal(&m_cond); }
