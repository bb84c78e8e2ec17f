// The network programs' signal handling: a stop signal ends the published application's loop,
// a second SIGTERM takes the disposition that was there before, a crash ends with a failure
// status.
#include "net_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include "net_app.h"

namespace {

struct LoopApp : CNetApp {
    void Start() { m_running.store(1); }
    bool Running() const { return m_running.load() == 1; }
};

std::atomic<int> g_previous_term{0};
void previous_term(int) { g_previous_term++; }

TEST(NetSignals, StopSignalsEndThePublishedLoopAndSecondTermTakesThePreviousHandler) {
    struct sigaction prev, saved_int, saved_term;
    memset(&prev, 0, sizeof prev);
    prev.sa_handler = previous_term;
    sigemptyset(&prev.sa_mask);
    sigaction(SIGINT, nullptr, &saved_int);
    sigaction(SIGTERM, &prev, &saved_term);

    net_signals_install("net_test");
    LoopApp app;
    net_signals_publish(&app);

    // SIGINT ends the loop and leaves the handler in place.
    app.Start();
    raise(SIGINT);
    EXPECT_FALSE(app.Running());
    EXPECT_EQ(SIGINT, net_signals_last());

    // SIGTERM ends the loop; the previous handler is back for the next one.
    app.Start();
    raise(SIGTERM);
    EXPECT_FALSE(app.Running());
    EXPECT_EQ(SIGTERM, net_signals_last());
    EXPECT_EQ(0, g_previous_term.load());
    app.Start();
    raise(SIGTERM);
    EXPECT_EQ(1, g_previous_term.load());
    EXPECT_TRUE(app.Running());

    // Withdrawn: a stop signal no longer reaches the application.
    net_signals_publish(nullptr);
    raise(SIGINT);
    EXPECT_TRUE(app.Running());

    net_signals_restore();
    struct sigaction now;
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(saved_int.sa_handler, now.sa_handler);
    sigaction(SIGTERM, &saved_term, nullptr);
}

TEST(NetSignalsDeathTest, CrashEndsWithAFailureStatusAfterTheTrace) {
    EXPECT_EXIT(
        {
            net_signals_install("net_test");
            raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(0x80 | SIGSEGV), "SIG 11");
    // SIGUSR1 only prints the trace; the program goes on.
    EXPECT_EXIT(
        {
            net_signals_install("net_test");
            raise(SIGUSR1);
            _exit(7);
        },
        ::testing::ExitedWithCode(7), "SIG 10");
}

}  // namespace
