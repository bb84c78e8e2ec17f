// A card that left the recorder takes no writes: pulled, unmounted, or handed over to the phone
// (the Wi-Fi SD card), every changing call on its slot is refused as the board's kernel would
// refuse it, and logged in the slot's refusal log (a descriptor open on an unmounted card still
// writes: the card is detached lazily). A pull loses what the card had not written
// back, as a power cut does; an unmount writes it all back first.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "sim_card.h"
#include "sim_fault.h"
#include "sim_fault_hooks.h"
#include "temp_root.h"

namespace {

class CardGoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.mkdirs("/mnt/mmc0/media");
        root.mkdirs("/mnt/user0");
        root.mkdirs("/sim/card");
        root.write("/mnt/mmc0/media/old.mdt", "old");
        ASSERT_EQ(sim_card_insert(0, st_SIM_CARD()), 0);
        sim_fault_reset();
        sim_fault_log_refusals("/mnt/mmc0/", Log().c_str());
    }
    void TearDown() override {
        sim_card_set_phone_hold(0, false);
        sim_fault_disable();
    }
    std::string Log() const { return root.host("/sim/card/mmc0.refused"); }
    // The refusal log's "OP ERR PATH" of each line.
    std::vector<std::string> Refusals() const {
        std::vector<std::string> out;
        std::istringstream in(root.read("/sim/card/mmc0.refused"));
        std::string stamp, pid, off, op, err, path;
        while (in >> stamp >> pid >> off >> op >> err >> path) out.push_back(op + " " + err + " " + path);
        return out;
    }

    TempRoot root;
};

struct GoneCall {
    const char* what;
    const char* logged;  // "OP PATH" in the refusal log
    int unmounted_err;   // what the bare mount point answers (0: it takes the call; a pulled or
                         // held card: EIO)
    int (*call)(int fd);
};

int open_and_close(const char* path, int flags) {
    const int fd = bsp_open(path, flags, 0644);
    if (fd >= 0) bsp_close(fd);
    return fd < 0 ? -1 : 0;
}

const GoneCall kCalls[] = {
    {"create in a folder", "create /mnt/mmc0/media/new.mdt", ENOENT,
     [](int) { return open_and_close("/mnt/mmc0/media/new.mdt", O_WRONLY | O_CREAT); }},
    {"create right in the mount point", "create /mnt/mmc0/new.txt", EROFS,
     [](int) { return open_and_close("/mnt/mmc0/new.txt", O_WRONLY | O_CREAT); }},
    {"open for writing", "open /mnt/mmc0/media/old.mdt", ENOENT,
     [](int) { return open_and_close("/mnt/mmc0/media/old.mdt", O_WRONLY); }},
    {"mkdir right in the mount point", "mkdir /mnt/mmc0/log", EROFS,
     [](int) { return bsp_mkdir("/mnt/mmc0/log", 0755); }},
    {"mkdir in a folder", "mkdir /mnt/mmc0/media/normal", ENOENT,
     [](int) { return bsp_mkdir("/mnt/mmc0/media/normal", 0755); }},
    {"rename", "rename /mnt/mmc0/media/old.mdt", ENOENT,
     [](int) { return bsp_rename("/mnt/mmc0/media/old.mdt", "/mnt/mmc0/media/x.mdt"); }},
    {"unlink", "unlink /mnt/mmc0/media/old.mdt", ENOENT, [](int) { return bsp_unlink("/mnt/mmc0/media/old.mdt"); }},
    {"rmdir", "rmdir /mnt/mmc0/media", ENOENT, [](int) { return bsp_rmdir("/mnt/mmc0/media"); }},
    {"truncate", "truncate /mnt/mmc0/media/old.mdt", ENOENT,
     [](int) { return bsp_truncate("/mnt/mmc0/media/old.mdt", 0); }},
    // An unmounted card is detached lazily: the descriptors open on it still write.
    {"write on a descriptor opened before", "write /mnt/mmc0/media/open.mdt", 0,
     [](int fd) { return bsp_write(fd, "late", 4) == 4 ? 0 : -1; }},
    {"fsync of it", "sync /mnt/mmc0/media/open.mdt", 0, [](int fd) { return bsp_fsync(fd); }},
};

const char* err_name(int err) { return err == EIO ? "EIO" : err == ENOENT ? "ENOENT" : "EROFS"; }

struct GoneState {
    const char* what;
    bool unmounted;  // the bare mount point answers by path
    void (*leave)();
    void (*back)();
};

const GoneState kStates[] = {
    {"pulled", false, [] { sim_card_remove(0); }, [] { ASSERT_EQ(sim_card_insert(0, st_SIM_CARD()), 0); }},
    {"unmounted", true, [] { ASSERT_EQ(bsp_umount2("/mnt/mmc0", 0), 0); },
     [] { ASSERT_EQ(bsp_mount("/dev/mmcblk0p1", "/mnt/mmc0", "vfat", 0, nullptr), 0); }},
    {"unmounted lazily", true, [] { ASSERT_EQ(bsp_umount2("/mnt/mmc0", MNT_DETACH), 0); },
     [] { ASSERT_EQ(bsp_mount("/dev/mmcblk0p1", "/mnt/mmc0", "vfat", 0, nullptr), 0); }},
    {"held by the phone", false, [] { sim_card_set_phone_hold(0, true); }, [] { sim_card_set_phone_hold(0, false); }},
};

TEST_F(CardGoneTest, EveryChangeOnASlotThatLeftIsRefusedAndLoggedUntilItIsBack) {
    for (const GoneState& st : kStates) {
        SCOPED_TRACE(st.what);
        unlink(Log().c_str());
        const int fd = bsp_open("/mnt/mmc0/media/open.mdt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bsp_fsync(fd), 0);
        st.leave();
        std::vector<std::string> expected;
        for (const GoneCall& c : kCalls) {
            SCOPED_TRACE(c.what);
            const int err = st.unmounted ? c.unmounted_err : EIO;
            errno = 0;
            if (err == 0) {
                EXPECT_EQ(c.call(fd), 0) << strerror(errno);
                continue;
            }
            EXPECT_EQ(c.call(fd), -1);
            EXPECT_EQ(errno, err) << strerror(errno);
            std::string logged = c.logged;
            logged.insert(logged.find(' '), std::string(" ") + err_name(err));
            expected.push_back(logged);
        }
        EXPECT_EQ(Refusals(), expected);
        // Nothing reached the slot's folder.
        EXPECT_EQ(root.read("/mnt/mmc0/media/old.mdt"), "old");
        EXPECT_EQ(root.read("/mnt/mmc0/media/open.mdt"), st.unmounted ? "late" : "");
        EXPECT_FALSE(root.exists("/mnt/mmc0/media/new.mdt"));
        EXPECT_FALSE(root.exists("/mnt/mmc0/new.txt"));
        // Elsewhere the board goes on.
        EXPECT_EQ(open_and_close("/mnt/user0/flag", O_WRONLY | O_CREAT), 0);

        // Put back: the card takes changes again.
        st.back();
        EXPECT_EQ(bsp_write(fd, "back", 4), 4);
        EXPECT_EQ(kCalls[0].call(fd), 0);
        EXPECT_EQ(bsp_unlink("/mnt/mmc0/media/new.mdt"), 0);
        bsp_close(fd);
        EXPECT_EQ(root.read("/mnt/mmc0/media/open.mdt"), st.unmounted ? "lateback" : "back");
        EXPECT_EQ(Refusals().size(), expected.size());
    }
}

// With no cut armed and no fault, a slot that left and came back leaves the writes going straight
// (no lock, no allocation) again.
TEST_F(CardGoneTest, ASlotBackLeavesNoLayerInTheWay) {
    for (const GoneState& st : kStates) {
        SCOPED_TRACE(st.what);
        sim_fault_disable();
        st.leave();
        EXPECT_TRUE(sim_fault_active());
        st.back();
        EXPECT_FALSE(sim_fault_active());
    }
    // One of two slots back: the other still needs the layer.
    sim_card_set_phone_hold(0, true);
    root.mkdirs("/mnt/mmc1");
    ASSERT_EQ(sim_card_insert(1, st_SIM_CARD()), 0);
    sim_card_remove(1);
    sim_card_set_phone_hold(0, false);
    EXPECT_TRUE(sim_fault_active());
    ASSERT_EQ(sim_card_insert(1, st_SIM_CARD()), 0);
    EXPECT_FALSE(sim_fault_active());
}

// A hand-over marker a killed program left holds nothing once that process is gone, even when a
// later program got its pid.
TEST_F(CardGoneTest, AHandOverLeftByAnEndedProcessHoldsNothing) {
    sim_card_set_phone_hold(0, true);
    EXPECT_EQ(sim_card_slot_state_now(0), kSimSlotPhone);
    // This pid, another process's start.
    root.write("/sim/card/mmc0.phone", std::to_string((long)getpid()) + " 1\n");
    EXPECT_EQ(sim_card_slot_state_now(0), kSimSlotIn);
    EXPECT_EQ(open_and_close("/mnt/mmc0/media/new.mdt", O_WRONLY | O_CREAT), 0);
}

// A write a slow card held when the card was pulled never lands: the pull settled the card without
// it.
TEST_F(CardGoneTest, AWriteHeldByASlowCardDoesNotLandAfterAPull) {
    const int fd = bsp_open("/mnt/mmc0/media/old.mdt", O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    sim_fault_stall_writes("/mnt/mmc0/", 60000);
    const uint64_t before = sim_fault_write_count();
    ssize_t wrote = 0;
    int err = 0;
    std::thread writer([&] {
        wrote = bsp_write(fd, "new", 3);
        err = errno;
    });
    // The write is counted before the card holds it.
    for (int i = 0; i < 2000 && sim_fault_write_count() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sim_card_remove(0);
    sim_fault_clear_path_faults();  // the held write ends now
    writer.join();
    bsp_close(fd);
    EXPECT_EQ(wrote, -1);
    EXPECT_EQ(err, EIO);
    EXPECT_EQ(root.read("/mnt/mmc0/media/old.mdt"), "old");
}

// A mount table read empty (or not at all) says nothing of the slot: it is never taken for an
// unmount.
TEST_F(CardGoneTest, AnEmptyMountTableUnmountsNothing) {
    ASSERT_EQ(sim_card_slot_state_now(0), kSimSlotIn);
    ASSERT_EQ(bsp_umount2("/mnt/mmc0", 0), 0);
    ASSERT_EQ(sim_card_slot_state_now(0), kSimSlotUnmounted);  // the table is there and says so
    ASSERT_EQ(bsp_mount("/dev/mmcblk0p1", "/mnt/mmc0", "vfat", 0, nullptr), 0);
    root.write("/proc/mounts", "");
    EXPECT_EQ(sim_card_slot_state_now(0), kSimSlotIn);
    EXPECT_EQ(open_and_close("/mnt/mmc0/media/new.mdt", O_WRONLY | O_CREAT), 0);
    if (geteuid() != 0) {
        chmod(root.host("/proc/mounts").c_str(), 0);
        EXPECT_EQ(sim_card_slot_state_now(0), kSimSlotIn);
    }
}

// A pull loses what the card had not written back, as a cut does (by seed: kept, dropped or
// torn); an unmount writes everything back, so a cut after it takes nothing.
TEST_F(CardGoneTest, APullSettlesTheUnsyncedWritesAndAnUnmountKeepsThem) {
    const std::string was(1024, 'o'), now(1024, 'n');
    bool dropped = false, kept = false;
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        for (bool pull : {true, false}) {
            root.write("/mnt/mmc0/media/f.mdt", was);
            ASSERT_EQ(sim_card_insert(0, st_SIM_CARD()), 0);
            sim_fault_reset();
            sim_fault_arm_power_cut(1000000, seed);  // the seed only: no cut comes here
            const int fd = bsp_open("/mnt/mmc0/media/f.mdt", O_WRONLY, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(bsp_write(fd, now.data(), now.size()), (ssize_t)now.size());
            ASSERT_EQ(bsp_open("/mnt/mmc0/media/made.mdt", O_WRONLY | O_CREAT, 0644) >= 0, true);
            if (pull) {
                sim_card_remove(0);
                const std::string got = root.read("/mnt/mmc0/media/f.mdt");
                EXPECT_TRUE(got == was || got == now || got.size() == 1024) << got.size();
                dropped = dropped || got == was;
                kept = kept || got == now;
            } else {
                ASSERT_EQ(bsp_umount2("/mnt/mmc0", 0), 0);
                sim_fault_arm_power_cut(1, seed);
                EXPECT_EQ(bsp_unlink("/mnt/user0/none"), -1);
                sim_fault_apply_power_cut();
                EXPECT_EQ(root.read("/mnt/mmc0/media/f.mdt"), now);
                EXPECT_TRUE(root.exists("/mnt/mmc0/media/made.mdt"));
            }
            bsp_close(fd);
            unlink(root.host("/mnt/mmc0/media/made.mdt").c_str());
        }
    }
    EXPECT_TRUE(dropped) << "a pull never took an unsynced write back";
    EXPECT_TRUE(kept);
}

// The recorder and its network program share the card: an unmount by one reaches the other
// (each program's layer follows the board's entries), which then has its own changes refused.
TEST_F(CardGoneTest, AnotherProgramOfTheBoardSeesTheUnmount) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses threads started after a multi-threaded fork";
#endif
    sim_fault_disable();  // the program started idle, as a whole-program run does
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        if (board_check_root("net_zlx") != 0) _exit(1);  // starts its watch on the card slots
        if (write(ready[1], "r", 1) != 1) _exit(2);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            const int fd = bsp_open("/mnt/mmc0/media/net.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) _exit(errno == ENOENT ? 0 : 3);
            bsp_close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        _exit(4);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(bsp_umount2("/mnt/mmc0", 0), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "4: the other program's writes still landed on the unmounted slot";
    EXPECT_NE(root.read("/sim/card/mmc0.refused").find(" ENOENT /mnt/mmc0/media/net.tmp"), std::string::npos)
        << root.read("/sim/card/mmc0.refused");
}

}  // namespace
