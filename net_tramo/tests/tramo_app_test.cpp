// The application: settings from net_config.ini, the working folders, and the outbox files that
// sequences of event words produce (on a given clock).
#include "tramo_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "board.h"
#include "email.h"
#include "sim_fault.h"
#include "sim_fault_hooks.h"
#include "temp_root.h"
#include "tramo_app_fixture.h"
#include "tramo_test_util.h"

namespace {
using tramo_test::Calls;
using tramo_test::TestApp;

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void config(const std::string& ini) { m_root.write("/tmp/net_config.ini", ini); }
    std::vector<std::string> outbox() { return outbox_list(TRAMO_OUTBOX_DIR, true); }
    TempRoot m_root;
};

// Base64 of "s3cret" and of "1234".
const char* kAppIni =
    "[SYSTEM_INFO]\nSD_COUNT=1\nSD_P1_INDEX=0\nVEHICLE_ID=CAR-7\nDRIVER_ID=drv\nDR_ID=DR9\nVERSION=1.2\n"
    "[DEVICE]\nPOWERTYPE=1\n"
    "[3G/LTE]\nNET_3G_SMSC=491710760000\n"
    "[TRAMO]\nNET_TRAMO_EMAIL=dev@tramo.test\nNET_TRAMO_ID=dev\nNET_TRAMO_PASS=czNjcmV0\nNET_TRAMO_USE_SSL=7\n"
    "NET_TRAMO_SMTP_SERVER=mx:465\nNET_TRAMO_SMTP_USE_AUTH=1\nNET_TRAMO_POP3_SERVER=pop:110\n"
    "NET_TRAMO_ADMIN_PASSWORD=MTIzNA==\nNET_TRAMO_POP3_CHECK_INTERVAL=5\n"
    "NET_TRACKING_ENABLE=1\nNET_TRACKING_URL=http:/\nNET_TRAMO_POLICY_NUMBER=PN-1\nNET_TRAMO_CUSTOM1_TITLE=Fleet\n"
    "NET_TRAMO_USER0_EMAIL=ann@x.test\nNET_TRAMO_USER0_SMS=+4915112345678\n"
    "NET_TRAMO_USER0_EMAIL_NOTIFY_ALARM10=1\nNET_TRAMO_USER0_EMAIL_NOTIFY_ALARM0=0\nNET_TRAMO_USER0_EMAIL_NOTIFY_ALARM1=1\n"
    "NET_TRAMO_USER0_EMAIL_ALERT_MANUAL_REC=1\nNET_TRAMO_USER0_SMS_ALERT_MANUAL_REC=1\n"
    "NET_TRAMO_USER0_EMAIL_ALERT_IGNITION_ON=1\nNET_TRAMO_USER0_EMAIL_ALERT_ALARM10=1\nNET_TRAMO_USER0_EMAIL_DAILY=1\n"
    "NET_TRAMO_USER0_EMAIL_ALERT_GSENSOR=1\n"
    "NET_TRAMO_USER3_EMAIL=bob@x.test\nNET_TRAMO_USER3_EMAIL_ALERT_MANUAL_REC=1\nNET_TRAMO_USER3_EMAIL_ALERT_ALARM21=1\n"
    "NET_TRAMO_USER4_EMAIL=no-at-sign\nNET_TRAMO_USER4_EMAIL_ALERT_MANUAL_REC=1\n";

TEST_F(AppTest, SettingsPowerTypeTitlesAndThreadSetUp) {
    config(kAppIni);
    TestApp app;
    ASSERT_EQ(app.InitInstance(), 0);
    const TRAMO_CONFIG& c = app.Config();
    EXPECT_STREQ(c.NET_TRAMO_PASS, "s3cret");
    EXPECT_EQ(c.NET_TRAMO_ADMIN_PASSWORD, 1234);
    EXPECT_EQ(c.CARPULSETYPE, 8);  // missing: its default
    EXPECT_STREQ(c.NET_WIFI_AP, "Orva RD");
    EXPECT_STREQ(c.NET_WIFI_PASSWORD, "");  // no built-in passphrase
    // Power adapter: ALARM0 takes ALARM10, the others are cleared.
    const TRAMO_USER_INFO& u0 = c.users[0];
    EXPECT_EQ(u0.email_notify_alarm0, 1);
    EXPECT_EQ(u0.email_notify_alarm1, 0);
    EXPECT_EQ(u0.email_notify_alarm10, 0);
    EXPECT_EQ(u0.email_alert_alarm0, 1);
    // ALARM21/22 keys exist for user 0 only.
    EXPECT_EQ(c.users[3].email_alert_alarm21, 0);
    // A set title stays; an empty one takes the policy number's.
    EXPECT_STREQ(c.NET_TRAMO_CUSTOM1_TITLE, "Fleet");
    EXPECT_STREQ(c.NET_TRAMO_CUSTOM2_TITLE, "Policy number");
    EXPECT_STREQ(c.NET_TRAMO_CUSTOM2_VALUE, "PN-1");
    EXPECT_STREQ(getenv("VEHICLE_ID"), "CAR-7");
    EXPECT_STREQ(getenv("FW_VERSION"), "1.2");
    // The thread is configured in order; a 6-character tracking URL leaves tracking off.
    EXPECT_EQ(app.calls->log, (std::vector<std::string>{"3g 491710760000", "wifi Orva RD",
                                                        "account mx:465 pop:110 dev@tramo.test dev s3cret 7 1 5",
                                                        "users 1234", "tracking off 60", "execute"}));
    EXPECT_EQ(app.Enabled(), 1);
    app.ExitInstance();
}

TEST_F(AppTest, PowerTypeTable) {
    struct {
        int type;
        int a0, a1, a10;
    } cases[] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 1, 1, 0}, {3, 0, 0, 0}};
    for (auto& k : cases) {
        TRAMO_CONFIG c;
        memset(&c, 0, sizeof c);
        c.POWERTYPE = k.type;
        for (TRAMO_USER_INFO& u : c.users) u.sms_alert_alarm0 = u.sms_alert_alarm1 = u.sms_alert_alarm10 = 1;
        tramo_apply_power_type(&c);
        for (TRAMO_USER_INFO& u : c.users) {
            EXPECT_EQ(u.sms_alert_alarm0, k.a0) << k.type;
            EXPECT_EQ(u.sms_alert_alarm1, k.a1) << k.type;
            EXPECT_EQ(u.sms_alert_alarm10, k.a10) << k.type;
        }
    }
}

TEST_F(AppTest, BootOnFolders) {
    for (int count : {0, 1}) {
        TempRoot root;
        root.write("/tmp/net_config.ini", "[SYSTEM_INFO]\nSD_COUNT=" + std::to_string(count) + "\nSD_P1_INDEX=1\n");
        root.mkdirs("/mnt/mmc1/log");
        root.write("/tmp/network/stale", "x");
        TestApp app;
        app.InitInstance();
        app.BootOnScript();
        struct stat st;
        ASSERT_EQ(bsp_lstat("/tmp/network", &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), count > 0) << count;
        EXPECT_TRUE(root.exists("/tmp/network/outbox"));
        EXPECT_TRUE(root.exists("/tmp/network/inbox"));
        EXPECT_FALSE(root.exists("/tmp/network/stale"));
        EXPECT_EQ(root.exists("/mnt/mmc1/tmp/outbox"), count > 0);
        EXPECT_EQ(bsp_lstat("/tmp/system.log", &st), 0);
        app.ExitInstance();
    }
}

// The boot-on event links the outbox to the card, where an earlier boot may have left mails: the
// sender is told to list it again then, once.
TEST_F(AppTest, BootOnTriggersTheSenderOnce) {
    m_root.write("/tmp/net_config.ini", "[SYSTEM_INFO]\nSD_COUNT=1\nSD_P1_INDEX=0\n");
    m_root.mkdirs("/mnt/mmc0/tmp/outbox");
    TestApp app;
    app.InitInstance();
    EXPECT_EQ(app.calls->triggers, 0);
    app.OnNewEvent(app.now, EVT_BOOT_ON);
    app.OnNewEvent(app.now + 1, EVT_BOOT_ON);
    EXPECT_EQ(app.calls->triggers, 1);
    EXPECT_EQ(app.calls->log.back(), "boot on");
    app.ExitInstance();
}

// A mail file that an earlier run's end cut before it was whole (still under its temporary name)
// goes at boot-on, in the outbox and in the inbox; whole files stay.
TEST_F(AppTest, BootOnDropsOutboxFilesCutByAnEarlierRun) {
    TempRoot root;
    root.write("/tmp/net_config.ini", "[SYSTEM_INFO]\nSD_COUNT=1\nSD_P1_INDEX=0\n");
    root.write("/mnt/mmc0/tmp/outbox/0003_0123456789ABCDEF0123456789ABCDEF.eml.tmp", "From: <a@b>\r\n");
    root.write("/mnt/mmc0/tmp/outbox/0002_FEDCBA9876543210FEDCBA9876543210.eml", "whole");
    root.write("/mnt/mmc0/tmp/outbox/0001_00112233445566778899AABBCCDDEEFF.sms", "To: 1\r\n\r\nx");
    root.write("/mnt/mmc0/tmp/inbox/0004_0123456789ABCDEF0123456789ABCDEF.eml.tmp", "From: <a@b>\r\n");
    root.write("/mnt/mmc0/tmp/inbox/0005_0123456789ABCDEF0123456789ABCDEF.eml", "whole");
    TestApp app;
    app.InitInstance();
    app.BootOnScript();
    EXPECT_FALSE(root.exists("/mnt/mmc0/tmp/outbox/0003_0123456789ABCDEF0123456789ABCDEF.eml.tmp"));
    EXPECT_TRUE(root.exists("/mnt/mmc0/tmp/outbox/0002_FEDCBA9876543210FEDCBA9876543210.eml"));
    EXPECT_TRUE(root.exists("/mnt/mmc0/tmp/outbox/0001_00112233445566778899AABBCCDDEEFF.sms"));
    EXPECT_FALSE(root.exists("/mnt/mmc0/tmp/inbox/0004_0123456789ABCDEF0123456789ABCDEF.eml.tmp"));
    EXPECT_TRUE(root.exists("/mnt/mmc0/tmp/inbox/0005_0123456789ABCDEF0123456789ABCDEF.eml"));
    app.ExitInstance();
}

// ---- event sequences -----------------------------------------------------------------------------
class EventTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        config(kAppIni);
        app.InitInstance();
        app.now = t;
        // Boot-on, then a drive record gives the engine-on time.
        app.OnNewEvent(t, EVT_BOOT_ON);
        st_DRV_FRAME_INFO rec;
        memset(&rec, 0, sizeof rec);
        app.OnNewDrv(engine_on, &rec);
    }
    void TearDown() override { app.ExitInstance(); }
    // One second's word; the clock follows.
    void second(long long word) {
        t++;
        app.now = t;
        app.OnNewEvent(t, word);
    }
    // A queued file as a mail client reads it: SMS files as they are, mails as the decoded
    // "Subject: ..." and "To: ..." lines followed by the decoded text parts.
    std::string file(size_t i) {
        auto files = outbox();
        if (i >= files.size()) return std::string();
        if (files[i].size() > 4 && files[i].compare(files[i].size() - 4, 4, ".sms") == 0) return m_root.read(files[i]);
        return run_command("/usr/bin/python3 -c " +
                           shell_quote("import email,email.policy,sys\n"
                                       "m=email.message_from_bytes(open(sys.argv[1],'rb').read(),policy=email.policy.default)\n"
                                       "print('Subject: '+str(m['Subject']))\nprint('To: '+str(m['To']))\n"
                                       "print('Cc: '+str(m['Cc']))\n"
                                       "[print(p.get_content()) for p in m.walk() if p.get_content_maintype()=='text']") +
                           " " + shell_quote(m_root.host(files[i])));
    }
    TestApp app;
    time_t t = 1700000000;
    long engine_on = 1699999000;  // 2023-11-14 21:56:40 UTC
};

TEST_F(EventTest, PanicAlertsWithSuppressionWindow) {
    second(EVT_IGNITION);
    second(EVT_IGNITION | EVT_PANIC);
    second(EVT_IGNITION);  // closes the second with the panic: its rising edge
    auto files = outbox();
    // Ignition alert (mail) then the panic mail and the panic SMS.
    ASSERT_EQ(files.size(), 3u);
    std::string ign = file(0);
    EXPECT_NE(ign.find("Subject: ALERT > CAR-7 > 2023/11/14-21:56:40"), std::string::npos) << ign;
    EXPECT_NE(ign.find("IGNITION ON"), std::string::npos);
    std::string panic = file(1);
    EXPECT_NE(panic.find("To: ann@x.test\nCc: bob@x.test"), std::string::npos) << panic;
    EXPECT_NE(panic.find("bob@x.test"), std::string::npos);
    EXPECT_EQ(panic.find("no-at-sign"), std::string::npos);
    EXPECT_NE(panic.find("PANIC<br><a href='mailto:dev@tramo.test?subject=P_>_2023/11/14-22:13:"), std::string::npos);
    EXPECT_EQ(file(2), "To: +4915112345678\r\n\r\nALERT > CAR-7 > 2023/11/14-22:13:23 > PANIC");
    // A panic 20 seconds later: nothing; 31 seconds after the first: alerts again.
    for (int i = 0; i < 17; i++) second(EVT_IGNITION);
    second(EVT_IGNITION | EVT_PANIC);
    second(EVT_IGNITION);
    EXPECT_EQ(outbox().size(), 3u);
    for (int i = 0; i < 10; i++) second(EVT_IGNITION);
    second(EVT_IGNITION | EVT_PANIC);
    second(EVT_IGNITION);
    EXPECT_EQ(outbox().size(), 5u);
    // The clock set back an hour: the quiet time is elapsed time, so a panic 31 s after the
    // last alert counts again (on the wall clock it would be held off for the hour).
    t -= 3600;
    app.elapsed_shift = 3600;
    for (int i = 0; i < 29; i++) second(EVT_IGNITION);
    second(EVT_IGNITION | EVT_PANIC);
    second(EVT_IGNITION);
    EXPECT_EQ(outbox().size(), 7u);
    EXPECT_GE(app.calls->triggers, 5);
}

TEST_F(EventTest, HeldAlarmBitAlertsOnceAndStatusIsPassedOn) {
    second(EVT_IGNITION);
    for (int i = 0; i < 40; i++) second(EVT_IGNITION | EVT_ALARM1 | 0x00400000LL | 0x80000000LL);
    // Ignition alert and one ALARM1 alert (user 0's alarm0 flag after the power-type rule).
    auto files = outbox();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(file(1).find("ALARM1"), std::string::npos);
    EXPECT_EQ(app.calls->last_status, (std::vector<int>{1, 0x00400000, 0}));
}

TEST_F(EventTest, KindsAndNothingBeforeBootOnOrAfterIgnitionOff) {
    EXPECT_STREQ(tramo_kind_text(EVT_GSENSOR), "GSENSOR");
    EXPECT_STREQ(tramo_kind_text(0x01000000LL), "SD1 ERROR");
    EXPECT_STREQ(tramo_kind_text(0x04000000LL), "SD2 ERROR");
    EXPECT_STREQ(tramo_kind_text(0x2), "Unknown");
    second(EVT_IGNITION);
    second(EVT_IGNITION | EVT_GSENSOR);
    second(EVT_IGNITION);
    ASSERT_EQ(outbox().size(), 2u);
    EXPECT_NE(file(1).find("GSENSOR"), std::string::npos);
    second(0);
    second(0);  // ignition gone
    EXPECT_EQ(app.Enabled(), 0);
    EXPECT_EQ(app.calls->log.back(), "ignition off");
    second(EVT_PANIC);
    second(0);
    EXPECT_EQ(outbox().size(), 2u);
}

// A shock's word comes stamped with its trigger's second, after the status word of the next
// second: it joins the open second instead of making a second without the ignition bit.
TEST_F(EventTest, WordOfAnEarlierSecondJoinsTheOpenSecond) {
    second(EVT_IGNITION);
    second(EVT_IGNITION);
    app.OnNewEvent(t - 1, EVT_GSENSOR);
    second(EVT_IGNITION);
    second(EVT_IGNITION);
    EXPECT_EQ(app.Enabled(), 1);
    EXPECT_EQ(std::count(app.calls->log.begin(), app.calls->log.end(), "ignition off"), 0);
    ASSERT_EQ(outbox().size(), 2u);  // the ignition alert and the shock's alert
    EXPECT_NE(file(1).find("GSENSOR"), std::string::npos);
    // The clock set back an hour: seconds still close (the panic alert goes out).
    t -= 3600;
    second(EVT_IGNITION | EVT_PANIC);
    second(EVT_IGNITION);
    EXPECT_EQ(outbox().size(), 4u);  // the panic mail and SMS
}

// The recorder's power-off decision comes with no time, and no word follows it: it closes the open
// second at once, and that second's shock gets its alert with the second's own date.
TEST_F(EventTest, APowerOffReportWithNoTimeClosesTheOpenSecond) {
    second(EVT_IGNITION);
    second(EVT_IGNITION | EVT_GSENSOR);
    app.OnNewEvent(0, (long long)(0x2000ULL << 32) | EVT_IGNITION);
    ASSERT_EQ(outbox().size(), 2u);  // the ignition alert and the shock's alert
    const std::string shock = file(1);
    EXPECT_NE(shock.find("GSENSOR"), std::string::npos) << shock;
    EXPECT_EQ(shock.find("1970"), std::string::npos) << shock;
    EXPECT_NE(shock.find("2023/11/14"), std::string::npos) << shock;
}

TEST_F(EventTest, DailyReportOfEarlierDays) {
    m_root.write(TRAMO_EVENT_LOG,
                 "C\t2023/11/13\t10:00:00\tP\tAAAA\t100\t120\t-40\t1980\n"
                 "C\t2023/11/13\t11:00:00\tG\tBBBB\t0\t0\t0\t1000\n"
                 "C\t2023/11/14\t08:00:00\tA1\tCCCC\t50\t0\t0\t1000\n");
    app.set_speed_unit(1);
    second(EVT_IGNITION);
    second(0);  // the ignition edge runs the report
    EXPECT_FALSE(m_root.exists(TRAMO_EVENT_LOG));
    auto files = outbox();
    ASSERT_GE(files.size(), 1u);
    std::string report = file(0);
    EXPECT_NE(report.find("Subject: ID > CAR-7 > DR > 2023/11/14-22:13:22"), std::string::npos) << report;
    EXPECT_NE(report.find("To: ann@x.test\n"), std::string::npos);
    EXPECT_NE(report.find("2023/11/13 > 10:00:00 > P > X=0.1g,Y=-0.0g,Z=1.0g > 62 MPH<br />"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("TOTAL: 3<br />\n</body></html>\n"), std::string::npos);
}

TEST_F(EventTest, DailyReportWaitsWhileTheLogStartsToday) {
    const std::string log = "C\t2023/11/14\t10:00:00\tP\tAAAA\t100\t0\t0\t1000\nC\t2023/11/10\t10:00:00\tP\tB\t1\t0\t0\t1000\n";
    m_root.write(TRAMO_EVENT_LOG, log);
    second(EVT_IGNITION);
    second(0);
    EXPECT_EQ(m_root.read(TRAMO_EVENT_LOG), log);
    EXPECT_EQ(outbox().size(), 1u);  // the ignition alert only
}

// The card fails a read in the middle of the log (after the first stdio buffer of it): no report
// of half the days goes, and the log stays whole for a later one.
TEST_F(EventTest, DailyReportKeepsTheLogTheCardFailsToRead) {
    std::string log;
    for (int i = 0; log.size() < 64 * 1024; i++)
        log += "C\t2023/11/13\t10:00:00\tP\tA" + std::to_string(i) + "\t100\t0\t0\t1000\n";
    m_root.write(TRAMO_EVENT_LOG, log);
    // The log's folder is a link to the card: the fault is armed on the file it leads to.
    const std::string host = board_resolved_host(board_path(TRAMO_EVENT_LOG), true);
    sim_fault_reset();
    sim_fault_fail_reads(host.substr(board_root().size()).c_str(), EIO, 1, -1);
    second(EVT_IGNITION);
    second(0);
    sim_fault_clear_path_faults();
    sim_fault_disable();
    EXPECT_TRUE(m_root.read(TRAMO_EVENT_LOG) == log);
    EXPECT_EQ(outbox().size(), 1u);  // the ignition alert only
}

TEST(SpeedUnit, MilesPerHour) {
    EXPECT_EQ(tramo_display_speed(100, 1), 62);
    EXPECT_EQ(tramo_display_speed(100, 0), 100);
}
}  // namespace
