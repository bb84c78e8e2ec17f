// The modem peer of the simulated board (sim/modem_peer.py) on a pseudo-terminal linked at a
// logical port under the test's root, driven line by line through its standard input.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "temp_root.h"

class ModemPeer {
public:
    // `scenario`: a file of sim/scenarios/modem/ played before the peer is ready ("" for none).
    ModemPeer(const TempRoot& root, const std::string& family, const std::string& port = "/dev/ttyUSB2",
              const std::string& scenario = "")
        : m_log(root.host("/sim/modem_peer.log")) {
        root.mkdirs("/sim");
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        const char* src = getenv("DR_TEST_SRC");
        const std::string script = std::string(src ? src : ".") + "/sim/modem_peer.py";
        const std::string link = root.host(port);
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the test even when it dies
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const std::string scn = std::string(src ? src : ".") + "/sim/scenarios/modem/" + scenario;
            if (scenario.empty())
                execl("/usr/bin/python3", "python3", script.c_str(), "--link", link.c_str(), "--family",
                      family.c_str(), "--log", m_log.c_str(), "--stdin", (char*)nullptr);
            else
                execl("/usr/bin/python3", "python3", script.c_str(), "--link", link.c_str(), "--family",
                      family.c_str(), "--scenario", scn.c_str(), "--log", m_log.c_str(), "--stdin", (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = fdopen(in[1], "w");
        m_out = fdopen(out[0], "r");
        m_ready = ReadLine() == "ready";
    }
    ~ModemPeer() {
        if (m_in) fclose(m_in);
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out) fclose(m_out);
    }
    bool Ready() const { return m_ready; }
    // One scenario line, acted on before this returns.
    bool Do(const std::string& line) {
        if (!m_in) return false;
        fprintf(m_in, "%s\n", line.c_str());
        fflush(m_in);
        return ReadLine() == "done";
    }
    std::string Log() const {
        std::ifstream f(m_log);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
    // Forgets what was logged so far.
    void ClearLog() const { std::ofstream(m_log, std::ios::trunc); }

private:
    std::string ReadLine() {
        char buf[256];
        if (!m_out || !fgets(buf, sizeof buf, m_out)) return "";
        std::string s = buf;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    std::string m_log;
    pid_t m_pid = -1;
    FILE* m_in = nullptr;
    FILE* m_out = nullptr;
    bool m_ready = false;
};
