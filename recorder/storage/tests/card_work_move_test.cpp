// The queued network work moved from an old primary card to the new one: a copy the old card
// would not let go of is not copied (and sent) again, a card pulled mid-move keeps what is left,
// and a copy of ours cut before its rename does not stay on the new card.
#include "card_work_move.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "card_write_fail.h"
#include "dr_log.h"
#include "sd_card.h"
#include "sim_fault.h"
#include "storage_fixture.h"
#include "test_text.h"

namespace {

class CardWorkMoveTest : public StorageTest {
public:
    CardWorkMoveTest() {
        sd_write_fail_reset();
        sim_fault_reset();
        for (const char* d : {"/mnt/mmc0/tmp/work", "/mnt/mmc1/tmp/work", "/mnt/mmc1/tmp/outbox"}) root.mkdirs(d);
        root.write("/dev/mmcblk0", "");
        root.write("/dev/mmcblk1", "");
        for (int slot = 0; slot < 2; slot++) {
            m_was_mounted[slot] = SD_get_IsMounted(slot);
            SD_set_IsMounted(SD_get_diskMgr(), slot, 1);
        }
    }
    ~CardWorkMoveTest() override {
        sim_fault_reset();
        card_work_clear();
        sd_write_fail_reset();
        for (int slot = 0; slot < 2; slot++) SD_set_IsMounted(SD_get_diskMgr(), slot, m_was_mounted[slot]);
    }
    // Unmounts a slot as the recorder does (its mounted byte cleared): the card's files go aside
    // and the mount point is a bare folder of the root file system.
    void unmount(int slot) {
        SD_set_IsMounted(SD_get_diskMgr(), slot, 0);
        const std::string mp = root.host("/mnt/mmc" + std::to_string(slot));
        ASSERT_EQ(::rename(mp.c_str(), (mp + ".card").c_str()), 0);
        root.mkdirs("/mnt/mmc" + std::to_string(slot));
    }
    void mount_back(int slot) {
        const std::string mp = root.host("/mnt/mmc" + std::to_string(slot));
        ASSERT_EQ(::rmdir(mp.c_str()), 0) << "something was made under the bare mount point";
        ASSERT_EQ(::rename((mp + ".card").c_str(), mp.c_str()), 0);
        SD_set_IsMounted(SD_get_diskMgr(), slot, 1);
    }

private:
    int m_was_mounted[2] = {0, 0};
};

TEST_F(CardWorkMoveTest, ACopyTheOldCardKeptIsNotMovedAgain) {
    const std::string ev = "/tmp/work/20261214_120001_001.event";
    root.write("/mnt/mmc1" + ev, "event record");
    // A card given up for its writes: it reads, and refuses to remove what it holds.
    sim_fault_fail_card("/mnt/mmc1/", EIO, -1);
    CLogCapture log;
    card_work_move_all(1, 0);
    EXPECT_EQ(root.read("/mnt/mmc0" + ev), "event record");
    EXPECT_TRUE(root.exists("/mnt/mmc1" + ev));
    EXPECT_TRUE(log.Contains("copied, but not removed"));
    // The program sends the copy from the new card and removes it; the next start moves again,
    // and counts the kept copy apart from the work it moves.
    ASSERT_EQ(unlink(root.host("/mnt/mmc0" + ev).c_str()), 0);
    log.Clear();
    card_work_move_all(1, 0);
    EXPECT_FALSE(root.exists("/mnt/mmc0" + ev)) << "the same work queued (and sent) a second time";
    EXPECT_TRUE(log.Contains("moving up to 0 queued files from card 1 to card 0 (1 copied before"))
        << log.Text();
    // Once the old card lets it go, the note of it goes too.
    sim_fault_clear_path_faults();
    ASSERT_EQ(unlink(root.host("/mnt/mmc1" + ev).c_str()), 0);
    card_work_move_all(1, 0);
    EXPECT_FALSE(root.exists("/mnt/mmc0/tmp/work_moved.lst"));
}

// Either card: the old one (what is left stays there) or the new one (a copy would land where no
// card is, and its original would go).
TEST_F(CardWorkMoveTest, ACardPulledMidMoveKeepsWhatIsLeft) {
    for (int pulled : {1, 0}) {
        SCOPED_TRACE("card " + std::to_string(pulled) + " pulled");
        root.write("/dev/mmcblk0", "");
        root.write("/dev/mmcblk1", "");
        ::unlink(root.host("/mnt/mmc0/tmp/work/20261214_120002_001.event").c_str());
        root.write("/mnt/mmc1/tmp/work/20261214_120001_001.event", "older");
        root.write("/mnt/mmc1/tmp/work/20261214_120002_001.event", "newer");
        ASSERT_EQ(card_work_list(1, 0), 2);
        EXPECT_EQ(card_work_move_next(), 1);
        EXPECT_EQ(root.read("/mnt/mmc0/tmp/work/20261214_120002_001.event"), "newer")
            << "the newest goes first";
        ASSERT_EQ(unlink(root.host("/dev/mmcblk" + std::to_string(pulled)).c_str()), 0);
        CLogCapture log;
        EXPECT_EQ(card_work_move_next(), 0);
        EXPECT_FALSE(root.exists("/mnt/mmc0/tmp/work/20261214_120001_001.event"));
        EXPECT_EQ(root.read("/mnt/mmc1/tmp/work/20261214_120001_001.event"), "older");
        EXPECT_EQ(1, count_of(log.Text(), "network work:")) << log.Text();
    }
}

// A forced unmount takes both cards during the start's move (the Wi-Fi card's hand-over, one):
// the move ends at once, as for a pull. Nothing is made under a bare mount point, no file is
// tried and logged one by one, and what is left stays on the old card.
TEST_F(CardWorkMoveTest, ACardUnmountedMidMoveKeepsWhatIsLeft) {
    const std::string work = "/tmp/work/20261214_12000";
    const std::vector<std::vector<int>> unmounted = {{0, 1}, {0}, {1}};
    for (const std::vector<int>& slots : unmounted) {
        SCOPED_TRACE("slots unmounted: " + std::to_string(slots.front()) +
                     (slots.size() > 1 ? " and 1" : ""));
        ::unlink(root.host("/mnt/mmc0" + work + "3_001.event").c_str());
        for (const char* n : {"1", "2", "3"}) root.write("/mnt/mmc1" + work + n + "_001.event", n);
        ASSERT_EQ(card_work_list(1, 0), 3);
        EXPECT_EQ(card_work_move_next(), 2);
        for (int slot : slots) unmount(slot);
        CLogCapture log;
        for (int pass = 0; pass < 5 && card_work_move_next() > 0; pass++) {
        }
        EXPECT_EQ(card_work_pending(), 0);
        EXPECT_EQ(1, count_of(log.Text(), "network work:")) << log.Text();
        for (int slot : slots) mount_back(slot);
        EXPECT_EQ(root.read("/mnt/mmc0" + work + "3_001.event"), "3");
        for (const char* n : {"1", "2"}) {
            EXPECT_FALSE(root.exists("/mnt/mmc0" + work + n + "_001.event"));
            EXPECT_EQ(root.read("/mnt/mmc1" + work + n + "_001.event"), n);
        }
    }
}

TEST_F(CardWorkMoveTest, ACopyCutBeforeItsRenameIsRemoved) {
    root.write("/mnt/mmc0/tmp/work/20261214_120001_001.event.tmp", "cut");
    root.write("/mnt/mmc0/tmp/work/20261214_120003.drv.part", "a program's own");
    card_work_move_all(1, 0);
    EXPECT_FALSE(root.exists("/mnt/mmc0/tmp/work/20261214_120001_001.event.tmp"));
    EXPECT_TRUE(root.exists("/mnt/mmc0/tmp/work/20261214_120003.drv.part"));
}

}  // namespace

namespace {

// A power cut at any write of a move, or after it, keeps any part of what the two cards had not
// written back (the new card's rename, the old card's removal). However it falls, the work file
// is whole on the new card once the next start's move ran, and no longer on the old one: it is
// neither lost nor queued (and sent) twice.
TEST_F(CardWorkMoveTest, APowerCutInOrAfterAMoveLosesNothingAndQueuesNothingTwice) {
    const std::string ev = "/tmp/work/20261214_120001_001.event";
    bool cut = true;
    for (uint64_t k = 1; cut; ++k) {
        for (uint32_t seed = 0; seed < 4; ++seed) {
            SCOPED_TRACE("cut at write " + std::to_string(k) + ", seed " + std::to_string(seed));
            ::unlink(root.host("/mnt/mmc0" + ev).c_str());
            root.write("/mnt/mmc1" + ev, "event record");
            sim_fault_reset();
            sim_fault_arm_power_cut(k, seed);
            card_work_move_all(1, 0);
            cut = sim_fault_power_cut_happened();
            sim_fault_apply_power_cut();
            card_work_move_all(1, 0);  // the next start
            EXPECT_EQ(root.read("/mnt/mmc0" + ev), "event record");
            EXPECT_FALSE(root.exists("/mnt/mmc1" + ev));
        }
    }
}

// The new card takes the copy and its sync but fails to write its folder: the copy goes and the
// work stays queued once, on the old card.
TEST_F(CardWorkMoveTest, AFolderTheNewCardCannotWriteLeavesTheWorkOnTheOldCardOnly) {
    const std::string ev = "/tmp/work/20261214_120001_001.event";
    root.write("/mnt/mmc1" + ev, "event record");
    sim_fault_fail_writes_after("/mnt/mmc0/", EIO, 2, 1);  // the copy's write and sync pass
    CLogCapture log;
    card_work_move_all(1, 0);
    EXPECT_TRUE(log.Contains("not moved (the new card's folder not written")) << log.Text();
    EXPECT_FALSE(root.exists("/mnt/mmc0" + ev));
    EXPECT_EQ(root.read("/mnt/mmc1" + ev), "event record");
}

// A power cut after a move from a card that refused to remove what it holds: the new card's note of
// the copy it kept lasts, so once the copy was sent from the new card the next start does not queue
// it again.
TEST_F(CardWorkMoveTest, ThePowerCutAfterAMoveKeepsTheNoteOfACopyTheOldCardKept) {
    const std::string ev = "/tmp/work/20261214_120001_001.event";
    root.write("/mnt/mmc1" + ev, "event record");
    for (uint32_t seed = 0; seed < 16; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ::unlink(root.host("/mnt/mmc0/tmp/work_moved.lst").c_str());
        ::unlink(root.host("/mnt/mmc0" + ev).c_str());
        sim_fault_reset();
        sim_fault_fail_card("/mnt/mmc1/", EIO, -1);
        sim_fault_arm_power_cut(1000, seed);  // never reached: it chooses what the cut keeps
        card_work_move_all(1, 0);
        ASSERT_EQ(root.read("/mnt/mmc0" + ev), "event record");
        sim_fault_apply_power_cut();
        // Sent and removed from the new card; the next start, the old card still refusing.
        ASSERT_EQ(::unlink(root.host("/mnt/mmc0" + ev).c_str()), 0);
        sim_fault_fail_card("/mnt/mmc1/", EIO, -1);
        card_work_move_all(1, 0);
        EXPECT_FALSE(root.exists("/mnt/mmc0" + ev)) << "queued (and sent) a second time";
        sim_fault_reset();
    }
}

}  // namespace
