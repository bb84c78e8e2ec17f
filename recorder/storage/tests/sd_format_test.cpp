/*
 * Formats simulated cards through SD_AutoFormat() and checks what survives, what is refused and
 * how the recorder ends afterwards. A test picks the model, puts a card in place and calls
 * start(), whose probe record tells the format which slots and partitions exist. The format then
 * saves the kept items in RAM, runs the format program, mounts the card back and restores them. It
 * leaves the recorder stopping, so loops set sys_status back to 0 before the next start. The last
 * tests call the partition checks, the simulated mkdosfs and the firmware move directly.
 */
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "format_fixture.h"

namespace {

// Byte i is (131 * i + salt) mod 256, so salt 1 gives 1, 132, 7. As 131 is odd, no value repeats
// within 256 bytes, and the salt shifts the whole series, so a cut or swapped copy shows up.
std::string bytes_pattern(size_t n, int salt) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + (size_t)salt) & 0xff);
    return s;
}

class SdFormatTest : public FormatTest {
protected:
    // A card as the recorder left it, with the items a format keeps and a recording.
    void used_card() {
        wipe("/mnt/mmc0");
        formatted_card(0);
        root.write("/mnt/mmc0/driver.inf", bytes_pattern(300, 1));
        root.write("/mnt/mmc0/config/setting.ini", "[SYSTEM]\nFORMAT_DISABLE=0\n");
        // 4113 bytes is not a multiple of 4096, so a copy that works in blocks of that size also
        // has to carry a short last piece.
        root.write("/mnt/mmc0/config/device_key.bin", bytes_pattern(4096 + 17, 2));
        root.write("/mnt/mmc0/log/system.log", bytes_pattern(200000, 3));
        root.write("/mnt/mmc0/log/old/error.log", bytes_pattern(777, 4));
        root.write("/mnt/mmc0/RunPlayer.exe", bytes_pattern(5000, 5));
        root.write("/mnt/mmc0/Player/player.dat", bytes_pattern(123, 6));
        root.write("/mnt/mmc0/media/normal/20261214/10/0000000001_20261214_100000_001.mdt", "video");
        root.write("/mnt/mmc0/other.txt", "lost");
        // A link on the card is never followed off it.
        root.write("/outside/secret", "host file");
        symlink(root.host("/outside/secret").c_str(), root.host("/mnt/mmc0/config/link").c_str());
    }
    std::string kept(const char* rel) { return root.read(std::string("/mnt/mmc0/") + rel); }
};

TEST_F(SdFormatTest, KeptItemsSurviveByteForByteWithTheModelsLabel) {
    // mini_player tells whether the model keeps RunPlayer.exe and Player/; where it is false both
    // must vanish. Labels are padded with spaces to the 11 bytes of the FAT volume label field.
    struct Case {
        int model;
        bool mini_player;
        const char* label;
    } cases[] = {
        {MODEL_PAVON, true, "MVCAM2     "},
        {MODEL_CORVIN_S, true, "MVCAM2     "},
        {MODEL_RZ6, false, "MVCAM2     "},
        {MODEL_ZN3300, false, "MVCAM2     "},
        {MODEL_KL6100, false, "PXCAM      "},
        {MODEL_MW4200D, false, "PXCAM      "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(model_str_name[c.model]);
        set_model(c.model);
        used_card();
        start();
        ASSERT_EQ(SD_get_diskMgr()->useable_count, 1);
        EXPECT_EQ(SD_AutoFormat(3, SD_FORMAT_MANUAL), 1);
        EXPECT_TRUE(terminated());

        int spc;
        std::string label, fs;
        boot_sector(&spc, &label, &fs);
        // 64 sectors of 512 bytes make 32 KB clusters; the probe turns a card with 16 KB clusters
        // away, so a format with those would make the card unusable at the next start.
        EXPECT_EQ(spc, 64);
        EXPECT_EQ(label, c.label);
        EXPECT_EQ(fs, "FAT32   ");
        EXPECT_EQ(sim_card_mount_entry(0), 1);
        for (const char* d : {"config", "media", "media/normal", "media/event", "driving", "log"})
            EXPECT_TRUE(dir_exists_on_host(d)) << d;
        EXPECT_FALSE(root.exists("/mnt/mmc0/media/normal/20261214"));
        EXPECT_FALSE(root.exists("/mnt/mmc0/other.txt"));
        EXPECT_FALSE(root.exists("/mnt/mmc0/config/link"));
        EXPECT_EQ(root.read("/outside/secret"), "host file");

        // Comparing with == inside EXPECT_TRUE prints just the file name on failure; EXPECT_EQ
        // would dump the binary content.
        EXPECT_TRUE(kept("driver.inf") == bytes_pattern(300, 1)) << "driver.inf";
        EXPECT_EQ(kept("config/setting.ini"), "[SYSTEM]\nFORMAT_DISABLE=0\n");
        EXPECT_TRUE(kept("config/device_key.bin") == bytes_pattern(4096 + 17, 2)) << "config/device_key.bin";
        EXPECT_TRUE(kept("log/system.log") == bytes_pattern(200000, 3)) << "log/system.log";
        EXPECT_TRUE(kept("log/old/error.log") == bytes_pattern(777, 4)) << "log/old/error.log";
        EXPECT_EQ(root.exists("/mnt/mmc0/RunPlayer.exe"), c.mini_player);
        EXPECT_EQ(root.exists("/mnt/mmc0/Player/player.dat"), c.mini_player);
        if (c.mini_player) {
            EXPECT_TRUE(kept("RunPlayer.exe") == bytes_pattern(5000, 5)) << "RunPlayer.exe";
            EXPECT_TRUE(kept("Player/player.dat") == bytes_pattern(123, 6)) << "Player/player.dat";
        }
        EXPECT_FALSE(root.exists("/tmp/system/format_backup/mmc0"));
        EXPECT_EQ(root.read(kNandSettings), kNandSettingsText);

        // The card is fit for recording again at the next start.
        GetGlobalRegister()->sys_status = 0;
        EXPECT_EQ(start()->useable_count, 1);
    }
}

TEST_F(SdFormatTest, MissingConfigComesBackEmpty) {
    set_model(MODEL_KL6100);
    used_card();
    wipe("/mnt/mmc0/config");
    root.mkdirs("/mnt/mmc0/config");  // the probe wants it; then it goes before the format
    start();
    // start() has already accepted the card, so the format still treats it as usable and meets the
    // missing folder only when it looks for the items to keep.
    wipe("/mnt/mmc0/config");
    CLogCapture log;
    SD_AutoFormat(3, SD_FORMAT_MANUAL);
    EXPECT_TRUE(log.Contains("CHECK : /mnt/mmc0/config [No]"));
    EXPECT_TRUE(dir_exists_on_host("config"));
    std::vector<std::string> entries;
    file_list_dir("/mnt/mmc0/config", &entries);
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(kept("log/system.log") == bytes_pattern(200000, 3)) << "log/system.log";
}

// Without room for the backup the format still runs, as asked; the kept items are then lost.
TEST_F(SdFormatTest, FormatRunsWhenTheBackupCannotBeMade) {
    set_model(MODEL_PAVON);
    used_card();
    start();
    // The backup folder lies below /tmp/system, so a plain file of that name makes its creation
    // fail.
    wipe("/tmp/system");
    root.write("/tmp/system", "a file where the RAM folder should be");
    CLogCapture log;
    SD_AutoFormat(3, SD_FORMAT_MANUAL);
    EXPECT_TRUE(log.Contains("BACKUP fail."));
    EXPECT_EQ(format_runs(), 1);
    EXPECT_TRUE(dir_exists_on_host("media/normal"));
    EXPECT_FALSE(root.exists("/mnt/mmc0/config/setting.ini"));
    EXPECT_FALSE(root.exists("/mnt/mmc0/RunPlayer.exe"));
    EXPECT_TRUE(terminated());
}

// A card present but not mounted is formatted through its partition and mounted again: the
// five recording folders, no log folder, nothing restored.
TEST_F(SdFormatTest, UnmountedPartitionIsFormattedAndMountedBack) {
    set_model(MODEL_RZ6);
    st_SIM_CARD card;
    card.mounted = false;
    ASSERT_EQ(sim_card_insert(0, card), 0);
    root.write("/mnt/mmc0/junk", "x");
    root.write("/mnt/user0/corrupted_sd0", "D");
    stSDInfo_t* r = start();
    ASSERT_EQ(r->mount[0].mounted, 0);
    // This model leaves the card open to formatting; with format_reject set, as for MODEL_PAVON,
    // the format program would not run at all.
    ASSERT_EQ(r->mmc[0].format_reject, 0);
    SD_AutoFormat(1, SD_FORMAT_AUTO);
    EXPECT_EQ(format_runs(), 1);
    EXPECT_EQ(sim_card_mount_entry(0), 1);
    EXPECT_EQ(r->mount[0].mounted, 1);
    EXPECT_STREQ(r->mount[0].device, "/dev/mmcblk0p1");
    EXPECT_STREQ(r->mount[0].target, "/mnt/mmc0");
    for (const char* d : {"config", "media", "media/normal", "media/event", "driving"})
        EXPECT_TRUE(dir_exists_on_host(d)) << d;
    EXPECT_FALSE(root.exists("/mnt/mmc0/log"));
    EXPECT_FALSE(root.exists("/mnt/mmc0/junk"));
    EXPECT_FALSE(root.exists("/mnt/user0/corrupted_sd0"));  // an automatic format that ran
    EXPECT_TRUE(terminated());
}

TEST_F(SdFormatTest, RejectedOrPartitionlessCardIsLeftAloneButTheRecorderRestarts) {
    set_model(MODEL_PAVON);  // powers an unmountable card off: format_reject
    st_SIM_CARD card;
    card.mounted = false;
    ASSERT_EQ(sim_card_insert(0, card), 0);
    stSDInfo_t* r = start();
    ASSERT_EQ(r->mmc[0].format_reject, 1);
    CLogCapture log;
    // The return value 1 does not mean that a card was formatted: the log names the rejection and
    // format_runs() stays at 0, yet the recorder still ends for a restart.
    EXPECT_EQ(SD_AutoFormat(3, SD_FORMAT_MANUAL), 1);
    EXPECT_TRUE(log.Contains("===== MMC0 format reject. ====="));
    EXPECT_EQ(format_runs(), 0);
    EXPECT_TRUE(terminated());
}

// A format program that fails is a failure: the automatic-format flag stays, so the give-up
// count goes on; the card is mounted back either way.
TEST_F(SdFormatTest, FailingFormatProgramKeepsTheFlag) {
    for (const char* how : {"1", "3 after"}) {
        SCOPED_TRACE(how);
        set_model(MODEL_RZ6);
        used_card();
        card_flag("E");
        // The text sets how the simulated format program fails; both ways must give the same
        // result.
        root.write("/sim/mkdosfs.fail", how);
        start();
        CLogCapture log;
        SD_AutoFormat(1, SD_FORMAT_AUTO);
        EXPECT_TRUE(log.Contains("format fail!"));
        EXPECT_EQ(nand_flag(), "E");
        EXPECT_EQ(sim_card_mount_entry(0), 1);
        EXPECT_EQ(kept("config/setting.ini"), "[SYSTEM]\nFORMAT_DISABLE=0\n");
        EXPECT_TRUE(terminated());
        root.write("/sim/mkdosfs.fail", "");
        unlink(root.host("/sim/mkdosfs.fail").c_str());
        GetGlobalRegister()->sys_status = 0;
    }
}

TEST_F(SdFormatTest, OnlyCardPartitionsAreFormatted) {
    set_model(MODEL_RZ6);
    used_card();
    stSDInfo_t* r = start();
    // Each name breaks one rule: not a card device, no partition, a third slot, text after the
    // number, no /dev/ in front. Writing it into the live record makes SD_format_reset() meet it
    // as if the probe had found it.
    for (const char* dev : {"/dev/sda1", "/dev/mmcblk0", "/dev/mmcblk2p1", "/dev/mmcblk0p1;rm", "mmcblk0p1"}) {
        SCOPED_TRACE(dev);
        snprintf(r->mount[0].device, sizeof r->mount[0].device, "%s", dev);
        EXPECT_EQ(SD_format_reset(r, 0), 0);
    }
    // The bare names must match in full: digits after p are required, and neither an extra letter,
    // a path nor a three-digit number passes.
    for (const char* part : {"", "mmcblk0", "mmcblk0p", "mmcblk0p1x", "../mmcblk0p1", "mmcblk0p123"})
        EXPECT_EQ(SD_format_reset_by_partition(part), 0) << part;
    EXPECT_EQ(format_runs(), 0);

    // The partition is found by its whole name, not by a prefix of another.
    snprintf(r->mount[0].device, sizeof r->mount[0].device, "/dev/mmcblk0p10");
    // Starting at -1 shows that the 0 was written by the search.
    int slot = -1;
    EXPECT_EQ(get_deviceIndexByPartition(r, "mmcblk0p1", &slot), 0);
    EXPECT_EQ(get_deviceIndexByPartition(r, "mmcblk0p10", &slot), 1);
    EXPECT_EQ(slot, 0);
}

// The stand-in itself refuses any target that is not a card partition's regular image file.
TEST_F(SdFormatTest, StandInRefusesWhatIsNotAPartitionImage) {
    formatted_card(0);
    root.write("/outside/disk.img", std::string(4096, 'k'));
    root.mkdirs("/dev/evil");
    // symlink() does not replace an existing name, so the partition file has to go first; the link
    // then leads to an image outside the card devices.
    unlink(root.host("/dev/mmcblk1p1").c_str());
    symlink(root.host("/outside/disk.img").c_str(), root.host("/dev/mmcblk1p1").c_str());
    for (const char* target : {"/dev/mmcblk1p1", "/dev/mmcblk0", "/outside/disk.img", "/dev/../outside/disk.img",
                               "/dev/mmcblk0p2", "/dev/evil"}) {
        SCOPED_TRACE(target);
        EXPECT_NE(bsp_run({"mkdosfs", "-F", "32", "-s", "64", "-n", "PXCAM", target}), 0);
    }
    EXPECT_EQ(root.read("/outside/disk.img"), std::string(4096, 'k'));
    EXPECT_TRUE(dir_exists_on_host("config"));
    // The same options on the real partition do succeed and empty the card, so the refusals above
    // came from the target and not from the arguments.
    EXPECT_EQ(bsp_run({"mkdosfs", "-F", "32", "-s", "64", "-n", "PXCAM", "/dev/mmcblk0p1"}), 0);
    EXPECT_FALSE(dir_exists_on_host("config"));
}

TEST_F(SdFormatTest, FirmwareMove) {
    formatted_card(0);
    root.mkdirs("/mnt/mmc0/program");
    root.mkdirs("/mnt/mmc0/tmp/work");
    root.mkdirs("/outside");
    symlink(root.host("/outside").c_str(), root.host("/mnt/mmc0/linked").c_str());
    // 256 characters is one more than the 255 bytes a file name may have on common Linux file
    // systems.
    static const std::string too_long(256, 'n');
    struct Case {
        const char* folder;
        const char* name;
        int rc;
    } cases[] = {
        {"/mnt/mmc0/program", "fw_1.2.bin", 0},
        {"/mnt/mmc0/program", "", -2},
        {"/mnt/mmc0/program", "..", -2},
        {"/mnt/mmc0/program", "../../mnt/user0/x", -2},
        {"/mnt/mmc0/program", "a\nb", -2},
        {"/mnt/mmc0/program", too_long.c_str(), -2},
        {"/mnt/mmc0/../user0", "fw.bin", -2},
        {"/mnt/user0", "fw.bin", -2},
        {"/mnt/mmc0/linked", "fw.bin", -2},
        {"/mnt/mmc0/missing", "fw.bin", -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " / " + c.name);
        // The source is written anew for each row, so that no row depends on what the one before
        // did with it.
        root.write("/mnt/mmc0/tmp/work/download.bin", "firmware");
        EXPECT_EQ(SD_fw_upgrade_backup_api("/mnt/mmc0/tmp/work/download.bin", c.folder, c.name), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(root.read(std::string(c.folder) + "/" + c.name), "firmware");
            EXPECT_EQ(root.read(std::string(c.folder) + "/remove_fw"), c.name);
        } else {
            EXPECT_TRUE(root.exists("/mnt/mmc0/tmp/work/download.bin"));
        }
    }
    // A missing source gives -1, apart from the -2 for a folder or name that is refused.
    EXPECT_EQ(SD_fw_upgrade_backup_api("/mnt/mmc0/tmp/work/none.bin", "/mnt/mmc0/program", "x.bin"), -1);
}

}  // namespace
