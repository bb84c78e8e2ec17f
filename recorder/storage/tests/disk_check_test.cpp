/*
 * Exercises the card checks against a simulated card: fitness by size and cluster, total and free
 * space, folder usage, and the mount and existence tests. Most cases insert a card in slot 0 first
 * and then query it through its mount point, so the expected figures follow from the capacity and
 * cluster size given there. Sizes are in KiB, and file usage counts whole clusters, not bytes.
 * Pauses are counted by the fixture's globals, which lets the retry case check its waiting time.
 */
#include "disk_check.h"

#include "dr_log.h"
#include "storage_fixture.h"

namespace {
using DiskCheckTest = StorageTest;

TEST_F(DiskCheckTest, CardFitnessBySizeAndCluster) {
    // The size measure counts units of 1000 bytes: 2929696 KiB * 1024 / 1000 gives 3000008. The
    // two faults are separate bits, so a card both small and wrongly clustered reports both.
    struct Case {
        uint64_t capacity_kb;
        uint32_t cluster;
        int fit;
        int flags;
    } cases[] = {
        {7800000, 16384, 0, DISK_FLAG_CLUSTER},   // 16 KiB clusters
        {1923828, 32768, 0, DISK_FLAG_SMALL},     // about 1,970,000 in the size measure
        {1923828, 16384, 0, DISK_FLAG_SMALL | DISK_FLAG_CLUSTER},
        {7800000, 32768, 1, 0},                   // 8 GB, 32 KiB clusters
        {2929696, 32768, 1, 0},                   // 3,000,008 in the measure: just enough
    };
    for (const Case& c : cases) {
        st_SIM_CARD card;
        card.capacity_kb = c.capacity_kb;
        card.cluster = c.cluster;
        ASSERT_EQ(sim_card_insert(0, card), 0);
        int flags = 0x2;  // bits of the caller stay
        EXPECT_EQ(Check_DiskFS("/mnt/mmc0", &flags), c.fit) << c.capacity_kb << "/" << c.cluster;
        EXPECT_EQ(flags, 0x2 | c.flags) << c.capacity_kb << "/" << c.cluster;
    }
}

TEST_F(DiskCheckTest, UnexaminableFileSystemIsAskedTwentyTimes) {
    uint32_t total = 7, free_k = 9;
    EXPECT_EQ(GetDiskSizeKEx("/mnt/nowhere", &total, &free_k), -1);
    // Twenty pauses adding up to 4000 ms make 200 ms per try; the outputs must keep their old
    // values of 7 and 9 after the failure.
    EXPECT_EQ(g_storage_pauses, 20);
    EXPECT_EQ(g_storage_paused_ms, 4000);
    EXPECT_EQ(total, 7u);
    EXPECT_EQ(free_k, 9u);
    int flags = 0;
    EXPECT_EQ(Check_DiskFS("/mnt/nowhere", &flags), 0);
    // Unfit with no flag set tells an unreadable file system from a card rejected for its size or
    // clusters.
    EXPECT_EQ(flags, 0);
    // A null path returns 0, the same value as a successful read, not the -1 of a failed one.
    EXPECT_EQ(GetDiskSizeKEx(nullptr, &total, &free_k), 0);
    EXPECT_EQ(Check_DiskFS(nullptr, &flags), 0);
}

TEST_F(DiskCheckTest, SizeAndFreeSpaceOfAMountedCard) {
    st_SIM_CARD card;
    card.capacity_kb = 7800000;
    ASSERT_EQ(sim_card_insert(0, card), 0);
    sparse("/mnt/mmc0/media/big.mdt", 100LL << 20);  // 3200 clusters, 102400 KiB
    uint32_t total = 0, free_k = 0;
    ASSERT_EQ(GetDiskSizeKEx("/mnt/mmc0", &total, &free_k), 0);
    EXPECT_EQ(total, 7800000u);
    // 7800000 - 102400 - 32 leaves 7697568.
    EXPECT_EQ(free_k, 7800000u - 102400u - 32u);  // the media folder takes one cluster
}

TEST_F(DiskCheckTest, FolderTreeUsage) {
    ASSERT_EQ(sim_card_insert(0, st_SIM_CARD()), 0);
    root.mkdirs("/mnt/mmc0/media/normal");
    EXPECT_EQ(fat_get_dir_sizeK("/mnt/mmc0/media/normal/"), 0u);
    EXPECT_EQ(fat_get_dir_sizeK("/mnt/mmc0/media/missing/"), 0u);
    root.write("/mnt/mmc0/media/normal/a.mdx", "a");                       // 32 KiB, own entry
    root.write("/mnt/mmc0/media/normal/20140321/07/b.mdt", "b");           // 32 KiB
    root.write("/mnt/mmc0/media/normal/20140321/07/c.mdt", std::string(40000, 'c'));  // 64 KiB
    // A folder whose name sorts before "." is measured as well.
    root.write("/mnt/mmc0/media/normal/#1/d.mdt", "d");                    // 32 KiB
    // Only files below subfolders count here: 32 + 64 + 32 = 128, where 40000 bytes need two
    // clusters. The other function adds a.mdx from the folder itself, giving 160; the folders add
    // nothing.
    EXPECT_EQ(fat_get_dir_sizeK2("/mnt/mmc0/media/normal/"), 128u);
    EXPECT_EQ(fat_get_dir_sizeK("/mnt/mmc0/media/normal/"), 160u);
    // A link inside the tree is not followed out of the card.
    root.write("/outside/e.mdt", std::string(100000, 'e'));
    ASSERT_EQ(symlink(root.host("/outside").c_str(), root.host("/mnt/mmc0/media/normal/out").c_str()), 0);
    // Following the link would add four clusters, 128 KiB, instead of 32.
    EXPECT_EQ(fat_get_dir_sizeK("/mnt/mmc0/media/normal/"), 192u);  // the link's own entry only
}

TEST_F(DiskCheckTest, MountTableAndExistenceTests) {
    ASSERT_EQ(sim_card_insert(0, st_SIM_CARD()), 0);
    EXPECT_EQ(MountCheck("/mnt/mmc0"), 1);
    EXPECT_EQ(MountCheck("/mnt/mmc1"), 0);
    EXPECT_EQ(MountCheck(nullptr), 0);
    CLogCapture log;
    EXPECT_EQ(CheckFileExist(nullptr), 0);
    EXPECT_TRUE(log.Contains("Check file:path is NULL  [No]"));
    EXPECT_EQ(CheckFileExist("/mnt/mmc0"), 1);
    EXPECT_EQ(MtdValidCheck(), 1);
}
}  // namespace
