/*
 * Checks when the recorder asks to move from the card in use to the other one, and what carries
 * the move out. The fixture sets up cards, record type and free space; Check_2SD_Switch then
 * answers 1 for a switch or 0 for none. SD_Change_Disk flips the slot index, and
 * sd_change_request_set leaves the request in the global register as a flag and a minute.
 */
#include "card_switch.h"

#include "dr_log.h"
#include "board.h"
#include "overwrite_fixture.h"

namespace {
using CardSwitchTest = OverwriteTest;

// Free space is counted in KiB here, so 100 * MB is the 102400 seen in the log text.
constexpr uint64_t MB = 1024;

TEST_F(CardSwitchTest, ThresholdOfTheCardInUse) {
    struct Case {
        int mode;
        int in_use;        // slot recording now (P1 is slot 0)
        uint64_t free_k;
        int answer;
    } cases[] = {
        {1, 1, 399 * MB, 1}, {1, 1, 401 * MB, 0},  // P2: 400 MB
        {4, 1, 399 * MB, 1},
        {2, 1, 399 * MB, 1}, {2, 1, 401 * MB, 0},  // events on P2: 400 MB whatever driving and tmp/ hold
        {1, 0, 401 * MB, 1},                        // P1: 400 MB + 131 MB driving + 100 MB network
        {1, 0, 631 * MB + 32, 0},
        {3, 1, 1 * MB, 0},                          // dual mode: fixed roles
    };
    for (const Case& c : cases) {
        cards({0, 1}, c.mode);
        // Both indexes name the same slot, because the record type decides which of them counts.
        GetGlobalSystem()->SetSD_normal_idx(c.in_use);
        GetGlobalSystem()->SetSD_event_idx(c.in_use);
        set_free_k(c.in_use, c.free_k);
        // Ample room on the other card, so the answer rests on the card in use.
        set_free_k(1 - c.in_use, 2000 * MB);
        EXPECT_EQ(Check_2SD_Switch(), c.answer) << c.mode << "/" << c.in_use << "/" << c.free_k;
    }
}

TEST_F(CardSwitchTest, NoSwitchWithOneCardOrAPendingRequestOrOnQuit) {
    cards({0}, 1);
    set_free_k(0, 1 * MB);
    EXPECT_EQ(Check_2SD_Switch(), 0);
    cards({0, 1}, 1);
    set_free_k(0, 1 * MB);
    // The same free space does switch here, so the zeros that follow come from the pending request
    // and from the quit flag, each set alone.
    EXPECT_EQ(Check_2SD_Switch(), 1);
    GetGlobalRegister()->delete_thread_flag = 1;
    EXPECT_EQ(Check_2SD_Switch(), 0);
    GetGlobalRegister()->delete_thread_flag = 0;
    GetGlobalStatus()->SetThreadQuit(1);
    EXPECT_EQ(Check_2SD_Switch(), 0);
}

// The Wi-Fi card control pauses the overwrite, unmounts the cards and marks them unusable: a
// pass still running then reads the bare mount points and must not ask for a switch.
TEST_F(CardSwitchTest, NoSwitchWhileTheCardsAreAway) {
    struct Case {
        const char* name;
        int pause;
        int valid;
        bool unmounted;
    } cases[] = {
        {"overwrite paused", 1, 1, false},
        {"cards unusable", 0, 0, false},
        {"cards unmounted for the Wi-Fi card", 1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cards({0, 1}, 1);
        set_free_k(0, 1 * MB);
        set_free_k(1, 2000 * MB);
        GetGlobalStatus()->SetOverwritePauseRequest(c.pause);
        GetGlobalSystem()->SetValidSD(c.valid);
        if (c.unmounted) {
            ASSERT_EQ(bsp_umount2("/mnt/mmc0", 0), 0);
            ASSERT_EQ(bsp_umount2("/mnt/mmc1", 0), 0);
        }
        EXPECT_EQ(Check_2SD_Switch(), 0);
        // No request may be left behind either, as it would outlast the pause.
        EXPECT_EQ(GetGlobalRegister()->delete_thread_flag.load(), 0);
        GetGlobalStatus()->SetOverwritePauseRequest(0);
    }
    // Back: the same card short of space switches.
    cards({0, 1}, 1);
    set_free_k(0, 1 * MB);
    // With the same 1 MB free this now answers 1, which shows that the zeros above came from the
    // cards being away and not from the space.
    EXPECT_EQ(Check_2SD_Switch(), 1);
}

TEST_F(CardSwitchTest, SmallTargetIsWarnedAndStillSwitched) {
    cards({0, 1}, 1);
    set_free_k(0, 100 * MB);
    set_free_k(1, 100 * MB);
    CLogCapture log;
    // 100 MB is under the first card's threshold, so it must be left even though the target has no
    // more room.
    EXPECT_EQ(Check_2SD_Switch(), 1);
    EXPECT_TRUE(log.Contains("\33[41m"));
    EXPECT_TRUE(log.Contains("Target Disk Size are small(102400)"));
}

TEST_F(CardSwitchTest, LargeTmpFolderNeverWrapsTheThreshold) {
    cards({0, 1}, 1);
    sparse("/mnt/mmc0/tmp/work/huge.mdn", 1LL << 30);  // 1 GiB of network work files
    set_free_k(0, 50 * MB);
    int64_t drv = 0, net = 0;
    // The work files push the network share below zero and the threshold stops at 0. A negative
    // sum held as unsigned would be a huge number, and the 50 MB free would fall below it.
    EXPECT_EQ(switch_threshold_k(true, &drv, &net), 0);
    EXPECT_LT(net, 0);
    EXPECT_EQ(Check_2SD_Switch(), 0);  // a wrapped threshold would switch on every pass
}

TEST_F(CardSwitchTest, SwitchFlipsTheIndexOfTheModesKind) {
    // Types 1 and 4 flip the normal index and type 2 the event index. Type 3 keeps its fixed
    // roles, and a single card has nowhere to go.
    struct Case {
        int mode, cards, normal_after, event_after;
    } cases[] = {{1, 2, 1, 0}, {4, 2, 1, 0}, {2, 2, 0, 1}, {3, 2, 0, 0}, {1, 1, 0, 0}};
    for (const Case& c : cases) {
        cards(c.cards == 2 ? std::vector<int>{0, 1} : std::vector<int>{0}, c.mode);
        GetGlobalSystem()->SetSD_normal_idx(0);
        GetGlobalSystem()->SetSD_event_idx(0);
        SD_Change_Disk();
        EXPECT_EQ(GetGlobalSystem()->GetSD_normal_idx(), c.normal_after) << c.mode << "/" << c.cards;
        EXPECT_EQ(GetGlobalSystem()->GetSD_event_idx(), c.event_after) << c.mode << "/" << c.cards;
    }
}

TEST_F(CardSwitchTest, RequestTargetsTheNextMinute) {
    sd_change_request_set(local_at(2014, 3, 21, 7, 59));
    EXPECT_EQ(GetGlobalRegister()->delete_thread_flag.load(), 1);
    EXPECT_EQ(GetGlobalRegister()->delete_thread_timer.load(), 0);
    sd_change_request_set(local_at(2014, 3, 21, 7, 12));
    // The timer is a minute of the hour: 7:12 gives 13, while 7:59 wraps to 0. As 0 is a real
    // target, the flag and not the timer tells that a request is pending.
    EXPECT_EQ(GetGlobalRegister()->delete_thread_timer.load(), 13);
}
}  // namespace
