/*
 * Checks which of two simulated cards becomes P1, where normal and event recordings start, and
 * which sequence numbers and file counts the recorder resumes with. Each test lays out cards,
 * markers and recordings under a temporary root, calls start() to act as a boot, then reads the
 * results from the disk manager record and the global system object. Files on the cards outlive
 * start(), so calling it again in one test acts as a restart with the same cards.
 */
#include "dr_log.h"
#include "file_remove.h"
#include "global_data.h"
#include "model.h"
#include "sd_card.h"
#include "storage_fixture.h"

namespace {
class SdRolesTest : public StorageTest {
public:
    SdRolesTest() { root.mkdirs("/mnt/user0"); }
    // One start of the recorder: a fresh global state, the probe and the start-up card steps.
    void start(int record_type = 0) {
        // The old state is destroyed here, so gbl must be pointed at the new object before any
        // GetGlobal call. Counters read after a restart therefore have to come from the cards, not
        // from memory.
        m_data.reset(new GlobalData());
        gbl = m_data.get();
        // Has to follow the reset, which would discard it, and precede the card steps so that they
        // run with the requested type.
        GetGlobalRegister()->record_type = record_type;
        SD_probe();
        SD_update_master_ini();
        SD_check_MediaStartPath();
    }
    bool master(int slot) { return root.exists("/mnt/mmc" + std::to_string(slot) + "/config/master.ini"); }
};

TEST_F(SdRolesTest, MasterIniRules) {
    struct Case {
        const char* name;
        bool before0, before1;
        int p1;
        bool after0, after1;
    } cases[] = {
        {"marker on slot 1 only", false, true, 1, false, true},
        {"marker on both", true, true, 0, true, false},
        {"no marker", false, false, 0, true, false},
        {"marker on slot 0 only", true, false, 0, true, false},
    };
    model_ctx_set_type(MODEL_ZN3300);  // a model that keeps master.ini
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        formatted_card(0);
        formatted_card(1);
        // All cases share one root, so a marker left by the previous case would otherwise decide
        // this one.
        wipe("/mnt/mmc0/config/master.ini");
        wipe("/mnt/mmc1/config/master.ini");
        if (c.before0) root.write("/mnt/mmc0/config/master.ini", "");
        if (c.before1) root.write("/mnt/mmc1/config/master.ini", "");
        start();
        EXPECT_EQ(SD_get_diskMgr()->p1_idx, c.p1);
        // P2 is the other slot: in the first case P1 is 1, so P2 must be 0.
        EXPECT_EQ(GetGlobalSystem()->GetSD_P2_idx(), c.p1 == 0 ? 1 : 0);
        EXPECT_EQ(master(0), c.after0);
        EXPECT_EQ(master(1), c.after1);
        // At the next start the marker keeps P1 on the same card.
        start();
        EXPECT_EQ(SD_get_diskMgr()->p1_idx, c.p1);
        // Two markers before the first start must have become one by now, and a card that had none
        // must have gained one.
        EXPECT_EQ(SD_get_diskMgr()->master_count, 1);
    }
}

TEST_F(SdRolesTest, OtherModelsOnlyReadTheMarker) {
    model_ctx_set_type(MODEL_PAVON);
    formatted_card(0);
    formatted_card(1);
    root.write("/mnt/mmc0/config/master.ini", "");
    root.write("/mnt/mmc1/config/master.ini", "");
    start();
    EXPECT_TRUE(master(0));
    EXPECT_TRUE(master(1));
    // With both markers left in place, slot 0 is expected to win the tie.
    EXPECT_EQ(SD_get_diskMgr()->p1_idx, 0);
}

TEST_F(SdRolesTest, SequenceNumbersContinueAcrossRestarts) {
    formatted_card(0);
    start();
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileSeqNum(), 1u);
    EXPECT_EQ(GetGlobalSystem()->GetEventFileSeqNum(), 1u);
    recording(0, "normal", 41, "20140321", "07");
    recording(0, "event", 8, "20140321", "07");
    start();
    // Highest number on the card plus one, separately for each kind: 41 gives 42 and 8 gives 9.
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileSeqNum(), 42u);
    EXPECT_EQ(GetGlobalSystem()->GetEventFileSeqNum(), 9u);
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileCount(), 1);
    recording(0, "normal", 42, "20140321", "08");
    recording(0, "normal", 1999999999ULL, "20140321", "09");  // the highest the counter keeps
    start();
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileSeqNum(), 2000000000ULL);
    // The count follows the files present (41, 42 and 1999999999), not the distance between their
    // numbers.
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileCount(), 3);
    EXPECT_EQ(GetGlobalSystem()->GetSD_normal_idx(), 0);
}

TEST_F(SdRolesTest, TwoCardsStartWhereTheNewestRecordingIs) {
    formatted_card(0);
    formatted_card(1);
    root.write("/mnt/mmc0/config/master.ini", "");  // slot 0 is P1
    recording(0, "normal", 120, "20140321", "07");
    recording(1, "normal", 121, "20140321", "08");
    recording(0, "event", 30, "20140321", "07");
    recording(1, "event", 30, "20140321", "07");
    start();
    // Slot 1 holds the higher normal number, 121 against 120, so recording resumes there although
    // slot 0 is P1.
    EXPECT_EQ(GetGlobalSystem()->GetSD_normal_idx(), 1);
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileSeqNum(), 122u);
    EXPECT_EQ(GetGlobalSystem()->GetSD_event_idx(), 0);  // equal numbers: P1
    EXPECT_EQ(GetGlobalSystem()->GetEventFileSeqNum(), 31u);
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileCount(), 2);
    // Both event files carry number 30 and still count as two, while the next number moves on by
    // one only.
    EXPECT_EQ(GetGlobalSystem()->GetEventFileCount(), 2);

    recording(0, "normal", 121, "20140321", "09");  // 121 on both cards now
    start();
    // The tie at 121 now goes to P1, which moves the start from slot 1 to slot 0; the next number
    // stays 122.
    EXPECT_EQ(GetGlobalSystem()->GetSD_normal_idx(), 0);
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileSeqNum(), 122u);
}

TEST_F(SdRolesTest, TwoCardModeKeepsNormalOnP1AndEventOnP2) {
    model_ctx_set_type(MODEL_ZN3300);
    formatted_card(0);
    formatted_card(1);
    root.write("/mnt/mmc1/config/master.ini", "");  // slot 1 is P1
    recording(0, "normal", 500, "20140321", "07");
    recording(0, "event", 70, "20140321", "07");
    recording(1, "event", 10, "20140321", "07");
    start(3);
    EXPECT_EQ(SD_get_DualCard(), 1);
    // The roles decide here, not the newest file: normal goes to slot 1 although the only normal
    // recording, 500, is on slot 0.
    EXPECT_EQ(GetGlobalSystem()->GetSD_normal_idx(), 1);
    EXPECT_EQ(GetGlobalSystem()->GetSD_event_idx(), 0);
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileSeqNum(), 501u);  // still the highest on either card
    // Per-card counts follow the role, not the slot: P1 is slot 1, which has no normal recording,
    // and P2 is slot 0, which has one.
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileCount_P1(), 0);
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileCount_P2(), 1);
    EXPECT_EQ(GetGlobalSystem()->GetEventFileCount_P1(), 1);
    EXPECT_EQ(GetGlobalSystem()->GetEventFileCount_P2(), 1);
}

TEST_F(SdRolesTest, OneCardInSlotOne) {
    formatted_card(1);
    recording(1, "normal", 7, "20140321", "07");
    start();
    EXPECT_EQ(GetGlobalSystem()->GetSD_P1_idx(), 1);
    // P2 still names the empty slot, so an index alone does not show that a card is present.
    EXPECT_EQ(GetGlobalSystem()->GetSD_P2_idx(), 0);
    EXPECT_EQ(GetGlobalSystem()->GetSD_normal_idx(), 1);
    EXPECT_EQ(GetGlobalSystem()->GetSD_event_idx(), 1);
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileSeqNum(), 8u);
}

TEST_F(SdRolesTest, NoUsableCardScansNothing) {
    // Created before start() so that it is in place for whatever the probe and start-up steps log.
    CLogCapture log;
    start();
    EXPECT_EQ(GetGlobalSystem()->GetSD_count(), 0);
    EXPECT_EQ(GetGlobalSystem()->GetValidSD(), 0);
    EXPECT_FALSE(log.Contains("normal parse"));
}
}  // namespace
