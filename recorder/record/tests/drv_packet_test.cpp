// The driving-packet builder: golden packets from a synthetic 100 Hz stream (expected bytes laid
// out by hand from the packet table), message 3 to the network program, the recording-off rules,
// and a reset from another thread while blocks are being built.
#include "drv_packet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "board.h"
#include "record_ctrl.h"
#include "dr_log.h"
#include "drv_stream.h"
#include "global_data.h"
#include "ipc.h"
#include "model.h"
#include "record_queue.h"
#include "system_config.h"
#include "temp_root.h"

namespace {

constexpr uint32_t kPacketT0 = 1700000000;  // 2023-11-14 17:13:20 in New York (UTC-5, no DST)

int gyro_always(int second, st_DRV_GYRO_DATA_INFO* out) {
    *out = gyro_second((uint32_t)second);
    return second;
}
int gyro_never(int, st_DRV_GYRO_DATA_INFO*) {
    return 0;
}
// The gyro queue already holds only newer seconds: this one's gyro data is lost.
int gyro_ahead(int second, st_DRV_GYRO_DATA_INFO*) {
    return second + 1;
}

// The 39 GPS bytes of update k (the bytes the state keeps zero stay zero).
Bytes gps_bytes(int k) {
    Bytes b(39);
    for (int i = 0; i < 39; ++i) b[i] = (uint8_t)(0x21 + i + 3 * k);
    b[27] = b[28] = b[37] = b[38] = 0;
    return b;
}
void set_gps(int k) {
    st_GPS g;
    const Bytes b = gps_bytes(k);
    memcpy(&g, b.data(), sizeof g);
    GetGlobalCurData()->SetGPSValue(&g);
}

struct Expect {
    uint32_t sec;
    int version;
    bool gyro;
    int gps;  // which GPS update the packet holds
    uint16_t speed;
    uint16_t flags;
    uint8_t record_flag;
};

// One packet laid out from the packet table.
Bytes expected_packet(const Expect& e) {
    Bytes b(1344, 0);
    put32(b, 0, 0xE5EF02AA);
    put8(b, 4, (uint8_t)e.version);
    put32(b, 8, e.sec);
    put16(b, 12, (uint16_t)-300);  // UTC offset in minutes
    put8(b, 14, 0);                // no daylight saving
    put16(b, 16, 4);               // ms of the sample that opened the second
    const Bytes gps = gps_bytes(e.gps);
    put_bytes(b, 18, gps.data(), 39);
    const int k = (int)(e.sec - kPacketT0);
    put_triple(b, 57, {(int16_t)(100 + k), (int16_t)(200 + k), (int16_t)(-300 - k)});
    if (e.gyro) put_triple(b, 63, {7, 8, 9});
    put8(b, 69, 100);
    put8(b, 70, e.gyro ? 100 : 0);
    put8(b, 71, 0x05);  // car signal: signals 1 and 3
    put16(b, 72, e.speed);
    put16(b, 74, 0x06);  // alarm inputs
    put16(b, 76, 0x02);  // alarm outputs
    put16(b, 78, 1500);  // RPM
    put16(b, 80, 51);
    put16(b, 82, 1248);
    put16(b, 84, e.flags);
    put8(b, 86, e.record_flag);
    for (int j = 0; j < 100; ++j) {
        put_triple(b, 96 + 6 * j, g_sample(e.sec, j));
        if (e.gyro) put_triple(b, 696 + 6 * j, gyro_sample(e.sec, j));
    }
    put_triple(b, 1296, g_sample(e.sec, -2));
    put_triple(b, 1302, g_sample(e.sec, -1));
    put_triple(b, 1308, g_sample(e.sec, 100));
    put_triple(b, 1314, g_sample(e.sec, 101));
    if (e.gyro) {
        put_triple(b, 1320, gyro_sample(e.sec, -2));
        put_triple(b, 1326, gyro_sample(e.sec, -1));
        put_triple(b, 1332, gyro_sample(e.sec, 100));
        put_triple(b, 1338, gyro_sample(e.sec, 101));
    }
    return b;
}

class DrvPacket : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
        gbl = &m_global;
        SYS.usr_cfg.record_channel[0].normal_fps = 10;
        GetGlobalSystem()->SetRecordStatus(1);
        record_Set_record_mode(1);  // loop recording: every second of a recording counts
        GetGlobalCurData()->SetCarSignal(1, 0, 1, 0, 0);
        GetGlobalCurData()->SetAlarmIn(0x06);
        GetGlobalCurData()->SetAlarmOut(0x02);
        GetGlobalCurData()->SetRPM(1500);
    }
    void TearDown() override {
        ipc_exit();
        if (m_peer >= 0) bsp_close(m_peer);
        drv_set_gyro_source(nullptr);
        cleanup_record_queue();
        gbl = nullptr;
    }
    void Start(int model, int type, drv_gyro_source_t gyro) {
        model_ctx_set_type(model);
        ASSERT_EQ(0, init_record_queue());
        drv_set_file_type(type);
        drv_set_gyro_source(gyro);
        reset_drv_data_queue();
    }
    // Feeds blocks 5-9 of the second before kPacketT0, then `seconds` whole seconds and one block
    // more. Before block 0 of each second the speed is 10 + k (and, when asked, a new GPS
    // update comes); after it the speed is 999. The G value of second k is set before its
    // last block.
    void Feed(int seconds, bool gps_each_second, const std::function<short(int block)>& flags) {
        for (int b = 5; b < 10; ++b) {
            st_GsnrData10Hz_5P blk = g_block(kPacketT0 - 1, b);
            driving_process(&blk, 0);
        }
        for (int k = 0; k <= seconds; ++k) {
            for (int b = 0; b < 10; ++b) {
                if (k == seconds && b > 0) return;
                if (b == 0) {
                    if (gps_each_second) set_gps(k);
                    GetGlobalCurData()->SetCarSpeed((short)(10 + k));
                }
                if (b == 9) {
                    st_GSNR_Value g = {(int16_t)(100 + k), (int16_t)(200 + k), (int16_t)(-300 - k)};
                    GetGlobalCurData()->SetGSNRValue_1sec(&g);
                }
                st_GsnrData10Hz_5P blk = g_block(kPacketT0 + k, b);
                driving_process(&blk, flags(b));
                if (b == 0) GetGlobalCurData()->SetCarSpeed(999);
            }
        }
    }
    std::vector<Bytes> TakeQueued() {
        std::vector<Bytes> out;
        _CORE_QUEUE* q = rec_sensor_queue(REC_Q_DRIVING);
        while (_REC_ITEM* item = drv_queue_first(q)) {
            out.emplace_back(rec_item_payload(item), rec_item_payload(item) + item->payload_length);
            drv_queue_remove_head(q);
        }
        return out;
    }
    void OpenPeer() {
        m_global.m_register.net_service_type = 1;
        m_peer = bsp_open("/dev/kv_msg", O_RDWR | O_CLOEXEC);
        ASSERT_GE(m_peer, 0);
        ASSERT_EQ(0, bsp_ioctl(m_peer, 0xC0044400UL, reinterpret_cast<void*>(static_cast<intptr_t>(1))));
        ASSERT_GE(ipc_init(), 0);
    }
    Bytes ReadPeer() {
        pollfd p{m_peer, POLLIN, 0};
        if (bsp_poll(&p, 1, 0) != 1) return {};
        Bytes b(4096);
        ssize_t n = bsp_read(m_peer, b.data(), b.size());
        b.resize(n > 0 ? n : 0);
        return b;
    }

    TempRoot m_root;
    GlobalData m_global;
    int m_peer = -1;
};

TEST_F(DrvPacket, GoldenPacketsFromA100HzStream) {
    struct Case {
        const char* what;
        int model, type;
        drv_gyro_source_t gyro;
        int seconds;  // fed, so that four packets come out
        bool gps_each_second;
        std::function<short(int)> flags;
        int version;
        uint16_t head_flags;
        uint8_t record_flag;
    };
    const Case cases[] = {
        {"v2, gyro, GPS updated every second", MODEL_PAVON, DRV_FILE_TYPE_V2, gyro_always, 4, true,
         [](int) { return (short)0x0101; }, 2, 0, 0},
        // A gyro whose data does not come: a second waits until nine are held.
        {"v2, no gyro, GPS counter unchanged", MODEL_PAVON, DRV_FILE_TYPE_V2, gyro_never, 12, false,
         [](int) { return (short)0; }, 2, 0, 0},
        {"v2, a model without a gyro: each second sent once whole", MODEL_RZ6, DRV_FILE_TYPE_V2, gyro_never,
         4, false, [](int) { return (short)0; }, 2, 0, 0},
        {"v2, gyro queue ahead: sent at once without gyro", MODEL_PAVON, DRV_FILE_TYPE_V2, gyro_ahead, 4,
         true, [](int) { return (short)0; }, 2, 0, 0},
        // A block that the enqueue step refused comes with -1 and adds no flags.
        {"v3, flags ORed over the second", MODEL_MW4200T, DRV_FILE_TYPE_V3, gyro_always, 4, false,
         [](int b) {
             return (short)(b == 0 ? 0x0001 : b == 5 ? 0x0200 : b == 7 ? -1 : 0);
         },
         3, 0x0201, 0},
        {"v4, flags and record flag", MODEL_KL6100, DRV_FILE_TYPE_V4, gyro_always, 4, false,
         [](int b) { return (short)(b == 3 ? 0x0010 : 0); }, 4, 0x0010, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_global.m_register.drv_packet_msg = 0;
        if (!c.gps_each_second) set_gps(0);
        Start(c.model, c.type, c.gyro);
        Feed(c.seconds, c.gps_each_second, c.flags);
        // The partial second the stream started in is skipped: the drive starts at kPacketT0.
        EXPECT_EQ((int)kPacketT0, m_global.m_register.drv_packet_msg.load());
        const std::vector<Bytes> got = TakeQueued();
        ASSERT_EQ(4u, got.size());
        for (int k = 0; k < 4; ++k) {
            // A GPS record whose counter has not moved is taken at completion (speed 999 by
            // then), except by the first packet after a reset, which takes it at sample 10.
            const bool early = c.gps_each_second || k == 0;
            const Expect e = {kPacketT0 + k,
                              c.version,
                              c.gyro == gyro_always,
                              c.gps_each_second ? k : 0,
                              (uint16_t)(early ? 10 + k : 999),
                              c.head_flags,
                              c.record_flag};
            const Bytes want = expected_packet(e);
            EXPECT_EQ(-1, first_diff(want, got[k])) << "packet " << k;
        }
        cleanup_record_queue();
    }
}

TEST_F(DrvPacket, MessageThreeCarriesEveryPacketWithTheEngineOnTime) {
    OpenPeer();
    Start(MODEL_KL6100, DRV_FILE_TYPE_V4, gyro_always);
    Feed(3, true, [](int) { return (short)0; });
    const std::vector<Bytes> queued = TakeQueued();
    ASSERT_EQ(3u, queued.size());
    for (int k = 0; k < 3; ++k) {
        const Bytes f = ReadPeer();
        ASSERT_EQ(16u + 8 + 4 + 1344, f.size()) << k;
        EXPECT_EQ(3u, f[16] | f[17] << 8 | f[18] << 16 | (uint32_t)f[19] << 24);
        EXPECT_EQ(kPacketT0, f[24] | f[25] << 8 | f[26] << 16 | (uint32_t)f[27] << 24);
        EXPECT_EQ(queued[k], Bytes(f.begin() + 28, f.end())) << k;
    }
    EXPECT_TRUE(ReadPeer().empty());
}

TEST_F(DrvPacket, RecordingOffRefusesBlocksOnV2AndV3ButV4StillSendsToTheNetwork) {
    struct Case {
        int model, type, result;
        size_t frames;
    };
    const Case cases[] = {
        {MODEL_PAVON, DRV_FILE_TYPE_V2, -1, 0},
        {MODEL_MW4200T, DRV_FILE_TYPE_V3, -1, 0},
        {MODEL_KL6100, DRV_FILE_TYPE_V4, 0, 2},
    };
    OpenPeer();
    GetGlobalSystem()->SetRecordStatus(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        m_global.m_register.drv_packet_msg = 0;
        Start(c.model, c.type, gyro_always);
        st_GsnrData10Hz_5P blk = g_block(kPacketT0, 0);
        EXPECT_EQ(c.result, driving_process(&blk, 0));
        for (int k = 0; k < 2; ++k)
            for (int b = 0; b < 10; ++b) {
                blk = g_block(kPacketT0 + 1 + k, b);
                driving_process(&blk, 0);
            }
        size_t frames = 0;
        while (!ReadPeer().empty()) ++frames;
        EXPECT_EQ(c.frames, frames);
        EXPECT_TRUE(TakeQueued().empty());  // no packet reaches the driving file
        cleanup_record_queue();
    }
}

TEST_F(DrvPacket, FormatByModelAndExtraSizes) {
    const struct {
        int model, type;
        const char* line;
    } models[] = {
        {MODEL_KL6100, DRV_FILE_TYPE_V4, "DRV FILE FORMAT ver4"},
        {MODEL_MW4200D, DRV_FILE_TYPE_V4, "ver4"},
        {MODEL_RZ5, DRV_FILE_TYPE_V4, "ver4"},
        {MODEL_MW4200T, DRV_FILE_TYPE_V3, "DRV FILE FORMAT ver3"},
        {MODEL_PAVON, DRV_FILE_TYPE_V2, "DRV FILE FORMAT ver2"},
        {MODEL_ZN3300, DRV_FILE_TYPE_V2, "ver2"},
    };
    for (const auto& m : models) {
        CLogCapture log;
        model_ctx_set_type(m.model);
        initDrvFileType();
        EXPECT_EQ(m.type, drv_get_file_type()) << m.model;
        EXPECT_TRUE(log.Contains(m.line)) << m.model;
    }
    const int sizes[][2] = {{0, 0},  {1, 600}, {2, 1200}, {3, 12},   {4, 12},  {5, 24},   {6, 24},   {7, 120},
                            {8, 60}, {9, 30},  {10, 240}, {11, 120}, {12, 60}, {50, 624}, {51, 1248}};
    for (const auto& s : sizes) EXPECT_EQ(s[1], get_drv_extra_size(s[0])) << s[0];
    CLogCapture log;
    EXPECT_EQ(600, get_drv_extra_size(13));
    EXPECT_TRUE(log.Contains("TYPE UNKNOWN(13)"));
}

TEST_F(DrvPacket, UnknownFormatBuildsNothing) {
    Start(MODEL_PAVON, 7, gyro_always);
    CLogCapture log;
    for (int b = 0; b < 10; ++b) {
        st_GsnrData10Hz_5P blk = g_block(kPacketT0, b);
        EXPECT_EQ(0, driving_process(&blk, 0));
    }
    EXPECT_TRUE(log.Contains("process type(7) not support yet!!"));
    EXPECT_TRUE(TakeQueued().empty());
}

// A reset from another thread (the Wi-Fi card control) while the G-sensor thread builds: every
// packet that comes out is either a whole second or, right after a reset, the tail of one, but
// never mixed from two states.
TEST_F(DrvPacket, ResetFromAnotherThreadNeverTearsAPacket) {
    Start(MODEL_PAVON, DRV_FILE_TYPE_V2, gyro_always);
    std::atomic<bool> done{false};
    std::atomic<int> resets{0};
    std::thread resetter([&] {
        while (!done) {
            reset_drv_data_queue();
            ++resets;
            std::this_thread::yield();
        }
    });
    struct JoinOnExit {
        std::atomic<bool>& done;
        std::thread& t;
        ~JoinOnExit() {
            done = true;
            t.join();
        }
    } join_on_exit{done, resetter};
    // On a busy host the resetter may get its first turn late: the blocks start once it runs,
    // and go on until resets came between them and packets came out (a bound only a hang
    // reaches ends the wait).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (resets.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_GT(resets.load(), 0) << "the resetter never ran";
    const int resets_before = resets.load();
    int packets = 0;
    auto check_queued = [&] {
        for (const Bytes& p : TakeQueued()) {
            ++packets;
            const uint32_t sec = p[8] | p[9] << 8 | p[10] << 16 | (uint32_t)p[11] << 24;
            const uint8_t count = p[69];
            ASSERT_TRUE(count == 100 || count == 0) << (int)count;
            // Samples from the first one on: consecutive samples of `sec`, then zeros.
            const int16_t first_idx = (int16_t)(p[98] | p[99] << 8);
            ASSERT_GE(first_idx, 1);
            int j = 0;
            for (; j < 100 && (p[96 + 6 * j] | p[97 + 6 * j] | p[98 + 6 * j] | p[99 + 6 * j]); ++j) {
                Bytes want(6);
                put_triple(want, 0, g_sample(sec, first_idx - 1 + j));
                ASSERT_EQ(want, Bytes(p.begin() + 96 + 6 * j, p.begin() + 102 + 6 * j)) << sec << " " << j;
            }
            if (count == 100) {
                ASSERT_EQ(100, j);
            }
            for (; j < 100; ++j) {
                ASSERT_EQ(0, p[96 + 6 * j] | p[97 + 6 * j] | p[98 + 6 * j]);
            }
        }
    };
    auto enough = [&] {
        return resets.load() > resets_before && packets > 0;
    };
    for (uint32_t s = 0; !HasFatalFailure() && (s < 300 || (!enough() && std::chrono::steady_clock::now() < until));
         ++s) {
        for (int b = 0; b < 10; ++b) {
            st_GsnrData10Hz_5P blk = g_block(kPacketT0 + s, b);
            driving_process(&blk, 0);
        }
        check_queued();
    }
    EXPECT_GT(resets.load(), resets_before) << "no reset came while the blocks were built";
    EXPECT_GT(packets, 0);
}

}  // namespace
