#include "thread.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dr_log.h"

namespace {
std::atomic<int> g_left{0};
std::atomic<CThread::ClockFn> g_clock{nullptr};

// Every time budget of a stop runs on the monotonic clock: a step of the wall clock (the GPS or
// the network setting the time) must neither stretch nor cut it.
long long monotonic_ms() {
    struct timespec ts;
    CThread::ClockFn clock = g_clock.load(std::memory_order_acquire);
    if (clock)
        clock(CLOCK_MONOTONIC, &ts);
    else
        clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

long long thread_monotonic_ms() {
    return monotonic_ms();
}

int thread_join_until(pthread_t thread, long long until) {
    // The system's timed join takes a wall-clock deadline; the thread is polled in short steps
    // measured on the monotonic clock instead.
    for (;;) {
        const int r = pthread_tryjoin_np(thread, nullptr);
        if (r != EBUSY) return r;
        const long long left = until - monotonic_ms();
        if (left <= 0) return ETIMEDOUT;
        struct timespec step = {0, (long)(left < 2 ? left : 2) * 1000000L};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &step, nullptr);
    }
}

void CThread::SetClockForTest(ClockFn clock) {
    g_clock.store(clock, std::memory_order_release);
}

int CThread::LeftCount() {
    return g_left.load();
}

int CThread::ReclaimLeft() {
    CAutoLock hold(&m_lock);
    if (!IsLeft()) return 0;
    // The end mark is the body's last touch of the object (see ThreadFunc).
    if (!m_ended.load(std::memory_order_acquire)) return -1;
    m_left.store(0, std::memory_order_release);
    g_left--;
    return 0;
}

void CThread::BeginStop() {
    CAutoLock hold(&m_lock);
    if (m_stop_timeout_ms >= 0 && m_stop_deadline_ms == 0)
        m_stop_deadline_ms = monotonic_ms() + m_stop_timeout_ms;
}

int CThread::StopLeftMs() const {
    if (m_stop_deadline_ms == 0) return -1;
    const long long left = m_stop_deadline_ms - monotonic_ms();
    return left > 0 ? (int)left : 0;
}

CThread::CThread(int stackSize) {
    pthread_attr_init(&m_attr);
    pthread_attr_setstacksize(&m_attr, (size_t)stackSize);
}

CThread::~CThread() {
    DestroyThread();
    pthread_attr_destroy(&m_attr);
    free(m_name);
    m_name = nullptr;
}

int CThread::Execute(const char* name) {
    return CreateThread(name);
}

int CThread::Terminate() {
    return DestroyThread();
}

void CThread::ThreadRet(int value) {
    m_result = value;
    m_answers++;
    m_lock.Signal();
}

int CThread::PostAndWait(int command, intptr_t argument) {
    unsigned seen = m_answers;
    m_command = command;
    m_argument = argument;
    while (m_answers == seen) {
        const int left = StopLeftMs();
        if (left < 0) {
            m_lock.Wait();
        } else if (left == 0) {
            // A stuck step never takes the command: withdraw it rather than have it act later.
            if (m_command == command) m_command = THREAD_CMD_NONE;
            LOG_E("%s: no answer to command %d in time\n", m_name ? m_name : "thread", command);
            return -1;
        } else {
            m_lock.TimedWait(left);
        }
    }
    return m_result;
}

int CThread::CreateThread(const char* name) {
    CAutoLock hold(&m_lock);
    if (IsRunThread()) return -1;
    // A worker a bounded stop left behind still runs the body on this object: a second body
    // beside it would share every member. It is taken back once its body has returned.
    if (ReclaimLeft() != 0) {
        LOG_E("%s: the worker left by the last stop still runs: not started\n", m_name ? m_name : "thread");
        return -1;
    }
    m_exit = 0;
    m_ended.store(false, std::memory_order_release);
    if (name) {
        free(m_name);
        m_name = strdup(name);
    }
    if (pthread_create(&m_thread, &m_attr, ThreadFunc, this) != 0) {
        LOG_E("cann't create util thread\n");
        return -1;
    }
    if (PostAndWait(THREAD_CMD_START, 0) != 0) {
        LOG_E("util thread initialize fail\n");
        // The worker ends right after refusing; reap it so nothing is left behind.
        pthread_join(m_thread, nullptr);
        return -1;
    }
    m_run.store(1, std::memory_order_release);
    return 0;
}

int CThread::DestroyThread() {
    // The lock is held during the join so that a command issued meanwhile waits and then
    // finds the thread not running, instead of posting to a thread that no longer answers.
    CAutoLock hold(&m_lock);
    if (IsRunThread()) {
        const int left = StopLeftMs();
        int r = 0;
        if (left < 0) {
            pthread_join(m_thread, nullptr);
        } else {
            r = thread_join_until(m_thread, monotonic_ms() + left);
        }
        if (r != 0) {
            // Left to the end of the process rather than holding up the stop for ever.
            LOG_E("%s does not end: left running (%d)\n", m_name ? m_name : "thread", r);
            pthread_detach(m_thread);
            m_left.store(1, std::memory_order_release);
            g_left++;
        }
        m_run.store(0, std::memory_order_release);
    }
    m_stop_deadline_ms = 0;
    return 0;
}

void CThread::CleanUp(void* self) {
    (void)self;
    LOG_E("util thread force canceled\n");
}

void* CThread::ThreadFunc(void* arg) {
    CThread* self = static_cast<CThread*>(arg);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    int refused = 0;
    pthread_cleanup_push(CleanUp, self);
    // The system refuses names of more than 15 characters; the thread then keeps the name it
    // inherited.
    if (self->m_name) pthread_setname_np(pthread_self(), self->m_name);
    for (;;) {
        self->m_lock.Lock();
        int command = self->m_command;
        if (command == THREAD_CMD_NONE) {
            self->m_lock.Unlock();
            continue;
        }
        self->m_command = THREAD_CMD_NONE;
        if (command == THREAD_CMD_START) {
            self->ThreadRet(0);
        } else {
            LOG_E("unexpected command\n");
            self->ThreadRet(-1);
            refused = 1;
        }
        self->m_lock.Unlock();
        break;
    }
    if (!refused) self->OnThread();
    pthread_cleanup_pop(refused);
    // The last touch of the object: a left worker's object may be reused or freed once this is
    // seen (ReclaimLeft).
    self->m_ended.store(true, std::memory_order_release);
    return nullptr;
}
