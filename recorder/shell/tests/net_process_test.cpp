// Every reap of the network program logs how it ended: the supervision's, a restart's and the
// shutdown's reaps alike, so that a crash (netlib's SEGV handler's status 139, an abort) is seen
// whoever reaps it.
#include "net_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "dr_log.h"

namespace {

// A child that ends by `exit_status` (>= 0) or waits to be sent `sig`.
pid_t reap_case_child(int exit_status) {
    pid_t child = fork();
    if (child == 0) {
        if (exit_status >= 0) _exit(exit_status);
        for (;;) pause();
    }
    return child;
}

struct ReapCase {
    const char* what;
    int exit_status;  // -1: ended by `sig`
    int sig;
    bool network_reaper;  // through pid_network (supervision, restart) or by pid (shutdown)
    const char* line;
};

}  // namespace

TEST(NetProcessReap, EachReapLogsHowTheProgramEnded) {
    const ReapCase cases[] = {
        {"a clean end", 0, 0, true, "reaped: exit status 0"},
        {"netlib's SEGV handler", 0x80 | SIGSEGV, 0, true, "reaped: exit status 139"},
        {"an abort", -1, SIGABRT, true, "reaped: signal 6 (Aborted)"},
        {"the shutdown's reap after its TERM", -1, SIGTERM, false, "reaped: signal 15 (Terminated)"},
        {"the shutdown's reap of a crash", 0x80 | SIGSEGV, 0, false, "reaped: exit status 139"},
    };
    for (const ReapCase& c : cases) {
        SCOPED_TRACE(c.what);
        pid_t child = reap_case_child(c.exit_status);
        ASSERT_GT(child, 0);
        if (c.sig) {
            ASSERT_EQ(kill(child, c.sig), 0);
        }
        CLogCapture log;
        int status = 0;
        if (c.network_reaper) {
            pid_network = child;
            ASSERT_EQ(net_process_reap_network_within(60000, &status), 1);
            EXPECT_EQ(pid_network.load(), 0);
        } else {
            ASSERT_EQ(net_process_reap_within(child, 60000, &status), 1);
        }
        const std::string want = "network program (pid " + std::to_string(child) + ") " + c.line;
        EXPECT_TRUE(log.Contains(want)) << log.Text();
        // One line a reap.
        const std::string text = log.Text();
        EXPECT_EQ(text.find("reaped:"), text.rfind("reaped:")) << text;
    }
}
