#include <string>

#include "format_fixture.h"

namespace {

class FormatRequestTest : public FormatTest {
protected:
    FormatRequestTest() { root.mkdirs("/mnt/user0"); }
    void card_with_settings() {
        wipe("/mnt/mmc0");
        formatted_card(0);
        root.write("/mnt/mmc0/config/setting.ini", "[SYSTEM]\n");
        root.write("/mnt/mmc0/media/normal/20261214/10/0000000001_20261214_100000_001.mdt", "video");
    }
    std::string calls() {
        std::string s;
        for (const std::string& c : g_format_calls) s += c + " ";
        return s;
    }
};

// Which request counts: manual over remote over automatic, and the settings that drop them.
TEST_F(FormatRequestTest, RequestPriority) {
    struct Case {
        const char* name;
        int model;
        bool manual, remote, ram_c, autoformat, disable;
        int mask, mode;
        const char* nand_after;
    } cases[] = {
        {"none", MODEL_RZ6, false, false, false, true, false, 0, 0, nullptr},
        {"manual", MODEL_RZ6, true, false, false, true, false, 3, 1, nullptr},
        {"manual, format disabled", MODEL_RZ6, true, false, false, true, true, 0, 1, nullptr},
        {"manual over remote", MODEL_RZ6, true, true, false, true, false, 3, 1, nullptr},
        {"manual over automatic", MODEL_RZ6, true, false, true, true, false, 3, 1, nullptr},
        {"remote", MODEL_RZ6, false, true, false, true, false, 3, 2, nullptr},
        {"remote over automatic", MODEL_RZ6, false, true, true, true, false, 3, 2, nullptr},
        {"remote without the service", MODEL_PAVON, false, true, false, false, false, 0, 0, nullptr},
        {"automatic", MODEL_RZ6, false, false, true, true, false, 1, 3, "D"},
        {"automatic, AUTOFORMAT off", MODEL_RZ6, false, false, true, false, false, 0, 0, nullptr},
        {"manual on a model without automatic format", MODEL_PAVON, true, false, false, false, false, 3, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_data.reset(new GlobalData());
        gbl = m_data.get();
        set_model(c.model, c.autoformat, c.disable);
        wipe("/tmp/system");
        wipe("/mnt/user0/corrupted_sd0");
        if (c.manual) GetGlobalSystem()->SetSDFormat(1);
        if (c.remote) GetGlobalSystem()->SetForceSDFormat(1);
        if (c.ram_c) root.write("/tmp/system/corrupted_sd0", "C");
        int mode = -1;
        EXPECT_EQ(SD_Check_FormatRequest(&mode), c.mask);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(GetGlobalSystem()->GetBTNSDFormatTimeOut(), 1);
        EXPECT_EQ(GetGlobalSystem()->GetSDFormat(), 0);
        if (c.nand_after) {
            EXPECT_EQ(nand_flag(), c.nand_after);
        } else {
            EXPECT_FALSE(root.exists("/mnt/user0/corrupted_sd0"));
        }
        if (IsSupportAutoFormat()) {
            EXPECT_FALSE(root.exists("/tmp/system/corrupted_sd0"));
        }
    }
}

TEST_F(FormatRequestTest, ManualFormatStopsRecordingFormatsAndRestarts) {
    set_model(MODEL_RZ6);
    card_with_settings();
    root.write("/mnt/user0/corrupted_sd0", "E");
    root.write("/mnt/user0/corrupted_sd1", "C");
    root.write(FORCE_SD_FORMAT, "");  // remote at the same time: the manual one counts
    start();
    GetGlobalSystem()->SetSDFormat(1);
    GetGlobalStatus()->SetLedAlert(12, 1);
    GetGlobalStatus()->SetLedAlert(15, 1);
    GetGlobalSystem()->SetSDError(64);
    EXPECT_EQ(SD_Format_Process(), 0);

    EXPECT_EQ(calls(), "notify(0) RecordOff(0) flush notify(1) log(1) ");
    EXPECT_EQ(format_runs(), 1);
    EXPECT_FALSE(root.exists("/mnt/mmc0/media/normal/20261214"));
    EXPECT_EQ(root.read("/mnt/mmc0/config/setting.ini"), "[SYSTEM]\n");
    EXPECT_FALSE(root.exists("/mnt/user0/corrupted_sd0"));
    EXPECT_FALSE(root.exists("/mnt/user0/corrupted_sd1"));
    EXPECT_FALSE(root.exists(FORCE_SD_FORMAT));
    EXPECT_TRUE(terminated());
    EXPECT_EQ(GetGlobalRegister()->terminate_reason.load(), 0);
    EXPECT_EQ(GetGlobalStatus()->GetLedAlert(12), 0);
    EXPECT_EQ(GetGlobalStatus()->GetLedAlert(15), 0);
    EXPECT_EQ(GetGlobalSystem()->GetSDError(), 0u);
    EXPECT_EQ(root.read(kNandSettings), kNandSettingsText);
}

// The format key with formatting disabled: on automatic-format models it clears the stored card
// errors and restarts; elsewhere nothing happens here.
TEST_F(FormatRequestTest, FormatKeyWithFormattingDisabled) {
    for (int model : {MODEL_RZ6, MODEL_PAVON}) {
        SCOPED_TRACE(model_str_name[model]);
        set_model(model, true, true);
        card_with_settings();
        root.write("/mnt/user0/corrupted_sd0", "F");
        root.write(FORCE_SD_FORMAT, "");
        start();
        GetGlobalSystem()->SetSDFormat(1);
        GetGlobalStatus()->SetLedAlert(12, 1);
        CLogCapture log;
        SD_Format_Process();
        EXPECT_TRUE(log.Contains("FORMAT BREAK!"));
        EXPECT_EQ(GetGlobalStatus()->GetLedAlert(12), 0);
        EXPECT_EQ(format_runs(), 0);
        EXPECT_TRUE(root.exists("/mnt/mmc0/media/normal/20261214"));
        bool auto_model = model == MODEL_RZ6;
        EXPECT_EQ(terminated(), auto_model);
        EXPECT_EQ(root.exists("/mnt/user0/corrupted_sd0"), !auto_model);
        EXPECT_EQ(root.exists(FORCE_SD_FORMAT), !auto_model);
        EXPECT_TRUE(g_format_calls.empty());
    }
}

// The clear marker wipes the stored state; no automatic format in that run, even with a card
// that shows errors.
TEST_F(FormatRequestTest, ClearMarkerRemovesRequestsAndFlags) {
    set_model(MODEL_RZ6);
    card_with_settings();
    wipe("/mnt/mmc0/driving");  // a probe error
    formatted_card(1);
    root.write("/mnt/mmc0/config/clear_format_info", "");
    root.write("/mnt/mmc1/config/clear_format_info", "");
    root.write("/mnt/user0/corrupted_sd0", "D");
    root.write("/mnt/user0/corrupted_sd1", "E");
    root.write(FORCE_SD_FORMAT, "");
    start();
    SD_Format_Process();
    EXPECT_EQ(format_runs(), 0);
    EXPECT_FALSE(terminated());
    for (const char* p : {"/mnt/user0/corrupted_sd0", "/mnt/user0/corrupted_sd1", FORCE_SD_FORMAT,
                          "/mnt/mmc0/config/clear_format_info", "/mnt/mmc1/config/clear_format_info",
                          "/tmp/system/corrupted_sd0"})
        EXPECT_FALSE(root.exists(p)) << p;
}

TEST_F(FormatRequestTest, NoRequest) {
    set_model(MODEL_KL6100);
    card_with_settings();
    start();
    GetGlobalStatus()->SetLedAlert(12, 1);
    CLogCapture log;
    SD_Format_Process();
    EXPECT_TRUE(log.Contains("[NONE]"));
    EXPECT_EQ(GetGlobalStatus()->GetLedAlert(12), 0);
    EXPECT_FALSE(terminated());
    EXPECT_TRUE(g_format_calls.empty());

    // A recorder already terminating does not even look.
    GetGlobalSystem()->SetSDFormat(1);
    GetGlobalRegister()->sys_status = SYS_STATUS_TERMINATE;
    SD_Format_Process();
    EXPECT_EQ(GetGlobalSystem()->GetSDFormat(), 1);
    EXPECT_EQ(format_runs(), 0);
}

// A card that keeps failing: formatted at three starts in a row, then left alone; the recorder
// goes on running. A card that a format cures loses its flag.
TEST_F(FormatRequestTest, AutomaticFormatGivesUpAfterThree) {
    set_model(MODEL_RZ6);
    card_with_settings();
    wipe("/mnt/mmc0/media");
    root.write("/sim/mkdosfs.fail", "1");
    const char* letters[] = {"D", "E", "F"};
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE(run);
        start();
        SD_Format_Process();
        EXPECT_TRUE(terminated());
        EXPECT_EQ(nand_flag(), letters[run]);
        wipe("/mnt/mmc0/media");  // the failed format cured nothing
    }
    for (int run = 0; run < 2; run++) {
        start();
        SD_Format_Process();
        EXPECT_FALSE(terminated());
        EXPECT_EQ(nand_flag(), "F");
    }
    EXPECT_EQ(format_runs(), 3);

    // The user's marker starts the count again; a format that works cures the card.
    root.write("/mnt/mmc0/config/clear_format_info", "");
    start();
    SD_Format_Process();
    EXPECT_FALSE(root.exists("/mnt/user0/corrupted_sd0"));
    unlink(root.host("/sim/mkdosfs.fail").c_str());
    start();
    SD_Format_Process();
    EXPECT_TRUE(terminated());
    EXPECT_FALSE(root.exists("/mnt/user0/corrupted_sd0"));
    EXPECT_EQ(calls().find("log(3)") != std::string::npos, true);
    EXPECT_EQ(start()->useable_count, 1);
    SD_Format_Process();
    EXPECT_FALSE(terminated());
    EXPECT_EQ(format_runs(), 4);
}

// A format counts as done only when the card is mounted back: otherwise the flag stays and its
// count goes on, so the give-up after three formats comes.
TEST_F(FormatRequestTest, CardThatDoesNotMountBackIsGivenUpAfterThree) {
    for (bool every_mount : {true, false}) {
        SCOPED_TRACE(every_mount ? "every mount fails" : "the restore's mount fails");
        set_model(MODEL_RZ6);
        wipe("/mnt/user0/corrupted_sd0");
        wipe("/sim/sbin.log");
        if (every_mount) {
            st_SIM_CARD card;
            card.mounted = false;
            ASSERT_EQ(sim_card_insert(0, card), 0);
            sim_card_set_mount_fail(0, 1000);
        } else {
            card_with_settings();
            wipe("/mnt/mmc0/driving");  // a probe error
        }
        const char* letters[] = {"D", "E", "F", "F", "F"};
        for (int run = 0; run < 5; run++) {
            SCOPED_TRACE(run);
            if (!every_mount) {
                boot_mount();
                sim_card_set_mount_fail(0, 3);  // the restore's three attempts
            }
            start();
            SD_Format_Process();
            EXPECT_EQ(terminated(), run < 3);
            EXPECT_EQ(nand_flag(), letters[run]);
        }
        EXPECT_EQ(format_runs(), 3);
        sim_card_set_mount_fail(0, 0);
    }
}

// A start without a card is no card error: nothing to format, no restart, and a flag that an
// earlier card left is kept for the next card.
TEST_F(FormatRequestTest, NoCardIsNoCardError) {
    set_model(MODEL_RZ6);
    sim_card_remove(0);
    for (int run = 0; run < 4; run++) {
        start();
        SD_Format_Process();
        EXPECT_FALSE(terminated());
        EXPECT_FALSE(root.exists("/mnt/user0/corrupted_sd0"));
    }
    root.write("/mnt/user0/corrupted_sd0", "D");
    start();
    SD_Format_Process();
    EXPECT_FALSE(terminated());
    EXPECT_EQ(nand_flag(), "D");
    EXPECT_EQ(format_runs(), 0);
}

// A remote request that cannot be removed is not acted on: it would format at every start.
TEST_F(FormatRequestTest, UndeletableRemoteRequestFormatsAtMostOnce) {
    set_model(MODEL_RZ6);
    card_with_settings();
    root.write(std::string(FORCE_SD_FORMAT) + "/held", "");  // read-only NAND: the removal fails
    for (int run = 0; run < 2; run++) {
        boot_mount();
        start();
        SD_Format_Process();
        GetGlobalRegister()->sys_status = 0;
    }
    EXPECT_LE(format_runs(), 1);
    EXPECT_TRUE(root.exists("/mnt/mmc0/media/normal/20261214"));
}

}  // namespace
