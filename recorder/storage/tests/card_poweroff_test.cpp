/*
 * Drives the card power-off state machine one step at a time, passing the clock and the on-time as
 * arguments, so no test really waits. The fixture hooks in the recording answer, puts a formatted
 * card in slot 0, probes it and initialises the sequence with no error set. A test then sets an
 * error and releases the conditions one by one, reading the state each step returns or the shared
 * handle.
 */
#include <string>

#include "board.h"
#include "card_poweroff.h"
#include "dr_log.h"
#include "sd_card.h"
#include "storage_fixture.h"

namespace {

int g_record_closed = 0;

class CardPowerOffTest : public StorageTest {
protected:
    CardPowerOffTest() {
        g_record_closed = 0;
        st_POWEROFF_HOOKS h = {};
        h.record_off_complete = [] { return g_record_closed; };
        SDCardPowerOff_SetHooks(&h);
        formatted_card(0);
        SD_probe();
        SDCardPowerOff_Init();
        GetGlobalSystem()->ClearSDError();
    }
    ~CardPowerOffTest() override { SDCardPowerOff_SetHooks(nullptr); }
    int step(time_t now, int on_time) { return SDCardPowerOff_Process(now, on_time); }
    const SDCardPowerOffInfoT& h() { return SDCardPowerOffInfoT_handle; }
};

TEST_F(CardPowerOffTest, WhichErrorsStartIt) {
    struct Case {
        unsigned error;
        bool starts;
    } cases[] = {{0, false}, {0x20, false}, {2, true}, {64, true}, {0x20 | 8, true}, {16, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Back to the start for each row, so that none begins in the state the row before it
        // reached.
        SDCardPowerOff_Init();
        GetGlobalSystem()->ClearSDError();
        GetGlobalSystem()->SetSDError(c.error);
        // The clock stands still, so a starting error gets as far as the wait (0 of its 20 s) and
        // stays there.
        for (int i = 0; i < 3; i++) step(1000, 500);
        EXPECT_EQ(h().state != SDPOWEROFF_CHECK_ERROR, c.starts);
    }
}

// Through every state: the waits hold it, a busy card is unmounted at a later step, and the
// slot's power goes off.
TEST_F(CardPowerOffTest, SequenceToPowerOff) {
    EXPECT_EQ(h().min_on_time, 140);
    EXPECT_EQ(h().min_wait, 20);
    GetGlobalSystem()->SetSDError(2);
    GetGlobalSystem()->SetRecordStatus(1);
    GetGlobalRegister()->net_service_type = 5;
    GetGlobalRegister()->vantile_apmode = 1;
    sim_card_set_umount_busy(0, 2);

    EXPECT_EQ(step(1000, 100), SDPOWEROFF_SET_DETECT_TIME);
    EXPECT_EQ(step(1000, 100), SDPOWEROFF_WAIT);
    // The wait is measured from this stamp: 1019 is 19 s and holds, 1020 is 20 s and passes.
    EXPECT_EQ(h().detect_time, 1000);
    EXPECT_EQ(step(1030, 100), SDPOWEROFF_WAIT);  // on-time below 140 s
    EXPECT_EQ(step(1030, 150), SDPOWEROFF_WAIT);  // the Wi-Fi card in access-point mode
    GetGlobalRegister()->vantile_apmode = 0;
    EXPECT_EQ(step(1019, 150), SDPOWEROFF_WAIT);  // 19 s after the error
    EXPECT_EQ(step(1020, 150), SDPOWEROFF_CHECK_ACCESS);

    EXPECT_EQ(step(1021, 151), SDPOWEROFF_CHECK_ACCESS);  // still recording
    GetGlobalSystem()->SetRecordStatus(0);
    EXPECT_EQ(step(1022, 152), SDPOWEROFF_CHECK_ACCESS);  // files still open
    g_record_closed = 1;
    EXPECT_EQ(step(1023, 153), SDPOWEROFF_CHECK_ACCESS);  // the network program has not answered
    // The recording side is now settled; only the network program's answer holds the state.
    EXPECT_EQ(h().record_access_checked, 1);
    SDCardPowerOff_ZLX_Response();
    EXPECT_EQ(step(1024, 154), SDPOWEROFF_UNMOUNT);

    EXPECT_EQ(step(1025, 155), SDPOWEROFF_UNMOUNT);  // busy: tried again at the next step
    EXPECT_EQ(step(1026, 156), SDPOWEROFF_UNMOUNT);
    EXPECT_EQ(sim_card_mount_entry(0), 1);
    EXPECT_EQ(step(1027, 157), SDPOWEROFF_POWER_OFF);
    EXPECT_EQ(sim_card_mount_entry(0), 0);
    // The flag follows the step that leaves the power-off state, not the one that enters it.
    EXPECT_EQ(GetGlobalStatus()->GetSDCardPowerOff(), 0);
    EXPECT_EQ(step(1028, 158), SDPOWEROFF_COMPLETE);
    EXPECT_EQ(GetGlobalStatus()->GetSDCardPowerOff(), 1);
    CLogCapture log;
    for (int i = 0; i < 3; i++) EXPECT_EQ(step(1029 + i, 159 + i), SDPOWEROFF_COMPLETE);
    // Both searches also agree when the word is absent, so the next check is needed to prove it is
    // there.
    EXPECT_EQ(log.Text().find("Complete"), log.Text().rfind("Complete"));  // logged once
    EXPECT_TRUE(log.Contains("state(5->6, Complete)"));
}

TEST_F(CardPowerOffTest, WithoutNetworkAndWithoutMountedCard) {
    GetGlobalSystem()->SetSDError(64);
    GetGlobalRegister()->net_service_type = 0;
    g_record_closed = 1;
    sim_card_remove(0);
    int s = 0;
    // Six steps are the shortest way through. The 30 s between steps covers the 20 s wait, and an
    // on-time of 200 is over 140.
    for (int i = 0; i < 8; i++) s = step(2000 + 30 * i, 200);
    EXPECT_EQ(s, SDPOWEROFF_COMPLETE);
    SDCardPowerOffInfoT_handle.state = 9;
    CLogCapture log;
    step(3000, 300);
    EXPECT_TRUE(log.Contains("unknown state(9)"));
}

}  // namespace
