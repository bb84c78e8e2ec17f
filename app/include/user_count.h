// An object published to other threads through an atomic pointer, with a count of the callers
// inside it. A caller counts itself in before it loads the pointer; the owner withdraws the
// pointer first and frees the object only once it sees no caller counted, so no caller can still
// reach it.
#pragma once

#include <unistd.h>

#include <atomic>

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
    // Waits at most `ms` for the callers inside to leave; true when none is left inside.
    bool WaitUnused(int ms) const {
        for (int waited = 0; waited < ms && Users() != 0; waited++) usleep(1000);
        return Users() == 0;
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
