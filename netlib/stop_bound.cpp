#include "stop_bound.h"

#include <pthread.h>

#include <utility>
#include <vector>

#include "dr_log.h"
#include "thread.h"

namespace {

class CBoundedJob : public CThread {
public:
    explicit CBoundedJob(std::function<int()> job) : CThread(0x80000), m_job(std::move(job)) {}

    // Joins the job if it ends before `deadline_ms`; else leaves it running (CThread's bounded
    // stop). 0 ended, -1 left.
    int WaitUntil(long long deadline_ms) {
        const long long left = deadline_ms - thread_monotonic_ms();
        SetStopTimeout(left > 0 ? (int)left : 0);
        BeginStop();
        Terminate();
        return IsLeft() ? -1 : 0;
    }
    int Value() const { return m_value; }

protected:
    int OnThread() override {
        m_value = m_job();
        return 0;
    }

private:
    std::function<int()> m_job;
    int m_value = 0;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<CBoundedJob*> g_left;  // left by a deadline: owned by nobody until reclaimed

int reclaim_locked() {
    std::vector<CBoundedJob*> still;
    for (CBoundedJob* job : g_left) {
        if (job->ReclaimLeft() == 0)
            delete job;
        else
            still.push_back(job);
    }
    g_left.swap(still);
    return (int)g_left.size();
}

}  // namespace

int net_bounded_reclaim() {
    pthread_mutex_lock(&g_lock);
    const int n = reclaim_locked();
    pthread_mutex_unlock(&g_lock);
    return n;
}

int net_run_bounded(const char* name, std::function<int()> job, long long deadline_ms, int* result) {
    pthread_mutex_lock(&g_lock);
    // A job left by an earlier deadline may still hold what this one would touch.
    if (reclaim_locked() > 0) {
        pthread_mutex_unlock(&g_lock);
        LOG_E("%s: the stop's earlier card work still runs: not started\n", name);
        return -1;
    }
    pthread_mutex_unlock(&g_lock);
    if (deadline_ms <= thread_monotonic_ms()) {
        // The stop's time is spent already (the loop was held by the card): a job begun now would
        // be left at once with its file half-written.
        LOG_E("%s: the stop's bound has passed: its card work not started\n", name);
        return -1;
    }
    CBoundedJob* worker = new CBoundedJob(std::move(job));
    if (worker->Execute(name) != 0) {
        // No thread: the stop's work is not done rather than done unbounded.
        LOG_E("%s: no worker for the stop's card work\n", name);
        delete worker;
        return -1;
    }
    if (worker->WaitUntil(deadline_ms) != 0) {
        LOG_E("%s: card work not done within the stop's bound: left running\n", name);
        pthread_mutex_lock(&g_lock);
        g_left.push_back(worker);
        pthread_mutex_unlock(&g_lock);
        return -1;
    }
    if (result) *result = worker->Value();
    delete worker;
    return 0;
}
