// Corrupted-card flags belong to the card they were raised for; write failures and formats that
// do not cure a card are counted on it until the recorder gives up.
#include <errno.h>

#include <atomic>
#include <string>
#include <thread>

#include "card_work_move.h"
#include "format_fixture.h"
#include "sim_fault.h"

namespace {

const std::string kCardA = "0353445352313647801a2b3c4d00e5a1";
const std::string kCardB = "0353445352313647801a2b3c4d00e5b2";
const std::string kCardC = "0353445352313647801a2b3c4d00e5c3";
const char* const kRecording = "/media/normal/20261214/10/0000000001_20261214_100000_001.mdt";

class CardFlagTest : public FormatTest {
protected:
    CardFlagTest() {
        root.mkdirs("/mnt/user0");
        set_model(MODEL_RZ6);
    }
    // A card in the slot: "recordings" (the recorder's folders and a recording), "errors" (a
    // folder missing, a recording kept), "blank" (a file system without the folders).
    void card(int slot, const std::string& cid, const std::string& kind) {
        std::string m = "/mnt/mmc" + std::to_string(slot);
        wipe(m);
        st_SIM_CARD c;
        c.cid = cid;
        if (kind == "blank") {
            ASSERT_EQ(sim_card_insert(slot, c), 0);
            return;
        }
        formatted_card(slot, c);
        root.write(m + kRecording, "video");
        if (kind == "errors") wipe(m + "/driving");
    }
    // One start up to the request check, as the recorder makes it; true when it asked for a
    // restart (a format ends in one).
    bool start_and_check() {
        GetGlobalRegister()->sys_status = 0;
        start();
        SD_Format_Process();
        return terminated();
    }
    std::string flag_text(int slot = 0) { return root.read("/mnt/user0/corrupted_sd" + std::to_string(slot)); }
};

// A flag left for card A meets each kind of card in slot 0: only card A itself and cards with
// their own errors or without the folders are formatted, never another card with recordings;
// another card drops A's flag, "F" too.
TEST_F(CardFlagTest, FlagActsOnlyForItsOwnCard) {
    struct Column {
        const char* kind;
        const std::string* cid;
    } columns[] = {{"recordings", &kCardA}, {"recordings", &kCardB}, {"errors", &kCardB}, {"blank", &kCardB}};
    for (const char* letter : {"C", "D", "E", "F"}) {
        for (const Column& col : columns) {
            const bool same = col.cid == &kCardA;
            SCOPED_TRACE(std::string(letter) + (same ? " same card, " : " another card, ") + col.kind);
            wipe("/sim/sbin.log");
            wipe("/mnt/user0/corrupted_sd0");
            card(0, *col.cid, col.kind);
            card_flag(letter, 0, "", kCardA);
            start_and_check();
            const bool own_errors = std::string(col.kind) != "recordings";
            const bool expect_format = same ? std::string(letter) != "F" : own_errors;
            EXPECT_EQ(format_runs(), expect_format ? 1 : 0);
            if (!expect_format && std::string(col.kind) == "recordings") {
                EXPECT_EQ(root.read(std::string("/mnt/mmc0") + kRecording), "video");
            }
            if (same) {
                // The card's own count: advanced by the format, or kept at "F".
                EXPECT_EQ(nand_flag(), std::string(letter) == "F" ? "F" : "");
            } else {
                // A's count is gone; a card with errors of its own starts its own at "D" only when
                // its format did not count (here it did: no flag left).
                EXPECT_EQ(flag_text().find("cid:" + kCardA), std::string::npos) << flag_text();
                EXPECT_EQ(nand_flag(), "");
            }
        }
    }
}

// A flag of the earlier form names no card: taken as the present card's when that card shows
// errors of its own (the count goes on), dropped on a card that probes clean.
TEST_F(CardFlagTest, FlagWithoutIdentity) {
    struct Case {
        const char* letter;
        const char* kind;
        int formats;
        const char* after;
    } cases[] = {
        {"D", "recordings", 0, ""},  // dropped: a clean card is never formatted for it
        {"F", "recordings", 0, ""},
        {"D", "errors", 1, ""},      // taken: formatted, the cure removes it
        {"F", "errors", 1, ""},      // a give-up nothing ties to the card: judged by its own probe
        {"F", "blank", 1, ""},       // a fresh card is made usable
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.letter) + " " + c.kind);
        wipe("/sim/sbin.log");
        card(0, kCardA, c.kind);
        root.write("/mnt/user0/corrupted_sd0", c.letter);
        start_and_check();
        EXPECT_EQ(format_runs(), c.formats);
        EXPECT_EQ(nand_flag(), c.after);
        if (*c.after) {
            EXPECT_NE(flag_text().find("cid:" + kCardA), std::string::npos);
        }
    }
}

// A card pulled while it is written fails its writes with no identity left to read: such a
// failure is never counted, and a flag that names no card (one written so by an earlier version)
// is not taken by a card whose probe is clean, in either slot. Rows: slot 1 pulled four times
// (a boot each), slot 0 holding "D" of this card marked "f" pulled once.
TEST_F(CardFlagTest, CardPulledWhileWrittenIsNotCounted) {
    struct Row {
        int slot;
        const char* flag;  // letter of the card's own flag at the start ("" none)
        int pulls;
    } rows[] = {{1, "", 4}, {0, "D", 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE("slot " + std::to_string(r.slot));
        wipe("/sim/sbin.log");
        wipe("/mnt/user0/corrupted_sd0");
        wipe("/mnt/user0/corrupted_sd1");
        card(0, kCardA, "recordings");
        card(1, kCardB, "recordings");
        const std::string& cid = r.slot == 0 ? kCardA : kCardB;
        if (*r.flag) card_flag(r.flag, r.slot, "f", cid);
        const std::string before = flag_text(r.slot);
        for (int pull = 0; pull < r.pulls; pull++) {
            EXPECT_FALSE(start_and_check());
            sim_card_remove(r.slot);
            EXPECT_EQ(CorruptedSD_WriteFailed(r.slot), 0) << "no restart for a pulled card";
            st_SIM_CARD back;
            back.cid = cid;
            ASSERT_EQ(sim_card_insert(r.slot, back), 0);
        }
        EXPECT_EQ(flag_text(r.slot), before);
        EXPECT_FALSE(start_and_check());
        EXPECT_EQ(format_runs(), 0);
        EXPECT_EQ(SD_get_diskMgr()->mount[r.slot].valid, 1);
        EXPECT_EQ(GetGlobalSystem()->GetSD_count(), 2);
        EXPECT_EQ(root.read("/mnt/mmc" + std::to_string(r.slot) + kRecording), "video");
    }
    // A count an earlier version wrote for a pulled card (no identity) is dropped on slot 1 too.
    root.write("/mnt/user0/corrupted_sd1", "E\n\nw\n");
    EXPECT_FALSE(start_and_check());
    EXPECT_EQ(nand_flag(1), "");
    EXPECT_EQ(SD_get_diskMgr()->mount[1].valid, 1);
}

// The raised count renamed into place on the NAND while only the flush of its folder failed is
// the count: the restart it counts is made, never a count raised without its restart.
TEST_F(CardFlagTest, CountInPlaceWithAFailedFolderFlushRestarts) {
    card(0, kCardA, "recordings");
    card(1, kCardB, "recordings");
    EXPECT_FALSE(start_and_check());
    sim_fault_fail_writes_after("/mnt/user0", EIO, 2, 1);  // the flag's data and flush pass
    EXPECT_EQ(CorruptedSD_WriteFailed(1), 1);
    sim_fault_disable();
    EXPECT_EQ(nand_flag(1), "C");
}

// Writes failing on the second card of an RZ6: each failure restarts the recorder while the
// count allows, at most three times; from then on the card is left unused and recording goes
// on the first card alone.
TEST_F(CardFlagTest, WriteFailuresOnTheSecondCardStopAfterThreeRestarts) {
    card(0, kCardA, "recordings");
    card(1, kCardB, "recordings");
    int restarts = 0;
    for (int boot = 1; boot <= 5; boot++) {
        SCOPED_TRACE(boot);
        EXPECT_FALSE(start_and_check());
        stSDInfo_t* r = SD_get_diskMgr();
        if (r->mount[1].valid == 1) {
            // The state monitor's answer to the failed writes.
            if (CorruptedSD_WriteFailed(1) == 1) restarts++;
        } else {
            EXPECT_EQ(GetGlobalSystem()->GetSD_count(), 1);
            EXPECT_EQ(GetGlobalSystem()->GetSD_P1_idx(), 0);
            EXPECT_EQ(GetGlobalSystem()->GetValidSD(), 1);
            EXPECT_EQ(GetGlobalStatus()->GetLedAlert(15), 1);
        }
    }
    EXPECT_EQ(restarts, 3);
    EXPECT_EQ(nand_flag(1), "F");
    EXPECT_EQ(SD_get_diskMgr()->mount[1].valid, 0);
    EXPECT_EQ(format_runs(), 0);
    EXPECT_EQ(root.read(std::string("/mnt/mmc1") + kRecording), "video");
    // The Wi-Fi card control's probe after it mounted the cards back keeps it unused.
    SD_probe();
    EXPECT_EQ(SD_get_diskMgr()->mount[1].valid, 0);
    EXPECT_EQ(GetGlobalSystem()->GetSD_count(), 1);
    // Another card in slot 1 is used again: the count was the given-up card's.
    card(1, kCardC, "recordings");
    start_and_check();
    EXPECT_EQ(GetGlobalSystem()->GetSD_count(), 2);
    EXPECT_EQ(nand_flag(1), "");
}

// The same on slot 0: a card that formats and mounts back but fails its writes again is
// formatted at most three times, then given up on ("F") and left unused.
TEST_F(CardFlagTest, WriteFailuresOnTheFirstCardStopAfterThreeFormats) {
    card(0, kCardA, "recordings");
    int restarts_after_f = 0;
    for (int boot = 1; boot <= 8; boot++) {
        SCOPED_TRACE(boot);
        const std::string before = nand_flag();
        bool restart = start_and_check();
        if (before == "F" && restart) restarts_after_f++;
        if (restart) continue;  // formatted
        // The card the third format may have cured is recorded on once more; its next failure
        // gives it up (no restart), and the start after leaves it unused.
        if (SD_get_diskMgr()->mount[0].valid == 1 && CorruptedSD_WriteFailed(0) == 1) continue;
        if (SD_get_diskMgr()->mount[0].valid == 0) {
            EXPECT_EQ(GetGlobalSystem()->GetValidSD(), 0);
        }
    }
    EXPECT_EQ(format_runs(), 3);
    EXPECT_EQ(nand_flag(), "F");
    EXPECT_EQ(restarts_after_f, 0);
    EXPECT_EQ(SD_get_diskMgr()->mount[0].valid, 0);
    EXPECT_EQ(CorruptedSD_GivenUp(0), 1);
}

// A format whose card takes the file system and mounts back but refuses mkdir is no cure:
// three formats, "F", and no restart from the fourth start on.
TEST_F(CardFlagTest, FormatWhoseFoldersCannotBeMadeIsNotDone) {
    card(0, kCardA, "errors");
    // The card's folders cannot be made once it is formatted: its place becomes a plain file.
    root.write("/sbin/mkdosfs.real", source_text("sim/rootfs/sbin/mkdosfs"), 0755);
    root.write("/sbin/mkdosfs",
               "#!/bin/sh\n"
               "f=\"$DR_ROOT/mnt/mmc0\"\n"
               "[ -d \"$f\" ] || { rm -f \"$f\"; mkdir \"$f\"; }\n"
               "\"$DR_ROOT/sbin/mkdosfs.real\" \"$@\"; rc=$?\n"
               "rmdir \"$f\" && : > \"$f\"\n"
               "exit $rc\n",
               0755);
    std::vector<bool> restarted;
    for (int boot = 1; boot <= 5; boot++) restarted.push_back(start_and_check());
    EXPECT_EQ(format_runs(), 3);
    EXPECT_EQ(nand_flag(), "F");
    EXPECT_EQ(restarted, (std::vector<bool>{true, true, true, false, false}));
}

// The Wi-Fi card control probes again while other threads log: a card that stays mounted never
// reads as unmounted while the probe rebuilds the record.
TEST_F(CardFlagTest, ProbePublishesItsResultWhole) {
    card(0, kCardA, "recordings");
    SD_probe();
    ASSERT_EQ(SD_get_IsMounted(0), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> unmounted{0};
    std::thread reader([&] {
        while (!stop.load())
            if (SD_get_IsMounted(0) != 1) unmounted++;
    });
    for (int i = 0; i < 200; i++) SD_probe();
    stop = true;
    reader.join();
    EXPECT_EQ(unmounted.load(), 0);
}

}  // namespace

namespace {
// The third format may cure the card: "F" after a format is not given up on until writes fail
// again, so a card that works after it is recorded on at every later start.
TEST_F(CardFlagTest, CardCuredByTheThirdFormatIsNotGivenUp) {
    card(0, kCardA, "recordings");
    for (int boot = 1; boot <= 8 && nand_flag() != "F"; boot++) {
        if (start_and_check()) continue;
        if (SD_get_diskMgr()->mount[0].valid == 1) CorruptedSD_WriteFailed(0);
    }
    ASSERT_EQ(nand_flag(), "F");
    for (int boot = 1; boot <= 3; boot++) {  // its writes hold from now on
        SCOPED_TRACE(boot);
        EXPECT_FALSE(start_and_check());
        EXPECT_EQ(SD_get_diskMgr()->mount[0].valid, 1);
        EXPECT_EQ(CorruptedSD_GivenUp(0), 0);
    }
}
// A start with a card an earlier run gave up, that run ended before its network program moved
// (the ignition off holds that): the work queued on the given-up card (an alert mail, an event
// record, a closed clip) is on the card left before the network program starts there.
TEST_F(CardFlagTest, StartWithAGivenUpCardMovesItsQueuedNetworkWork) {
    card(0, kCardA, "recordings");
    card(1, kCardB, "recordings");
    const char* const queued[] = {"/tmp/outbox/0001_20261214_120000.eml",
                                  "/tmp/work/20261214_120001_001.event", "/tmp/work/20261214_120002_001.mdt"};
    for (const char* q : queued) root.write(std::string("/mnt/mmc1") + q, q);
    card_flag("F", 1, "w", kCardB);
    start();
    ASSERT_EQ(SD_get_diskMgr()->mount[1].valid, 0);
    ASSERT_EQ(GetGlobalSystem()->GetSD_P1_idx(), 0);
    card_work_gather(0);  // the start's step before the network program
    for (const char* q : queued) {
        EXPECT_EQ(root.read(std::string("/mnt/mmc0") + q), q);
        EXPECT_FALSE(root.exists(std::string("/mnt/mmc1") + q)) << q;
    }
    EXPECT_EQ(root.read(std::string("/mnt/mmc1") + kRecording), "video");
}

}  // namespace
