// The hand-over of the Wi-Fi SD card between the recorder and the phone through the card's
// shared memory: every row of the status table, played with the simulated card and phone.
#include <gtest/gtest.h>

#include "dr_log.h"
#include "file_utils.h"
#include "wifisd_fixture.h"

namespace {

struct HandOver : ::testing::Test, WifiSdFixture {
    FakeVantileHost host;
    CVantileConrtol ctl{&host};
    SimPhone phone;

    // The recorder holds the card (first enabled pass) and the access point is up.
    static void RecorderHoldsCardWithApOn(CVantileConrtol& c) {
        ASSERT_EQ('0', c.Change_TCU_CFG('0'));  // buzzer off, as at thread start
        ASSERT_EQ(0, c.SetInit(1));
        sim_isdio_set_ap(1);
        ASSERT_EQ(1, c.ReadAPState());
    }
    void RecorderHoldsCardWithApOn() { RecorderHoldsCardWithApOn(ctl); }
    // The phone got the card with the given request ('2' full, '3' read).
    void PhoneHoldsCard(CVantileConrtol& c, char request) {
        RecorderHoldsCardWithApOn(c);
        ASSERT_TRUE(phone.Write(SimPhone::SP_CMD, request));
        c.HandOverStep();
        ASSERT_EQ(request, sim_isdio_shared(SimPhone::STATUS));
        host = FakeVantileHost();
    }
    static int Status() { return sim_isdio_shared(SimPhone::STATUS); }
};

TEST_F(HandOver, FirstEnabledPassGivesTheRecorderTheCard) {
    SYS.usr_cfg.gsensor_event.buzzer_on = 1;
    ASSERT_EQ(0, ctl.Clear_shared_memory());
    ASSERT_EQ('0', ctl.Change_STATUS('0'));
    EXPECT_EQ('0', Status());
    EXPECT_EQ(VANTILE_NO_ACCESS, GetGlobalRegister()->vantile_access_mode);
    ctl.Change_TCU_CFG('1');
    ctl.SetInit(1);
    ctl.SetInit(1);  // once per process
    const uint8_t expect[16] = {0, '1', '1', 0, '1', 0, '1', '1', 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(expect[i], sim_isdio_shared(i)) << i;
}

TEST_F(HandOver, FullAccessStopsRecordingAndPreparesTheProgramFolder) {
    m_root.write("/mnt/mmc0/program/old.img", "x");
    m_root.write("/mnt/mmc0/program/sub/leftover", "y");
    RecorderHoldsCardWithApOn();
    // The request is not granted before the recorder's next step.
    ASSERT_EQ(1, phone.Play({{'w', SimPhone::SP_CMD, '2'}, {'e', SimPhone::STATUS, '2'}}));
    ctl.HandOverStep();
    EXPECT_EQ('2', Status());
    EXPECT_EQ(VANTILE_SP_ACCESS, GetGlobalRegister()->vantile_access_mode);
    // STATUS read NO_ACCESS while recording stopped.
    ASSERT_FALSE(host.status_while_stopping.empty());
    for (uint8_t s : host.status_while_stopping) EXPECT_EQ('0', s);
    EXPECT_EQ(0, host.recording);
    EXPECT_EQ(2, host.unmounts);
    EXPECT_EQ(0, GetGlobalSystem()->GetValidSD());
    EXPECT_EQ(1, GetGlobalStatus()->GetVantileSDOffRequest());
    std::vector<std::string> entries;
    file_list_dir("/mnt/mmc0/program", &entries);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("/mnt/mmc0/program/remove_fw", entries[0]);
    // The request is acted on once per transition.
    ctl.HandOverStep();
    EXPECT_EQ(1, host.record_offs);
}

TEST_F(HandOver, ReadAccessOrFailedStopRows) {
    struct Case {
        const char* what;
        char request;
        int completes_after;
        char status;
        int unmounts;
        bool folder;  // program folder prepared
    } cases[] = {
        {"read access", '3', 2, '3', 2, false},
        {"full access, recording never stops", '2', -1, '1', 0, true},
        {"read access, recording never stops", '3', -1, '1', 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim_isdio_reset();
        host = FakeVantileHost();
        host.off_completes_after = c.completes_after;
        CVantileConrtol control(&host);
        control.SetInit(1);
        sim_isdio_set_ap(1);
        control.ReadAPState();
        ASSERT_TRUE(phone.Write(SimPhone::SP_CMD, c.request));
        control.HandOverStep();
        EXPECT_EQ(c.status, Status());
        EXPECT_EQ(c.unmounts, host.unmounts);
        EXPECT_EQ(c.folder, file_exists("/mnt/mmc0/program/remove_fw") == 1);
        if (c.completes_after < 0) {
            // Ten seconds of polls, then recording goes on with the recorder holding the card.
            EXPECT_EQ(100u, host.status_while_stopping.size());
            EXPECT_EQ(1, host.record_ons);
            EXPECT_EQ(0, GetGlobalStatus()->GetVantileSDOffRequest());
            EXPECT_EQ(0, GetGlobalStatus()->GetRecordOffRequest());
        }
        file_unlink("/mnt/mmc0/program/remove_fw");
    }
}

TEST_F(HandOver, CardComesBackToTheRecorder) {
    struct Case {
        const char* what;
        char held;      // '2' or '3'
        bool ap_lost;   // access point gone instead of a request
    } cases[] = {
        {"phone gives full access back", '2', false},
        {"phone gives read access back", '3', false},
        {"access point lost during full access", '2', true},
        {"access point lost during read access", '3', true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim_isdio_reset();
        CVantileConrtol control(&host);
        PhoneHoldsCard(control, c.held);
        if (c.ap_lost) {
            sim_isdio_set_ap(0);
            control.ReadAPState();
        } else {
            ASSERT_TRUE(phone.Write(SimPhone::SP_CMD, '0'));
        }
        control.HandOverStep();
        EXPECT_EQ('1', Status());
        EXPECT_EQ(2, host.mounts);
        EXPECT_EQ(1, host.probes);
        EXPECT_EQ(1, host.drv_resets);
        EXPECT_EQ(1, host.record_ons);
        EXPECT_EQ(0, GetGlobalStatus()->GetVantileSDOffRequest());
        EXPECT_EQ(VANTILE_TCU_ACCESS, GetGlobalRegister()->vantile_access_mode);
    }
}

// One failed access to the card right after the cards were unmounted for the phone: the recorder
// keeps its state, writes it again at the next step, and the card still comes back. A card that
// refuses every write from then on still comes back when the access point goes off.
TEST_F(HandOver, FailedAccessAfterUnmountStillHandsOverAndBack) {
    struct Case {
        const char* what;
        bool fail_write;  // else the read-back fails
        bool ap_lost;     // else the phone gives the card back
        int failures;     // accesses that fail from the unmount on
    } cases[] = {
        {"failed write, phone gives back", true, false, 1},
        {"failed write, access point lost", true, true, 1},
        {"failed read, phone gives back", false, false, 1},
        {"failed read, access point lost", false, true, 1},
        {"every write fails, access point lost", true, true, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool card_keeps = c.failures == 1;  // the card's own STATUS byte follows
        sim_isdio_reset();
        host = FakeVantileHost();
        host.after_unmounts = [&c] {
            if (c.fail_write)
                sim_isdio_fail_writes(c.failures);
            else
                sim_isdio_fail_reads(c.failures);
        };
        CVantileConrtol control(&host);
        RecorderHoldsCardWithApOn(control);
        ASSERT_TRUE(phone.Write(SimPhone::SP_CMD, '3'));
        control.HandOverStep();
        ASSERT_EQ(2, host.unmounts);
        control.HandOverStep();  // the next second
        if (card_keeps) {
            EXPECT_EQ('3', Status());
        }
        EXPECT_EQ(VANTILE_SP_READ, control.STATUS());
        control.HandOverStep();
        EXPECT_EQ(0, host.mounts) << "the phone asked for nothing yet";
        if (c.ap_lost) {
            sim_isdio_set_ap(0);
            control.ReadAPState();
        } else {
            ASSERT_TRUE(phone.Write(SimPhone::SP_CMD, '0'));
        }
        control.HandOverStep();
        if (card_keeps) {
            EXPECT_EQ('1', Status());
        }
        EXPECT_EQ(VANTILE_TCU_ACCESS, control.STATUS());
        EXPECT_EQ(2, host.mounts);
        EXPECT_EQ(1, host.record_ons);
        EXPECT_EQ(1, host.recording);
        EXPECT_EQ(0, GetGlobalStatus()->GetRecordOffRequest());
        EXPECT_EQ(0, GetGlobalStatus()->GetVantileSDOffRequest());
        sim_isdio_reset();
    }
}

TEST_F(HandOver, RebootRequestOnlyFromFullAccess) {
    PhoneHoldsCard(ctl, '2');
    ASSERT_TRUE(phone.Write(SimPhone::SP_CMD, '4'));
    ctl.HandOverStep();
    EXPECT_EQ('0', Status());
    EXPECT_TRUE(GetGlobalRegister()->sys_status & SYS_STATUS_TERMINATE);
    EXPECT_EQ(0, sim_isdio_ap_on());  // switched off for good first
    EXPECT_EQ(-1, ctl.APMODE());

    sim_isdio_reset();
    GetGlobalRegister()->sys_status = 0;
    CVantileConrtol other(&host);
    other.SetInit(1);
    sim_isdio_set_ap(1);
    other.ReadAPState();
    phone.Write(SimPhone::SP_CMD, '3');
    other.HandOverStep();
    ASSERT_EQ('3', Status());
    phone.Write(SimPhone::SP_CMD, '4');
    other.HandOverStep();
    EXPECT_EQ('3', Status());
    EXPECT_EQ(0, GetGlobalRegister()->sys_status & SYS_STATUS_TERMINATE);
}

TEST_F(HandOver, CardRecallOnTriggerOrRequestOff) {
    PhoneHoldsCard(ctl, '3');
    ctl.CardRecall();
    EXPECT_EQ('1', Status());
    EXPECT_EQ('0', phone.Read(SimPhone::SP_CMD));
    EXPECT_EQ('1', phone.Read(SimPhone::SP_CMD2));
    EXPECT_EQ(1, host.record_ons);
    EXPECT_EQ(2, host.mounts);
}

TEST_F(HandOver, BuzzerRequestsFromThePhone) {
    RecorderHoldsCardWithApOn();
    ASSERT_EQ('0', sim_isdio_shared(SimPhone::TCU_CONFIG));
    ASSERT_TRUE(phone.Write(SimPhone::SP_CMD2, '5'));
    ctl.HandOverStep();
    EXPECT_EQ('1', phone.Read(SimPhone::TCU_CONFIG));
    EXPECT_EQ(1, SYS.usr_cfg.gsensor_event.buzzer_on);
    EXPECT_NE(std::string::npos, m_root.read("/mnt/mmc0/config/setting.ini").find("GSENSOR_BUZZERON=1"));
    // Again while already on: nothing changes.
    ctl.HandOverStep();
    EXPECT_EQ('1', phone.Read(SimPhone::TCU_CONFIG));
    ASSERT_TRUE(phone.Write(SimPhone::SP_CMD2, '6'));
    ctl.HandOverStep();
    EXPECT_EQ('0', phone.Read(SimPhone::TCU_CONFIG));
    EXPECT_EQ(0, SYS.usr_cfg.gsensor_event.buzzer_on);
    EXPECT_NE(std::string::npos, m_root.read("/mnt/mmc0/config/setting.ini").find("GSENSOR_BUZZERON=0"));
}

TEST_F(HandOver, PhoneCannotOverwriteTheRecordersRegisters) {
    RecorderHoldsCardWithApOn();
    CLogCapture log;
    ASSERT_EQ(2, phone.Play({{'w', SimPhone::STATUS, '9'}, {'w', SimPhone::TCU_CONFIG, '1'}, {'e', SimPhone::STATUS, '1'}}));
    ctl.HandOverStep();
    EXPECT_EQ('1', phone.Read(SimPhone::STATUS));
    EXPECT_EQ('0', phone.Read(SimPhone::TCU_CONFIG));
    EXPECT_TRUE(log.Contains("warning : changed m_nSTATUS(49 -> 57)"));
}

TEST_F(HandOver, ChangeChecksValueAndReadBack) {
    ctl.SetInit(1);
    EXPECT_EQ(-1, ctl.Change_STATUS('4'));
    EXPECT_EQ(-1, ctl.Change_SP_CMD('4'));
    EXPECT_EQ(-1, ctl.Change_SP_CMD2('2'));
    EXPECT_EQ(-1, ctl.Change_TCU_CMD('2'));
    EXPECT_EQ(-1, ctl.Write_shared_memory(3, '1'));
    EXPECT_EQ('1', Status());
    // A write the card does not keep is reported.
    sim_isdio_fail_writes(1);
    EXPECT_EQ(-1, ctl.Change_STATUS('2'));
    EXPECT_EQ('1', Status());
    EXPECT_NE(VANTILE_SP_ACCESS, GetGlobalRegister()->vantile_access_mode);
}

TEST_F(HandOver, NoAccessWaitsAndFailedReadEndsTheStep) {
    ctl.SetInit(1);
    ASSERT_EQ('0', ctl.Change_STATUS('0'));
    sim_isdio_set_ap(1);
    ctl.ReadAPState();
    phone.Write(SimPhone::SP_CMD, '2');
    ctl.HandOverStep();
    EXPECT_EQ('0', Status());
    EXPECT_EQ(0, host.record_offs);
    ASSERT_EQ('1', ctl.Change_STATUS('1'));
    sim_isdio_fail_reads(1);
    CLogCapture log;
    ctl.HandOverStep();
    EXPECT_TRUE(log.Contains("error : Check_shared_memory() == -1"));
    EXPECT_EQ(0, host.record_offs);
}

}  // namespace
