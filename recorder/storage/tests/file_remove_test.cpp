/*
 * Checks deletion on the card, from single files to the folders named in a list file, and the disk
 * space figures. _remove and truncate_file take one path and report the outcome by return value,
 * while DeleteEmptyFolderListAt works through EMPTY_DIR_LIST against a time passed in. Links,
 * recordings and folders that must survive are planted beside the targets, so the tests check what
 * stays as well as what goes.
 */
#include "file_remove.h"

#include <time.h>

#include "dr_log.h"
#include "global_data.h"
#include "storage_fixture.h"

namespace {
using FileRemoveTest = StorageTest;

// _remove returns 0 when it removed the file, -1 for a missing, empty or null path, and 1 when a
// shutdown holds it back and the file stays.
TEST_F(FileRemoveTest, RemovalResults) {
    root.write("/mnt/mmc0/a.mdt", std::string(1000, 'a'));
    EXPECT_EQ(_remove("/mnt/mmc0/a.mdt"), 0);
    EXPECT_FALSE(root.exists("/mnt/mmc0/a.mdt"));
    CLogCapture log;
    EXPECT_EQ(_remove("/mnt/mmc0/a.mdt"), -1);
    EXPECT_EQ(_remove(""), -1);
    EXPECT_EQ(_remove(nullptr), -1);
    EXPECT_FALSE(log.Contains("Could not find"));  // a missing file is not logged

    root.write("/mnt/mmc0/b.mdt", "b");
    GetGlobalStatus()->SetThreadQuit(1);
    EXPECT_EQ(_remove("/mnt/mmc0/b.mdt"), 1);
    // Quit is cleared first, so the terminate bit alone must give the second 1.
    GetGlobalStatus()->SetThreadQuit(0);
    GetGlobalRegister()->sys_status |= SYS_STATUS_TERMINATE;
    EXPECT_EQ(_remove("/mnt/mmc0/b.mdt"), 1);
    EXPECT_TRUE(root.exists("/mnt/mmc0/b.mdt"));
}

TEST_F(FileRemoveTest, LargeFilesShrinkInSteps) {
    sparse("/mnt/mmc0/big.mdt", 220LL << 20);
    // Each step cuts 100 MiB and the last 20 MiB are left for the removal itself. A 10 MiB file
    // keeps its size and still returns 1; 0 is the answer for a folder or a missing path.
    EXPECT_EQ(truncate_file("/mnt/mmc0/big.mdt"), 1);
    EXPECT_EQ(size_of("/mnt/mmc0/big.mdt"), 20LL << 20);  // 220 -> 120 -> 20 MiB
    sparse("/mnt/mmc0/small.mdt", 10LL << 20);
    EXPECT_EQ(truncate_file("/mnt/mmc0/small.mdt"), 1);
    EXPECT_EQ(size_of("/mnt/mmc0/small.mdt"), 10LL << 20);
    root.mkdirs("/mnt/mmc0/folder");
    EXPECT_EQ(truncate_file("/mnt/mmc0/folder"), 0);
    EXPECT_EQ(truncate_file("/mnt/mmc0/missing"), 0);
    EXPECT_EQ(_remove("/mnt/mmc0/big.mdt"), 0);
}

TEST_F(FileRemoveTest, LinkIsRemovedNeverWhatItPointsAt) {
    // 150 MiB is more than one 100 MiB step, so a cut made through the link would show in the
    // size.
    sparse("/outside/precious.bin", 150LL << 20);
    root.mkdirs("/mnt/mmc0");
    ASSERT_EQ(symlink(root.host("/outside/precious.bin").c_str(), root.host("/mnt/mmc0/link.mdt").c_str()), 0);
    EXPECT_EQ(_remove("/mnt/mmc0/link.mdt"), 0);
    EXPECT_EQ(size_of("/mnt/mmc0/link.mdt"), -1);
    EXPECT_EQ(size_of("/outside/precious.bin"), 150LL << 20);

    // A folder of the path that is a link leads off the card: nothing is cut or removed.
    ASSERT_EQ(symlink(root.host("/outside").c_str(), root.host("/mnt/mmc0/media").c_str()), 0);
    EXPECT_EQ(truncate_file("/mnt/mmc0/media/precious.bin"), 0);
    EXPECT_EQ(_remove("/mnt/mmc0/media/precious.bin"), -1);
    EXPECT_EQ(size_of("/outside/precious.bin"), 150LL << 20);
}

TEST_F(FileRemoveTest, DiskSpaceWordsFromTheDeclaredCapacity) {
    st_SIM_CARD card;
    card.capacity_kb = 7800000;
    ASSERT_EQ(sim_card_insert(0, card), 0);
    // 5,850,000 KiB fill 182812.5 clusters of 32 KiB, so 182813 are in use. Free space is 7800000
    // - 5850016 = 1949984 KiB, and the used share comes to 75 percent.
    sparse("/mnt/mmc0/fill.mdt", 5850000LL * 1024);  // rounds up to 5,850,016 KiB of clusters
    GetGlobalSystem()->SetSD_count(1);
    GetGlobalSystem()->SetSD_P1_idx(0);
    uppdate_disk_space();
    GlobalRegister* reg = GetGlobalRegister();
    EXPECT_EQ(reg->p1_total_kb.load(), 7800000);
    EXPECT_EQ(reg->p1_free_kb.load(), 1949984);
    EXPECT_EQ(reg->p1_used_percent.load(), 75);
    EXPECT_EQ(reg->disk_total_kb.load(), 7800000);
    EXPECT_EQ(reg->disk_free_kb.load(), 1949984);
    EXPECT_EQ(reg->disk_used_percent.load(), 75);

    // Two cards; the second one cannot be read: its words become 0 and are logged.
    GetGlobalSystem()->SetSD_count(2);
    GetGlobalSystem()->SetSD_P2_idx(1);
    CLogCapture log;
    uppdate_disk_space();
    EXPECT_EQ(reg->p2_total_kb.load(), 0);
    EXPECT_EQ(reg->p2_used_percent.load(), 0);
    EXPECT_TRUE(log.Contains("ERROR : totalK:0 freeK:0, percent = 0"));
    // The unreadable card adds nothing to the sum, so the overall total stays that of the first
    // card.
    EXPECT_EQ(reg->disk_total_kb.load(), 7800000);
}

// Supplies a fixed local time, so which hours are guarded does not depend on when the tests run.
class EmptyFolderListTest : public StorageTest {
protected:
    // 2014-03-21 07:30 local time: the hours 07 and 06 of that day are guarded.
    time_t now() {
        struct tm tm = {};
        // tm_year counts from 1900 and tm_mon from 0, so 114 and 2 mean March 2014.
        tm.tm_year = 114;
        tm.tm_mon = 2;
        tm.tm_mday = 21;
        tm.tm_hour = 7;
        tm.tm_min = 30;
        // A negative value lets mktime work out daylight saving, so the result is 07:30 in the
        // local zone.
        tm.tm_isdst = -1;
        return mktime(&tm);
    }
};

TEST_F(EmptyFolderListTest, AtMost101FoldersPerCall) {
    std::string list;
    for (int i = 0; i < 150; i++) {
        char path[64];
        // i = 0 gives 20130101 and i = 100 gives 20130201, the 101st folder. Some names, such as
        // 20130132, are no real dates and are removed all the same.
        snprintf(path, sizeof path, "/mnt/mmc0/media/normal/2013%04d", 101 + i);
        root.mkdirs(path);
        list += std::string(path) + "\n";
    }
    // The first line names the base folder, which is neither removed nor counted: the 101 are
    // dated folders.
    root.write(EMPTY_DIR_LIST, "/mnt/mmc0/media/normal\n" + list);
    CLogCapture log;
    DeleteEmptyFolderListAt(now());
    EXPECT_TRUE(log.Contains("remove empty-folder break. cnt(101)"));
    EXPECT_FALSE(root.exists("/mnt/mmc0/media/normal/20130201"));   // the 101st
    EXPECT_TRUE(root.exists("/mnt/mmc0/media/normal/20130202"));    // the 102nd stays
    EXPECT_TRUE(root.exists("/mnt/mmc0/media/normal"));
    // The list is deleted although 49 of its folders were not handled.
    EXPECT_FALSE(root.exists(EMPTY_DIR_LIST));
}

TEST_F(EmptyFolderListTest, ForcedRemovalKeepsRecordingsAndStaysOnTheCard) {
    root.write("/outside/keep.mdx", "k");
    // An old hour that held only index files after a crash, with a planted link.
    recording(0, "normal", 5, "20140320", "10", false);
    ASSERT_EQ(symlink(root.host("/outside").c_str(), root.host("/mnt/mmc0/media/normal/20140320/10/x.mdx").c_str()), 0);
    root.write("/mnt/mmc0/media/normal/20140320/20140320_10_0000000005.rtx", "");
    // The hour in progress: listed at start-up, now holding the new recording's index.
    recording(0, "normal", 9, "20140321", "07", false);
    // An hour that got a recording since the list was made.
    recording(0, "event", 7, "20140319", "03");
    // The hour stands before its day, so the day folder has lost its subfolder by the time its own
    // turn comes.
    root.write(EMPTY_DIR_LIST,
               "/mnt/mmc0/media/normal/20140320/10\n"
               "/mnt/mmc0/media/normal/20140320\n"
               "/mnt/mmc0/media/normal/20140321/07\n"
               "/mnt/mmc0/media/event/20140319\n"
               "/mnt/mmc0/media/normal/../../../outside\n"
               "/mnt/mmc0/config/aaaaaaaaaaaaaaaaaaaaaaaa\n");
    root.mkdirs("/mnt/mmc0/config/aaaaaaaaaaaaaaaaaaaaaaaa");
    DeleteEmptyFolderListAt(now());
    // The index files, the link and the .rtx file did not keep the day folder alive.
    EXPECT_FALSE(root.exists("/mnt/mmc0/media/normal/20140320"));
    // The link itself was deleted, not followed.
    EXPECT_TRUE(root.exists("/outside/keep.mdx"));
    EXPECT_TRUE(root.exists("/mnt/mmc0/media/normal/20140321/07/0000000009_20140321_070000_001.mdx"));
    // The video keeps its folders, but the index beside it is removed, as the next check shows.
    EXPECT_TRUE(root.exists("/mnt/mmc0/media/event/20140319/03/0000000007_20140319_030000_001.mdt"));
    EXPECT_FALSE(root.exists("/mnt/mmc0/media/event/20140319/03/0000000007_20140319_030000_001.mdx"));
    // Being listed and empty is not enough: this folder lies outside media and stays.
    EXPECT_TRUE(root.exists("/mnt/mmc0/config/aaaaaaaaaaaaaaaaaaaaaaaa"));
}

TEST_F(EmptyFolderListTest, MissingListIsSkipped) {
    CLogCapture log;
    DeleteEmptyFolderListAt(now());
    EXPECT_TRUE(log.Contains("/tmp/empty_dir_list open error. skip delete empty-folder"));
    // A list with only the base folder has nothing to remove, which is logged differently from a
    // list that cannot be opened.
    root.write(EMPTY_DIR_LIST, "/mnt/mmc0/media/normal\n");
    DeleteEmptyFolderListAt(now());
    EXPECT_TRUE(log.Contains("empty-folder is none. skip"));
}
}  // namespace
