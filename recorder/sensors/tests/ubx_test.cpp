// UBX: the CFG-NAVX5 frame and checksums, the frame parser's resynchronisation, and the
// acknowledgement wait against a receiver on a pseudo-terminal.
#include "ubx.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "board.h"
#include "global_data.h"
#include "gps_peer_fixture.h"
#include "nmea.h"
#include "sensor_sleep.h"
#include "serial.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// CFG-NAVX5 with autonomous orbits on, byte for byte as the receiver documentation gives it.
const Bytes kNavx5 = {0xB5, 0x62, 0x06, 0x23, 0x28, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x03, 0x02,
                      0x03, 0x10, 0x07, 0x00, 0x00, 0x01, 0x00, 0x00, 0x43, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01,
                      0x00, 0x01, 0x00, 0x64, 0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x9A, 0xA7};
const Bytes kAckNavx5 = {0xB5, 0x62, 0x05, 0x01, 0x02, 0x00, 0x06, 0x23, 0x31, 0x5A};
const Bytes kNakNavx5 = {0xB5, 0x62, 0x05, 0x00, 0x02, 0x00, 0x06, 0x23, 0x30, 0x55};

int feed(const Bytes& b, uint8_t* store) {
    int r = 0;
    for (uint8_t c : b) r |= UbxDecodeChar(c, store, 0);
    return r;
}

void ubx_no_sleep(int) {}

TEST(Ubx, Navx5FrameAndChecksums) {
    uint8_t f[UBX_NAVX5_FRAME_SIZE];
    EXPECT_EQ(48, UbxMakeNavx5Frame(f));
    EXPECT_EQ(kNavx5, Bytes(f, f + 48));
    uint8_t a, b;
    GetCheckSum(kAckNavx5.data(), (unsigned short)kAckNavx5.size(), &a, &b);
    EXPECT_EQ(0x31, a);
    EXPECT_EQ(0x5A, b);
    GetCheckSum(kNakNavx5.data(), (unsigned short)kNakNavx5.size(), &a, &b);
    EXPECT_EQ(0x30, a);
    EXPECT_EQ(0x55, b);
}

TEST(Ubx, ParserResynchronisesAfterGarbage) {
    std::vector<uint8_t> store(UBX_FRAME_MAX);
    UbxInit(nullptr);
    struct Case {
        const char* what;
        Bytes prefix;
    };
    Bytes bad_ck = kAckNavx5;
    bad_ck[9] ^= 1;
    Bytes empty_poll = {0xB5, 0x62, 0x06, 0x24, 0x00, 0x00, 0x2A, 0x84};
    const Case cases[] = {
        {"nothing", {}},
        {"random bytes", {0x00, 0x62, 0xFF, 0x24, 0x10}},
        {"0xB5 not followed by 0x62", {0xB5, 0x00, 0x05, 0x01}},
        {"an unknown class aborts the frame", {0xB5, 0x62, 0x03, 0x01, 0x02, 0x00}},
        {"a frame with a bad checksum", bad_ck},
        {"a frame with an empty payload", empty_poll},
        {"a frame cut in its payload", {0xB5, 0x62, 0x05, 0x01, 0x02, 0x00, 0x06}},
    };
    for (const Case& k : cases) {
        UbxInit(nullptr);
        memset(store.data(), 0, store.size());
        Bytes b = k.prefix;
        b.insert(b.end(), kAckNavx5.begin(), kAckNavx5.end());
        // A cut frame swallows at most the bytes it still expects; a second ACK gets through.
        b.insert(b.end(), kAckNavx5.begin(), kAckNavx5.end());
        EXPECT_EQ(1, feed(b, store.data())) << k.what;
        EXPECT_EQ(Bytes(kAckNavx5), Bytes(store.begin(), store.begin() + 10)) << k.what;
    }
}

TEST(Ubx, OverlongFrameIsDroppedAtTheBufferLimit) {
    std::vector<uint8_t> store(UBX_FRAME_MAX);
    UbxInit(nullptr);
    Bytes b = {0xB5, 0x62, 0x01, 0x30, 0xFF, 0xFF};  // 65535 payload bytes announced
    b.insert(b.end(), 5000, 0x00);
    EXPECT_EQ(0, feed(b, store.data()));
    EXPECT_EQ(1, feed(kAckNavx5, store.data())) << "the parser is idle again after 4096 bytes";
}

// Polls as the receiver documentation gives them.
TEST(Ubx, FramesOfTheSetUp) {
    uint8_t f[16];
    ASSERT_EQ(8, UbxMakeFrame(0x06, 0x24, nullptr, 0, f));
    EXPECT_EQ(Bytes({0xB5, 0x62, 0x06, 0x24, 0x00, 0x00, 0x2A, 0x84}), Bytes(f, f + 8)) << "CFG-NAV5 poll";
    ASSERT_EQ(8, UbxMakeFrame(0x0A, 0x04, nullptr, 0, f));
    EXPECT_EQ(Bytes({0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34}), Bytes(f, f + 8)) << "MON-VER poll";
    const uint8_t one = 1;
    ASSERT_EQ(9, UbxMakeFrame(0x06, 0x00, &one, 1, f));
    EXPECT_EQ(Bytes({0xB5, 0x62, 0x06, 0x00, 0x01, 0x00, 0x01, 0x08, 0x22}), Bytes(f, f + 9)) << "CFG-PRT poll";
    EXPECT_EQ(0, UbxEncode(nullptr, 0, nullptr));
}

// With the debug flag a NAV message is printed field by field and kept in the log file.
TEST(Ubx, NavDebugPrintGoesToTheLogFile) {
    TempRoot root;
    root.mkdirs("/mnt/log");
    // NAV-POSLLH: iTOW 1000, lon 1270001234, lat 372345670, height -12, hMSL 30000, hAcc 5, vAcc 7.
    Bytes posllh = {0xB5, 0x62, 0x01, 0x02, 28,   0,    0xE8, 0x03, 0,    0,    0x52, 0xAE,
                    0xB2, 0x4B, 0x46, 0x8B, 0x31, 0x16, 0xF4, 0xFF, 0xFF, 0xFF, 0x30, 0x75,
                    0,    0,    5,    0,    0,    0,    7,    0,    0,    0,    0,    0};
    GetCheckSum(posllh.data(), (unsigned short)posllh.size(), &posllh[34], &posllh[35]);
    std::vector<uint8_t> store(UBX_STORE_MIN, 0);
    UbxInit(nullptr);
    for (uint8_t c : posllh) UbxDecodeChar(c, store.data(), 0);
    EXPECT_FALSE(root.exists(UBX_DEBUG_FILE)) << "nothing without the debug flag";
    int r = 0;
    for (uint8_t c : posllh) r |= UbxDecodeChar(c, store.data(), 1);
    EXPECT_EQ(0x01, r);
    EXPECT_EQ("NAV-POSLLH: iTOW=1000 lon=1270001234 lat=372345670 height=-12 hMSL=30000 hAcc=5 vAcc=7\n",
              root.read(UBX_DEBUG_FILE));
}

TEST(Ubx, NavMessagesGoToTheirSlots) {
    std::vector<uint8_t> store(UBX_STORE_MIN, 0);
    UbxInit(nullptr);
    Bytes dop = {0xB5, 0x62, 0x01, 0x04, 18, 0};
    dop.insert(dop.end(), 18, 0x11);
    uint8_t a, b;
    dop.insert(dop.end(), {0, 0});
    GetCheckSum(dop.data(), (unsigned short)dop.size(), &a, &b);
    dop[dop.size() - 2] = a;
    dop[dop.size() - 1] = b;
    EXPECT_EQ(0x40, feed(dop, store.data()));
    EXPECT_EQ(Bytes(dop), Bytes(store.begin() + 592, store.begin() + 618));
}

class UbxPort : public ::testing::Test {
protected:
    void SetUp() override {
        gbl = &m_data;
        sensors_set_sleep_hook(ubx_no_sleep);
        m_master = bsp_pty_create("/dev/ttyS1");
        ASSERT_GE(m_master, 0);
        m_port = new CSerial("/dev/ttyS1", 1, 3, 0, 0);
        ASSERT_GE(m_port->GetFd(), 0);
    }
    void TearDown() override {
        delete m_port;
        if (m_master >= 0) close(m_master);
        sensors_set_sleep_hook(nullptr);
        gbl = nullptr;
    }
    void answer(const Bytes& b) { ASSERT_EQ((ssize_t)b.size(), write(m_master, b.data(), b.size())); }
    Bytes sent() {
        Bytes out;
        uint8_t buf[512];
        pollfd p = {m_master, POLLIN, 0};
        while (poll(&p, 1, 100) > 0) {
            ssize_t n = read(m_master, buf, sizeof buf);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    TempRoot m_root;
    GlobalData m_data;
    int m_master = -1;
    CSerial* m_port = nullptr;
};

TEST_F(UbxPort, AcknowledgementWait) {
    Bytes other = {0xB5, 0x62, 0x05, 0x01, 0x02, 0x00, 0x06, 0x24, 0, 0};
    GetCheckSum(other.data(), 10, &other[8], &other[9]);
    answer(other);  // an ACK for another message is passed over
    answer(kAckNavx5);
    EXPECT_EQ(1, UbxAGPSEnable(m_port));
    EXPECT_EQ(kNavx5, sent()) << "the frame written is exactly the 48 bytes";

    answer(kNakNavx5);
    EXPECT_EQ(0, UbxAGPSEnable(m_port));

    sent();
    EXPECT_EQ(-1, UbxWaitAck(m_port, 0x06, 0x23)) << "no answer within ten reads";

    m_root.write(UBX_ACK_SKIP_FILE, "");
    EXPECT_EQ(1, UbxAGPSEnable(m_port)) << "test mode: no answer needed";
}

// A port that never stops talking, but never with a sentence the parser takes: the probe gives
// up after its reads instead of holding the start-up as long as the port talks.
TEST_F(UbxPort, NmeaProbeOfAPortThatNeverPausesEnds) {
    std::atomic<bool> stop{false};
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);  // never held by a full port
    std::thread talker([&] {
        const char noise[] = "\xb5\x62 not a sentence\r\n";
        for (int i = 0; i < 60000 && !stop; i++) {
            if (write(m_master, noise, sizeof noise - 1) < 0 && errno != EAGAIN) break;
            usleep(1000);
        }
    });
    NmeaInit(nullptr);
    EXPECT_EQ(0, NmeaProbe(m_port));
    const bool talking = !stop;
    stop = true;
    talker.join();
    EXPECT_TRUE(talking);
}

TEST(UbxPeer, SetUpAgainstTheReceiverPeer) {
    TempRoot root;
    GlobalData data;
    gbl = &data;
    sensors_set_sleep_hook(ubx_no_sleep);
    for (const char* mode : {"ack", "nak", "none"}) {
        GpsPeer peer(root, mode);
        ASSERT_TRUE(peer.Ready()) << mode;
        CSerial port("/dev/ttyS1", 1, 3, 0, 0);
        ASSERT_GE(port.GetFd(), 0);
        EXPECT_EQ(strcmp(mode, "ack") == 0 ? 1 : 0, UbxAGPSEnable(&port)) << mode;
        // A silent receiver's wait ends on our side, whenever the peer gets to log the frame.
        EXPECT_TRUE(peer.WaitLog("RX UBX 06 23 len=40 ck=ok")) << peer.Log();
    }
    sensors_set_sleep_hook(nullptr);
    gbl = nullptr;
}

// The probe and the whole configuration against a receiver that acknowledges, one that refuses
// and one that stays silent; the NMEA probe against the same receiver's sentences.
TEST(UbxPeer, ProbeAndConfigurationAgainstTheReceiverPeer) {
    GlobalData data;
    gbl = &data;
    sensors_set_sleep_hook(ubx_no_sleep);
    for (const char* mode : {"ack", "nak", "none"}) {
        TempRoot root;  // a peer log of its own
        const int ok = strcmp(mode, "ack") == 0 ? 1 : 0;
        GpsPeer peer(root, mode);
        ASSERT_TRUE(peer.Ready()) << mode;
        CSerial port("/dev/ttyS1", 1, 3, 0, 0);
        ASSERT_GE(port.GetFd(), 0);
        EXPECT_EQ(ok, UbxProbe(&port)) << mode;
        EXPECT_EQ(ok, UbxConfig(&port)) << mode;
        // The peer logs an answer after sending it (the last one, the version, may be read here
        // first), and a silent receiver's wait ends on our side: the log is read once it is
        // complete.
        EXPECT_TRUE(peer.WaitLog(ok ? "TX UBX MON-VER" : "RX UBX 06 24 len=0 ck=ok")) << mode << "\n"
                                                                                      << peer.Log();
        std::string log = peer.Log();
        if (!ok) {
            EXPECT_EQ(std::string::npos, log.find("RX UBX 06 04")) << mode << ": the set-up stops at its first step";
            continue;
        }
        for (const char* step : {"RX UBX 06 04 len=4 ck=ok", "RX UBX 06 00 len=20 ck=ok", "RX UBX 06 00 len=1 ck=ok",
                                 "TX UBX CFG-PRT 01", "RX UBX 06 13 len=4 ck=ok", "RX UBX 06 16 len=8 ck=ok",
                                 "RX UBX 06 24 len=36 ck=ok", "RX UBX 06 23 len=40 ck=ok", "RX UBX 0A 04 len=0 ck=ok",
                                 "TX UBX MON-VER"})
            EXPECT_NE(std::string::npos, log.find(step)) << step << "\n" << log;
        size_t msgs = 0;
        for (size_t at = log.find("RX UBX 06 01 len=3"); at != std::string::npos;
             at = log.find("RX UBX 06 01 len=3", at + 1))
            ++msgs;
        EXPECT_EQ(7u, msgs) << "the seven NAV messages switched on";

        NmeaInit(nullptr);
        EXPECT_EQ(0, NmeaProbe(&port)) << "no sentence yet";
        ASSERT_TRUE(peer.Do("fix 1"));
        EXPECT_EQ(1, NmeaProbe(&port));
        EXPECT_EQ(1, NmeaConfig(&port));
    }
    sensors_set_sleep_hook(nullptr);
    gbl = nullptr;
}

}  // namespace
