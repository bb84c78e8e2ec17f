/*
 * Exercises file comparison, copying, durable renaming, INI profile reading and editing, card size
 * lookup and tree removal against a temporary root that stands in for the device's paths. Most
 * tests write their starting files through m_root, call one function and read the result back byte
 * for byte. The tests of power loss use the fault simulator: they settle the starting files, arm a
 * cut, run the operation, apply the cut and then look at what is left. Two promises are checked
 * that way: a failed write leaves an old or a new file whole, and a write that returned 0 survives
 * a later cut.
 */
#include "file_utils.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "config_source_fixture.h"
#include "dr_log.h"

namespace {

using FileUtilsTest = ConfigRootTest;

TEST_F(FileUtilsTest, CompareFileCases) {
    m_root.write("/tmp/empty1", "");
    m_root.write("/tmp/empty2", "");
    m_root.write("/tmp/a", "hello");
    m_root.write("/tmp/a2", "hello");
    m_root.write("/tmp/b", "hellO");
    m_root.write("/tmp/long", "hello!");
    // The result is 0 for equal contents and 1 for different ones, and a file that cannot be found
    // counts as different on either side. "hello!" starts with all of "hello", so a comparison
    // that stopped at the end of the shorter file would wrongly call them equal.
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"/tmp/empty1", "/tmp/empty2", 0}, {"/tmp/a", "/tmp/missing", 1}, {"/tmp/missing", "/tmp/a", 1},
        {"/tmp/a", "/tmp/a2", 0},          {"/tmp/a", "/tmp/b", 1},       {"/tmp/a", "/tmp/long", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(CompareFile(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST_F(FileUtilsTest, CompareFileOverManyChunks) {
    std::string big(20000, 'x');
    m_root.write("/tmp/big1", big);
    // The last of 20000 bytes is the one that differs, so a comparison that looked at the first
    // chunk alone, or dropped a short final one, would report the files as equal.
    big[19999] = 'y';
    m_root.write("/tmp/big2", big);
    EXPECT_EQ(CompareFile("/tmp/big1", "/tmp/big2"), 1);
    m_root.write("/tmp/big2", std::string(20000, 'x'));
    EXPECT_EQ(CompareFile("/tmp/big1", "/tmp/big2"), 0);
}

TEST_F(FileUtilsTest, CopyFileOntoIdenticalTargetWritesNothing) {
    m_root.write("/tmp/src", "same bytes");
    m_root.write("/tmp/dst", "same bytes");
    // Contents cannot show whether the target was rewritten, since they would be the same either
    // way. A replacement through a new file and a rename would change the inode number.
    ino_t before = Inode("/tmp/dst");
    EXPECT_EQ(copyFile("/tmp/src", "/tmp/dst"), 0);
    EXPECT_EQ(Inode("/tmp/dst"), before);  // not replaced
}

TEST_F(FileUtilsTest, CopyFileReplacesTargetWithPrivateCopy) {
    std::string content(9000, 'a');
    content += "tail";
    m_root.write("/tmp/src", content);
    m_root.write("/tmp/dst", "old");
    EXPECT_EQ(copyFile("/tmp/src", "/tmp/dst"), 0);
    EXPECT_EQ(m_root.read("/tmp/dst"), content);
    // The target ends up readable and writable by its owner alone, whatever mode the replaced file
    // had.
    EXPECT_EQ(Mode("/tmp/dst"), 0600u);
    EXPECT_EQ(copyFile2("/tmp/src", "/tmp/new"), 0);
    EXPECT_EQ(m_root.read("/tmp/new"), content);
}

TEST_F(FileUtilsTest, CopyFileErrorsLeaveTargetAlone) {
    m_root.write("/tmp/dst", "old");
    EXPECT_EQ(copyFile(nullptr, "/tmp/dst"), -1);
    EXPECT_EQ(copyFile("/tmp/src", nullptr), -1);
    // The source does not exist, so the copy has to fail before it touches the target. The later
    // call has a good source but a target folder that does not exist.
    EXPECT_EQ(copyFile("/tmp/missing", "/tmp/dst"), -1);
    EXPECT_EQ(copyFile2("/tmp/missing", "/tmp/dst"), -1);
    EXPECT_EQ(copyFile("/tmp/dst", "/tmp/no_such_dir/x"), -1);
    EXPECT_EQ(m_root.read("/tmp/dst"), "old");
}

// A cut before the folder's flush keeps the old file; one at the flush itself may keep either
// file, whole (the rename is done but not known to be on the card: the copy failed).
TEST_F(FileUtilsTest, CopyCutByPowerLossKeepsOldTarget) {
    const std::string fresh(30000, 'n');
    // Both files are written again for each cut point, since an earlier round may already have put
    // the new content in place of the old.
    auto prepare = [&] {
        m_root.write("/mnt/mmc0/src", fresh);
        m_root.write("/mnt/mmc0/dst", "old content");
    };
    int rc = 0;
    auto run = [&] { rc = copyFile("/mnt/mmc0/src", "/mnt/mmc0/dst"); };
    // The count from an uncut run serves as the position of the folder's flush, the last write of
    // the copy. Cuts before it come ahead of a finished rename, so there the old content is the
    // one allowed result.
    const uint64_t folder_flush = CountWrites(prepare, run);
    const uint64_t points = sweep_power_cuts(prepare, run, [&](uint64_t k) {
        EXPECT_EQ(rc, -1) << k;
        const std::string now = m_root.read("/mnt/mmc0/dst");
        if (k < folder_flush)
            EXPECT_EQ(now, "old content") << k;
        else
            EXPECT_TRUE(now == "old content" || now == fresh) << k;
    });
    // Without this bound a sweep that found no cut points would pass without having checked
    // anything.
    EXPECT_GE(points, 4u);  // data, fsync, rename, the folder's flush
}

// Once a write or copy returned 0 its file stays, whatever a later cut keeps of what the card
// had not written back: a caller may rely on it (remove another copy, tell a peer).
TEST_F(FileUtilsTest, AFileWrittenStaysAfterAPowerCut) {
    // Each entry reaches the same file by another route, and the text wanted differs from the K=1
    // written before it. An old file that came back after the cut therefore shows up as a failure.
    struct Case {
        const char* what;
        std::function<int()> write;
        const char* want;
    } cases[] = {
        {"file_write_atomic",
         [] { return file_write_atomic("/mnt/mmc0/config/f.ini", "[S]\r\nK=2\r\n", 10); }, "[S]\r\nK=2\r\n"},
        {"copyFile", [] { return copyFile("/mnt/mmc0/new.ini", "/mnt/mmc0/config/f.ini"); },
         "[S]\r\nK=3\r\n"},
        {"copy_regular_file",
         [] { return copy_regular_file("/mnt/mmc0/new.ini", "/mnt/mmc0/config/f.ini", 1024); },
         "[S]\r\nK=3\r\n"},
        {"WritePrivateProfile", [] { return WritePrivateProfile("S", "K", "4", "/mnt/mmc0/config/f.ini"); },
         "[S]\r\nK=4\r\n"},
    };
    for (const Case& c : cases) {
        for (uint32_t seed = 0; seed < 16; ++seed) {
            SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
            m_root.write("/mnt/mmc0/config/f.ini", "[S]\r\nK=1\r\n");
            m_root.write("/mnt/mmc0/new.ini", "[S]\r\nK=3\r\n");
            // The starting files have to count as stored on the card before the cut is armed.
            // Otherwise the cut could also drop the source or the old target, and the check would
            // no longer be about the write under test.
            sim_fault_reset();
            sim_fault_arm_power_cut(1000, seed);  // never reached: it chooses what the cut keeps
            ASSERT_EQ(c.write(), 0);
            sim_fault_apply_power_cut();
            // Faults are switched off before the result is read and before the next seed writes
            // its starting files.
            sim_fault_disable();
            EXPECT_EQ(m_root.read("/mnt/mmc0/config/f.ini"), c.want);
        }
    }
}

// Once a rename returned 0 the new name stays and the old one is gone after a cut, whatever the
// card had not written back: the caller announces or sends the file under it.
TEST_F(FileUtilsTest, ARenameStaysAfterAPowerCut) {
    struct Case {
        const char* what;
        const char* to;
        int flags;
    } cases[] = {
        {"same folder", "/mnt/mmc0/work/a.mdt", 0},
        {"same folder, never replacing", "/mnt/mmc0/work/a.mdt", FILE_RENAME_NOREPLACE},
        {"another folder", "/mnt/mmc0/done/a.mdt", FILE_RENAME_NOREPLACE},
    };
    for (const Case& c : cases) {
        for (uint32_t seed = 0; seed < 16; ++seed) {
            SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
            m_root.write("/mnt/mmc0/work/a.mdn", "clip");
            // This file keeps the second folder in existence, so the move into another folder has
            // a place to go.
            m_root.write("/mnt/mmc0/done/keep", "");
            sim_fault_reset();  // everything above is on the card
            sim_fault_arm_power_cut(1000, seed);
            ASSERT_EQ(file_rename_durable("/mnt/mmc0/work/a.mdn", c.to, c.flags), 0);
            sim_fault_apply_power_cut();
            sim_fault_disable();
            EXPECT_EQ(m_root.read(c.to), "clip");
            EXPECT_FALSE(file_exists("/mnt/mmc0/work/a.mdn"));
            // The next seed uses the same target name, and with FILE_RENAME_NOREPLACE a file left
            // here would make that rename fail with EEXIST.
            file_unlink(c.to);
        }
    }
}

// A rename that could not be made leaves the source; one whose folder could not be flushed is
// done (the caller goes on) but told apart.
TEST_F(FileUtilsTest, RenameFailuresAreToldApart) {
    m_root.write("/mnt/mmc0/work/a.mdn", "clip");
    m_root.write("/mnt/mmc0/work/a.mdt", "older");
    // Clearing errno first means that the EEXIST checked below was set by this call and is not
    // left over from an earlier one.
    errno = 0;
    EXPECT_EQ(file_rename_durable("/mnt/mmc0/work/a.mdn", "/mnt/mmc0/work/a.mdt", FILE_RENAME_NOREPLACE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(m_root.read("/mnt/mmc0/work/a.mdt"), "older");
    EXPECT_EQ(file_rename_durable("/mnt/mmc0/work/none", "/mnt/mmc0/work/b.mdt"), -1);
    EXPECT_EQ(errno, ENOENT);

    sim_fault_reset();
    sim_fault_fail_writes("/mnt/mmc0/work", EIO, -1);  // the folder's flush fails
    // The rename itself has taken place and only the flush after it failed, so the result is
    // neither 0 nor -1. A caller must not repeat the rename on this value, because the source name
    // is already gone.
    EXPECT_EQ(file_rename_durable("/mnt/mmc0/work/a.mdn", "/mnt/mmc0/work/b.mdt"), FILE_RENAMED_UNSYNCED);
    EXPECT_EQ(errno, EIO);
    sim_fault_disable();
    EXPECT_EQ(m_root.read("/mnt/mmc0/work/b.mdt"), "clip");
    EXPECT_FALSE(file_exists("/mnt/mmc0/work/a.mdn"));
}

// ---- private profile ----

TEST_F(FileUtilsTest, WriteProfileCreatesMissingFile) {
    ASSERT_EQ(WritePrivateProfile("S", "K", "V", "/tmp/p.ini"), 0);
    // In a new file the section header comes first with no blank line before it. A section added
    // to a file that already has content is set off by an empty line, as in the edit cases below.
    EXPECT_EQ(m_root.read("/tmp/p.ini"), "[S]\r\nK=V\r\n");
}

TEST_F(FileUtilsTest, WriteProfileRefusesAFileTooLargeToHold) {
    // The file is 1048596 bytes, a little over 1 MiB. Editing means writing the whole file back,
    // so a writer that held only its first part would lose the rest; the call has to refuse
    // instead.
    const std::string big = "[S]\r\nK=1\r\n" + std::string((1 << 20) + 10, ';');
    m_root.write("/tmp/big.ini", big);
    EXPECT_EQ(WritePrivateProfile("S", "K", "2", "/tmp/big.ini"), -1);
    EXPECT_EQ(m_root.read("/tmp/big.ini"), big);  // nothing cut off its end
}

TEST_F(FileUtilsTest, WriteProfileEditsKeepEveryOtherByte) {
    const std::string two = "; head\n[A]\r\nX=1\r\n[B]\r\nK=2\r\n";
    // In the long-line cases "N=" or "V=" plus 97 filler characters make 99 bytes, which is what a
    // 100-byte buffer holds besides its terminator. The text after them would then open the next
    // piece read and look like a key line or a header of its own. Inserted and replaced lines end
    // in CRLF even where the file uses LF, while the other lines keep their own ending.
    struct Case {
        const char* name;
        std::string before;
        const char* section;
        const char* key;
        const char* value;
        std::string after;
    } cases[] = {
        {"absent key goes before next header", two, "A", "K", "9",
         "; head\n[A]\r\nX=1\r\nK=9\r\n[B]\r\nK=2\r\n"},
        {"key of second section replaced", two, "B", "K", "33", "; head\n[A]\r\nX=1\r\n[B]\r\nK=33\r\n"},
        {"longer value shrinks", "[S]\r\nK=longvalue\r\nZ=1\r\n", "S", "K", "v", "[S]\r\nK=v\r\nZ=1\r\n"},
        {"new section appended", "[A]\r\nX=1\r\n", "N", "K", "V", "[A]\r\nX=1\r\n\r\n[N]\r\nK=V\r\n"},
        {"insert before LF blank line", "[A]\nX=1\n\nY=2\n", "A", "K", "V", "[A]\nX=1\nK=V\r\n\nY=2\n"},
        {"colon separator replaced", "[A]\r\nK: 5\r\n", "A", "K", "6", "[A]\r\nK=6\r\n"},
        {"key inside another name untouched", "[A]\r\nA=ABC\r\nKEY2=1\r\n", "A", "ABC", "1",
         "[A]\r\nA=ABC\r\nKEY2=1\r\nABC=1\r\n"},
        {"last line without line end", "[A]\r\nX=1", "A", "K", "V", "[A]\r\nX=1\r\nK=V\r\n"},
        // Lines longer than the 100-byte read limit are still one line each.
        {"long value replaced whole", "[S]\r\nK=" + std::string(150, 'x') + "\r\nZ=1\r\n", "S", "K", "v",
         "[S]\r\nK=v\r\nZ=1\r\n"},
        {"brackets in the tail of a long line are no header",
         "[S]\r\nN=" + std::string(120, 'y') + "[x]\r\n[T]\r\nM=1\r\n", "S", "K", "V",
         "[S]\r\nN=" + std::string(120, 'y') + "[x]\r\nK=V\r\n[T]\r\nM=1\r\n"},
        {"key text in the tail of a long line is no key line",
         "[S]\r\nN=" + std::string(97, 'z') + "K=old\r\n", "S", "K", "new",
         "[S]\r\nN=" + std::string(97, 'z') + "K=old\r\nK=new\r\n"},
        {"section header in the tail of a long line is no section",
         "[A]\r\nV=" + std::string(97, 'w') + "[S]\r\n", "S", "K", "V",
         "[A]\r\nV=" + std::string(97, 'w') + "[S]\r\n\r\n[S]\r\nK=V\r\n"},
    };
    for (const Case& c : cases) {
        m_root.write("/tmp/p.ini", c.before);
        ASSERT_EQ(WritePrivateProfileString(c.section, c.key, c.value, "/tmp/p.ini"), 0) << c.name;
        EXPECT_EQ(m_root.read("/tmp/p.ini"), c.after) << c.name;
    }
}

// A key text in the tail of a long line is no key line for the readers either, so what the
// writer stores is what they read back.
TEST_F(FileUtilsTest, ProfileReadersSeeWhatTheWriterWrote) {
    const std::string tail = "[S]\r\nN=" + std::string(97, 'z') + "K=7\r\n";
    m_root.write("/tmp/p.ini", tail);
    // The default of -1 shows that the reader skips the "K=7" inside the long N line. The write
    // after it then has to add a real K line and not change that tail.
    EXPECT_EQ(GetPrivateProfileInt2("S", "K", -1, "/tmp/p.ini"), -1);
    ASSERT_EQ(WritePrivateProfileInt("S", "K", 42, "/tmp/p.ini"), 0);
    EXPECT_EQ(GetPrivateProfileInt2("S", "K", -1, "/tmp/p.ini"), 42);
    // "N=" plus 1021 characters make 1023 bytes, the same edge for a 1024-byte buffer. "K=old"
    // would open the next piece, so reading "new" proves that the tail was not taken for a key.
    const std::string long_tail = "[S]\r\nN=" + std::string(1021, 'z') + "K=old\r\nK=new\r\n";
    m_root.write("/tmp/p.ini", long_tail);
    char out[16] = "";
    GetPrivateProfileString("S", "K", "", out, sizeof out, "/tmp/p.ini");
    EXPECT_STREQ(out, "new");
}

TEST_F(FileUtilsTest, WriteProfileRefusesLineBreaks) {
    m_root.write("/tmp/p.ini", "[A]\r\nX=1\r\n");
    // Written as it stands, this value would end its line early and add a section and a key of its
    // own. Section, key and value are each tried with a line break, and the file must stay
    // unchanged after all three.
    EXPECT_EQ(WritePrivateProfile("A", "X", "1\r\n[EVIL]\r\nY=2", "/tmp/p.ini"), -1);
    EXPECT_EQ(WritePrivateProfile("A", "X\nY", "1", "/tmp/p.ini"), -1);
    EXPECT_EQ(WritePrivateProfile("A]\n[B", "X", "1", "/tmp/p.ini"), -1);
    EXPECT_EQ(m_root.read("/tmp/p.ini"), "[A]\r\nX=1\r\n");
}

TEST_F(FileUtilsTest, WriteProfileFailingHalfWayLeavesOldFileWhole) {
    const std::string old = "[A]\r\nX=1\r\n[B]\r\nK=2\r\n";
    const std::string fresh = "[A]\r\nX=12345\r\n[B]\r\nK=2\r\n";
    const char* path = "/mnt/mmc0/p.ini";
    int rc = 0;
    auto prepare = [&] { m_root.write(path, old); };
    auto run = [&] { rc = WritePrivateProfileInt("A", "X", 12345, path); };
    const uint64_t folder_flush = CountWrites(prepare, run);
    // The profile writer keeps the same promise as the file copy: before the folder's flush the
    // old text stays, and at the flush either text may be found, but never a mixture.
    sweep_power_cuts(prepare, run, [&](uint64_t k) {
        EXPECT_EQ(rc, -1) << k;
        const std::string now = m_root.read(path);
        if (k < folder_flush)
            EXPECT_EQ(now, old) << k;
        else
            EXPECT_TRUE(now == old || now == fresh) << k;
    });
    // After the sweep the same call runs without a cut, which shows that the failures came from
    // the cuts and not from the arguments.
    EXPECT_EQ(WritePrivateProfileInt("A", "X", 12345, path), 0);
    EXPECT_EQ(m_root.read(path), fresh);
}

TEST_F(FileUtilsTest, ResetUpgradeFileZeroesThreeKeys) {
    m_root.write("/tmp/u.ini", "[UPGRADE]\r\nburnin=1\r\nlinux=3\r\n");
    EXPECT_EQ(ResetUpgradeFile("/tmp/u.ini"), 0);
    // Keys that are present are set to 0 where they stand, and the absent default_linux is added
    // at the end of the section.
    EXPECT_EQ(m_root.read("/tmp/u.ini"), "[UPGRADE]\r\nburnin=0\r\nlinux=0\r\ndefault_linux=0\r\n");
}

TEST_F(FileUtilsTest, GetProfileIntCases) {
    m_root.write("/tmp/p.ini", "[S]\r\nA=abc\r\nZ=0\r\nS5 = 5\r\nN=42\r\nC:7\r\n[T]\r\nM=3\r\n");
    struct Case {
        const char* section;
        const char* key;
        int want;
        const char* log;
    } cases[] = {
        {"S", "A", -1, "atoi fail checked, use default value(-1)"},
        {"S", "Z", 0, nullptr},
        {"S", "S5", -1, nullptr},  // "S5 " is not the key
        {"S", "N", 42, nullptr},
        {"S", "C", 7, nullptr},
        {"S", "M", -1, nullptr},  // the next group ends the search
        {"T", "M", 3, nullptr},
        {"X", "N", -1, nullptr},
        {"S", "Q", -1, "\t\tconfig Q is not found.."},
    };
    for (const Case& c : cases) {
        CLogCapture logs;
        EXPECT_EQ(GetPrivateProfileInt2(c.section, c.key, -1, "/tmp/p.ini"), c.want) << c.key;
        // A null log text means that the message is not checked for that row, not that the call
        // must stay silent.
        if (c.log) {
            EXPECT_TRUE(logs.Contains(c.log)) << c.key;
        }
    }
    EXPECT_EQ(GetPrivateProfileInt("S", "N", 5, "/tmp/missing.ini"), 5);
}

TEST_F(FileUtilsTest, GetProfileStringCases) {
    m_root.write("/tmp/p.ini", "[S]\r\nK=hello\r\nB64=YWJj==\r\nE=\r\nX\r\n[T]\r\nK=other\r\n");
    char out[64] = "";
    // The count includes the line end even where the text handed back has lost it: "hello" plus CR
    // and LF is 7. The variant ending in 2 returns the same count and keeps the line end in the
    // buffer.
    EXPECT_EQ(GetPrivateProfileString("S", "K", "def", out, sizeof out, "/tmp/p.ini"), 7);
    EXPECT_STREQ(out, "hello");
    // The buffer is emptied between calls so that text left from the previous one cannot satisfy
    // the next check.
    out[0] = 0;
    EXPECT_EQ(GetPrivateProfileString2("S", "K", "def", out, sizeof out, "/tmp/p.ini"), 7);
    EXPECT_STREQ(out, "hello\r\n");
    out[0] = 0;
    GetPrivateProfileString("S", "B64", "", out, sizeof out, "/tmp/p.ini");
    EXPECT_STREQ(out, "YWJj==");  // a value keeps its own '=' characters
    out[0] = 0;
    GetPrivateProfileString("S", "missing", "def", out, sizeof out, "/tmp/p.ini");
    EXPECT_STREQ(out, "def");
    out[0] = 0;
    EXPECT_EQ(GetPrivateProfileString("Q", "K", "dd", out, sizeof out, "/tmp/p.ini"), 2);
    EXPECT_STREQ(out, "dd");
    char small[4] = "";
    GetPrivateProfileString2("T", "K", "", small, sizeof small, "/tmp/p.ini");
    // Four bytes hold three characters and the terminator, so "other" is cut to "oth".
    EXPECT_STREQ(small, "oth");
    strcpy(out, "keep");
    // A file that cannot be opened gives -1 and leaves the buffer alone, unlike an absent section
    // or key, where the default is copied in.
    EXPECT_EQ(GetPrivateProfileString("S", "K", "def", out, sizeof out, "/tmp/missing.ini"), -1);
    EXPECT_STREQ(out, "keep");
}

TEST_F(FileUtilsTest, SdSizeFromPartitions) {
    // There are three outcomes: a fixed 524288 when the list cannot be read, the size of mmcblk0p1
    // when it is listed, and 0 when the list shows the card without that partition.
    EXPECT_EQ(GetSDSizeK(), 524288);  // no partition list
    m_root.write("/proc/partitions",
                 "major minor  #blocks  name\n\n 31 0 1024 mtdblock0\n 254 0 7761920 mmcblk0\n"
                 " 254 1 7757824 mmcblk0p1\n");
    EXPECT_EQ(GetSDSizeK(), 7757824);
    m_root.write("/proc/partitions", "major minor  #blocks  name\n 254 0 7761920 mmcblk0\n");
    EXPECT_EQ(GetSDSizeK(), 0);
}

TEST_F(FileUtilsTest, RemoveTreeNeverFollowsLinks) {
    m_root.write("/tmp/outside/keep.txt", "keep");
    m_root.write("/tmp/tree/a/b.txt", "x");
    // The link is made with host paths because symlink() is called directly and does not go
    // through the temporary root. It points out of the tree, so a removal that followed it would
    // delete keep.txt.
    ASSERT_EQ(::symlink(m_root.host("/tmp/outside").c_str(), m_root.host("/tmp/tree/a/link").c_str()), 0);
    EXPECT_EQ(file_remove_tree("/tmp/tree"), 0);
    EXPECT_FALSE(m_root.exists("/tmp/tree"));
    EXPECT_EQ(m_root.read("/tmp/outside/keep.txt"), "keep");
    EXPECT_EQ(file_remove_tree("/tmp/tree"), 0);  // nothing there is not an error
}

}  // namespace
