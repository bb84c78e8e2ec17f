// Modem facts: the IMEI and MEID reports with the device record, the dmi.ini files and their log
// records; the module temperature; the phone number files.
#include "net_modem.h"

#include <gtest/gtest.h>

#include <string>

#include "dmi.h"
#include "dr_log.h"
#include "global_data.h"
#include "model.h"
#include "sys_log.h"
#include "sim_mtd.h"
#include "temp_root.h"
#include "test_text.h"

namespace {

// Fixture for the modem reports: a simulated flash device holding a known factory record, a
// temporary root with the two folders that receive dmi.ini, and a GlobalData of its own. Reports
// in the tests are judged against that record, whose IMEI is 356938035643809 and whose MEID is not
// set.
class NetModem : public ::testing::Test {
protected:
    void SetUp() override {
        gbl = &m_global;
        // The module keeps facts between calls, so they are cleared here; the temperature test
        // counts on reading 0 before its first report.
        net_modem_reset();
        sys_log_sem_init();  // the log records are written under it
        sim_mtd_register();
        // Six erase blocks of 16384 bytes. The failed write test marks blocks 0 to 5 bad, so its
        // loop must follow this count.
        sim_mtd_geometry_t geometry;
        geometry.erasesize = 16384;
        geometry.blocks = 6;
        ASSERT_EQ(sim_mtd_setup("/dev/mtd6", geometry), 0);
        // The fields are set with a last argument of 0; the closing SetDRID passes 1 and has its
        // result checked. The tests read the record back through a new CDMI, so what counts is
        // what reached the device and not what this object holds.
        CDMI factory;
        factory.SetManufacture("Orva", 0);
        factory.SetProductName("RZ6", 0);
        factory.SetVersionNumver("V1", 0);
        factory.SetSerialNumver("DR0042", 0);
        factory.SetIMEI("356938035643809", 0);
        factory.SetOEM("V1,1.0", 0);
        ASSERT_EQ(factory.SetDRID("DR0042", "", 1), 0);
        GetGlobalSystem()->SetSD_count(1);
        // Index 0 makes /mnt/mmc0 the card that gets device_info/dmi.ini. No folder is made for
        // /mnt/mmc1, which the card failure test uses.
        GetGlobalSystem()->SetSD_P1_idx(0);
        m_root.mkdirs("/tmp/system/loading_info");
        m_root.mkdirs("/mnt/mmc0/device_info");
    }
    // The simulated flash and the model outlive the fixture. model_init undoes the model set by
    // the phone number test, and gbl is cleared before m_global is destroyed.
    void TearDown() override {
        sim_mtd_reset();
        model_init();
        gbl = nullptr;
    }
    // Builds the whole expected dmi.ini, to be compared byte for byte, CRLF line ends included.
    // The file has one identity line, IMEI or MEID, between the serial number and the OEM strings.
    static std::string DmiIni(const char* key, const char* value) {
        return std::string("[DMI]\r\nMANUFACTURE=Orva\r\nPRODUCT_NAME=RZ6\r\nVERSION_NUMBER=V1\r\n"
                           "SERIAL_NUMBER=DR0042\r\n") +
               key + "=" + value + "\r\nOEM_STRINGS=V1,1.0\r\n";
    }

    GlobalData m_global;
    TempRoot m_root;
};

TEST_F(NetModem, SameImeiLogsOncePerRun) {
    // The card already holds the file that the report would produce, so neither the record nor the
    // card gives a reason to log a difference.
    m_root.write("/mnt/mmc0/device_info/dmi.ini", DmiIni("IMEI", "356938035643809"));
    CLogCapture log;
    char imei[] = "356938035643809";
    net_current_imei(imei);
    net_current_imei(imei);
    // The first report leaves a log record even though nothing changed; the second, with the same
    // IMEI, adds none.
    EXPECT_EQ(count_of(log.Text(), "write log : imei-up OK"), 1) << log.Text();
    EXPECT_EQ(count_of(log.Text(), "Dbg (identity_report"), 2);  // "@@@ Current IMEI" each time
    EXPECT_FALSE(log.Contains("Correcting IMEI")) << log.Text();
    EXPECT_FALSE(log.Contains("Diff IMEI")) << log.Text();
    EXPECT_EQ(m_root.read("/tmp/system/loading_info/dmi.ini"), DmiIni("IMEI", "356938035643809"));
}

TEST_F(NetModem, NewImeiCorrectsTheRecordAndBothFiles) {
    {
        // Plants a MEID beside the factory IMEI, so that the empty ReadMEID below shows it was
        // cleared and not just absent. The scope ends this object before the report is made.
        CDMI dmi;
        ASSERT_EQ(dmi.SetMEID("A0000000000001", 1), 0);
    }
    CLogCapture log;
    net_current_imei("490154203237518");
    CDMI stored;
    EXPECT_STREQ(stored.ReadIMEI(), "490154203237518");
    EXPECT_STREQ(stored.ReadMEID(), "");
    EXPECT_EQ(m_root.read("/tmp/system/loading_info/dmi.ini"), DmiIni("IMEI", "490154203237518"));
    EXPECT_EQ(m_root.read("/mnt/mmc0/device_info/dmi.ini"), DmiIni("IMEI", "490154203237518"));
    EXPECT_TRUE(log.Contains("@@@ Correcting IMEI. [490154203237518] @@@")) << log.Text();
    // The brackets after dmi.ini are empty because the card has no such file before this first
    // report.
    EXPECT_TRUE(log.Contains("@@@ Diff IMEI. [490154203237518]/dmi.ini[] @@@")) << log.Text();
    EXPECT_EQ(count_of(log.Text(), "write log : imei-up OK"), 1) << log.Text();
    // A card whose dmi.ini differs again is logged again.
    m_root.write("/mnt/mmc0/device_info/dmi.ini", DmiIni("IMEI", "1"));
    net_current_imei("490154203237518");
    EXPECT_EQ(count_of(log.Text(), "write log : imei-up OK"), 2) << log.Text();
}

// The mirror of the IMEI case: the factory record holds an IMEI and no MEID, so the old value in
// the "Correcting" line is empty and the IMEI must be gone afterwards.
TEST_F(NetModem, NewMeidClearsTheImei) {
    CLogCapture log;
    net_current_meid("A0000000000002");
    CDMI stored;
    EXPECT_STREQ(stored.ReadMEID(), "A0000000000002");
    EXPECT_STREQ(stored.ReadIMEI(), "");
    EXPECT_EQ(m_root.read("/mnt/mmc0/device_info/dmi.ini"), DmiIni("MEID", "A0000000000002"));
    EXPECT_TRUE(log.Contains("@@@ Correcting MEID. [ -> A0000000000002] @@@")) << log.Text();
    EXPECT_TRUE(log.Contains("@@@ Current MEID. [A0000000000002]/[A0000000000002] @@@")) << log.Text();
    EXPECT_EQ(count_of(log.Text(), "write log : meid-up OK"), 1) << log.Text();
}

TEST_F(NetModem, FailedRecordWriteEndsWithAFailedLogRecordAndNoFiles) {
    // With all six blocks bad the new IMEI has nowhere to be stored. The factory record was
    // written in SetUp, before this point.
    for (int block = 0; block < 6; block++) sim_mtd_mark_bad("/dev/mtd6", block, true);
    CLogCapture log;
    net_current_imei("490154203237518");
    EXPECT_TRUE(log.Contains("write log : imei-up NG")) << log.Text();
    // The record comes first: when it cannot be stored, even the copy under /tmp is not written,
    // so no file names an IMEI that the record lacks.
    EXPECT_FALSE(m_root.exists("/tmp/system/loading_info/dmi.ini"));
    EXPECT_FALSE(m_root.exists("/mnt/mmc0/device_info/dmi.ini"));
}

TEST_F(NetModem, CardFileThatCannotBeWrittenIsAFailedLogRecord) {
    GetGlobalSystem()->SetSD_P1_idx(1);  // no /mnt/mmc1
    CLogCapture log;
    net_current_imei("356938035643809");
    EXPECT_TRUE(log.Contains("write log : imei-up NG")) << log.Text();
    // The card's failure does not hold back the copy under /tmp, which is complete although the
    // log record says NG.
    EXPECT_EQ(m_root.read("/tmp/system/loading_info/dmi.ini"), DmiIni("IMEI", "356938035643809"));
}

TEST_F(NetModem, Temperature) {
    // `result` is what the report returns and `kept` is what a later check reads. They differ for
    // an empty text, which returns 0 but leaves the last temperature alone.
    struct Step {
        const char* text;
        int result;
        int kept;
    };
    // The order matters, as the empty text must find 47 still kept from the step before. "-12C" is
    // read up to the letter and gives -12, while "abc" has no digits and does replace the kept
    // value, with 0.
    const Step steps[] = {{"47", 47, 47}, {"", 0, 47}, {"-12C", -12, -12}, {"abc", 0, 0}, {"+9", 9, 9}};
    EXPECT_EQ(check_net_current_temperature(), 0);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.text);
        EXPECT_EQ(net_current_temperature(s.text), s.result);
        EXPECT_EQ(check_net_current_temperature(), s.kept);
    }
}

TEST_F(NetModem, PhoneNumberFilesOnlyOnTheMw4200t) {
    // The model is set before the call because it decides whether the files are made. The RZ6 goes
    // first, while no phonenumber.ini exists that could hide a wrong write.
    model_ctx_set_type(MODEL_RZ6);
    net_current_id("+821012345678");
    EXPECT_FALSE(m_root.exists("/tmp/system/loading_info/phonenumber.ini"));
    model_ctx_set_type(MODEL_MW4200T);
    CLogCapture log;
    net_current_id("+821012345678");
    EXPECT_EQ(m_root.read("/tmp/system/loading_info/phonenumber.ini"), "+821012345678");
    EXPECT_EQ(m_root.read("/mnt/mmc0/device_info/phonenumber.ini"), "+821012345678");
    EXPECT_TRUE(log.Contains("Phone Number (+821012345678)")) << log.Text();
}

TEST_F(NetModem, ModemInfoIsKeptAndSentToSyslog) {
    CLogCapture log;
    net_modem_info("LE910-NA1 20.00.522");
    EXPECT_STREQ(GetGlobalRegister()->modem_info, "LE910-NA1 20.00.522");
    EXPECT_TRUE(log.Contains("@@@ Modem Info. [LE910-NA1 20.00.522] @@@")) << log.Text();
    // A text longer than the register's field is cut: of 300 characters 127 are kept, and nothing
    // of the earlier, shorter text remains.
    net_modem_info(std::string(300, 'v').c_str());
    EXPECT_EQ(std::string(GetGlobalRegister()->modem_info), std::string(127, 'v'));
}

}  // namespace
