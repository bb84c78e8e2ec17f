// Switching the Telit 3G module off at shutdown through its AT port.
#pragma once

// The module's AT ports, tried in this order.
constexpr const char* NET_3G_AT_PORTS[] = {"/dev/ttyACM0", "/dev/ttyACM3"};

// Ends the ppp link and sends the (fast) shutdown command to the first AT port that takes it.
// 1 when a shutdown command went through, else 0 (also on models without a 3G detach).
int terminate_3g_shutdown();
// Forced unmount: tries terminate_3g_shutdown at most every 3 s until no port is left to talk
// to, or until a module that takes the command but never goes away has had its few tries (about
// 10 s, one log line). 1 once the wait is over, else 0.
int button_3g_shutdown();
// Test side: the retry rule of button_3g_shutdown starts over, on `clock` (monotonic seconds)
// when given.
void button_3g_shutdown_reset(long (*clock)() = nullptr);

// The retry rule of button_3g_shutdown on a given clock (monotonic seconds).
class C3GShutdown {
public:
    // Tries that went through before the wait is given up; the first is at the first step, the
    // others 3 s apart.
    static constexpr int kMaxTries = 4;
    // The wait is given up this long after the first try as well, however few tries went through
    // (a try on a port that is slow to take the line costs seconds).
    static constexpr long kGiveUpSec = 10;

    int Step(long now);

private:
    bool m_attempted = false;
    long m_first = 0;
    long m_last = 0;
    int m_tries = 0;
    bool m_done = false;
};

// Sends one AT command line and reads the module's replies. 0 when the port fell silent before
// 10 replies, -1 when it could not be opened or written or kept answering. Bounded: the open does
// not wait for carrier, a port that does not take the line within a second is given up, and what
// it still holds is dropped before the close.
int net_3g_send_at(const char* port, const char* command);
