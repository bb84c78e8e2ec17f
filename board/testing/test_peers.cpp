/*
 * Starts and stops the helper processes that tests talk to, and supplies their certificates, ports
 * and source paths. Programs are launched by fork and exec with no shell, and an exec that fails
 * shows up as exit status 127. spawn_peer suits a server that announces itself with one line,
 * while CScriptedPeer keeps both pipes open and runs in lockstep, one request line for one reply
 * line. Both end through stop_peer, which also reaps the child.
 */
#include "test_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "board.h"

namespace {
// Runs a program quietly, without a shell; its exit status or -1.
int run_quiet(const std::vector<std::string>& args) {
    // A program killed by a signal gives -1, so callers comparing with 0 see each failure alike.
    // args must hold at least the program name, which is looked up in PATH.
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace

bool make_test_ca(const std::string& dir) {
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    // The order matters: the last command signs server.csr with the CA key made by the first, and
    // && stops at the first failure.
    return run_quiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                      "/CN=dr-test-ca", "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt"}) == 0 &&
           run_quiet({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
                      dir + "/server.key", "-out", dir + "/server.csr"}) == 0 &&
           run_quiet({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey",
                      dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir + "/server.ext", "-out",
                      dir + "/server.crt"}) == 0;
}

std::string install_test_ca(const TempRoot& root, const std::string& name) {
    // make_test_ca creates only the last folder of its path, so /sim has to exist first.
    root.mkdirs("/sim");
    const std::string dir = root.host("/sim/" + name);
    if (!make_test_ca(dir)) return "";
    std::ifstream ca(dir + "/ca.crt");
    std::stringstream text;
    text << ca.rdbuf();
    root.write("/etc/pki/tls/certs/ca-bundle.crt", text.str());
    return dir;
}

pid_t spawn_peer(const std::vector<std::string>& args, std::string* first_line) {
    if (args.empty()) return -1;
    int out[2];
    if (pipe(out) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Set before exec, which keeps it. Linux ties this signal to the thread that forked, so
        // that thread must outlive the peer's use.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With the parent's copy of the write end still open, the read below would never see end of
    // file if the peer died before printing a newline.
    close(out[1]);
    if (pid > 0 && first_line) {
        // Appends to whatever first_line already holds. The pipe is closed afterwards, so later
        // output of the peer has no reader.
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') *first_line += c;
    }
    close(out[0]);
    return pid;
}

void stop_peer(pid_t pid) {
    // kill gives 0 and negative pids a wider meaning: 0 signals the caller's own process group and
    // -1 nearly every process.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

void unlink_test_link(const std::string& host_path) {
    struct stat st;
    // lstat looks at the link itself, not its target, so a real file or device node at this path
    // stays.
    if (!host_path.empty() && lstat(host_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(host_path.c_str());
}

void close_test_pty(const char* logical_link, int master) {
    if (logical_link) unlink_test_link(board_path(logical_link));
    if (master >= 0) close(master);
}

CScriptedPeer::CScriptedPeer(const std::vector<std::string>& args, const std::string& log) : m_log(log) {
    if (args.empty()) return;
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "--link") m_link = args[i + 1];
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    m_pid = fork();
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = fdopen(in[1], "w");
    m_out = fdopen(out[0], "r");
    // Blocks until the peer prints a line or closes its output. A failed fork or exec ends in "",
    // which leaves m_ready false.
    m_ready = ReadLine() == "ready";
}

CScriptedPeer::~CScriptedPeer() {
    unlink_test_link(m_link);
    if (m_in) fclose(m_in);  // the peer ends at the end of its input
    stop_peer(m_pid);
    if (m_out) fclose(m_out);
}

bool CScriptedPeer::Do(const std::string& line) {
    if (!m_in) return false;
    fprintf(m_in, "%s\n", line.c_str());
    // A stream on a pipe is fully buffered: unflushed, the line would stay here while ReadLine
    // waits for its answer.
    fflush(m_in);
    return ReadLine() == "done";
}

std::string CScriptedPeer::Log() const {
    std::ifstream f(m_log);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool CScriptedPeer::WaitLog(const std::string& text, int seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The log is reread from disk on each pass and checked before the clock, so text already there
    // succeeds even with seconds 0.
    while (!LogHas(text)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void CScriptedPeer::ClearLog() const { std::ofstream(m_log, std::ios::trunc); }

std::string CScriptedPeer::ReadLine() {
    char buf[256];
    // End of file gives "", which matches neither "ready" nor "done", so a dead peer reads as a
    // failure.
    if (!m_out || !fgets(buf, sizeof buf, m_out)) return "";
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string test_source_path(const std::string& relative) {
    const char* src = getenv("DR_TEST_SRC");
    // An empty DR_TEST_SRC counts as unset.
    return std::string(src && *src ? src : DR_SOURCE_DIR) + "/" + relative;
}

std::string test_source_file(const std::string& file) {
    if (!file.empty() && file[0] == '/') return file;
    // Compiled through a cache that keys paths relative to the build folder: the name's part
    // after its leading "../" steps is its place in the source tree.
    size_t at = 0;
    while (file.compare(at, 3, "../") == 0 || file.compare(at, 2, "./") == 0) at += file[at + 1] == '.' ? 3 : 2;
    // For example, "../../board/tests/a.cpp" skips 3 characters twice and leaves
    // "board/tests/a.cpp"; a "./" step skips 2.
    return test_source_path(file.substr(at));
}

RefusingPort::RefusingPort() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is still 0, so the kernel picks a free one and getsockname reads it back. If
    // either call fails, m_port stays 0 and ready() is false.
    if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        m_port = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() {
    if (m_fd >= 0) close(m_fd);
}

std::string RefusingPort::Address() const { return "127.0.0.1:" + std::to_string(m_port); }
