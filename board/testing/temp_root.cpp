#include "temp_root.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

#include "board.h"

namespace fs = std::filesystem;

TempRoot::TempRoot() {
    // TMPDIR as every tool takes it: the test run may put the roots on a memory file system,
    // where a busy host's disk journal does not stall each file made or removed.
    const char* top = getenv("TMPDIR");
    std::string tmpl = std::string(top && *top ? top : "/tmp") + "/dr_test_XXXXXX";
    char* d = mkdtemp(&tmpl[0]);
    if (!d) throw std::runtime_error("mkdtemp failed");
    // The folder's own path: the board layer refuses a root named through a link (a TMPDIR with
    // a link or a doubled slash in it).
    char real[PATH_MAX];
    m_dir = realpath(d, real) ? real : d;
    for (const char* sub : {"/dev", "/tmp", "/mnt", "/proc", "/sys", "/opt/app", "/sbin"})
        fs::create_directories(m_dir + sub);
    // A board root as `board-sim prepare` makes one: the programs refuse a folder without it.
    std::ofstream(m_dir + "/" + BOARD_SIM_ROOT_MARK) << "a test board root\n";
    const char* old = getenv("DR_ROOT");
    m_had_env = old != nullptr;
    if (old) m_old_env = old;
    setenv("DR_ROOT", m_dir.c_str(), 1);
    board_set_root(m_dir.c_str());
}

TempRoot::~TempRoot() {
    if (m_had_env)
        setenv("DR_ROOT", m_old_env.c_str(), 1);
    else
        unsetenv("DR_ROOT");
    board_set_root(nullptr);
    std::error_code ec;
    fs::remove_all(m_dir, ec);
}

void TempRoot::write(const std::string& logical, const std::string& content, int mode) const {
    fs::path p = host(logical);
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    f.close();
    chmod(p.c_str(), (mode_t)mode);
}

std::string TempRoot::read(const std::string& logical) const {
    std::ifstream f(host(logical), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool TempRoot::exists(const std::string& logical) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(host(logical), ec));
}

void TempRoot::mkdirs(const std::string& logical) const { fs::create_directories(host(logical)); }

void TempRoot::stand_in(const std::string& name, const std::string& script_body) const {
    write("/sbin/" + name, "#!/bin/sh\n" + script_body + "\n", 0755);
}

// ---- a test's process tree ends with it -----------------------------------------------------
// Every test executable that uses a root gets this check: a child process (a peer, a stand-in
// program, a server) still there when its test ends fails that test, and is killed and reaped
// so that it cannot talk to the next test's ports or files.
namespace {
std::set<pid_t> child_pids() {
    std::set<pid_t> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;) out.insert(pid);
    }
    return out;
}

std::string command_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

class CProcessTreeCheck : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { m_before = child_pids(); }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        for (pid_t pid : child_pids()) {
            if (m_before.count(pid)) continue;
            // A child that ended but was not reaped yet is reaped here; one still running is a
            // fault of the test.
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) continue;
            ADD_FAILURE() << info.test_suite_name() << "." << info.name() << " left process " << pid << " ("
                          << command_of(pid) << ") running";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }

private:
    std::set<pid_t> m_before;
};

// With DR_TEST_CPU set, each test's processor time (its own threads and the children it reaped)
// is printed after it, to find where a test executable spends its time.
class CProcessorTime : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { m_before = Now(); }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        printf("[ cpu ms   ] %lld %s.%s\n", Now() - m_before, info.test_suite_name(), info.name());
    }

private:
    static long long Now() {
        long long ms = 0;
        for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
            struct rusage u;
            getrusage(who, &u);
            ms += (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000LL + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
        }
        return ms;
    }
    long long m_before = 0;
};

const bool g_process_tree_check = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CProcessTreeCheck);
    if (getenv("DR_TEST_CPU")) ::testing::UnitTest::GetInstance()->listeners().Append(new CProcessorTime);
    return true;
}();
}  // namespace
