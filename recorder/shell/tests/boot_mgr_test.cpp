#include "boot_mgr.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "config_paths.h"
#include "dr_log.h"
#include "identity_files.h"
#include "recorder_fixture.h"
#include "sound.h"

namespace {

class BootMgrTest : public RecorderTest {};

// Power-on 4 s before the start (uptime 0 plus the boot allowance): buffering from power-on + 30 s,
// writing from power-on + 90 s. The step is driven with times, never by waiting.
TEST_F(BootMgrTest, PhasesAdvanceAtBufferAndWriteTimes) {
    m_root->write("/proc/uptime", "0.00 0.00\n");
    clear_boot_mgr();
    const time_t write_on = kv_get_app_start_time();
    const time_t buffer_on = write_on - 60;

    CLogCapture log;
    boot_mgr_check_write_mode(buffer_on - 1);
    EXPECT_EQ(reg()->boot_status, 0);
    EXPECT_TRUE(log.Contains("BACKUP left 61 sec..."));

    boot_mgr_check_write_mode(buffer_on);
    EXPECT_EQ(reg()->boot_status, 1);
    EXPECT_TRUE(log.Contains("STATUS CHANGE : BOOT_UNSAFE -> BOOT_UNSAFE_BUFFER"));

    boot_mgr_check_write_mode(write_on - 1);
    EXPECT_EQ(reg()->boot_status, 1);

    boot_mgr_check_write_mode(write_on);
    EXPECT_EQ(reg()->boot_status, 2);
    EXPECT_TRUE(log.Contains("NOW START BACKUP!!!!"));

    // Once writing, later steps change nothing.
    log.Clear();
    boot_mgr_check_write_mode(write_on + 5);
    EXPECT_EQ(reg()->boot_status, 2);
    EXPECT_FALSE(log.Contains("NOW START BACKUP!!!!"));
    clear_boot_mgr();
}

TEST_F(BootMgrTest, MomentsFromUptimeAndSettings) {
    const time_t now = 1700000000;
    st_BOOT_RECORD* b = boot_mgr_record();
    // Uptime 20 s: power-on 24 s ago, buffering 6 s from now, writing 66 s from now.
    EXPECT_EQ(boot_mgr_compute_at(now, 20, 0, 0), now + 66);
    EXPECT_EQ(b->power_on.load(), now - 24);
    EXPECT_EQ(b->buffer_on.load(), now + 6);
    // DBG_DEV_BUFFER_TIME 10 with a boot time of 40 s: buffering 10 s before writing.
    boot_mgr_compute_at(now, 36, 1, 10);
    EXPECT_EQ(b->write_on.load() - b->buffer_on.load(), 10);
    EXPECT_EQ(b->write_on.load(), now - 40 + 90);
    // A late start (boot time over 90 s) counts from now.
    boot_mgr_compute_at(now, 200, 1, 10);
    EXPECT_EQ(b->buffer_on.load(), now + 12);
    EXPECT_EQ(b->write_on.load(), now + 22);
    // DBG_DEV_BUFFER_ON_TIME: buffering and writing together, x seconds from now.
    boot_mgr_compute_at(now, 200, 2, 7);
    EXPECT_EQ(b->buffer_on.load(), now + 7);
    EXPECT_EQ(b->write_on.load(), now + 7);
    // BUF_TIME=5: buffering 12 s after the start, writing 5 s after that.
    setenv("BUF_TIME", "5", 1);
    CLogCapture log;
    EXPECT_EQ(boot_mgr_compute_at(now, 20, 0, 0), now + 17);
    unsetenv("BUF_TIME");
    EXPECT_EQ(b->buffer_on.load(), now + 12);
    EXPECT_EQ(b->power_on.load(), now - 9);
    EXPECT_TRUE(log.Contains("BUF_TIME detect(5 sec)"));
    clear_boot_mgr();
}

// Write-on: the LED alerts move from booting to boot complete and the vehicle ID waiting for
// the NAND is stored there; with a stop requested only the phase changes.
TEST_F(BootMgrTest, WriteOnActions) {
    const time_t now = 1700000000;
    char nsr[128], nand[128];
    get_path_vehicleid(INI_NAME_TYPE_NSR, nsr, sizeof nsr);
    get_path_vehicleid(INI_NAME_TYPE_NAND, nand, sizeof nand);
    m_root->mkdirs("/mnt/user0");
    m_root->write(nsr, "\xff\xfeV\x001\x00");
    clear_boot_mgr();
    boot_mgr_compute_at(now, 200, 2, 1);
    GetGlobalStatus()->SetLedAlert(2, 1);
    boot_mgr_check_write_mode(now + 1);
    EXPECT_EQ(reg()->boot_status, 2);
    EXPECT_EQ(GetGlobalStatus()->GetLedAlert(2), 0);
    EXPECT_EQ(GetGlobalStatus()->GetLedAlert(3), 1);
    EXPECT_EQ(m_root->read(nand), m_root->read(nsr));

    FreshState();
    clear_boot_mgr();
    boot_mgr_compute_at(now, 200, 2, 1);
    GetGlobalStatus()->SetLedAlert(2, 1);
    reg()->sys_status = SYS_STATUS_TERMINATE;
    boot_mgr_check_write_mode(now + 1);
    EXPECT_EQ(reg()->boot_status, 2);
    EXPECT_EQ(GetGlobalStatus()->GetLedAlert(2), 1);
    EXPECT_EQ(GetGlobalStatus()->GetLedAlert(3), 0);
    clear_boot_mgr();
}

// The boot backup stores the card's vehicle ID into NAND and removes the card file, only when
// that file gave an ID at the start-up read; a damaged one leaves the NAND file byte for byte.
TEST_F(BootMgrTest, WriteOnStoresOnlyACardVehicleIdThatGaveAnId) {
    const time_t now = 1700000000;
    const std::string nand("\xff\xfe" "C\0A\0R\0-\0" "0\0" "1\0", 14);
    const struct {
        const char* name;
        std::string card;
        bool stored;
    } cases[] = {
        {"empty", "", false},
        {"AB", "AB", false},
        {"a bare mark", std::string("\xff\xfe", 2), false},
        {"a mark and a line end", std::string("\xff\xfe\x0d\x00", 4), false},
        {"a good ID", "CAR-02\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshState();
        m_root->mkdirs("/tmp/system/loading_info");
        m_root->mkdirs("/tmp/system/nand_store_req");
        ::unlink(m_root->host("/tmp/system/nand_store_req/vehicleid.ini").c_str());
        m_root->write("/proc/mounts", "/dev/mtdblock7 /mnt/user0 yaffs2 rw 0 0\n");
        m_root->write("/mnt/user0/vehicleid.ini", nand);
        m_root->write("/mnt/mmc0/config/vehicleid.ini", c.card);
        GetGlobalSystem()->SetSD_count(1);
        GetGlobalSystem()->SetSD_P1_idx(0);
        load_ini_dr();
        GetGlobalSystem()->SetSD_count(0);  // the write-on's card work is not under test here
        clear_boot_mgr();
        boot_mgr_compute_at(now, 200, 2, 1);
        boot_mgr_check_write_mode(now + 1);
        ASSERT_EQ(reg()->boot_status, 2);
        unsigned char id[ID_TEXT_LEN];
        GetGlobalSystem()->GetVehicleID(id);
        EXPECT_EQ(std::string((const char*)id, 14), std::string(c.stored ? "C\0A\0R\0-\0" "0\0" "2\0\0\0"
                                                                          : "C\0A\0R\0-\0" "0\0" "1\0\0\0",
                                                                 14));
        if (c.stored) {
            EXPECT_EQ(m_root->read("/mnt/user0/vehicleid.ini"), c.card);
            EXPECT_FALSE(m_root->exists("/mnt/mmc0/config/vehicleid.ini"));
        } else {
            EXPECT_EQ(m_root->read("/mnt/user0/vehicleid.ini"), nand);
            EXPECT_TRUE(m_root->exists("/mnt/mmc0/config/vehicleid.ini"));
        }
        clear_boot_mgr();
    }
}

// Write-on unmutes the sound thread: always on the chime models (AUDIO_OUT_ENABLE is their
// chime type there), elsewhere when AUDIO_OUT_ENABLE is on.
TEST_F(BootMgrTest, WriteOnUnmutesTheSoundWhenAudioOutIsOn) {
    struct Case {
        int model;
        int audio_out_enable;
        int muted;
    };
    const Case cases[] = {
        {MODEL_KL6100, 1, 0}, {MODEL_RZ5, 1, 0},     {MODEL_MW4200D, 1, 0},  {MODEL_PAVON, 1, 0},
        {MODEL_PAVON, 0, 1},  {MODEL_MW4200T, 1, 0}, {MODEL_MW4200T, 0, 1}, {MODEL_ZN3300, 1, 0},
        {MODEL_ZN3300, 0, 1}, {MODEL_RZ6, 1, 0},     {MODEL_RZ6, 0, 1},     {MODEL_CORVIN_S, 1, 0},
        {MODEL_CORVIN_S, 0, 1},
    };
    const time_t now = 1700000000;
    for (const Case& c : cases) {
        FreshState();
        model_ctx_set_type(c.model);
        SYS.usr_cfg.audio_out_enable = c.audio_out_enable;
        CSoundThread sound;
        gSoundThread = &sound;
        clear_boot_mgr();
        boot_mgr_compute_at(now, 200, 2, 1);
        boot_mgr_check_write_mode(now + 1);
        EXPECT_EQ(c.muted, sound.IsMute()) << model_str_name[c.model] << " AUDIO_OUT_ENABLE " << c.audio_out_enable;
        gSoundThread = nullptr;
    }
    clear_boot_mgr();
}

}  // namespace
