// The recorder's end of the link against the simulated board's test network program, as two
// real processes: scripted messages arrive through RcvNetMessage, the recorder's frames and media
// items reach the peer's log, and the peer answers SIGTERM (late when told) and sends SIGUSR2.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "board.h"
#include "global_data.h"
#include "ipc.h"
#include "temp_root.h"

namespace {

// The peer is built beside the tests: <build>/sim/net_peer, this test <build>/recorder/netlink/.
std::string peer_path() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return "";
    self[n] = 0;
    std::string dir(self);
    for (int up = 0; up < 3; ++up) dir = dir.substr(0, dir.rfind('/'));
    std::string p = dir + "/sim/net_peer";
    return access(p.c_str(), X_OK) == 0 ? p : "";
}

std::atomic<int> g_usr2{0};
void on_usr2(int) {
    g_usr2++;
}

double mono() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

class PeerLink : public ::testing::Test {
protected:
    void SetUp() override {
        m_peer = peer_path();
        // Built with these tests (see CMakeLists.txt): a missing peer is a broken build, not a skip.
        if (m_peer.empty()) FAIL() << "net_peer is not built beside the tests";
        gbl = &m_global;
        m_global.m_register.net_service_type = 1;
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_usr2;
        sigaction(SIGUSR2, &sa, &m_old_usr2);
    }
    void TearDown() override {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        ipc_exit();
        gbl = nullptr;
        if (!m_peer.empty()) sigaction(SIGUSR2, &m_old_usr2, nullptr);
    }
    // Starts the peer as the recorder does: fork and exec under the network program's name.
    void StartPeer(const std::string& script) {
        m_root.write("/sim/net_peer.script", script);
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            execl(m_peer.c_str(), "net_zlx", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(WaitPeerLog("MQ receiver open", 30)) << PeerState();
    }
    std::string PeerLog() const { return m_root.read("/sim/net_peer.log"); }
    // What a failed wait shows: the peer's log and, while it lives, its state twice 0.3 s apart
    // (its loop wakes every 0.1 s: context switch counts that do not move mean it is held or not
    // scheduled), its signals (a kill() to the process shows in ShdPnd, not in SigPnd) and where
    // the kernel holds each of its threads.
    std::string PeerState() const {
        std::string s = "peer log:\n" + PeerLog();
        if (m_pid <= 0) return s + "peer: reaped\n";
        siginfo_t si;
        memset(&si, 0, sizeof(si));
        if (waitid(P_PID, m_pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == m_pid)
            return s +
                   (si.si_code == CLD_EXITED ? "peer ended: exit status " : "peer ended: killed by signal ") +
                   std::to_string(si.si_status) + "\n";
        const std::string proc = "/proc/" + std::to_string(m_pid);
        for (int pass = 0; pass < 2; ++pass) {
            // The gap is whole even when the peer's SIGUSR2 interrupts the sleep.
            for (const double until = mono() + 0.3; pass && mono() < until;) usleep(20000);
            s += "peer status:";
            const std::string status = ReadProc(proc + "/status");
            for (size_t at = 0; at < status.size();) {
                size_t eol = status.find('\n', at);
                if (eol == std::string::npos) eol = status.size();
                const std::string line = status.substr(at, eol - at);
                for (const char* key : {"State:", "SigPnd:", "ShdPnd:", "SigBlk:", "SigCgt:",
                                        "voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"})
                    if (line.compare(0, strlen(key), key) == 0) s += " " + line;
                at = eol + 1;
            }
            s += "\n";
        }
        if (DIR* tasks = opendir((proc + "/task").c_str())) {
            while (dirent* e = readdir(tasks))
                if (e->d_name[0] != '.')
                    s += std::string("peer thread ") + e->d_name +
                         " wchan: " + ReadProc(proc + "/task/" + e->d_name + "/wchan") + "\n";
            closedir(tasks);
        }
        return s;
    }
    static std::string ReadProc(const std::string& path) {
        char buf[4096];
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "unreadable";
        const ssize_t n = read(fd, buf, sizeof(buf));
        close(fd);
        return n > 0 ? std::string(buf, n) : "unreadable";
    }
    // The peer's SIGUSR2 may land during the wait and interrupt it: the wait goes on.
    static bool WaitReadable(int fd) {
        const double end = mono() + 30;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int left = static_cast<int>((end - mono()) * 1000);
            if (left <= 0) return false;
            const int r = bsp_poll(&p, 1, left);
            if (r == 1) return true;
            if (r == 0 || errno != EINTR) return false;
        }
    }
    // Waits for a line of the peer's log (the peer flushes every line). The limits of these waits
    // are generous on purpose: they only end a run that went wrong, and a loaded machine with
    // sanitizers can be slow to schedule the peer.
    bool WaitPeerLog(const std::string& text, double seconds) const {
        double end = mono() + seconds;
        while (PeerLog().find(text) == std::string::npos) {
            if (mono() > end) return false;
            pollfd none{-1, 0, 0};
            poll(&none, 0, 20);
        }
        return true;
    }
    // Waits for the peer's exit; -1 when it still runs after `seconds`.
    int WaitExit(double seconds) {
        double end = mono() + seconds;
        for (;;) {
            int status = 0;
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (mono() > end) return -1;
            pollfd none{-1, 0, 0};
            poll(&none, 0, 20);
        }
    }

    TempRoot m_root;
    GlobalData m_global;
    std::string m_peer;
    pid_t m_pid = -1;
    struct sigaction m_old_usr2;
};

TEST_F(PeerLink, MessagesAndMediaBothWaysThenSigterm) {
    StartPeer(
        "at 0 log 16\n"
        "at 0 text 17 356938035643809\n"
        "at 0 alarm 3 5\n"
        "at 0 status 0000000200000001\n"
        "at 0 sigusr2\n");
    int fd = ipc_init();
    ASSERT_GE(fd, 0);

    // Network -> recorder.
    int ids[4] = {};
    int log_code = -1, mask = -1, duration = -1, calibration = -1, value = -1;
    ipc_update_config_header buf;
    memset(&buf, 0, sizeof(buf));
    uint64_t status = 0;
    std::string imei;
    for (int& id : ids) {
        ASSERT_TRUE(WaitReadable(fd)) << PeerState();
        id = RcvNetMessage(fd, &log_code, &buf, &mask, &duration, &calibration, &value);
        if (id == ipc_current_imei) imei = buf.setting_path;
        if (id == ipc_current_status) memcpy(&status, buf.setting_path, 8);
    }
    EXPECT_EQ(ipc_system_log, ids[0]);
    EXPECT_EQ(16, log_code);
    EXPECT_EQ(ipc_current_imei, ids[1]);
    EXPECT_EQ("356938035643809", imei);
    EXPECT_EQ(ipc_alarm_out_control, ids[2]);
    EXPECT_EQ(3, mask);
    EXPECT_EQ(5, duration);
    EXPECT_EQ(ipc_current_status, ids[3]);
    EXPECT_EQ(0x0000000200000001ULL, status);
    ASSERT_TRUE(WaitPeerLog("SIGUSR2 to=", 30)) << PeerState();
    EXPECT_NE(std::string::npos, PeerLog().find("SIGUSR2 to=" + std::to_string(getpid()) + " result=0"));

    // Recorder -> network: the power-off report, a driving packet and a G-sensor block.
    uint32_t t = 1765700000;
    uint64_t flags = 0x0000200000000000ULL;
    EXPECT_EQ(36, ipc_send(ipc_new_event, &t, 4, &flags, 8));
    uint8_t packet[1344] = {0xAA, 0x02, 0xEF, 0xE5};
    EXPECT_EQ(1372, ipc_send(ipc_new_drv, &t, 4, packet, sizeof(packet)));
    uint8_t frame_info[117] = {0xAA, 0x00, 0xEF, 0xE1, 0, 0, 0, 0, 4};
    uint8_t samples[60] = {1, 2, 3};
    EXPECT_EQ(0, ipc_send(ipc_new_sensor, frame_info, sizeof(frame_info), samples, sizeof(samples)));
    ASSERT_TRUE(WaitPeerLog("MQ id=1", 30)) << PeerState();
    ASSERT_TRUE(WaitPeerLog("name=ipc_new_drv", 30)) << PeerState();
    std::string log = PeerLog();
    EXPECT_NE(std::string::npos, log.find("name=ipc_new_event seq="));
    EXPECT_NE(std::string::npos, log.find("body=20 time=1765700000 flags=0000200000000000"));
    EXPECT_NE(std::string::npos, log.find("body=1356 engine_on=1765700000 struct=e5ef02aa"));
    EXPECT_NE(std::string::npos,
              log.find("MQ id=1 name=ipc_new_sensor magic=e1ef00aa media=4 len=60 data=010203"));
    EXPECT_EQ(std::string::npos, log.find("RX-BAD")) << log;

    ASSERT_EQ(0, kill(m_pid, SIGTERM));
    EXPECT_EQ(0, WaitExit(30)) << PeerState();
    EXPECT_NE(std::string::npos, PeerLog().find("EXIT status=0 (SIGTERM)")) << PeerLog();
}

// The script's lines out of the order of their times, and the recorder bound only once they are
// all due: the messages and the signal still go in the order of their times, each waiting for the
// message before it to be taken.
TEST_F(PeerLink, ActionsHeldForTheRecorderKeepTheOrderOfTheirTimes) {
    StartPeer(
        "at 0.4 text 17 356938035643809\n"
        "at 0.2 sigusr2\n"
        "at 0 log 16\n");
    // Room for every time to come before the bind; the order checked holds however long it is.
    const double bind_at = mono() + 1;
    while (mono() < bind_at) {
        pollfd none{-1, 0, 0};
        poll(&none, 0, 20);
    }
    int fd = ipc_init();
    ASSERT_GE(fd, 0);
    int ids[2] = {};
    int log_code = -1;
    ipc_update_config_header buf;
    for (int& id : ids) {
        ASSERT_TRUE(WaitReadable(fd)) << PeerState();
        id = RcvNetMessage(fd, &log_code, &buf, nullptr, nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(ipc_system_log, ids[0]);
    EXPECT_EQ(ipc_current_imei, ids[1]);
    ASSERT_TRUE(WaitPeerLog("name=ipc_current_imei", 30)) << PeerState();
    const std::string log = PeerLog();
    const size_t sent_log = log.find("TX id=4 "), signal = log.find("SIGUSR2 to="),
                 sent_imei = log.find("TX id=17 ");
    ASSERT_NE(std::string::npos, sent_log) << log;
    ASSERT_NE(std::string::npos, signal) << log;
    EXPECT_LT(sent_log, signal) << log;
    EXPECT_LT(signal, sent_imei) << log;
}

TEST_F(PeerLink, LateAnswerToSigterm) {
    StartPeer("on_sigterm 1.5\n");
    ASSERT_GE(ipc_init(), 0);
    double sent = mono();
    ASSERT_EQ(0, kill(m_pid, SIGTERM));
    ASSERT_TRUE(WaitPeerLog("SIGNAL TERM", 30)) << PeerState();
    EXPECT_EQ(0, WaitExit(30)) << PeerState();
    EXPECT_GE(mono() - sent, 1.4) << "the peer answered before its delay";
}

}  // namespace
