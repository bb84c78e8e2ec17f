/*
 * Runs the log record builders and writers against a temporary root and compares what reaches the
 * card byte for byte. A test calls a builder or hands over a record, flushes the log's writer
 * where the record may be queued, then reads the log file back and checks the slot, the header's
 * offset to the newest record and the captured trace text. Clock, time zone and global state come
 * from the fixture, so a record's bytes depend on its type, its data and its position in the file.
 * Other tests stall or refuse card writes to show which threads may not wait, how a full queue
 * behaves and how few writes a new file takes.
 */
#include "log_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "dr_log.h"
#include "log_fixture.h"
#include "micom.h"
#include "micom_signal.h"
#include "sim_fault.h"
#include "timer.h"
#include "watchdog.h"

namespace logtest {
namespace {

using LogRecords = LogFixture;

// Each builder's record as it lands in system.log (index = position in the table, time kNow, UTC).
TEST_F(LogRecords, EveryKindHasItsGoldenBytes) {
    // The builders take these values from the global state, not from arguments, so they must be
    // set before the table runs. For example, config_source 3 is byte 20 of the config_load_info
    // record with the path from byte 24, and "EC25" follows the comma after the IMEI.
    GetGlobalRegister()->config_source = 3;
    GetGlobalRegister()->sys_status = 2;
    strcpy(GetGlobalRegister()->modem_info, "EC25");
    GetGlobalSystem()->SetLoadConfigPath("/opt/app/default_config/setting.ini");
    GetGlobalSystem()->SetDRID(reinterpret_cast<const unsigned char*>("DR0123456789"));
    GetGlobalSystem()->SetVersion(reinterpret_cast<const unsigned char*>("ZN3300_V1.02.03"));

    struct Case {
        const char* name;
        std::function<void()> build;
        // The whole 64-byte slot as 128 hex digits, the last four being the CRC over the 62 bytes
        // before it.
        const char* golden;
        const char* confirmation;
    };
    // Order matters: a record's index is its row number, and the CRC covers the index, so a row
    // inserted in the middle changes the golden bytes of those after it. Fields are little-endian:
    // magic at byte 0, index at 4, type at 8, time at 12, data from 20, CRC at 62. In temp_pw_ctrl
    // the -5 therefore appears as fbffffff, and kNow as 00000065 in every row.
    const Case cases[] = {
        {"bootup", [] { make_log_bootup(); },
         "4b43434300000000010000000000006500000000000000000000030200000000"
         "0000000000000000000000000000000000000000000000000000000000009c4f",
         "write log : boot-up"},
        {"shutdown", [] { make_log_shutdown(); },
         "4b43434301000000020000000000006500000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000008faf",
         "write log : shutdown"},
        {"shutdown_flag", [] { make_log_shutdown_flag(2); },
         "4b43434302000000030000000000006500000000020000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000050a4",
         "write log : shutdown_flag(2)"},
        {"recordOn", [] { make_log_recordOn(); },
         "4b43434303000000040000000000006500000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000cda2",
         "write log : record-on"},
        {"fwupgrade_3G",
         [] {
             // Each version has 20 bytes in the record, the old one from byte 20 and the new one
             // from byte 40. The initialisers fill the rest of both arrays with zeros, which the
             // golden bytes rely on.
             const unsigned char old_v[20] = "1.0.0", new_v[20] = "1.0.1";
             make_log_fwupgrade_3G(old_v, new_v, 1);
         },
         "4b43434304000000060000000000006500000000312e302e3000000000000000"
         "0000000000000000312e302e31000000000000000000000000000000000139af",
         "write log : fwupgrade"},
        {"cfg_update", [] { make_log_cfg_update(1, 4, 2, 1); },
         "4b43434305000000070000000000006500000000010402010000000000000000"
         "000000000000000000000000000000000000000000000000000000000000f0e1",
         "write log : cfg-up"},
        {"wdt_shutdown", [] { make_log_wdt_shutdown(LOG_WDT_THREAD_HANG, 0x1001); },
         "4b43434306000000110000000000006500000000006000000110000000000000"
         "000000000000000000000000000000000000000000000000000000000000b328",
         "write log : watchdog shutdown"},
        {"imei_update", [] { make_log_imei_update("356938035643809", 1); },
         "4b43434307000000210000000000006500000000013335363933383033353634"
         "333830392c454332350000000000000000000000000000000000000000009300",
         "write log : imei-up OK"},
        {"meid_update", [] { make_log_meid_update("A0000012345678", 0); },
         "4b43434308000000210000000000006500000000004130303030303132333435"
         "3637382c45433235000000000000000000000000000000000000000000008b29",
         "write log : meid-up NG"},
        {"temp_pw_ctrl", [] { make_log_temp_pw_ctrl(1, 2, 85, -5, 0); },
         "4b43434309000000220000000000006500000000010000000200000055000000"
         "fbffffff00000000000000000000000000000000000000000000000000008b9c",
         "write log : temp-pw-ctrl 1->2, temp_sensor(85), temp_3g(-5), err_code(0)"},
        {"temp_ap_ctrl", [] { make_log_temp_ap_ctrl(2, 0, 70, 60, 1); },
         "4b4343430a0000002d0000000000006500000000020000000000000046000000"
         "3c00000001000000000000000000000000000000000000000000000000003862",
         "write log : temp-ap-ctrl 2->0, temp_sensor(70), temp_3g(60), err_code(1)"},
        {"rawbuffer_err", [] { make_log_rawbuffer_err(3, -1); },
         "4b4343430b0000000010000000000065000000000800000003000000ffffffff"
         "00000000000000000000000000000000000000000000000000000000000005be",
         "write log : rawbuffer error"},
        {"config_load_info", [] { make_log_config_load_info(); },
         "4b4343430c0000001d0000000000006500000000030000002f6f70742f617070"
         "2f64656661756c745f636f6e6669672f73657474696e672e696e69000000cdf7",
         "write log : cfg-load-info"},
        {"event_detect", [] { make_log_event_detect(28); },
         "4b4343430d0000002700000000000065000000001c0000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000d84a",
         "write log : event(28) detected"},
        {"notify_event_fail", [] { make_log_notify_event_fail(7); },
         "4b4343430e000000280000000000006500000000070000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000d9d1",
         "write log : event(7) detected"},
        {"micom_pfd", [] { make_log_micom_pfd(); },
         "4b4343430f0000000d0000000000006500000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000004236",
         "write log : micom-pfd"},
        {"micom_info", [] { make_log_micom_info(-2, "MCU v1.2.3, BF(1)"); },
         "4b43434310000000230000000000006500000000fe4d43552076312e322e332c"
         "204246283129000000000000000000000000000000000000000000000000e871",
         "write log : micom info"},
        {"micom_acc_change", [] { make_log_micom_acc_change(1); },
         "4b43434311000000240000000000006500000000010000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000031b5",
         "write log : micom acc-change(1)"},
        {"system_drid", [] { make_log_system_drid(); },
         "4b43434312000000250000000000006500000000445230313233343536373839"
         "00000000000000000000000000000000000000000000000000000000000015e0",
         "write log : system drid(DR0123456789)"},
        {"fw_version", [] { make_log_fw_version(); },
         "4b434343130000002600000000000065000000005a4e333330305f56312e3032"
         "2e3033000000000000000000000000000000000000000000000000000000c568",
         "write log : fw version(ZN3300_V1.02.03)"},
        // Layouts whose writers report them elsewhere: no confirmation line of their own.
        {"recordOff", [] { make_log_recordOff(); },
         "4b43434314000000050000000000006500000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000001f05",
         ""},
        {"gps_time_sync", [] { make_log_gps_time_sync(1700000000, 1700000005, 0); },
         "4b434343150000000a000000000000650000000000f153650000000005f15365"
         "000000000000000000000000000000000000000000000000000000000000d30d",
         ""},
        {"cam_loss", [] { make_log_cam_loss(2, 0); },
         "4b434343160000000e0000000000006500000000020000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000d2c3",
         ""},
        {"sd_format", [] { make_log_sd_format(1); },
         "4b434343170000000f0000000000006500000000010000000200000000000000"
         "000000000000000000000000000000000000000000000000000000000000a5d5",
         ""},
        {"time_set", [] { make_log_time_set(1700000100, -1); },
         "4b4343431800000010000000000000650000000064f1536500000000ffffffff"
         "ffffffff0000000000000000000000000000000000000000000000000000d949",
         ""},
        {"net_error", [] { make_log_net_error(LOG_ERR_NETWORK, 1, 2, 3); },
         "4b43434319000000001000000000006500000000070000000100000002000000"
         "030000000000000000000000000000000000000000000000000000000000a988",
         ""},
    };
    // SetUp has already made this call, so a repeated one must return 0 as well.
    ASSERT_EQ(0, sys_log_sem_init());
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        // A fresh capture per row, so a confirmation line left by an earlier builder cannot
        // satisfy this one.
        CLogCapture cap;
        c.build();
        // Flushing after each row also keeps the order: record i is on the card before the next
        // builder runs, so it lands in slot i.
        ASSERT_EQ(0, sys_log_deferred_flush(5000));  // the records that go through the log's writer
        const std::string f = system_log();
        // The 64-byte header comes before the slots, so row 4 (fwupgrade_3G) is read at 64 + 64 *
        // 4 = 320.
        EXPECT_EQ(c.golden, hex(f.substr(64 + 64 * i, 64))) << c.name;
        // The header holds the newest record's byte offset from the start of the file, not its
        // slot number; after the first row it is 64.
        EXPECT_EQ(64 + 64 * i, header_of(f).offset) << c.name;
        EXPECT_TRUE(cap.Contains(c.confirmation)) << c.name << ": " << cap.Text();
    }
    // The raw-buffer error went to system.log; error.log was never made.
    EXPECT_FALSE(m_root.exists("/mnt/mmc0/log/error.log"));
}

// Threads that must never wait for the card act first and hand their record on: with every
// card write stalled, the power failure and the watchdog trip set the stop bit at once, ACC
// reports keep the protocol thread free, and the records still reach the card afterwards.
TEST_F(LogRecords, StalledCardHoldsNoThreadThatMustNotWait) {
    get_micom_ctx()->version_ack = 1;
    // The ignition starts as on, so that the reports of 0 below are a change and give a record.
    GetGlobalStatus()->SetACCStatus(1);
    struct Case {
        const char* name;
        std::function<void()> act;
        // True where the act must leave the terminate bit set; for a false row the bit is not
        // checked.
        bool stops;
        // Type expected of the newest record once the card answers again.
        uint32_t type;
    };
    const Case cases[] = {
        {"MC_SHUTDOWN", [] { OnNewMicom(91, 0); }, true, LOG_TYPE_MICOM_PFD},
        {"three ACC-off reports",
         [] {
             for (int i = 0; i < 3; i++) OnNewMicom(92, 0);
         },
         false, LOG_TYPE_MICOM_ACC_CHANGE},
        {"timer hang branch",
         [] {
             // The thread is registered but does not report again, so to the watchdog it hangs as
             // the simulated seconds go by.
             thread_wdt_register(THREAD_ID_RECORD, 1);
             GetGlobalRegister()->boot_status = 2;
             // Up to 70 seconds pass by feeding the timer its next time, without real waiting. The
             // loop ends at the trip; if none comes, it runs out and the check of the stop bit
             // fails.
             for (unsigned n = 0; n < 70 && !(GetGlobalRegister()->sys_status & SYS_STATUS_TERMINATE); n++)
                 TimerSecond(1, kNow + n);
         },
         true, LOG_TYPE_WATCHDOG},
    };
    for (const Case& c : cases) {
        // Clears the stop bit left by the row before. Otherwise the timer row would end its loop
        // before the first TimerSecond, and the check of the bit would pass without a trip.
        GetGlobalRegister()->sys_status = 0;
        GetGlobalStatus()->SetJBPowerOffStatus(0);
        // Must come before the act, because the timer row registers its thread inside the act.
        thread_wdt_ctx_clear();
        timer_clear();
        // A card write now takes a minute (until the faults are cleared): an act that waited for
        // one would take that long, one that does not returns well within the bound below,
        // which only a hang, never a busy host, exceeds.
        sim_fault_stall_writes("/mnt/mmc0", 60000);
        // Only the act is timed; the flush further down does wait for the card.
        auto t0 = std::chrono::steady_clock::now();
        c.act();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(took, 30.0) << c.name;
        if (c.stops) {
            EXPECT_EQ(SYS_STATUS_TERMINATE, GetGlobalRegister()->sys_status & SYS_STATUS_TERMINATE) << c.name;
        }
        // The stall has to go before the flush: one write held for 60 s would outlast the flush's
        // 20 s limit.
        sim_fault_clear_path_faults();
        ASSERT_EQ(0, sys_log_deferred_flush(20000)) << c.name;
        const std::string f = system_log();
        // The slot is found through the header because the file keeps growing from row to row, so
        // no fixed offset would fit them all.
        EXPECT_EQ(c.type, record_at(f, header_of(f).offset).type) << c.name;
    }
}

// A full hand-over queue drops records with one counted line, and says when it takes them
// again, so the next overflow is logged at once.
TEST_F(LogRecords, FullHandOverQueueSaysWhenItTakesRecordsAgain) {
    SYSTEM_LOG rec{};
    rec.type = LOG_TYPE_WATCHDOG;
    CLogCapture cap;
    // With each write held for a second, the writer cannot empty the queue as fast as the loop
    // below fills it.
    sim_fault_stall_writes("/mnt/mmc0", 1000);
    int dropped = 0;
    // A non-zero return means the record was dropped. The test depends on 40 being more than the
    // queue takes, not on its exact size.
    for (int i = 0; i < 40; i++)
        if (WriteLogDeferred(&rec, LOG_FILE_SYSTEM) != 0) dropped++;
    EXPECT_GT(dropped, 0);
    sim_fault_clear_path_faults();
    ASSERT_EQ(0, sys_log_deferred_flush(20000));
    // The queue is empty after the flush, so this record must be accepted. It is the first one
    // taken after the overflow, which gives the recovery line an occasion to be written.
    EXPECT_EQ(0, WriteLogDeferred(&rec, LOG_FILE_SYSTEM));
    ASSERT_EQ(0, sys_log_deferred_flush(20000));
    const std::string text = cap.Text();
    EXPECT_NE(text.find("log writer queue full"), std::string::npos) << text;
    EXPECT_NE(text.find("log writer queue takes records again (ended after"), std::string::npos) << text;
}

// The main loop makes a missing log file: on a slow card each call waits the card's delay, so the
// file takes a few calls (its header, its empty slots, its sync), not one a slot, or a stop asked
// meanwhile waits for a thousand of them. Past those calls the card refuses every write here.
TEST_F(LogRecords, ANewLogFileTakesTheCardAFewCallsOnly) {
    m_root.mkdirs("/mnt/mmc0/log");
    // The first 3 writes below the log directory succeed and the later ones fail with EIO, so a
    // file written slot by slot would stop far short of its full size.
    sim_fault_fail_writes_after("/mnt/mmc0/log/", EIO, 3, -1);
    // CreateLogFile reports success as 1, unlike WriteErrorLogEx and WriteLogDeferred, which
    // return 0.
    EXPECT_EQ(1, CreateLogFile(LOG_DEVICE_SD));
    sim_fault_clear_path_faults();
    const std::string s = system_log();
    EXPECT_EQ(static_cast<size_t>(LOG_FILE_SIZE), s.size());
    // The slots must read as zeros; the header in front of them is left out of this comparison.
    EXPECT_EQ(std::string(LOG_SLOT_COUNT * LOG_SLOT_SIZE, '\0'), s.substr(LOG_FIRST_SLOT));
}

// An error record goes through the same slot layout but into a file of its own, with its own index
// starting at 0 and its own kind in the header. The code and the two data words follow as 32-bit
// values: 5, 10 (0a) and 20 (14).
TEST_F(LogRecords, ErrorRecordGoesToErrorLog) {
    CLogCapture cap;
    EXPECT_EQ(0, WriteErrorLogEx(LOG_ERR_SD, 10, 20));
    EXPECT_TRUE(cap.Contains("@@@@@@@@@ WriteErrorLogEx... code:5, data1:10, data2:20"));
    EXPECT_TRUE(cap.Contains("system log type \t= 0x1000, log : error,code : SD error"));
    const std::string e = error_log();
    EXPECT_EQ(
        "4b43434300000000001000000000006500000000050000000a00000014000000"
        "000000000000000000000000000000000000000000000000000000000000c1bf",
        hex(e.substr(64, 64)));
    EXPECT_EQ(LOG_KIND_ERROR, header_of(e).kind);
    EXPECT_FALSE(m_root.exists("/mnt/mmc0/log/system.log"));
}

// The text field runs from byte 21 to byte 61, between the result flag at byte 20 and the CRC at
// byte 62. That is 41 bytes: at most 40 characters and a closing zero. The identity comes first,
// then a comma and the modem information as far as they fit.
TEST_F(LogRecords, ModemIdentityTextLimits) {
    strcpy(GetGlobalRegister()->modem_info, "MODEM-INFO");
    const std::string i39(39, '1'), i40(40, '2');
    // 39 digits and the comma make exactly 40 characters, so nothing of "MODEM-INFO" gets in.
    make_log_imei_update(i39.c_str(), 1);                   // room only for the ","
    make_log_imei_update(i40.c_str(), 1);                   // neither "," nor modem information
    make_log_imei_update(std::string(60, '3').c_str(), 1);  // cut at 40
    const std::string f = system_log();
    EXPECT_EQ(
        "4b43434300000000210000000000006500000000013131313131313131313131"
        "313131313131313131313131313131313131313131313131313131312c007504",
        hex(f.substr(64, 64)));
    EXPECT_EQ(  // without the CRC, which changes with the index
        "4b43434301000000210000000000006500000000013232323232323232323232"
        "323232323232323232323232323232323232323232323232323232323200",
        hex(f.substr(128, 62)));
    // Third record, at 64 + 2 * 64 = 192. The 41st byte must be the closing zero, so the 60 digits
    // have not run on into the CRC.
    EXPECT_EQ(std::string(40, '3') + '\0', f.substr(192 + 21, 41));
    // Without modem information the text stands alone.
    GetGlobalRegister()->modem_info[0] = 0;
    // An empty modem_info also drops the comma: "ABC" is followed by 38 zeros, which fill the 41
    // bytes.
    make_log_meid_update("ABC", 1);
    EXPECT_EQ(std::string("ABC") + std::string(38, '\0'), system_log().substr(256 + 21, 41));
}

// The upgrade record arrives as a file with its own time. make_log_fwupgrade reads and checks it
// while the log is not ready, and log_init later brings it to the card and removes the file.
TEST_F(LogRecords, UpgradeRecordFromTheUpgraderKeepsItsTime) {
    struct Case {
        const char* name;
        uint32_t magic;
        uint32_t type;
        // Whether log_init must put the record into system.log.
        bool written;
    };
    const Case cases[] = {
        {"upgrade record", LOG_RECORD_MAGIC, LOG_TYPE_FW_UPGRADE, true},
        {"other type", LOG_RECORD_MAGIC, LOG_TYPE_CONFIG_UPDATE, false},
        {"wrong magic", 0x12345678, LOG_TYPE_FW_UPGRADE, false},
    };
    for (const Case& c : cases) {
        // Every row needs a fresh state, so the fixture is taken down and set up by hand. The
        // order keeps the framework's own calls paired: its SetUp is closed here, and the last
        // SetUp in the loop is closed by its TearDown.
        TearDown();
        // The root is the same for all rows, so the old log has to go or its records would be
        // found again. It goes after TearDown, whose flush may still write into it.
        unlink(m_root.host("/mnt/mmc0/log/system.log").c_str());
        m_state.reset();
        SetUp();
        // Set after SetUp, which puts the zone back to UTC. "JST-9" means nine hours east of UTC,
        // and the record stores this as 540 minutes, the bytes 1c02 at offset 16.
        set_tz("JST-9");
        GetGlobalRegister()->log_ready = 0;  // made at start, before the card may be written
        SYSTEM_LOG up;
        memset(&up, 0, sizeof(up));
        up.magic = c.magic;
        up.type = c.type;
        // Differs from the fixed clock on purpose: 1600000000 is 0x5f5e1000, seen as 00105e5f in
        // the golden bytes, where a record stamped anew would show kNow.
        up.time = 1600000000;
        memcpy(up.data, "V1.00", 5);
        memcpy(up.data + 20, "V2.00", 5);
        // The file is the bare 64-byte record with index and CRC still zero; the CRC in the golden
        // bytes is filled in on the way to the card.
        m_root.write(UPGRADE_LOG_PATH, std::string(reinterpret_cast<const char*>(&up), sizeof(up)));
        CLogCapture cap;
        make_log_fwupgrade();
        // The versions are traced for the refused rows too; those get the error line checked next
        // in addition.
        EXPECT_TRUE(cap.Contains("log.old_version = V1.00, log.new_version = V2.00")) << c.name;
        EXPECT_EQ(!c.written, cap.Contains("error : upgrage_log data")) << c.name;
        log_init();
        EXPECT_FALSE(m_root.exists(UPGRADE_LOG_PATH)) << c.name;  // removed after the flush
        const std::string f = system_log();
        if (c.written) {
            EXPECT_EQ(
                "4b434343000000000600000000105e5f1c02000056312e303000000000000000000000000000000056322e3030"
                "0000000000000000000000000000000000080c",
                hex(f.substr(64, 64)));
        } else {
            // Offset 0 means no record was written, since the first one would set it to 64.
            EXPECT_EQ(0u, header_of(f).offset) << c.name;
        }
    }
    // No upgrader file: nothing at all.
    CLogCapture cap;
    // The last row's log_init has removed the upgrader's file, so there is none to find here.
    make_log_fwupgrade();
    EXPECT_FALSE(cap.Contains("DETECT FW UPGRADE LOG"));
}

// The names are checked at the edges of their ranges: types 1 and 45 have one while 0 and 46 do
// not, and error codes 5 and 9 have one while 4 and 10 do not.
TEST_F(LogRecords, TypeAndCodeNames) {
    EXPECT_STREQ("log : boot", log_type_name(1));
    EXPECT_STREQ("log : STORAGE_RECOVERY", log_type_name(44));
    EXPECT_STREQ("log : temp ap ctrl", log_type_name(45));
    EXPECT_STREQ("log : unknown", log_type_name(0));
    EXPECT_STREQ("log : unknown", log_type_name(46));
    EXPECT_STREQ("code : SD error", log_error_code_name(5));
    EXPECT_STREQ("code : system error", log_error_code_name(9));
    EXPECT_STREQ("code : unknown", log_error_code_name(4));
    EXPECT_STREQ("code : unknown", log_error_code_name(10));

    // An unknown type is named so in the trace and written like any other.
    SYSTEM_LOG r;
    memset(&r, 0, sizeof(r));
    r.type = 99;
    CLogCapture cap;
    // WriteLog returns 1 on success and writes directly, so the record can be read back without a
    // flush. Type 99 is traced as 0x0063 and sits in the first slot, at byte 64.
    EXPECT_EQ(1, WriteLog(&r, LOG_DEVICE_SD));
    EXPECT_TRUE(cap.Contains("system log type \t= 0x0063, log : unknown"));
    EXPECT_EQ(99u, record_at(system_log(), 64).type);
}

}  // namespace
}  // namespace logtest
