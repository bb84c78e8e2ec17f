/*
 * Exercises the simulated card slots through the same bsp_ calls a program would use, with a
 * temporary root standing in for the file system. Each card test fills an st_SIM_CARD, inserts it
 * into slot 0 or 1, then checks what mounts, statfs, folder requests or the /proc and /dev entries
 * report. Logical paths such as /mnt/mmc0 go to the bsp_ calls, while root.host gives the real
 * path for direct system calls. The last test inserts no card and checks descriptor-relative calls
 * on plain folders.
 */
#include "sim_card.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "board.h"
#include "temp_root.h"

namespace {
constexpr unsigned long kUsage = 0x82187203UL;

class SimCardTest : public ::testing::Test {
protected:
    TempRoot root;
    // Creates the file empty, then lets truncate extend it, so a size of 1 GiB costs almost no
    // real disk space. A failed ASSERT here returns from this helper only, not from the calling
    // test.
    void sparse(const std::string& logical, off_t size) {
        root.write(logical, "");
        ASSERT_EQ(truncate(root.host(logical).c_str(), size), 0);
    }
};

TEST_F(SimCardTest, InsertedCardShowsInTheBoardEntries) {
    st_SIM_CARD card;
    card.write_protect = true;
    ASSERT_EQ(sim_card_insert(0, card), 0);
    EXPECT_EQ(root.read("/proc/mmc0_cd"), "1\n");
    EXPECT_EQ(root.read("/proc/mmc0_ro"), "1\n");
    char link[64];
    ssize_t n = bsp_readlink("/dev/mmc/by-path/mmc0", link, sizeof link - 1);
    ASSERT_GT(n, 0);
    // readlink does not terminate its result; the size passed above leaves one byte for this zero.
    link[n] = 0;
    EXPECT_NE(strstr(link, "mmcblk0"), nullptr);
    EXPECT_NE(root.read("/proc/partitions").find(" mmcblk0p1"), std::string::npos);
    // The entry reads rw although write_protect is set: inserting does the mount itself here,
    // without the EROFS refusal bsp_mount gives in MountRefusals.
    EXPECT_NE(root.read("/proc/mounts").find("/dev/mmcblk0p1 /mnt/mmc0 vfat rw"), std::string::npos);
    EXPECT_TRUE(root.exists("/dev/mmcblk0p1"));

    sim_card_remove(0);
    EXPECT_EQ(root.read("/proc/mmc0_cd"), "0\n");
    EXPECT_EQ(sim_card_mount_entry(0), 0);
    EXPECT_EQ(root.read("/proc/partitions").find("mmcblk0"), std::string::npos);
    EXPECT_FALSE(root.exists("/dev/mmcblk0p1"));
}

TEST_F(SimCardTest, StatfsAnswersFromTheDeclaredCapacity) {
    st_SIM_CARD card;
    card.capacity_kb = 8000000;
    ASSERT_EQ(sim_card_insert(0, card), 0);
    root.write("/mnt/mmc0/small.txt", "x");                 // one cluster
    sparse("/mnt/mmc0/media/big.mdt", 1LL << 30);           // sparse, counts whole
    struct statfs fs;
    ASSERT_EQ(bsp_statfs("/mnt/mmc0", &fs), 0);
    EXPECT_EQ(fs.f_bsize, 32768);
    // 8000000 * 1024 / 32768 gives 250000 clusters, so the free count below comes to 250000 -
    // 32770 = 217230.
    EXPECT_EQ(fs.f_blocks, 8000000ULL * 1024 / 32768);
    // 1 file cluster + 32768 clusters of the big file + 1 cluster for the media folder.
    EXPECT_EQ(fs.f_bavail, fs.f_blocks - 1 - 32768 - 1);
    ASSERT_EQ(bsp_statfs("/mnt/mmc0/media", &fs), 0);
    EXPECT_EQ(fs.f_type, 0x4d44);

    // Unmounted, the slot no longer answers from the geometry.
    ASSERT_EQ(bsp_umount2("/mnt/mmc0", 0), 0);
    // The call still succeeds on the bare folder, so only f_type tells the two answers apart.
    ASSERT_EQ(bsp_statfs("/mnt/mmc0", &fs), 0);
    EXPECT_NE(fs.f_type, 0x4d44);
}

TEST_F(SimCardTest, MountTableFollowsMountAndUnmount) {
    st_SIM_CARD card;
    card.mounted = false;
    ASSERT_EQ(sim_card_insert(1, card), 0);
    ASSERT_EQ(bsp_mount("/dev/mmcblk1p1", "/mnt/mmc1", "vfat", MS_NOATIME, nullptr), 0);
    std::string opts;
    ASSERT_EQ(sim_card_mount_entry(1, &opts), 1);
    EXPECT_EQ(opts, "rw,noatime");
    EXPECT_EQ(bsp_mount("/dev/mmcblk1p1", "/mnt/mmc1", "vfat", 0, nullptr), -1);
    EXPECT_EQ(errno, EBUSY);
    // A remount gets past the EBUSY above and replaces the options as a whole: noatime is gone
    // afterwards because its flag is not passed again.
    ASSERT_EQ(bsp_mount("/dev/mmcblk1p1", "/mnt/mmc1", "vfat", MS_REMOUNT | MS_SYNCHRONOUS, nullptr), 0);
    sim_card_mount_entry(1, &opts);
    EXPECT_EQ(opts, "rw,sync");

    sim_card_set_umount_busy(1, 2);
    EXPECT_EQ(bsp_umount2("/mnt/mmc1", 0), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(bsp_umount2("/mnt/mmc1", MNT_DETACH), 0);  // a lazy detach is never busy
    EXPECT_EQ(sim_card_mount_entry(1), 0);
    EXPECT_EQ(bsp_umount2("/mnt/mmc1", 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SimCardTest, MountRefusals) {
    st_SIM_CARD card;
    card.mounted = false;
    card.device = false;
    ASSERT_EQ(sim_card_insert(0, card), 0);
    // The device node is absent in all three cases, yet the first two give EPERM, so the target is
    // checked before the device. /mnt/mmc0x shows that a mere prefix match with a slot's folder is
    // not enough.
    struct Case {
        const char* target;
        unsigned long flags;
        int err;
    } cases[] = {{"/mnt/usb", 0, EPERM}, {"/mnt/mmc0x", 0, EPERM}, {"/mnt/mmc0", 0, ENOENT}};
    for (const Case& c : cases) {
        // Cleared so that an EPERM left by the previous case cannot satisfy this one.
        errno = 0;
        EXPECT_EQ(bsp_mount("/dev/mmcblk0p1", c.target, "vfat", c.flags, nullptr), -1) << c.target;
        EXPECT_EQ(errno, c.err) << c.target;
    }
    sim_card_device_appear(0);  // the device node comes late
    sim_card_set_write_protect(0, true);
    EXPECT_EQ(bsp_mount("/dev/mmcblk0p1", "/mnt/mmc0", "vfat", 0, nullptr), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(bsp_mount("/dev/mmcblk0p1", "/mnt/mmc0", "vfat", MS_RDONLY, nullptr), 0);
    std::string opts;
    sim_card_mount_entry(0, &opts);
    EXPECT_EQ(opts, "ro");
    // Without this unmount the next mount would meet EBUSY instead of the injected failure.
    ASSERT_EQ(bsp_umount2("/mnt/mmc0", 0), 0);
    sim_card_set_write_protect(0, false);
    // The count of 1 is used up by one attempt: the first mount gives EIO and the same call then
    // succeeds.
    sim_card_set_mount_fail(0, 1);
    EXPECT_EQ(bsp_mount("/dev/mmcblk0p1", "/mnt/mmc0", "vfat", 0, nullptr), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(bsp_mount("/dev/mmcblk0p1", "/mnt/mmc0", "vfat", 0, nullptr), 0);
}

TEST_F(SimCardTest, FolderUsageRequestCountsOwnEntriesOnly) {
    ASSERT_EQ(sim_card_insert(0, st_SIM_CARD()), 0);
    root.write("/mnt/mmc0/media/a.mdt", std::string(40000, 'a'));  // 2 clusters
    root.write("/mnt/mmc0/media/b.mdx", "b");                      // 1 cluster
    root.write("/mnt/mmc0/media/sub/c.mdt", "c");                  // not counted
    int fd = bsp_open("/mnt/mmc0/media", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    uint32_t buf[536 / 4] = {0};
    ASSERT_EQ(bsp_dir_ioctl(fd, kUsage, buf), 0);
    // 40000 bytes need two 32768-byte clusters and b.mdx one, so 3 * 32 = 96 KiB. Neither the sub
    // folder's own cluster nor its content is in the sum, unlike in the statfs count.
    EXPECT_EQ(buf[0], 3u * 32u);
    bsp_close(fd);

    root.mkdirs("/tmp/notcard");
    fd = bsp_open("/tmp/notcard", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bsp_dir_ioctl(fd, kUsage, buf), -1);
    EXPECT_EQ(errno, ENOTTY);
    bsp_close(fd);
}

TEST_F(SimCardTest, DescriptorCallsStayInTheirFolder) {
    root.write("/outside/secret", "s");
    root.mkdirs("/mnt/mmc0/media");
    // Made with host paths on both sides, so the link really resolves to the outside folder and
    // following it would succeed.
    ASSERT_EQ(symlink(root.host("/outside").c_str(), root.host("/mnt/mmc0/media/link").c_str()), 0);
    int fd = bsp_open("/mnt/mmc0/media", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(bsp_fstatat(fd, "link", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(bsp_openat(fd, "link", O_RDONLY | O_DIRECTORY), -1);  // never followed
    // Only a single entry name is accepted: parent, self, a path with a slash and an empty name
    // are each refused.
    for (const char* bad : {"..", ".", "a/b", ""}) {
        EXPECT_EQ(bsp_fstatat(fd, bad, &st), -1) << bad;
        EXPECT_EQ(bsp_unlinkat(fd, bad, 0), -1) << bad;
    }
    // Removes the link itself; the folder it points to keeps its content.
    EXPECT_EQ(bsp_unlinkat(fd, "link", 0), 0);
    EXPECT_TRUE(root.exists("/outside/secret"));
    bsp_close(fd);
}
}  // namespace
