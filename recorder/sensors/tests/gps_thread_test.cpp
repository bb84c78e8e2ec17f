// The GPS thread's passes against the receiver peer (set-up paths, loss and return of the fix,
// no data), and the clock from GPS as a step function of the time (the gate, the ten steady
// seconds, the difference rules and the daily slot) writing the board's clock.
#include "gps.h"

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "dr_log.h"
#include "global_data.h"
#include "global_register.h"
#include "global_system.h"
#include "gps_peer_fixture.h"
#include "model.h"
#include "nmea.h"
#include "sensor_sleep.h"
#include "serial.h"
#include "state_services.h"
#include "sys_log.h"
#include "system_config.h"

namespace {

void no_sleep(int) {}

std::vector<time_t>* g_rtc = nullptr;
int g_rtc_result = 0;
// The board's clock as the state layer's clock writer: the times written.
int rtc_write(time_t t) {
    if (g_rtc) g_rtc->push_back(t);
    return g_rtc_result;
}

class GpsThread : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&SYS, 0, sizeof SYS);
        model_init();
        gbl = &m_data;
        sensors_set_sleep_hook(no_sleep);
        sys_log_sem_init();
        gps_load_StaticParam();
        gps_load_ConfigParam();
        NmeaInit(nullptr);
        NmeaSetSpeedUnit(0);  // as the thread's start: the unit outlives NmeaInit and earlier tests
        GetGlobalSystem()->SetSyncTime(-1);
        GetGlobalSystem()->SetTimeSyncOnOff(1);
        st_STATE_SERVICES s = {};
        s.rtc_settime = rtc_write;
        state_set_services(&s);
        g_rtc = &m_rtc;
        g_rtc_result = 0;
    }
    void TearDown() override {
        state_set_services(nullptr);
        g_rtc = nullptr;
        sensors_set_sleep_hook(nullptr);
        gbl = nullptr;
        memset(&SYS, 0, sizeof SYS);
        model_init();
    }
    st_GPS published() {
        st_GPS g;
        GetGlobalCurData()->GetGPSValue(&g);
        return g;
    }
    // Passes until the record's status is `status` (at most `n` passes).
    bool pass_until(st_GPS_THREAD* t, int status, int n = 200) {
        for (int i = 0; i < n; ++i) {
            gps_thread_pass(t);
            if (published().byStatus == status) return true;
        }
        return false;
    }
    TempRoot m_root;
    GlobalData m_data;
    std::vector<time_t> m_rtc;
};

TEST_F(GpsThread, FixIsPublishedLostAndRegained) {
    model_ctx_set_type(MODEL_KL6100);  // a GNSS receiver: no UBX set-up
    GpsPeer peer(m_root);
    ASSERT_TRUE(peer.Ready());
    CSerial port("/dev/ttyS1", 1, 3, 0, 0);
    st_GPS_THREAD t;
    t.port = &port;
    EXPECT_EQ(255, published().byStatus) << "no receiver data before the first record";
    ASSERT_TRUE(peer.Do("start 2026-12-14 10:00:00"));
    ASSERT_TRUE(peer.Do("fix 3 36 90"));
    ASSERT_TRUE(pass_until(&t, 1));
    st_GPS g = published();
    EXPECT_EQ(36, +g.wSpeed);
    EXPECT_EQ(2026, +g.wYear);
    EXPECT_EQ(2, t.setup) << "set up and reading";

    ASSERT_TRUE(peer.Do("garbage 300"));
    ASSERT_TRUE(peer.Do("cut"));
    ASSERT_TRUE(peer.Do("nofix 2"));
    ASSERT_TRUE(pass_until(&t, 0)) << "a receiver without a fix publishes the all-zero record";
    EXPECT_EQ(0.0, +published().dLatitude);

    // Nothing on the line: more than 40 empty passes publish "no receiver data".
    st_GPS_THREAD silent;
    silent.setup = 2;
    for (int i = 0; i < 40; ++i) gps_thread_pass(&silent);
    EXPECT_EQ(0, published().byStatus);
    gps_thread_pass(&silent);
    EXPECT_EQ(255, published().byStatus);

    ASSERT_TRUE(peer.Do("fix 2"));
    ASSERT_TRUE(pass_until(&t, 1)) << "the next RMC with a fix publishes a real record";
}

long long g_fake_ms = 0;
long long fake_now() { return g_fake_ms; }

// Without a receiver the thread passes 20 times a second: a minute of it logs a handful of
// lines (the port's and the empty reads' first lines, then one counted line each a minute),
// and "no receiver data" is still published.
TEST_F(GpsThread, NoReceiverDoesNotFloodTheLog) {
    model_ctx_set_type(MODEL_KL6100);
    CLogRepeat::SetClockForTest(fake_now);
    g_fake_ms = 1000;
    CLogCapture log;
    CSerial port("/dev/ttyS1", 1, 3, 0, 0);  // no peer: the port does not open
    st_GPS_THREAD t;
    t.port = &port;
    for (int i = 0; i < 60 * 20 + 1; ++i) {
        gps_thread_pass(&t);
        g_fake_ms += 50;
    }
    CLogRepeat::SetClockForTest(nullptr);
    std::string text = log.Text();
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_LE(lines, 12u) << text;
    EXPECT_TRUE(log.Contains("/dev/ttyS1 is not opened"));
    EXPECT_TRUE(log.Contains("@@ Failed ReadComport2 in 2 sec"));
    EXPECT_EQ(255, published().byStatus);
}

TEST_F(GpsThread, UbxReceiverThatNeverAnswersGetsTheSirfSentences) {
    CLogCapture log;
    model_ctx_set_type(MODEL_ZN3300);
    model_set_gps_reset();
    ASSERT_EQ(1, model_get_gps_reset());
    GpsPeer peer(m_root, "none");
    ASSERT_TRUE(peer.Ready());
    CSerial port("/dev/ttyS1", 1, 3, 0, 0);
    st_GPS_THREAD t;
    t.port = &port;
    for (int i = 1; i <= 4; ++i) {
        gps_thread_pass(&t);
        EXPECT_EQ(i, t.agps_fail);
        EXPECT_EQ(0, t.setup);
    }
    EXPECT_TRUE(log.Contains("failed to set AGPS(4).... retry"));
    gps_thread_pass(&t);
    EXPECT_TRUE(log.Contains("failed to probe UBX... SET Sirf GLONASS!!!"));
    EXPECT_EQ(2, t.setup) << "set up, then one line read and thrown away";
    // What was written last, logged: the peer has logged all before it (a round trip through its
    // standard input may overtake bytes still on their way through the pseudo-terminal).
    EXPECT_TRUE(peer.WaitLog("RX NMEA $PSRF103,00,7,00,0*22"));
    std::string rx = peer.Log();
    size_t frames = 0;
    for (size_t p = rx.find("RX UBX 06 23 len=40 ck=ok"); p != std::string::npos; p = rx.find("RX UBX 06 23", p + 1))
        ++frames;
    EXPECT_EQ(5u, frames);
    const char* sirf[] = {"$PSRF103,07,00,00,01*23", "$PSRF103,02,00,00,01*26", "$PSRF103,03,00,00,01*27",
                          "$PSRF103,00,7,00,0*22"};
    size_t at = 0;
    for (const char* s : sirf) {
        size_t p = rx.find(std::string("RX NMEA ") + s, at);
        EXPECT_NE(std::string::npos, p) << s << "\n" << rx;
        if (p != std::string::npos) at = p;
    }

    // A power loss: "no receiver data" once, no reading meanwhile, then a new set-up that falls
    // back at the first failure (the failure count is kept).
    gps_notify_powerloss_detect(1);
    GetGlobalStatus()->SetDC_PowerLoss(1);
    st_GPS g;
    memset(&g, 0, sizeof g);
    g.byStatus = 1;
    GetGlobalCurData()->SetGPSValue(&g);
    gps_thread_pass(&t);
    EXPECT_EQ(255, published().byStatus);
    GetGlobalStatus()->SetDC_PowerLoss(0);
    gps_thread_pass(&t);
    EXPECT_EQ(6, t.agps_fail);
    EXPECT_EQ(2, t.setup);
}

TEST_F(GpsThread, TestModeSendsItsResetOnce) {
    CLogCapture log;
    GpsPeer peer(m_root);
    ASSERT_TRUE(peer.Ready());
    CSerial port("/dev/ttyS1", 1, 3, 0, 0);
    st_GPS_THREAD t;
    t.port = &port;
    t.test_mode = 1;
    for (int i = 0; i < 5; ++i) gps_thread_pass(&t);
    EXPECT_TRUE(peer.WaitLog("RX NMEA $PMTK104*37"));
    ASSERT_TRUE(peer.Do("sats 4"));
    std::string rx = peer.Log();
    EXPECT_NE(std::string::npos, rx.find("RX NMEA $PMTK104*37"));
    EXPECT_EQ(rx.find("$PMTK104"), rx.rfind("$PMTK104")) << "sent once";
    EXPECT_TRUE(log.Contains("gps init count : 1"));
    EXPECT_FALSE(log.Contains("gps init count : 2"));
}

// ---- clock from GPS ---------------------------------------------------------------------------

st_GPS at_time(time_t t, int year_override = 0) {
    struct tm tm;
    gmtime_r(&t, &tm);
    st_GPS g;
    memset(&g, 0, sizeof g);
    g.byStatus = 1;
    g.wYear = (uint16_t)(year_override ? year_override : tm.tm_year + 1900);
    g.wMonth = (uint16_t)(tm.tm_mon + 1);
    g.wDay = (uint16_t)tm.tm_mday;
    g.wHour = (uint16_t)tm.tm_hour;
    g.wMinute = (uint16_t)tm.tm_min;
    g.wSecond = (uint16_t)tm.tm_sec;
    return g;
}

class ClockFromGps : public GpsThread {
protected:
    // GPS seconds t0 .. t0+n-1 published one by one; the clock reads GPS + `offset`.
    void steady(time_t t0, int n, long offset, int on_time = 1000, int year = 0) {
        for (int i = 0; i < n; ++i) {
            st_GPS g = at_time(t0 + i, year);
            GetGlobalCurData()->SetGPSValue(&g);
            gps_time_sync_check_at(on_time, t0 + i + offset);
        }
    }
    void SetUp() override {
        GpsThread::SetUp();
        SYS.usr_cfg.gpstimesync = 1;
        SYS.usr_cfg.gpstimesyncval = 0;
    }
};

TEST_F(ClockFromGps, DifferenceRules) {
    struct Case {
        long offset;
        size_t writes;
        bool reboot;
    };
    const time_t t0 = 1797242400;  // 2026-12-14 10:00:00 UTC
    for (const Case& c : {Case{2, 0, false}, Case{-3, 1, false}, Case{3, 1, false}, Case{60, 1, true}, Case{-60, 1, true}}) {
        gps_load_StaticParam();
        GetGlobalSystem()->SetSyncTime(-1);
        GetGlobalRegister()->sys_status = 0;
        m_rtc.clear();
        steady(t0, 11, c.offset);
        EXPECT_EQ(c.writes, m_rtc.size()) << c.offset;
        if (!m_rtc.empty()) {
            EXPECT_EQ(t0 + 10, m_rtc[0]) << "the GPS time is written to the clock";
        }
        EXPECT_EQ(c.reboot ? SYS_STATUS_TERMINATE : 0, (int)GetGlobalRegister()->sys_status) << c.offset;
        EXPECT_EQ(0, GetGlobalSystem()->GetSyncTime()) << "the start-up slot is done";
    }
}

TEST_F(ClockFromGps, GateAndSteadySeconds) {
    const time_t t0 = 1797242400;
    steady(t0, 30, 100, 90);
    EXPECT_TRUE(m_rtc.empty()) << "within the first 90 seconds after power-on";
    steady(t0 + 100, 10, 100, 91);
    EXPECT_TRUE(m_rtc.empty()) << "ten one-second steps are needed";
    steady(t0 + 120, 1, 100, 91);
    EXPECT_EQ(0u, m_rtc.size()) << "a jump restarts the count";
    steady(t0 + 121, 9, 100, 91);
    EXPECT_EQ(0u, m_rtc.size());
    steady(t0 + 130, 1, 100, 91);
    EXPECT_EQ(1u, m_rtc.size());

    gps_load_StaticParam();
    GetGlobalSystem()->SetSyncTime(-1);
    m_rtc.clear();
    steady(t0, 30, 100, 1000, 2011);
    EXPECT_TRUE(m_rtc.empty()) << "a record from 2011 never sets the clock";

    GetGlobalSystem()->SetTimeSyncOnOff(0);
    steady(t0, 30, 100);
    EXPECT_TRUE(m_rtc.empty()) << "time sync switched off";
}

TEST_F(ClockFromGps, FailedWritesAreRetriedAndGiveUpAfterTenTries) {
    CLogCapture log;
    g_rtc_result = -3;
    const time_t t0 = 1797242400;
    steady(t0, 11, 30);
    EXPECT_EQ(5u, m_rtc.size()) << "five attempts per try";
    EXPECT_TRUE(log.Contains("gps sync fail, try-count(1)"));
    EXPECT_EQ(-1, GetGlobalSystem()->GetSyncTime());
    for (int k = 1; k < 10; ++k) steady(t0 + 11 * k, 11, 30);
    EXPECT_TRUE(log.Contains("gps sync fail and over max-try-count(10)"));
    EXPECT_EQ(0, GetGlobalSystem()->GetSyncTime()) << "after ten failed tries the slot counts as done";
}

TEST_F(ClockFromGps, DailySlot) {
    SYS.usr_cfg.gpstimesyncval = 24;  // the hour after midnight, local time
    setenv("TZ", "UTC0", 1);
    tzset();
    const time_t midnight = 1797206400;  // 2026-12-14 00:00:00 UTC
    steady(midnight - 7200, 11, 30);     // at start-up (22:00)
    EXPECT_EQ(1u, m_rtc.size());
    steady(midnight - 3600, 11, 30);
    EXPECT_EQ(1u, m_rtc.size()) << "once done, not again before the slot hour";
    EXPECT_EQ(-1, GetGlobalSystem()->GetSyncTime()) << "outside the slot hour the slot is open again";
    steady(midnight + 60, 11, 30);
    EXPECT_EQ(2u, m_rtc.size()) << "daily between 00:00 and 00:59";
    steady(midnight + 600, 11, 30);
    EXPECT_EQ(2u, m_rtc.size()) << "once in that hour";

    SYS.usr_cfg.gpstimesyncval = 0;
    gps_load_StaticParam();
    GetGlobalSystem()->SetSyncTime(-1);
    m_rtc.clear();
    steady(midnight - 7200, 11, 30);
    steady(midnight + 60, 11, 30);
    EXPECT_EQ(1u, m_rtc.size()) << "0: one sync after start only";
}

}  // namespace
