/*
 * Exercises, on a simulated board, the functions that build settings paths, copy settings files to
 * NAND, and prepare or clear folders on the memory cards. The card layout set by Cards() and the
 * fields of the global register decide which path or action a function picks, so a test that
 * depends on them sets them before the call. Results are checked through return codes, the files
 * left in the temporary root and, in places, the captured log.
 */
#include "config_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "config_source_fixture.h"
#include "dr_log.h"

namespace {

using ConfigPathsTest = ConfigRootTest;

TEST_F(ConfigPathsTest, PathTable) {
    // Two cards with the P1 index at 1: the device_info rows and the program folder below
    // therefore resolve to /mnt/mmc1, not /mnt/mmc0.
    Cards(2, 1, 0);
    char out[96];
    struct Case {
        char* (*fn)(en_INI_NAME_TYPE, char*, int);
        en_INI_NAME_TYPE kind;
        const char* want;
    } cases[] = {
        {get_path_vehicleid, INI_NAME_TYPE_LDI, "/tmp/system/loading_info/vehicleid.ini"},
        {get_path_vehicleid, INI_NAME_TYPE_NSR, "/tmp/system/nand_store_req/vehicleid.ini"},
        {get_path_vehicleid, INI_NAME_TYPE_NAND, "/mnt/user0/vehicleid.ini"},
        {get_path_vehicleid, INI_NAME_TYPE_DEVICEINFO, "/mnt/mmc1/device_info/vehicleid.ini"},
        {get_path_setting, INI_NAME_TYPE_NAND, "/mnt/user0/config/setting.ini"},
        {get_path_setting, INI_NAME_TYPE_NSR, "/tmp/system/nand_store_req/setting.ini"},
        {get_path_angleInfo, INI_NAME_TYPE_NAND, "/mnt/user0/angleInfo.ini"},
        {get_path_driver, INI_NAME_TYPE_DEVICEINFO, "/mnt/mmc1/device_info/driver.inf"},
        {get_path_dmi, INI_NAME_TYPE_LDI, "/tmp/system/loading_info/dmi.ini"},
        {get_path_drid, INI_NAME_TYPE_NAND, ""},
        {get_path_sdid, INI_NAME_TYPE_NSR, ""},
    };
    for (const Case& c : cases) {
        // The buffer starts without a terminator, so the rows that expect "" pass only if the
        // function itself empties the output for a kind it does not support.
        memset(out, 'x', sizeof out);
        EXPECT_EQ(c.fn(c.kind, out, sizeof out), out);
        EXPECT_STREQ(out, c.want) << c.want;
    }
    CLogCapture logs;
    get_path_drid(INI_NAME_TYPE_NAND, out, sizeof out);
    EXPECT_TRUE(logs.Contains("[get_path_drid] unknown ini_name_type!!!(2)"));
    // A null buffer gives null back even when the stated size is 10.
    EXPECT_EQ(get_path_setting(INI_NAME_TYPE_LDI, nullptr, 10), nullptr);
    EXPECT_STREQ(get_path_program_dir(out, sizeof out), "/mnt/mmc1/program");
    EXPECT_STREQ(get_path_format_folder(out, sizeof out), "/tmp/system");
}

TEST_F(ConfigPathsTest, StoreToNandSkipsEqualTarget) {
    m_root.write("/tmp/system/nand_store_req/vehicleid.ini", "ID");
    m_root.write("/mnt/user0/vehicleid.ini", "ID");
    // Both files already hold "ID", so their content cannot show whether a copy took place. The
    // inode can: a target replaced by renaming a new file over it would normally get another
    // number. Result 1 means skipped as equal, 0 copied, -1 failed.
    ino_t before = Inode("/mnt/user0/vehicleid.ini");
    EXPECT_EQ(
        config_store_SystemToNand("/tmp/system/nand_store_req/vehicleid.ini", "/mnt/user0/vehicleid.ini"), 1);
    EXPECT_EQ(Inode("/mnt/user0/vehicleid.ini"), before);
    EXPECT_EQ(config_store_SystemToNand("/tmp/system/nand_store_req/vehicleid.ini", "/mnt/user0/new.ini"), 0);
    EXPECT_EQ(m_root.read("/mnt/user0/new.ini"), "ID");
    EXPECT_EQ(config_store_SystemToNand("/tmp/x", "/mnt/user0/new.ini"), -1);  // missing source
    // The source is created first, so the -1 comes from its short name and not from a missing
    // file.
    m_root.write("/ab", "1");
    EXPECT_EQ(config_store_SystemToNand("/ab", "/mnt/user0/new.ini"), -1);  // name too short
    EXPECT_EQ(config_store_SystemToNand(nullptr, "/mnt/user0/new.ini"), -1);
}

// A cut before the folder's flush keeps the old copy; one at the flush itself keeps the new one
// (the NAND partition keeps what its writes reached), whole either way.
TEST_F(ConfigPathsTest, BackupCopyFailureKeepsOldTarget) {
    int rc = 0;
    // Both files are rewritten before a run, so the new copy that one cut may leave behind cannot
    // pass for the old one in the next.
    auto prepare = [&] {
        m_root.write("/tmp/system/loading_info/setting.ini", "[DEVICE]\r\nNEW=1\r\n");
        m_root.write("/mnt/user0/config/setting.ini", "[DEVICE]\r\nOLD=1\r\n");
    };
    auto run = [&] {
        rc = config_backup_fileToSystem("/tmp/system/loading_info/setting.ini",
                                        "/mnt/user0/config/setting.ini");
    };
    // An uninterrupted run counts the file calls; the last of them is the folder's flush. With a
    // count of 6, cuts below 6 must leave OLD, while cut 6 may leave either version.
    const uint64_t folder_flush = CountWrites(prepare, run);
    sweep_power_cuts(prepare, run, [&](uint64_t k) {
        // The copy reports failure even when the new content is already in place, because without
        // the flush it is not known to last.
        EXPECT_EQ(rc, -1) << k;
        const std::string now = m_root.read("/mnt/user0/config/setting.ini");
        if (k < folder_flush)
            EXPECT_EQ(now, "[DEVICE]\r\nOLD=1\r\n") << k;
        else
            EXPECT_TRUE(now == "[DEVICE]\r\nOLD=1\r\n" || now == "[DEVICE]\r\nNEW=1\r\n") << k;
    });
    // The same copy without a cut must succeed; otherwise a function that failed every time would
    // satisfy the sweep.
    m_root.write("/tmp/system/loading_info/setting.ini", "[DEVICE]\r\nNEW=1\r\n");
    EXPECT_EQ(
        config_backup_fileToSystem("/tmp/system/loading_info/setting.ini", "/mnt/user0/config/setting.ini"),
        0);
    EXPECT_EQ(m_root.read("/mnt/user0/config/setting.ini"), "[DEVICE]\r\nNEW=1\r\n");
}

TEST_F(ConfigPathsTest, ChecksAndRemovals) {
    m_root.write("/tmp/f", "1");
    EXPECT_EQ(check_file_exist("/tmp/f"), 1);
    EXPECT_EQ(check_file_exist("/tmp/g"), 0);
    EXPECT_EQ(check_file_exist(nullptr), 0);
    // A missing file (-2) is told apart from a null path (-1), whereas check_file_exist answers 0
    // to both.
    EXPECT_EQ(remove_file_exist("/tmp/g"), -2);
    EXPECT_EQ(remove_file_exist(nullptr), -1);
    EXPECT_EQ(remove_file_exist("/tmp/f"), 0);
    EXPECT_FALSE(m_root.exists("/tmp/f"));
}

TEST_F(ConfigPathsTest, FirmwareNameParse) {
    struct Case {
        const char* src;
        int len;
        int want;
        const char* out;
    } cases[] = {
        {"/mnt/mmc0/program/a.img", 64, 0, "a.img"},
        {"/mnt/mmc0/program/fw.img.part", 64, 0, "fw.img"},
        {"/mnt/mmc0/program/abc", 64, -1, ""},
        {"/mnt/mmc0/program/firmware.bin", 64, -1, ""},
        {"noslash.img", 64, -1, ""},
        {"/x/longname.img", 8, -1, ""},
    };
    for (const Case& c : cases) {
        char out[64];
        // The filler makes the "" rows prove that a rejected name also clears the output.
        memset(out, 'z', sizeof out);
        // The length passed is the row's own, not the buffer's 64: "longname.img" has 12
        // characters and is refused at 8, though the real buffer would hold it.
        EXPECT_EQ(get_str_parse_new_fw_name(c.src, out, c.len), c.want) << c.src;
        EXPECT_STREQ(out, c.out) << c.src;
    }
    CLogCapture logs;
    char out[64];
    get_str_parse_new_fw_name("/p/abc", out, sizeof out);
    EXPECT_TRUE(logs.Contains("file-name length too long, 4"));
    EXPECT_EQ(get_str_parse_new_fw_name(nullptr, out, sizeof out), -1);
}

TEST_F(ConfigPathsTest, NetTmpRemovesOnlyStaleClips) {
    Cards(1, 1);
    GetGlobalRegister()->net_service_type = 1;
    m_root.write("/mnt/mmc1/tmp/work/a.mdn", "1");
    m_root.write("/mnt/mmc1/tmp/work/b.mdn", "2");
    m_root.write("/mnt/mmc1/tmp/work/keep.txt", "3");
    m_root.write("/mnt/mmc1/tmp/work/.hidden.mdn", "4");  // *.mdn does not match dot files
    // A directory whose name matches the pattern must stay, since rm -f without -r removes no
    // directories.
    m_root.mkdirs("/mnt/mmc1/tmp/work/dir.mdn");
    m_root.write("/tmp/outside.mdn", "keep");
    // The link matches *.mdn, so the link itself goes while the file it points to keeps its
    // content. symlink() is called directly, hence the host paths for both ends.
    ASSERT_EQ(
        ::symlink(m_root.host("/tmp/outside.mdn").c_str(), m_root.host("/mnt/mmc1/tmp/work/l.mdn").c_str()),
        0);
    CLogCapture logs;
    EXPECT_EQ(make_folder_net_tmp(), 0);
    EXPECT_TRUE(logs.Contains("CMD : rm -f /mnt/mmc1/tmp/work/*.mdn"));
    EXPECT_TRUE(m_root.exists("/mnt/mmc1/tmp/work/.hidden.mdn"));
    EXPECT_TRUE(m_root.exists("/mnt/mmc1/tmp/work/dir.mdn"));
    EXPECT_FALSE(m_root.exists("/mnt/mmc1/tmp/work/l.mdn"));
    EXPECT_FALSE(m_root.exists("/mnt/mmc1/tmp/work/a.mdn"));
    EXPECT_FALSE(m_root.exists("/mnt/mmc1/tmp/work/b.mdn"));
    EXPECT_TRUE(m_root.exists("/mnt/mmc1/tmp/work/keep.txt"));
    EXPECT_EQ(m_root.read("/tmp/outside.mdn"), "keep");
}

TEST_F(ConfigPathsTest, NetTmpCreatesFoldersOnlyForFleetUploader) {
    Cards(1, 0);
    GetGlobalRegister()->net_service_type = 2;
    make_folder_net_tmp();
    EXPECT_FALSE(m_root.exists("/mnt/mmc0/tmp/work"));
    // Only the service type changes between the two calls, so it alone decides whether the work
    // folder is made.
    GetGlobalRegister()->net_service_type = 1;
    EXPECT_EQ(make_folder_net_tmp(), 0);
    EXPECT_TRUE(m_root.exists("/mnt/mmc0/tmp/work"));
}

TEST_F(ConfigPathsTest, ProgramFolderRecreatedWithoutFollowingLinks) {
    Cards(1, 0);
    m_root.write("/mnt/mmc0/program/old.img", "old");
    m_root.write("/tmp/elsewhere/precious", "p");
    // A recursive delete that followed this link would destroy the file in /tmp/elsewhere.
    ASSERT_EQ(::symlink(m_root.host("/tmp/elsewhere").c_str(), m_root.host("/mnt/mmc0/program/link").c_str()),
              0);
    EXPECT_EQ(make_folder_program("/mnt/mmc0/program"), 0);
    EXPECT_TRUE(m_root.exists("/mnt/mmc0/program"));
    EXPECT_FALSE(m_root.exists("/mnt/mmc0/program/old.img"));
    EXPECT_EQ(m_root.read("/tmp/elsewhere/precious"), "p");
    // With the card and path unchanged, this status value alone makes the call refuse. It is set
    // last because the earlier call has to succeed.
    GetGlobalRegister()->sys_status = 16;
    EXPECT_EQ(make_folder_program("/mnt/mmc0/program"), -1);
}

TEST_F(ConfigPathsTest, DeviceInfoFolderDropsRenewedCopies) {
    Cards(1, 0);
    EXPECT_EQ(make_folder_device_info(), 0);
    EXPECT_TRUE(m_root.exists("/mnt/mmc0/device_info"));
    for (const char* name : {"vehicleid.ini", "setting.ini", "angleInfo.ini", "drid.ini", "driver.inf",
                             "version.ini", "dmi.ini", "phonenumber.ini", "sdid.ini"})
        m_root.write(std::string("/mnt/mmc0/device_info/") + name, "x");
    // The first call made the folder; this one finds it filled with nine files. Six must go and
    // three stay, which shows that removal goes by name and the folder is not simply emptied.
    make_folder_device_info();
    for (const char* name :
         {"vehicleid.ini", "setting.ini", "angleInfo.ini", "drid.ini", "driver.inf", "version.ini"})
        EXPECT_FALSE(m_root.exists(std::string("/mnt/mmc0/device_info/") + name)) << name;
    for (const char* name : {"dmi.ini", "phonenumber.ini", "sdid.ini"})
        EXPECT_TRUE(m_root.exists(std::string("/mnt/mmc0/device_info/") + name)) << name;
}

}  // namespace
