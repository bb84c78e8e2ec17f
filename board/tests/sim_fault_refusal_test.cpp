// The power cut falls on whichever write takes the bytes past its point, whatever a card fault
// makes of that write: a card that loses or slows its writes still takes the bytes, and a program
// armed from the environment stops right there. One that went on would find every later call
// failing with no refusal of the card behind it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "board.h"
#include "sim_fault.h"
#include "temp_root.h"

namespace {

void arm_lost_writes(const char* prefix) { sim_fault_lose_writes(prefix); }
void arm_slow_writes(const char* prefix) { sim_fault_stall_writes(prefix, 1); }

struct CardFaultAtCut {
    const char* name;
    void (*arm)(const char* prefix);  // nullptr: a sound card
};

const CardFaultAtCut kCardFaultsAtCut[] = {
    {"a sound card", nullptr},
    {"a card that loses its writes", arm_lost_writes},
    {"a slow card", arm_slow_writes},
};

class CutOnFaultyCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.mkdirs("/mnt/mmc1/driving");
        root.mkdirs("/mnt/user0");
    }
    void TearDown() override { sim_fault_disable(); }

    TempRoot root;
};

ssize_t write_ten(int fd) { return bsp_write(fd, "0123456789", 10); }

TEST_F(CutOnFaultyCardTest, TheWriteThatTakesTheCutEndsTheProgramWhateverTheCardDoes) {
    for (const auto& c : kCardFaultsAtCut) {
        SCOPED_TRACE(c.name);
        // Armed by a test: the write across the cut reports only what it took before it.
        sim_fault_reset();
        if (c.arm) c.arm("/mnt/mmc1/");
        sim_fault_arm_power_cut_bytes(15, 1);
        int fd = bsp_open("/mnt/mmc1/driving/a.drv", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write_ten(fd), 10);
        EXPECT_EQ(write_ten(fd), 5);
        EXPECT_TRUE(sim_fault_power_cut_happened());
        errno = 0;
        EXPECT_EQ(write_ten(fd), -1);
        EXPECT_EQ(errno, EIO);
        bsp_close(fd);
        sim_fault_disable();

        // Armed from the environment (a whole-program run): the program ends at that write.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("DR_SIM_POWER_CUT", "bytes=15:1", 1);
            if (sim_fault_arm_from_env() != 1) _exit(1);
            if (c.arm) c.arm("/mnt/mmc1/");
            fd = bsp_open("/mnt/mmc1/driving/b.drv", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) _exit(2);
            if (write_ten(fd) != 10) _exit(3);
            write_ten(fd);  // the cut
            // Past the cut: a write to the NAND fails as well, with no card fault to explain it.
            const int nand = bsp_open("/mnt/user0/flag", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            _exit(nand < 0 || write_ten(nand) != 10 ? 4 : 5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), SIM_FAULT_EXIT_STATUS) << "4: the program went on without power";
    }
}

// The cut write on a slow card: the program stops at once, before another thread finds the power
// gone and takes its failing writes for a failing card.
TEST_F(CutOnFaultyCardTest, NoOtherThreadSeesThePowerGoneWhileTheCutWriteStalls) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("DR_SIM_POWER_CUT", "bytes=15:1", 1);
        if (sim_fault_arm_from_env() != 1) _exit(1);
        const int fd = bsp_open("/mnt/mmc1/driving/c.drv", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int nand = bsp_open("/mnt/user0/flag", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || nand < 0 || write_ten(fd) != 10) _exit(2);
        sim_fault_stall_writes("/mnt/mmc1/", 600000);
        std::thread([fd] { write_ten(fd); }).detach();  // the cut: its stall ends with the program
        // Syncs take no bytes: the cut can only fall on the card write.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until)
            if (bsp_fsync(nand) != 0) _exit(4);
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), SIM_FAULT_EXIT_STATUS) << "4: a write failed while the power was going";
}

// A program run that the cut falls on ends the program even when it cannot be started.
TEST_F(CutOnFaultyCardTest, ACutOnAProgramRunThatCannotStartEndsTheProgram) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("DR_SIM_POWER_CUT", "1:1", 1);
        if (sim_fault_arm_from_env() != 1) _exit(1);
        // No descriptor left for the run's output pipe.
        struct rlimit few = {64, 64};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(2);
        while (dup(STDERR_FILENO) >= 0) {
        }
        if (bsp_run({"mkdosfs", "-F", "32", "/dev/mmcblk1p1"}) != -1) _exit(3);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), SIM_FAULT_EXIT_STATUS) << "4: the program went on without power";
}

// A cut that falls while a program runs (a format) ends the program once the run has left what a
// cut midway leaves: a thread that finds the power gone meanwhile waits for that end, and never
// runs on into failing calls.
TEST_F(CutOnFaultyCardTest, OtherThreadsWaitForTheEndOfTheRunTheCutFellIn) {
    root.mkdirs("/sim");
    root.stand_in("slowfmt", "touch \"$DR_ROOT/sim/running\"\n[ \"${DR_SIM_CUT_DURING:-}\" = 1 ] && sleep 1\nexit 0");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("DR_SIM_POWER_CUT", "1:1", 1);  // the run is the first write
        if (sim_fault_arm_from_env() != 1) _exit(1);
        std::thread([] {
            const std::string running = board_path("/sim/running");
            for (int i = 0; i < 6000 && access(running.c_str(), F_OK) != 0; i++) usleep(10 * 1000);
            const int fd = bsp_open("/mnt/user0/flag", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            _exit(fd < 0 ? 4 : 5);
        }).detach();
        bsp_run({"slowfmt"});
        _exit(6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), SIM_FAULT_EXIT_STATUS) << "4: a thread ran on into a failing call";
    EXPECT_TRUE(root.exists("/sim/running"));
}

// A write a slow card held, admitted before the power went, lands only while the power lasts: it
// never reaches a file the cut settles (another program's cut settles this one's files too).
TEST_F(CutOnFaultyCardTest, AWriteHeldByASlowCardDoesNotLandAfterTheCut) {
    sim_fault_reset();
    sim_fault_stall_writes("/mnt/mmc1/", 600000);
    const int fd = bsp_open("/mnt/mmc1/driving/late.drv", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::atomic<ssize_t> wrote{-2};
    std::thread held([&] { wrote = write_ten(fd); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sim_fault_write_count() < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(sim_fault_write_count(), 1u);  // admitted, held by the card
    sim_fault_arm_power_cut(1, 1);
    EXPECT_EQ(bsp_unlink("/mnt/user0/none"), -1);  // the power goes here
    sim_fault_clear_path_faults();                 // the card lets the held write go
    held.join();
    EXPECT_EQ(wrote.load(), -1);
    EXPECT_EQ(root.read("/mnt/mmc1/driving/late.drv"), "");
    bsp_close(fd);
}

}  // namespace
