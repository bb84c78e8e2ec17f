// The protocol object against the micro-controller peer on a pseudo-terminal: every command of
// the table, checksum mode, reports, broken input and a silent or late peer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "dr_log.h"
#include "micom_peer_fixture.h"
#include "micom_protocol.h"
#include "temp_root.h"

namespace {
std::mutex g_mutex;
std::vector<std::pair<int, uint32_t>> g_reports;

int peer_on_report(uint8_t type, uint32_t data) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_reports.emplace_back(type, data);
    return 0;
}

size_t report_count() {
    std::lock_guard<std::mutex> l(g_mutex);
    return g_reports.size();
}
std::pair<int, uint32_t> report(size_t i) {
    std::lock_guard<std::mutex> l(g_mutex);
    return g_reports.at(i);
}

// Replies that should come get thirty times the code's reply time-out (about 9 s): a busy host
// never fails them, and a peer that never answers still ends the test. The tests of the time-out
// itself go back to the code's own figures around the requests that should time out.
constexpr int kPatientScale = 3000;

class MicomPeerTest : public ::testing::Test {
protected:
    void Start(std::vector<std::string> peer_args = {}) {
        {
            std::lock_guard<std::mutex> l(g_mutex);
            g_reports.clear();
        }
        m_peer = std::make_unique<MicomPeer>(m_root, peer_args);
        ASSERT_TRUE(m_peer->ready());
        m_h = MicomCreate(0, 2);
        ASSERT_NE(m_h, nullptr);
        MicomProtocolCallbacks cb = {peer_on_report, nullptr, nullptr, nullptr};
        MicomSetCallBack(m_h, &cb);
        ASSERT_EQ(0, MicomStart(m_h));
        ASSERT_GE(MicomGetFd(m_h), 0);
        proto()->SetTimeScale(kPatientScale);
    }
    void TearDown() override {
        if (m_h) MicomStop(m_h);
        m_h = nullptr;
        m_peer.reset();
    }
    CMicomProtocol* proto() { return static_cast<CMicomProtocol*>(m_h); }

    TempRoot m_root;
    std::unique_ptr<MicomPeer> m_peer;
    void* m_h = nullptr;
};

// What the peer received for each command: the request bytes as the table lays them out.
struct CommandCase {
    const char* name;
    int (*call)(void* h);
    int expected;      // result
    const char* wire;  // the peer's RX line
};

const CommandCase kCommands[] = {
    {"RequestShutdown", [](void* h) { return MicomRequestShutdown(h); }, 0, "RX cmd=91 len=4 data=00000000"},
    {"ResetWatchdog", [](void* h) { return MicomResetWatchdog(h, 0x01020304); }, 0,
     "RX cmd=101 len=4 data=04030201"},
    {"SetRpmScale", [](void* h) { return MicomSetRpmScale(h, 7); }, 0, "RX cmd=102 len=4 data=07000000"},
    {"ReleasePowerOffInhibit", [](void* h) { return MicomReleasePowerOffInhibit(h); }, 0,
     "RX cmd=105 len=0 data=-"},
    {"SetAccOnDelay", [](void* h) { return MicomSetAccOnDelay(h, 5); }, 0, "RX cmd=106 len=4 data=05000000"},
    {"SetAccOffDelay", [](void* h) { return MicomSetAccOffDelay(h, 30); }, 30,
     "RX cmd=107 len=4 data=1e000000"},
    {"SetWakeUpInterval", [](void* h) { return MicomSetWakeUpInterval(h, 600); }, 600,
     "RX cmd=108 len=4 data=58020000"},
    {"SetWakeupSensor", [](void* h) { return MicomSetWakeupSensor(h, 0x0F, 0x01); }, 0x010F,
     "RX cmd=109 len=4 data=0f010000"},
    {"SetAlarmOut", [](void* h) { return MicomSetAlarmOut(h, 2, 1); }, 0, "RX cmd=111 len=4 data=02010000"},
    {"SetStatus", [](void* h) { return MicomSetStatus(h, 1, 2); }, 0, "RX cmd=112 len=4 data=01020000"},
    {"SetLedBlink", [](void* h) { return MicomSetLedBlink(h, 1, 2, 3); }, 0,
     "RX cmd=113 len=4 data=01020300"},
    {"SetSensorMode", [](void* h) { return MicomSetSensorMode(h, 0x03, 0x02); }, 0x0203,
     "RX cmd=120 len=4 data=03020000"},
    {"SetBuzzer", [](void* h) { return MicomSetBuzzer(h, 1, 2, 3, 4); }, 0, "RX cmd=121 len=4 data=01020304"},
    {"ClearShutdownLog", [](void* h) { return MicomClearShutdownLog(h); }, 0,
     "RX cmd=123 len=4 data=00000000"},
    {"SetIrCustom", [](void* h) { return MicomSetIrCustom(h, 0x12, 0x34); }, 0,
     "RX cmd=124 len=4 data=12340000"},
    {"WriteEeprom", [](void* h) { return MicomWriteEeprom(h, 9, 0x77); }, 0,
     "RX cmd=127 len=4 data=09770000"},
    {"ReadEeprom",
     [](void* h) {
         uint8_t v = 0;
         return MicomReadEeprom(h, 9, &v) == 0 ? v : -1;
     },
     0x77, "RX cmd=126 len=4 data=09000000"},
    {"ReadShutdownLog",
     [](void* h) {
         uint32_t f = 0;
         return MicomReadShutdownLog(h, &f) == 0 ? (int)f : -1;
     },
     0x02, "RX cmd=122 len=4 data=00000000"},
    {"GetBootFlag", [](void* h) { return MicomGetBootFlag(h); }, 0x5A, "RX cmd=128 len=0 data=-"},
    {"SetPeriod", [](void* h) { return MicomSetPeriod(h, 0x5, 0x2, 2, 2, 2); }, 0,
     "RX cmd=103 len=4 data=25020202"},
    {"SetPeriod2", [](void* h) { return MicomSetPeriod2(h, 0x25020202); }, 0,
     "RX cmd=103 len=4 data=25020202"},
};

void run_table(MicomPeer& peer, void* h, const char* sum) {
    for (const CommandCase& c : kCommands) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, c.call(h));
        EXPECT_TRUE(peer.WaitLog(std::string(c.wire) + " sum=" + (sum ? sum : ""))) << c.wire << "\n"
                                                                                    << peer.Log();
    }
}

TEST_F(MicomPeerTest, EveryCommandWithoutAndWithChecksum) {
    Start({"--version", "0x01020304"});  // protocol generation 1: period and checksum exist
    EXPECT_EQ(-1, MicomGetProtocolVersion(m_h));
    EXPECT_EQ(0x01020304, MicomGetVersion(m_h));
    EXPECT_EQ(1, MicomGetProtocolVersion(m_h));
    EXPECT_TRUE(m_peer->WaitLog("RX cmd=100 len=0 data=- sum=-"));
    run_table(*m_peer, m_h, "-");

    EXPECT_EQ(0, MicomEnableChecksum(m_h));
    EXPECT_TRUE(m_peer->WaitLog("RX cmd=125 len=4 data=00000000 sum=-"));
    EXPECT_EQ(1, proto()->ChecksumMode());
    // From here every frame carries its checksum both ways; the peer checks each one.
    run_table(*m_peer, m_h, "");
    EXPECT_EQ(std::string::npos, m_peer->Log().find("BAD CHECKSUM"));
    EXPECT_TRUE(
        m_peer->WaitLog("RX cmd=111 len=4 data=02010000 sum=e0"));  // -(4 + 0xAA + 111 + 2 + 1) mod 256
    EXPECT_EQ(0x01020304, MicomGetVersion(m_h));
    EXPECT_TRUE(m_peer->WaitLog("RX cmd=100 len=0 data=- sum=f2"));  // -(0 + 0xAA + 100) mod 256
}

TEST_F(MicomPeerTest, ProtocolTwoSkipsPeriodAndChecksum) {
    Start();  // 0x02010203
    EXPECT_EQ(0x02010203, MicomGetVersion(m_h));
    EXPECT_EQ(2, MicomGetProtocolVersion(m_h));
    EXPECT_EQ(0, MicomSetPeriod2(m_h, 0x25020202));
    EXPECT_EQ(0, MicomEnableChecksum(m_h));
    EXPECT_EQ(0, proto()->ChecksumMode());
    EXPECT_EQ(0, MicomSetAlarmOut(m_h, 1, 0));
    std::string log = m_peer->Log();
    EXPECT_EQ(std::string::npos, log.find("cmd=103")) << log;
    EXPECT_EQ(std::string::npos, log.find("cmd=125")) << log;
}

TEST_F(MicomPeerTest, VersionFromAcknowledgementNibbles) {
    Start({"--version", "0x01030201", "--version-by-ack"});
    // data bytes 1 and 2 are 0x21 and 0x13: the word's bytes are 1, 3, 2, 1 from the top down
    EXPECT_EQ(0x01030201, MicomGetVersion(m_h));
    EXPECT_EQ(1, MicomGetProtocolVersion(m_h));
    EXPECT_TRUE(m_peer->WaitLog("TX type=190 len=4 data=64211300"));
}

TEST_F(MicomPeerTest, ProtocolZeroInvertsTheModeBits) {
    Start({"--version", "0x00010000"});
    EXPECT_EQ(0x00010000, MicomGetVersion(m_h));
    EXPECT_EQ(0, MicomGetProtocolVersion(m_h));
    MicomSetSensorMode(m_h, 0x0F, 0x01);
    EXPECT_TRUE(m_peer->WaitLog("RX cmd=120 len=4 data=0f7e0000"));
}

TEST_F(MicomPeerTest, RefusalIsMinusOne) {
    Start({"--refuse", "111"});
    EXPECT_EQ(-1, MicomSetAlarmOut(m_h, 1, 1));
    EXPECT_EQ(0, MicomSetStatus(m_h, 1, 1));
}

TEST_F(MicomPeerTest, ReportsReachTheCallback) {
    Start();
    m_peer->Do("pulse -3 5");
    m_peer->Do("rpm 1200");
    m_peer->Do("alarm_in 3");
    m_peer->Do("pfd");
    m_peer->Do("acc 1 1");
    m_peer->Do("key 49 7");
    ASSERT_TRUE(wait_for([] { return report_count() >= 6; }));
    EXPECT_EQ(std::make_pair(80, 0x0005FFFDu), report(0));
    EXPECT_EQ(std::make_pair(81, 1200u), report(1));
    EXPECT_EQ(std::make_pair(85, 3u), report(2));
    EXPECT_EQ(std::make_pair(91, 0u), report(3));
    EXPECT_EQ(std::make_pair(92, 1u), report(4));
    EXPECT_EQ(std::make_pair(49, 7u), report(5));
}

bool has_report(int type, uint32_t data) {
    for (size_t i = 0; i < report_count(); i++)
        if (report(i) == std::make_pair(type, data)) return true;
    return false;
}

// Sends a report until it arrives: input that arrives together with broken bytes is thrown
// away with them, so the link is back once a later frame gets through on its own.
bool resend_until_seen(MicomPeer& peer, const std::string& verb, int type, uint32_t data) {
    for (int i = 0; i < 75; i++) {  // 30 s in all: only a link that never recovers runs out
        peer.Do(verb);
        if (wait_for([&] { return has_report(type, data); }, 400)) return true;
    }
    return false;
}

TEST_F(MicomPeerTest, BrokenInputIsDroppedAndTheLinkRecovers) {
    Start({"--version", "0x01020304"});
    ASSERT_EQ(1, (MicomGetVersion(m_h), MicomGetProtocolVersion(m_h)));
    m_peer->Do("corrupt");
    m_peer->Do("oversized");
    EXPECT_TRUE(resend_until_seen(*m_peer, "pulse 1", 80, 1));
    // A frame cut at odd points, inside its header and its data, is joined whole; a frame
    // queued meanwhile follows it.
    m_peer->Do("split 1");
    m_peer->Do("pulse 2");
    m_peer->Do("pulse 4");
    ASSERT_TRUE(m_peer->WaitLog("SPLIT 4 pieces"));
    EXPECT_TRUE(wait_for([] { return has_report(80, 4); }));
    EXPECT_TRUE(has_report(80, 2));
    for (size_t i = 0; i < report_count(); i++) {
        EXPECT_EQ(80, report(i).first);
        EXPECT_TRUE(report(i).second == 1 || report(i).second == 2 || report(i).second == 4)
            << report(i).second;
    }
    // With checksums on, a frame whose checksum is wrong is dropped; the next one is taken.
    EXPECT_EQ(0, MicomEnableChecksum(m_h));
    size_t before = report_count();
    m_peer->Do("badsum");
    EXPECT_TRUE(resend_until_seen(*m_peer, "pulse 9", 80, 9));
    EXPECT_FALSE(has_report(80, 1) && report_count() > before && report(before).second == 1);
    // Commands still work.
    EXPECT_EQ(0, MicomSetStatus(m_h, 1, 2));
}

TEST_F(MicomPeerTest, SilentPeerTimesOutAndALateReplyIsIgnored) {
    Start();
    // Silent until told otherwise: the request meets the silence however slow the host is.
    m_peer->Do("silent 3600");
    ASSERT_TRUE(m_peer->WaitLog("DO silent"));
    struct timeval t0, t1;
    proto()->SetTimeScale(100);
    gettimeofday(&t0, nullptr);
    EXPECT_EQ(-1, MicomSetStatus(m_h, 1, 1));
    gettimeofday(&t1, nullptr);
    proto()->SetTimeScale(kPatientScale);
    int ms = (int)((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_usec - t0.tv_usec) / 1000);
    EXPECT_GE(ms, MICOM_REPLY_TIMEOUT_MS);
    // The request's own bound holds; the margin is one only a hang, never a busy host, exceeds.
    EXPECT_LT(ms, MICOM_SEND_BOUND_MS + 10000);
    ASSERT_TRUE(m_peer->WaitLog("SILENT cmd=112"));
    m_peer->Do("silent 0");
    ASSERT_TRUE(m_peer->WaitLog("DO silent 0"));
    // the peer answers again once its silence is over
    EXPECT_EQ(0, MicomSetStatus(m_h, 2, 2));

    // The echo comes well after the request's own bound; the next request of its type waits
    // until the echo was read (with nothing pending for it).
    m_peer->Do("late 3000");
    ASSERT_TRUE(m_peer->WaitLog("LATE 3000"));
    CLogCapture log;
    proto()->SetTimeScale(100);
    EXPECT_EQ(-1, MicomSetAccOffDelay(m_h, 10));
    proto()->SetTimeScale(kPatientScale);
    m_peer->Do("late 0");
    ASSERT_TRUE(m_peer->WaitLog("LATE 0")) << m_peer->Log();
    ASSERT_TRUE(wait_for([&] { return log.Contains("<< MC_SET_ACC_OFF_DELAY (10)"); })) << log.Text();
    // The late echo found nothing pending; each later request is matched to its own reply.
    EXPECT_EQ(0, MicomSetStatus(m_h, 3, 3));
    EXPECT_EQ(20, MicomSetAccOffDelay(m_h, 20));
    EXPECT_EQ(0, MicomSetStatus(m_h, 4, 4));
}

TEST_F(MicomPeerTest, FailingWriteEndsTheRequest) {
    Start();
    m_peer->Stop();  // the line goes down: writes to it fail
    CLogCapture log;
    EXPECT_EQ(-1, MicomSetStatus(m_h, 1, 1));
    // Ended by the write, not by the reply time-out (which logs its own line).
    EXPECT_FALSE(log.Contains("micom timeout")) << log.Text();
    EXPECT_EQ(-1, MicomSetStatus(m_h, 1, 1));
    EXPECT_FALSE(log.Contains("micom timeout")) << log.Text();
}

TEST(MicomEntries, NullHandleIsRefused) {
    // The line is said once per run of null-handle calls, a run the whole process shares: a call
    // with a live handle ends one an earlier case left open.
    CMicomProtocol live;
    MicomGetFd(&live);
    CLogCapture log;
    EXPECT_EQ(-1, MicomGetVersion(nullptr));
    EXPECT_EQ(-1, MicomSetAlarmOut(nullptr, 1, 1));
    EXPECT_EQ(-1, MicomGetFd(nullptr));
    EXPECT_TRUE(log.Contains("Micom Handle is NULL"));
}

TEST(MicomEntries, PortMissingGivesNoDescriptorAndRequestsFail) {
    TempRoot root;
    void* h = MicomCreate(0, 2);
    ASSERT_EQ(0, MicomStart(h));
    EXPECT_EQ(-1, MicomGetFd(h));
    EXPECT_EQ(-1, MicomSetStatus(h, 1, 1));
    EXPECT_EQ(0, MicomStop(h));
}
}  // namespace
