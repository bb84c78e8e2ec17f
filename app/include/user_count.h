// An object published to other threads through an atomic pointer, with a count of the callers
// inside it. A caller counts itself in before it loads the pointer; the owner withdraws the
// pointer first and frees the object only once it sees no caller counted, so no caller can still
// reach it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>

class CUserCount {
public:
    // The published object with this caller counted in, or null (not counted) when there is none.
    template <typename T>
    T* Enter(const std::atomic<T*>& published) {
        m_users.fetch_add(1);
        T* p = published.load();
        if (!p) m_users.fetch_sub(1);
        return p;
    }
    void Leave() { m_users.fetch_sub(1); }
    int Users() const { return m_users.load(); }
    // Waits at most `ms` by the monotonic clock for the callers inside to leave and, when given,
    // for `also` to hold; `tick` (a watchdog kick) runs about every 100 ms meanwhile. True when
    // none is left inside (and `also` holds).
    bool WaitUnused(int ms, const std::function<bool()>& also = nullptr,
                    const std::function<void()>& tick = nullptr) const {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
        Clock::time_point next_tick = Clock::now() + std::chrono::milliseconds(100);
        auto done = [&] { return Users() == 0 && (!also || also()); };
        while (!done()) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) return false;
            if (tick && now >= next_tick) {
                tick();
                next_tick = now + std::chrono::milliseconds(100);
            }
            usleep(1000);
        }
        return true;
    }

private:
    std::atomic<int> m_users{0};
};

// One caller's hold on the published object for its scope (null when there was none).
template <typename T>
class CUserRef {
public:
    CUserRef(CUserCount& count, const std::atomic<T*>& published)
        : m_count(count), m_object(count.Enter(published)) {}
    ~CUserRef() {
        if (m_object) m_count.Leave();
    }
    CUserRef(const CUserRef&) = delete;
    CUserRef& operator=(const CUserRef&) = delete;
    T* get() const { return m_object; }

private:
    CUserCount& m_count;
    T* m_object;
};
