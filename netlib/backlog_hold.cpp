#include "backlog_hold.h"

#include "dr_log.h"
#include "link_clock.h"

bool CBacklogHold::Failed(const std::string& path) {
    const time_t now = link_clock()->Monotonic();
    if (path != m_path) {
        m_path = path;
        m_failed = 0;
        m_first = now;
    }
    // Counted tries alone would pass a file after a few seconds of a passing fault at a short
    // retry interval: the hold lasts a minute as well.
    if (++m_failed < BACKLOG_HOLD_TRIES || now - m_first < BACKLOG_HOLD_SECONDS) return true;
    LOG_E("%s could not be opened %d times in a row over %ld s: passed, it stays on the card\n", path.c_str(),
          m_failed, (long)(now - m_first));
    Clear();
    return false;
}

void CBacklogHold::Clear() {
    m_path.clear();
    m_failed = 0;
    m_first = 0;
}

bool backlog_hold_pause(int seconds, const std::function<bool()>& goes_on) {
    for (int left = (seconds > 0 ? seconds : 1) * 1000; left > 0; left -= 100) {
        if (!goes_on()) return false;
        link_clock()->SleepMs(left < 100 ? left : 100);
    }
    return true;
}
