// The micro-controller peer of the simulated board (sim/micom_peer.py) on a pseudo-terminal
// linked at DR_ROOT/dev/ttyS0, driven through its standard input, with its log for the checks.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_root.h"
#include "test_peers.h"

class MicomPeer {
public:
    // Starts the peer with extra arguments; waits for its "READY" line.
    MicomPeer(const TempRoot& root, std::vector<std::string> extra = {})
        : m_log(root.host("/sim/micom_peer.log")), m_link(root.host("/dev/ttyS0")) {
        root.mkdirs("/sim");
        std::string script = test_source_path("sim/micom_peer.py");
        std::vector<std::string> args = {
            "/usr/bin/python3", script, "--link", m_link, "--log", m_log, "--stdin"};
        args.insert(args.end(), extra.begin(), extra.end());
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            // The peer ends with the test even when the test process dies without cleaning up.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        m_ready = line == "READY";
    }
    ~MicomPeer() { Stop(); }
    bool ready() const { return m_ready; }

    // One verb of the peer's script language, acted on at once.
    void Do(const std::string& verb) {
        std::string line = verb + "\n";
        if (m_in >= 0) (void)!write(m_in, line.data(), line.size());
    }
    // Ends the peer (its side of the line goes away). The link goes first: once the peer's
    // pseudo-terminal is closed its number may be another test's, and a reopen of the port must
    // then fail rather than land there.
    void Stop() {
        unlink_test_link(m_link);
        if (m_in >= 0) close(m_in);
        m_in = -1;
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }
    std::string Log() const {
        std::ifstream f(m_log);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Waits until the log holds `text` (at most `ms`, a bound only a hang reaches); true when it
    // does.
    bool WaitLog(const std::string& text, int ms = 30000) const {
        for (int waited = 0; waited <= ms; waited += 10) {
            if (Log().find(text) != std::string::npos) return true;
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        return false;
    }

private:
    std::string m_log;
    std::string m_link;
    pid_t m_pid = -1;
    int m_in = -1;
    bool m_ready = false;
};

// Polls `cond` until it holds (at most `ms`, by default a bound only a hang reaches); a wait for
// another thread, never a fixed delay.
template <typename F>
bool wait_for(F cond, int ms = 30000) {
    for (int waited = 0; waited <= ms; waited += 5) {
        if (cond()) return true;
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return cond();
}
