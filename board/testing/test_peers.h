// Peers of the tests: a CA made at test time for TLS servers on loopback, and peer programs
// (test servers, simulated devices) started with their output on a pipe and stopped by pid.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "temp_root.h"

// A CA and a server certificate for localhost/127.0.0.1 under `dir` (host path): ca.crt, ca.key,
// server.crt, server.key. False when openssl failed.
bool make_test_ca(const std::string& dir);
// Makes a test CA in the root's /sim/<name> and installs its certificate as the board's CA
// bundle; returns the CA folder (host path), "" on failure.
std::string install_test_ca(const TempRoot& root, const std::string& name = "ca");

// Starts argv (argv[0] a path) with standard output on a pipe; the peer ends with the test
// process. The first line printed is stored in `first_line` when given. The pid, or -1.
pid_t spawn_peer(const std::vector<std::string>& args, std::string* first_line);
// SIGTERM and reap; nothing for pid <= 0.
void stop_peer(pid_t pid);

// A loopback port where every connection is refused while this lives: bound and never listened
// on. A port merely found free (or one a stopped server had) can be taken meanwhile by another
// test's server, which then answers (or stays silent) in place of the refusal the test meant.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    bool ready() const { return m_port > 0; }
    // "127.0.0.1:PORT"
    std::string Address() const;

private:
    int m_fd = -1;
    int m_port = 0;
};

// Removes the link (host path) that names a peer's pseudo-terminal, when it is one. A peer
// removes it before it closes its side: the kernel gives a closed pseudo-terminal's number to
// the next one opened, perhaps another test's, so a later open of the port must fail (ENOENT)
// rather than land there.
void unlink_test_link(const std::string& host_path);

// Closes the master of a pseudo-terminal the test made itself (bsp_pty_create) after removing
// its link at `logical_link`; nothing for master < 0.
void close_test_pty(const char* logical_link, int master);

// A peer program of sim/ driven line by line through its standard input ("--stdin"): it prints
// "ready" once set up and "done" after each scenario line it acted on, and logs what it did to
// `log` (host path). Ends with the test even when the test dies. The pseudo-terminal link it
// was given ("--link") is removed before the peer is stopped.
class CScriptedPeer {
public:
    CScriptedPeer(const std::vector<std::string>& args, const std::string& log);
    ~CScriptedPeer();
    CScriptedPeer(const CScriptedPeer&) = delete;
    CScriptedPeer& operator=(const CScriptedPeer&) = delete;

    bool Ready() const { return m_ready; }
    // One scenario line, acted on before this returns.
    bool Do(const std::string& line);
    std::string Log() const;
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
    // Waits until the log holds `text`: a peer logs an answer after sending it, so the other side
    // may read the answer before it is logged. False when it does not within `seconds`.
    bool WaitLog(const std::string& text, int seconds = 60) const;
    // Forgets what was logged so far.
    void ClearLog() const;

private:
    std::string ReadLine();
    std::string m_log;
    std::string m_link;
    pid_t m_pid = -1;
    FILE* m_in = nullptr;
    FILE* m_out = nullptr;
    bool m_ready = false;
};

// Path of a file of the source tree (DR_TEST_SRC when set, as the test runner does; else the
// tree the test was built from).
std::string test_source_path(const std::string& relative);
// The path in the source tree of a test's own source file (pass __FILE__, which may be relative
// to the build folder).
std::string test_source_file(const std::string& file);
