// The card's drive files go to the fleet server in time order, and the server keeps the last
// second it has: a later file sent before one that could not be read would move that second past
// records the server never had. So a card file whose open fails holds the backlog's walk and is
// tried again after the retry pause; but only for a few failed opens in a row over a minute, so
// that one that never opens (a damaged directory entry: EIO at every try) cannot hold the backlog
// for good, while a passing fault gets its minute whatever the retry interval. A file passed that
// way leaves the list; it stays on the card.
#pragma once

#include <time.h>

#include <functional>
#include <string>

// Failed opens in a row of one card file, and seconds of the monotonic link clock since its first
// one, before the walk passes it: enough for a passing EMFILE, ENFILE or ENOMEM to clear.
constexpr int BACKLOG_HOLD_TRIES = 3;
constexpr int BACKLOG_HOLD_SECONDS = 60;

class CBacklogHold {
public:
    // A failed open of `path` (a failed open of another file starts a new count). True while the
    // walk waits on it; false once it is passed (one log line), and the count starts over.
    bool Failed(const std::string& path);
    // The file was opened, or is gone, or the list was made anew: its count ends.
    void Clear();

private:
    std::string m_path;
    int m_failed = 0;
    time_t m_first = 0;  // monotonic link time of the first failed open
};

// The retry pause of a pass that runs in one go (the engine-off pass): about `seconds` on the
// link clock, in pieces of 100 ms. False, early, once `goes_on` says the pass ends.
bool backlog_hold_pause(int seconds, const std::function<bool()>& goes_on);
