// What a power cut leaves of a card's names. An fsync puts on the card what vfat writes then: a
// folder's fsync the entries of that folder, a file's fsync its data and its own entry (its
// create, its new name), nothing else. And a cut acts on a path only while the file it tracked is
// still the one there: a file another program (or a format) put in its place is left alone.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "sim_fault.h"
#include "temp_root.h"

namespace {

class CutNamesTest : public ::testing::Test {
protected:
    void TearDown() override { sim_fault_disable(); }

    // A whole file through the layer, synced when `sync`.
    static void Put(const char* path, const std::string& data, bool sync) {
        const int fd = bsp_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(bsp_write(fd, data.data(), data.size()), (ssize_t)data.size());
        if (sync) {
            ASSERT_EQ(bsp_fsync(fd), 0);
        }
        bsp_close(fd);
    }
    static void SyncFolder(const char* path) {
        const int fd = bsp_open(path, O_RDONLY | O_DIRECTORY, 0);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(bsp_fsync(fd), 0);
        bsp_close(fd);
    }
    // The power goes now (at the next write) with `seed`, and the cut is applied.
    static void Cut(uint32_t seed) {
        sim_fault_arm_power_cut(1, seed);
        EXPECT_EQ(bsp_unlink("/mnt/user0/none"), -1);
        sim_fault_apply_power_cut();
    }

    TempRoot root;
};

// What a name must show over the seeds of a cut.
enum Outcome {
    kAlways,       // there, with its content, at every seed
    kNever,        // gone at every seed
    kSometimesGone,  // there at some seeds, gone at others: its change may not have reached the card
};

struct Name {
    const char* path;
    Outcome outcome;
    const char* content;  // whenever it is there (nullptr: its data was not synced)
};
struct NameCase {
    const char* what;
    std::function<void()> steps;  // on a card holding d/old and e/old ("old"), folders d, e, f
    std::vector<Name> names;
};

TEST_F(CutNamesTest, AnFsyncCommitsOnlyWhatVfatWritesThen) {
    const NameCase cases[] = {
        {"a file's fsync leaves another file's create",
         [] {
             Put("/mnt/mmc0/d/a", "a", false);
             Put("/mnt/mmc0/d/b", "b", true);
         },
         {{"/mnt/mmc0/d/b", kAlways, "b"}, {"/mnt/mmc0/d/a", kSometimesGone, nullptr}}},
        {"a folder's fsync commits its own entries only",
         [] {
             Put("/mnt/mmc0/e/y", "y", false);
             Put("/mnt/mmc0/d/x", "x", false);
             SyncFolder("/mnt/mmc0/d");
         },
         {{"/mnt/mmc0/d/x", kAlways, nullptr}, {"/mnt/mmc0/e/y", kSometimesGone, nullptr}}},
        {"a removal is committed by its folder's fsync",
         [] {
             ASSERT_EQ(bsp_unlink("/mnt/mmc0/d/old"), 0);
             SyncFolder("/mnt/mmc0/d");
         },
         {{"/mnt/mmc0/d/old", kNever, nullptr}, {"/mnt/mmc0/e/old", kAlways, "old"}}},
        {"a removal is committed by any later fsync on the card (it writes the FAT)",
         [] {
             ASSERT_EQ(bsp_unlink("/mnt/mmc0/d/old"), 0);
             Put("/mnt/mmc0/f/z", "z", true);
             ASSERT_EQ(bsp_unlink("/mnt/mmc0/e/old"), 0);
         },
         {{"/mnt/mmc0/d/old", kNever, nullptr}, {"/mnt/mmc0/e/old", kSometimesGone, "old"}}},
        {"a durable rename: the file, then both folders",
         [] {
             Put("/mnt/mmc0/d/clip.tmp", "clip", true);
             ASSERT_EQ(bsp_rename("/mnt/mmc0/d/clip.tmp", "/mnt/mmc0/e/clip"), 0);
             SyncFolder("/mnt/mmc0/e");
             SyncFolder("/mnt/mmc0/d");
         },
         {{"/mnt/mmc0/e/clip", kAlways, "clip"}, {"/mnt/mmc0/d/clip.tmp", kNever, nullptr}}},
        {"a rename whose source folder was not flushed keeps its old name too",
         [] {
             Put("/mnt/mmc0/d/clip.tmp", "clip", true);
             ASSERT_EQ(bsp_rename("/mnt/mmc0/d/clip.tmp", "/mnt/mmc0/e/clip"), 0);
             SyncFolder("/mnt/mmc0/e");
         },
         {{"/mnt/mmc0/e/clip", kAlways, "clip"}, {"/mnt/mmc0/d/clip.tmp", kSometimesGone, "clip"}}},
        {"a file's fsync after its rename writes its new entry only",
         [] {
             Put("/mnt/mmc0/d/clip.tmp", "clip", true);
             ASSERT_EQ(bsp_rename("/mnt/mmc0/d/clip.tmp", "/mnt/mmc0/e/clip"), 0);
             const int fd = bsp_open("/mnt/mmc0/e/clip", O_WRONLY, 0);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(bsp_fsync(fd), 0);
             bsp_close(fd);
         },
         {{"/mnt/mmc0/e/clip", kAlways, "clip"}, {"/mnt/mmc0/d/clip.tmp", kSometimesGone, "clip"}}},
        {"the card's top folder's fsync commits its entries",
         [] {
             Put("/mnt/mmc0/d/inf.tmp", "inf", true);
             ASSERT_EQ(bsp_rename("/mnt/mmc0/d/inf.tmp", "/mnt/mmc0/inf"), 0);
             Put("/mnt/mmc0/top", "top", false);
             SyncFolder("/mnt/mmc0");
             SyncFolder("/mnt/mmc0/d");
         },
         {{"/mnt/mmc0/inf", kAlways, "inf"}, {"/mnt/mmc0/d/inf.tmp", kNever, nullptr}, {"/mnt/mmc0/top", kAlways, nullptr}}},
        {"a rename within one folder and that folder's fsync",
         [] {
             Put("/mnt/mmc0/d/set.tmp", "set", true);
             ASSERT_EQ(bsp_rename("/mnt/mmc0/d/set.tmp", "/mnt/mmc0/d/set"), 0);
             Put("/mnt/mmc0/e/later", "later", false);
             SyncFolder("/mnt/mmc0/d");
         },
         {{"/mnt/mmc0/d/set", kAlways, "set"},
          {"/mnt/mmc0/d/set.tmp", kNever, nullptr},
          {"/mnt/mmc0/e/later", kSometimesGone, nullptr}}},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> seen(c.names.size(), 0);
        const uint32_t seeds = 32;
        for (uint32_t seed = 1; seed <= seeds; ++seed) {
            std::filesystem::remove_all(root.host("/mnt"));
            root.mkdirs("/mnt/user0");
            root.mkdirs("/mnt/mmc0/f");
            root.write("/mnt/mmc0/d/old", "old");
            root.write("/mnt/mmc0/e/old", "old");
            sim_fault_reset();
            c.steps();
            if (HasFailure()) return;
            Cut(seed);
            for (size_t i = 0; i < c.names.size(); ++i) {
                const bool there = root.exists(c.names[i].path);
                seen[i] += there;
                if (there && c.names[i].content) {
                    EXPECT_EQ(root.read(c.names[i].path), c.names[i].content) << c.names[i].path << " seed " << seed;
                }
            }
        }
        for (size_t i = 0; i < c.names.size(); ++i) {
            SCOPED_TRACE(c.names[i].path);
            switch (c.names[i].outcome) {
            case kAlways: EXPECT_EQ(seen[i], (int)seeds); break;
            case kNever: EXPECT_EQ(seen[i], 0); break;
            case kSometimesGone:
                EXPECT_GT(seen[i], 0);
                EXPECT_LT(seen[i], (int)seeds) << "its change always reached the card";
                break;
            }
        }
    }
}

// Another program (or a format) removes a file this program changed and puts a new one under the
// same name: the cut settles nothing over it, whatever the seed.
TEST_F(CutNamesTest, ACutLeavesAFileThatTookATrackedNameAlone) {
    struct Case {
        const char* what;
        std::function<void()> steps;  // leaves an unsynced change to /mnt/mmc0/d/f
    };
    const Case cases[] = {
        {"unsynced data", [] { Put("/mnt/mmc0/d/f", "mine, not synced", false); }},
        {"an unsynced rename onto it",
         [] {
             Put("/mnt/mmc0/d/g", "mine", true);
             ASSERT_EQ(bsp_rename("/mnt/mmc0/d/g", "/mnt/mmc0/d/f"), 0);
         }},
        {"an unsynced removal and create",
         [] {
             ASSERT_EQ(bsp_unlink("/mnt/mmc0/d/f"), 0);
             Put("/mnt/mmc0/d/f", "mine", false);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t seed = 1; seed <= 24; ++seed) {
            SCOPED_TRACE(seed);
            std::filesystem::remove_all(root.host("/mnt"));
            root.mkdirs("/mnt/user0");
            root.write("/mnt/mmc0/d/f", "the card's own");
            sim_fault_reset();
            c.steps();
            if (HasFailure()) return;
            // The other program's, not through this program's layer (the old file is removed once
            // the new one stands, so the two never share an inode number).
            ASSERT_EQ(rename(root.host("/mnt/mmc0/d/f").c_str(), root.host("/mnt/mmc0/d/f.gone").c_str()), 0);
            root.write("/mnt/mmc0/d/f", "another program's");
            ASSERT_EQ(unlink(root.host("/mnt/mmc0/d/f.gone").c_str()), 0);
            Cut(seed);
            EXPECT_EQ(root.read("/mnt/mmc0/d/f"), "another program's");
            if (HasFailure()) return;
        }
    }
}

}  // namespace
