#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "gtest/gtest.h"
#include "temp_root.h"
#include "test_peers.h"

TEST(BoardPath, MapsOnlyUnderTheRoot) {
    board_set_root("/tmp/a root with spaces");
    struct Case {
        const char* logical;
        const char* host;
    } cases[] = {
        {"/mnt/mmc0/config/setting.ini", "/tmp/a root with spaces/mnt/mmc0/config/setting.ini"},
        {"/dev/kv_msg", "/tmp/a root with spaces/dev/kv_msg"},
        {"/mnt/mmc0/../mmc1/x", "/tmp/a root with spaces/mnt/mmc0/../mmc1/x"},
        {"relative/file", "relative/file"},  // relative paths are the working directory's
        {"/..", ""},                          // above the root: refused
        {"/mnt/../../etc/passwd", ""},
        {"/./../etc", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(board_path(c.logical), c.host) << c.logical;
    board_set_root(nullptr);
}

TEST(BoardPath, PassesThroughWithoutRoot) {
    board_set_root("");
    EXPECT_EQ(board_path("/mnt/mmc0/x"), "/mnt/mmc0/x");
    EXPECT_EQ(board_check_root("test"), -1);  // the sim build never runs on the host's own paths
    board_set_root(nullptr);
}

// A root that resolves to "/" (DR_ROOT="$UNSET/") is the host itself: no program may start on
// it and no host program passes for a stand-in.
TEST(BoardPath, TheHostsOwnRootIsRefused) {
    for (const char* root : {"/", "//", "/tmp/.."}) {
        SCOPED_TRACE(root);
        board_set_root(root);
        EXPECT_EQ(board_check_root("test"), -1);
        // Only looked up, never run: were the check missing, this would be the host's /sbin/route.
        EXPECT_EQ(bsp_program_path("route"), "");
    }
    board_set_root(nullptr);
    TempRoot root;
    EXPECT_EQ(board_check_root("test"), 0);
}

// A new user's mistakes: a DR_ROOT that does not exist, or an existing folder (their home) that
// no board-sim prepare made. Both are refused with a message naming DR_ROOT, and nothing in the
// folder is touched; the board root's marker lets a program run.
TEST(BoardPath, OnlyABoardRootWithItsMarkerIsAccepted) {
    TempRoot holder;  // a folder to play the user's home in
    const std::string home = holder.dir() + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home + "/tmp").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home + "/tmp/system").c_str(), 0755), 0);
    struct Case {
        std::string root;
        bool marker;
        const char* says;
    } cases[] = {
        {holder.dir() + "/no such folder", false, "is not an existing folder"},
        {home, false, "is not a board root"},
        {home, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        if (c.marker) holder.write("/home/.board-sim-root", "");
        board_set_root(c.root.c_str());
        testing::internal::CaptureStderr();
        int rc = board_check_root("recorder");
        std::string err = testing::internal::GetCapturedStderr();
        if (c.says) {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(err.find("recorder: DR_ROOT=" + c.root + " "), std::string::npos) << err;
            EXPECT_NE(err.find(c.says), std::string::npos) << err;
        } else {
            EXPECT_EQ(rc, 0) << err;
        }
        EXPECT_TRUE(holder.exists("/home/tmp/system"));
    }
    board_set_root(nullptr);
}

// The fault layer knows a card's files by the kernel's paths of open descriptors: under a root
// named through a link none would be a card's, and cuts and card faults would miss them unseen.
TEST(BoardPath, ARootReachedThroughALinkIsRefused) {
    TempRoot root;
    TempRoot holder;
    const std::string link = holder.dir() + "/root";
    ASSERT_EQ(symlink(root.dir().c_str(), link.c_str()), 0);
    for (const std::string& named : {link, root.dir() + "/../" + root.dir().substr(root.dir().rfind('/') + 1)}) {
        SCOPED_TRACE(named);
        board_set_root(named.c_str());
        testing::internal::CaptureStderr();
        EXPECT_EQ(board_check_root("recorder"), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("recorder: DR_ROOT=" + named + " is not the folder's own path (it is " + root.dir() + ")"),
                  std::string::npos)
            << err;
    }
    board_set_root(root.dir().c_str());
    EXPECT_EQ(board_check_root("recorder"), 0);
    board_set_root(nullptr);
}

TEST(BoardFiles, WrappersWorkUnderTheRoot) {
    TempRoot root;
    ASSERT_EQ(bsp_mkdir("/mnt/mmc0", 0755), 0);
    FILE* f = bsp_fopen("/mnt/mmc0/a.txt", "w");
    ASSERT_NE(f, nullptr);
    fputs("hello", f);
    fclose(f);
    EXPECT_EQ(root.read("/mnt/mmc0/a.txt"), "hello");
    struct stat st;
    EXPECT_EQ(bsp_stat("/mnt/mmc0/a.txt", &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(bsp_rename("/mnt/mmc0/a.txt", "/mnt/mmc0/b.txt"), 0);
    EXPECT_TRUE(root.exists("/mnt/mmc0/b.txt"));
    EXPECT_EQ(bsp_symlink("/dev/pts/9", "/dev/ttyS0"), 0);
    char buf[64] = {0};
    EXPECT_EQ(bsp_readlink("/dev/ttyS0", buf, sizeof buf - 1), 10);
    EXPECT_STREQ(buf, "/dev/pts/9");  // link targets are kept as given
    EXPECT_EQ(bsp_unlink("/mnt/mmc0/b.txt"), 0);
    EXPECT_EQ(bsp_fopen("/../../etc/passwd", "r"), nullptr);
    EXPECT_EQ(errno, EACCES);
    int fd = bsp_open("/mnt/../../x", O_RDONLY);
    EXPECT_EQ(fd, -1);
}

namespace {
// A device that answers one ioctl, echoes writes back to reads, and maps a page.
class CEchoDevice : public CBspDevice {
public:
    explicit CEchoDevice(int* closes) : m_closes(closes) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
        m_fd = sv[0];
        m_peer = sv[1];
    }
    ~CEchoDevice() override { close(m_peer); }
    ssize_t Write(const void* buf, size_t len) override { return ::write(m_peer, buf, len); }
    int Ioctl(unsigned long request, void* arg) override {
        if (request != 0xC0044400) {
            errno = ENOTTY;
            return -1;
        }
        *(int*)arg += 1;
        return 0;
    }
    void* Mmap(size_t len, int prot, int, off_t) override {
        return ::mmap(nullptr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    void Close() override { (*m_closes)++; }

private:
    int m_peer;
    int* m_closes;
};
}  // namespace

TEST(BoardDevices, OpenDispatchesToTheRegisteredDevice) {
    TempRoot root;
    int closes = 0;
    bsp_register_device("/dev/echo", [&](const char*, int) { return std::make_unique<CEchoDevice>(&closes); });
    int fd = bsp_open("/dev/echo", O_RDWR);
    ASSERT_GE(fd, 0);  // descriptors are valid from 0
    EXPECT_TRUE(bsp_is_device(fd));
    int v = 41;
    EXPECT_EQ(bsp_ioctl(fd, 0xC0044400, &v), 0);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(bsp_ioctl(fd, 0x1234, &v), -1);
    EXPECT_EQ(bsp_write(fd, "frame", 5), 5);
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(bsp_poll(&p, 1, 1000), 1);  // readiness comes from the instance's real descriptor
    char buf[16];
    EXPECT_EQ(bsp_read(fd, buf, sizeof buf), 5);
    void* m = bsp_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    EXPECT_EQ(bsp_munmap(m, 4096), 0);
    EXPECT_EQ(bsp_close(fd), 0);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(bsp_is_device(fd));
    bsp_unregister_device("/dev/echo");
    EXPECT_EQ(bsp_open("/dev/echo", O_RDWR), -1);  // no node on the root either
}

TEST(BoardRun, RunsOnlyStandInsAndNeverAShell) {
    TempRoot root;
    root.stand_in("mkdosfs", "for a in \"$@\"; do echo \"arg:$a\"; done; exit 3");
    std::string out;
    // Shell metacharacters reach the program as plain arguments.
    EXPECT_EQ(bsp_run({"mkdosfs", "-F", "32", "a b; touch /tmp/pwned", "$(id)"}, &out), 3);
    EXPECT_EQ(out, "arg:-F\narg:32\narg:a b; touch /tmp/pwned\narg:$(id)\n");
    // A path names the stand-in of its base name, never the host's program.
    out.clear();
    EXPECT_EQ(bsp_run({"/sbin/mkdosfs", "x"}, &out), 3);
    EXPECT_EQ(out, "arg:x\n");
    // Unknown programs are refused.
    EXPECT_EQ(bsp_run({"route", "del", "default"}), -1);
    EXPECT_EQ(bsp_run({"sh", "-c", "true"}), -1);
    EXPECT_EQ(bsp_run({}), -1);
    EXPECT_EQ(bsp_program_path(".."), "");
}

TEST(BoardRun, TimeoutKillsTheProgram) {
    TempRoot root;
    root.stand_in("pppd", "exec sleep 30");
    EXPECT_EQ(bsp_run({"pppd"}, nullptr, 100), -1);
}

// The run lasts as long as the program, whatever happens to its output.
TEST(BoardRun, TimeoutHoldsWhenTheProgramClosesItsOutput) {
    TempRoot root;
    root.stand_in("udhcpc", "exec >&-; exec sleep 5");
    EXPECT_EQ(bsp_run({"udhcpc"}, nullptr, 200), -1);
}

TEST(BoardRun, ABackgroundChildHoldingTheOutputDoesNotHoldTheRun) {
    TempRoot root;
    root.stand_in("pppd", "sleep 30 & echo $! > \"$DR_ROOT/tmp/bg.pid\"; echo started; exit 4");
    std::string out;
    EXPECT_EQ(bsp_run({"pppd"}, &out, 20000), 4);
    EXPECT_EQ(out, "started\n");
    pid_t bg = (pid_t)atoi(root.read("/tmp/bg.pid").c_str());
    if (bg > 0) kill(bg, SIGKILL);
}

// A program started by a parent whose standard input and output are closed (a daemon): the
// output pipe then lands on descriptor 1 itself.
TEST(BoardRun, OutputIsCapturedWhenTheParentHasNoStandardStreams) {
    TempRoot root;
    root.stand_in("dosfsck", "echo clean");
    fflush(nullptr);
    int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO);
    ASSERT_GE(saved_in, 0);
    ASSERT_GE(saved_out, 0);
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    std::string out;
    int rc = bsp_run({"dosfsck"}, &out, 20000);
    dup2(saved_in, STDIN_FILENO);
    dup2(saved_out, STDOUT_FILENO);
    close(saved_in);
    close(saved_out);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "clean\n");
}

TEST(BoardPty, PeerTalksToTheLinkedSlave) {
    TempRoot root;
    int master = bsp_pty_create("/dev/ttyS0");
    ASSERT_GE(master, 0);
    int slave = bsp_open("/dev/ttyS0", O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    ASSERT_EQ(write(master, "\x02\x10\x03", 3), 3);
    char buf[8];
    ASSERT_EQ(bsp_read(slave, buf, sizeof buf), 3);
    EXPECT_EQ(memcmp(buf, "\x02\x10\x03", 3), 0);
    bsp_close(slave);
    close_test_pty("/dev/ttyS0", master);
}

// The interface list is the simulated board's, never the host's ("lo" always exists there).
TEST(BoardNetif, ListsOnlySimulatedInterfaces) {
    TempRoot root;
    EXPECT_EQ(bsp_list_ifaces(nullptr), 0);
    EXPECT_FALSE(bsp_iface_exists("lo"));
    for (const char* dir : {"/sys", "/sys/class", "/sys/class/net", "/sys/class/net/ppp0"})
        ASSERT_TRUE(bsp_mkdir(dir, 0755) == 0 || errno == EEXIST) << dir;
    std::vector<std::string> names;
    EXPECT_EQ(bsp_list_ifaces(&names), 1);
    EXPECT_TRUE(bsp_iface_exists("ppp0"));
    EXPECT_FALSE(bsp_iface_exists("eth0"));
    EXPECT_FALSE(bsp_iface_exists(""));
}
