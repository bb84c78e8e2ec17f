// The network programs' signal handling: a stop signal ends the published application's loop,
// a second SIGTERM takes the disposition that was there before, a crash ends with a failure
// status.
#include "net_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "link_clock.h"
#include "net_app.h"
#include "thread.h"

namespace {

struct LoopApp : CNetApp {
    void Start() { m_running.store(1); }
    bool Running() const { return m_running.load() == 1; }
};

std::atomic<int> g_previous_term{0};
void previous_term(int) { g_previous_term++; }

TEST(NetSignals, StopSignalsEndThePublishedLoopAndSecondTermTakesThePreviousHandler) {
    g_previous_term = 0;  // a repeated run starts counting again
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

// The handler's line goes to stderr; when that write fails (stderr closed or gone) the code the
// signal interrupted must still read its own errno, not the handler's.
TEST(NetSignals, StopSignalLeavesTheInterruptedCodesErrno) {
    // stderr on /dev/full: the handler's write fails (ENOSPC), and fd 2 is never free for
    // another thread's open meanwhile.
    const int err = dup(STDERR_FILENO);
    ASSERT_GE(err, 0);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    struct sigaction saved_int, saved_term;
    sigaction(SIGINT, nullptr, &saved_int);
    sigaction(SIGTERM, nullptr, &saved_term);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        net_signals_install("net_test");
        LoopApp app;
        net_signals_publish(&app);
        app.Start();
        dup2(full, STDERR_FILENO);
        errno = ETIMEDOUT;
        raise(sig);
        const int seen = errno;
        dup2(err, STDERR_FILENO);
        EXPECT_EQ(ETIMEDOUT, seen);
        EXPECT_FALSE(app.Running());
        net_signals_publish(nullptr);
        net_signals_restore();
    }
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGTERM, &saved_term, nullptr);
    close(full);
    close(err);
}

// A worker whose body holds until released; a bounded stop leaves it running.
struct HeldWorker : CThread {
    std::atomic<int> cancel{0}, entered{0}, release{0};
    HeldWorker() : CThread(0x40000) {}
    int OnThread() override {
        entered = 1;
        while (!release.load()) usleep(1000);
        return 0;
    }
    // A bounded join, as the uploaders' stops are.
    int Terminate() override {
        BeginStop();
        return CThread::Terminate();
    }
    void StopWithin(int ms) {
        SetStopTimeout(ms);
        Terminate();
    }
    // As the uploaders free themselves: a worker still running is stopped first.
    void Free() {
        if (IsRunThread()) Terminate();
        if (ReclaimLeft() == 0) delete this;
    }
};

bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) usleep(10000);  // 30 s: a bound only a hang reaches
    return done();
}

// The stop flags point into the worker object: they are withdrawn exactly when it is freed. A
// worker whose held step came back after the stop bound (but before the exit) is freed with its
// flags gone, so the exit signal writes nothing into freed memory; one still held keeps its
// object and its flags, and the signal still ends its waits. A worker not stopped before the
// release is stopped by it within its bound, and the flags are decided on that stopped worker.
TEST(NetSignals, ExitSignalAfterTheWorkerIsFreedTouchesNoFreedFlag) {
    struct sigaction saved_int;
    sigaction(SIGINT, nullptr, &saved_int);
    net_signals_install("net_test");
    enum { CAME_BACK, STILL_HELD, NOT_STOPPED };
    for (int row : {CAME_BACK, STILL_HELD, NOT_STOPPED}) {
        const bool came_back = row == CAME_BACK;
        SCOPED_TRACE(row == CAME_BACK    ? "step came back"
                     : row == STILL_HELD ? "step still held"
                                         : "not stopped first");
        LoopApp app;
        net_signals_publish(&app);
        HeldWorker* w = new HeldWorker;
        app.WatchAbort(&w->cancel);
        link_set_abort(&w->cancel);
        ASSERT_EQ(0, w->Execute("held"));
        ASSERT_TRUE(wait_for([w] { return w->entered.load() == 1; }));
        if (row == NOT_STOPPED) {
            w->SetStopTimeout(50);
        } else {
            w->StopWithin(50);
            ASSERT_TRUE(w->IsLeft());
        }
        if (came_back) {
            w->release = 1;
            ASSERT_TRUE(wait_for([w] { return w->Ended(); }));
        }
        app.ReleaseWorker(w, [w] { w->Free(); });
        app.Start();
        raise(SIGINT);
        EXPECT_FALSE(app.Running());
        if (came_back) {
            EXPECT_FALSE(link_aborted());
        } else {
            EXPECT_EQ(1, w->cancel.load());
            EXPECT_TRUE(link_aborted());
            w->release = 1;
            ASSERT_TRUE(wait_for([w] { return w->Ended(); }));
            app.ReleaseWorker(w, [w] { w->Free(); });
            EXPECT_FALSE(link_aborted());
        }
        net_signals_publish(nullptr);
    }
    net_signals_restore();
    sigaction(SIGINT, &saved_int, nullptr);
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
