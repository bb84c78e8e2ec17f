// Drive-data uploads against the fleet test server: the live drive work files and the card's
// drive files, their chains of one-second records, and the feature records of the driving-feature
// algorithm.
#include "drive_upload.h"

#include <math.h>

#include "upload_fixture.h"

namespace {
using nlohmann::json;

constexpr uint32_t kEngineOn = 1700000000;
constexpr uint32_t kT = 1700000100;  // an even second

// A 143-byte drive head: 8-bit ids in a work file, UTF-16 ids in a card file.
std::string drive_head(bool utf16, const char* vehicle, const char* driver) {
    std::string h(143, '\0');
    put32(h, 0, 0xE6EF00AA);
    h[4] = 2;
    if (utf16) {
        put_utf16(h, 14, vehicle);
        put_utf16(h, 74, driver);
    } else {
        h.replace(14, strlen(vehicle), vehicle);
        h.replace(74, strlen(driver), driver);
    }
    h[134] = 1;
    put32(h, 135, kEngineOn);
    return h;
}

std::string file_head() {
    std::string h(36, '\0');
    put32(h, 0, 0xE4EF00AA);
    h[4] = 2;
    h.replace(22, 3, "drv");
    return h;
}

// An old-form one-second record; its fields tell the seconds apart.
std::string frame(uint32_t t, int car, int ain, int aout) {
    std::string r(127, '\0');
    put32(r, 0, 0xE5EF00AA);
    r[4] = 2;
    put32(r, 8, t);
    put16(r, 57, static_cast<uint16_t>(t & 0xFFF));
    r[117] = 1;
    r[118] = static_cast<char>(car);
    put16(r, 119, 60);
    put16(r, 121, static_cast<uint16_t>(ain));
    put16(r, 123, static_cast<uint16_t>(aout));
    return r;
}

// An extended head of second `t` with an extra block of `kind` and `len` bytes.
st_DRV_FRAME_INFO_EX_V2 ex_head(uint32_t t, int kind, int len) {
    st_DRV_FRAME_INFO_EX_V2 h;
    memset(&h, 0, sizeof h);
    h.struct_id = 0xE5EF02AA;
    h.version = 4;
    h.time = t;
    h.utc_offset = 540;
    h.dst = 0;
    h.msec = 250;
    h.g_x = 11;
    h.g_y = -22;
    h.g_z = 1000;
    h.g_count = 100;
    h.car_signal = 0x5;
    h.speed = 72;
    h.alarm_in = 0x3;
    h.alarm_out = 0x1;
    h.engine_speed = 2100;
    h.extra_type = static_cast<uint16_t>(kind);
    h.extra_size = static_cast<uint16_t>(len);
    h.status_flags = 0x0100;
    return h;
}

// 100 G samples of second `t` of a synthetic drive: braking and a left bend, with noise-free
// but second-dependent curves so that every feature differs from second to second.
std::string g_samples(uint32_t t, bool with_gyro) {
    std::string s;
    for (int axis_set = 0; axis_set < (with_gyro ? 2 : 1); ++axis_set)
        for (int i = 0; i < 100; ++i) {
            const double x = (t - kT) + i / 100.0;
            const int16_t v[3] = {static_cast<int16_t>(-300 * sin(x / 3) + axis_set * 7),
                                  static_cast<int16_t>(150 * cos(x / 2) + 3 * i),
                                  static_cast<int16_t>(1000 + 40 * sin(x * 5))};
            s.append(reinterpret_cast<const char*>(v), sizeof v);
        }
    return s;
}

std::string ex_record(const st_DRV_FRAME_INFO_EX_V2& h, const std::string& extra) {
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + extra;
}

// The samples' last two G (and gyro) samples as a neighbour block.
std::string tail_neighbours(const std::string& samples, bool gyro) {
    std::string n = samples.substr(600 - 12, 12);
    if (gyro) n += samples.substr(1200 - 12, 12);
    return n;
}

// What the driving-feature library makes of `seconds` (each a head and its samples) with the
// neighbour samples before them: the chain the upload must send, computed by calling the library
// directly.
std::string library_chain(int kind, const std::string& before, int before_type,
                          const std::vector<std::pair<st_DRV_FRAME_INFO_EX_V2, std::string>>& seconds,
                          const std::string& after = "", int after_type = 0) {
    st_GsnrCal* cal = GsnrAlgCreate();
    GsnrAlgInit(cal, 60, kind);
    if (!before.empty()) GsnrAlgUserData(cal, before.data(), before_type);
    std::string out;
    static const std::string zeros(600, '\0');
    for (auto s : seconds) {
        uint8_t* b = reinterpret_cast<uint8_t*>(&s.first);
        b[84] = b[4];
        s.first.struct_id = 0xE5EF03AA;
        s.first.version = 2;
        s.first.g_count = 0;
        const bool gyro_in = s.second.size() == 1200;
        const bool gyro_kind = kind == 2 || kind == 257 || kind == 258 || kind == 259;
        const void* gyro = gyro_in ? s.second.data() + 600 : gyro_kind ? zeros.data() : nullptr;
        char buf[4096];
        const int n = GsnrAlgCalc(cal, &s.first, buf, sizeof buf, s.second.data(), gyro);
        out.append(buf, n > 0 ? n : 0);
    }
    if (!after.empty()) GsnrAlgUserData(cal, after.data(), after_type);
    char buf[4096];
    const int n = GsnrAlgFlush(cal, buf, sizeof buf);
    out.append(buf, n > 0 ? n : 0);
    GsnrAlgFree(cal);
    return out;
}

struct DriveUploadTest : UploadFixture {
    void SetUp() override { Start(0); }
    std::string Work(const std::string& content) {
        root.write("/tmp/network/work/20231114_220000.drv", content);
        return "/tmp/network/work/20231114_220000.drv";
    }
    std::string Card(const std::string& content) {
        root.write("/mnt/mmc0/driving/0000000001_20231114_220000.drv", content);
        return "/mnt/mmc0/driving/0000000001_20231114_220000.drv";
    }
    json Last() const { return requests().back(); }
    std::string Data(const json& r) const { return r["decoded"]["driving_data"]["data"]; }
};

// A work file of ten old-form seconds: with interval 2 the five odd ones go, with interval 1 all
// ten, each unchanged but for its struct id; the request carries the file's own ids and its
// engine-on time.
TEST_F(DriveUploadTest, WorkFileSecondsByInterval) {
    std::string file = drive_head(false, "BUS-7", "KIM");
    for (uint32_t t = kT; t < kT + 10; ++t) file += frame(t, 1, 0, 0);
    const std::string path = Work(file);
    for (int interval : {2, 1}) {
        SCOPED_TRACE(interval);
        up->Choose(0, 0, interval);
        ASSERT_EQ(0, up->UploadDriveData(path.c_str(), 1));
        const json r = Last();
        ASSERT_FALSE(r.contains("chain_error")) << r.dump();
        EXPECT_EQ("BUS-7", r["decoded"]["common"]["vehicle_id"]);
        EXPECT_EQ("KIM", r["decoded"]["common"]["driver_id"]);
        EXPECT_EQ(datetime(kEngineOn), r["decoded"]["driving_data"]["start_time"]);
        EXPECT_EQ(interval, r["decoded"]["driving_data"]["drv_interval"]);
        EXPECT_EQ(0, r["decoded"]["no_data"]);
        EXPECT_EQ(1, r["decoded"]["last_file"]);
        std::string want;
        for (uint32_t t = kT; t < kT + 10; ++t) {
            if (interval == 2 && !(t & 1)) continue;
            std::string f = frame(t, 1, 0, 0);
            put32(f, 0, 0xE5EF01AA);
            want += f;
        }
        EXPECT_EQ(hex(want), Data(r));
    }
}

// The record kinds of the chain, byte for byte: the enhanced head made of a work file's head,
// the feature head (struct id 0xE5EF03AA, version 2 with the old version at byte 84, no sample
// count, the block's kind and length), and for a kind the algorithm does not serve the 127-byte
// record made of the extended head.
TEST_F(DriveUploadTest, ChainRecordsGolden) {
    std::string file = drive_head(false, "BUS-7", "KIM");
    for (uint32_t t = kT; t < kT + 3; ++t) file += ex_record(ex_head(t, 1, 600), g_samples(t, false));
    const std::string path = Work(file);

    // Enhanced upload, kind 10: the new head, then feature records.
    up->Choose(10, 1, 2);
    ASSERT_EQ(0, up->UploadDriveData(path.c_str(), 0));
    json r = Last();
    EXPECT_EQ("SERVER-BUS", r["decoded"]["common"]["vehicle_id"]);  // ids travel in the chain
    const std::string data = Data(r);
    std::string head(143, '\0');
    put32(head, 0, 0xE6EF00AA);
    head[4] = 2;
    put_utf16(head, 14, "BUS-7");
    put_utf16(head, 74, "KIM");
    head[134] = 1;
    put32(head, 135, kEngineOn);
    EXPECT_EQ(hex(head), data.substr(0, 2 * 143));
    ASSERT_EQ(4u, r["drive_chain"].size()) << r.dump();
    const json& f = r["drive_chain"][1];
    EXPECT_EQ("e5ef03aa", f["id"]);
    EXPECT_EQ(kT, f["time"]);
    EXPECT_EQ(2, f["version"]);
    EXPECT_EQ(4, f["byte84"]);
    EXPECT_EQ(0, f["g_count"]);
    EXPECT_EQ(10, f["extra_kind"]);
    EXPECT_EQ(gsnr_alg_kind_bytes(10), f["extra_length"]);
    // The rest of the feature head is the extended head's.
    st_DRV_FRAME_INFO_EX_V2 want = ex_head(kT, 10, gsnr_alg_kind_bytes(10));
    want.struct_id = 0xE5EF03AA;
    want.version = 2;
    want.g_count = 0;
    want.status_flags = 0x0104;  // byte 84 takes the old version, byte 85 stays
    EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(&want), 96)), data.substr(2 * 143, 2 * 96));

    // Kind 5 (not served): one fallback record per second, with the head's fields in their places.
    up->Choose(5, 0, 2);
    ASSERT_EQ(0, up->UploadDriveData(path.c_str(), 0));
    r = Last();
    ASSERT_EQ(3u, r["drive_chain"].size()) << r.dump();
    std::string fb(127, '\0');
    put32(fb, 0, 0xE5EF00AA);
    fb[4] = 2;
    put32(fb, 8, kT);
    put16(fb, 12, 540);
    put16(fb, 16, 250);
    put16(fb, 57, 11);
    put16(fb, 59, static_cast<uint16_t>(-22));
    put16(fb, 61, 1000);
    fb[117] = 1;
    fb[118] = 0x5;
    put16(fb, 119, 72);
    put16(fb, 121, 0x3);
    put16(fb, 123, 0x1);
    put16(fb, 125, 2100);
    EXPECT_EQ(hex(fb), Data(r).substr(0, 2 * 127));
}

// A synthetic drive as the application writes it (the neighbour samples before, six seconds of
// G samples, or G and gyro samples, the neighbour samples after): for each kind the chain is what
// the driving-feature library makes of those seconds, one record a second, the held one flushed.
TEST_F(DriveUploadTest, FeatureRecordsOfSyntheticDrive) {
    struct Case {
        int kind;
        bool gyro;
    } cases[] = {{10, false}, {11, false}, {20, false}, {21, false}, {260, false}, {261, false},
                 {257, true}, {258, true},  {257, false}, {2, true}, {1, false}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const int len = c.gyro ? 1200 : 600;
        const int before_type = c.gyro ? 5 : 3, after_type = c.gyro ? 6 : 4;
        const std::string before = tail_neighbours(g_samples(kT - 1, c.gyro), c.gyro);
        std::string file = drive_head(false, "BUS-7", "KIM");
        file += ex_record(ex_head(kT, before_type, (int)before.size()), before);
        std::vector<std::pair<st_DRV_FRAME_INFO_EX_V2, std::string>> seconds;
        for (uint32_t t = kT; t < kT + 6; ++t) {
            seconds.push_back({ex_head(t, c.gyro ? 2 : 1, len), g_samples(t, c.gyro)});
            file += ex_record(seconds.back().first, seconds.back().second);
        }
        const std::string after = g_samples(kT + 6, c.gyro).substr(0, 12) + (c.gyro ? std::string(12, '\1') : "");
        file += ex_record(ex_head(kT + 5, after_type, (int)after.size()), after);
        const std::string path = Work(file);
        up->Choose(c.kind, 0, 2);
        ASSERT_EQ(0, up->UploadDriveData(path.c_str(), 0));
        const json r = Last();
        ASSERT_FALSE(r.contains("chain_error")) << r.dump();
        EXPECT_EQ(hex(library_chain(c.kind, before, before_type, seconds, after, after_type)), Data(r));
        ASSERT_EQ(6u, r["drive_chain"].size());
        for (int i = 0; i < 6; ++i) EXPECT_EQ(kT + i, r["drive_chain"][i]["time"]);
    }
}

// Card files: only the seconds after the last upload time (odd ones with interval 2); the car
// signal and alarm lines of each old-form record carry the previous record's in their high
// parts, also across seconds not sent; the UTF-16 ids become the request's.
TEST_F(DriveUploadTest, OfflineSinceFilterAndCarry) {
    std::string file = file_head() + drive_head(true, "BUS-7", "KIM");
    for (uint32_t t = kT; t < kT + 8; ++t) file += frame(t, (t - kT) & 0xF, 0x10 | (t - kT), t - kT + 2);
    const std::string path = Card(file);
    up->Choose(0, 0, 2);
    ASSERT_EQ(0, up->UploadOfflineDriveData(path.c_str(), kT + 3));
    const json r = Last();
    EXPECT_EQ("BUS-7", r["decoded"]["common"]["vehicle_id"]);
    EXPECT_EQ("KIM", r["decoded"]["common"]["driver_id"]);
    EXPECT_EQ(datetime(kEngineOn), r["decoded"]["driving_data"]["start_time"]);
    ASSERT_EQ(2u, r["drive_chain"].size()) << r.dump();  // kT+5 and kT+7
    std::string want;
    for (uint32_t t : {kT + 5, kT + 7}) {
        const uint32_t i = t - kT, p = i - 1;
        std::string f = frame(t, (int)(i | (p << 4)), (int)((0x10 | i) | ((0x10 | p) << 8)),
                              (int)((i + 2) | ((p + 2) << 8)));
        put32(f, 0, 0xE5EF01AA);
        want += f;
    }
    EXPECT_EQ(hex(want), Data(r));

    // Nothing after the last upload time: nothing sent, and done. With enhanced upload the card's
    // drive head alone goes.
    const size_t before = requests().size();
    EXPECT_EQ(0, up->UploadOfflineDriveData(path.c_str(), kT + 20));
    EXPECT_EQ(before, requests().size());
    up->Choose(0, 1, 2);
    ASSERT_EQ(0, up->UploadOfflineDriveData(path.c_str(), kT + 20));
    ASSERT_EQ(before + 1, requests().size());
    EXPECT_EQ(hex(drive_head(true, "BUS-7", "KIM")), Data(Last()));
}

// Extended seconds of a card file after the last upload time: the first one sent gets the last
// samples of the newest second not sent as its neighbours before; a broken word is stepped over
// in eight-byte steps and reading goes on.
TEST_F(DriveUploadTest, OfflineExtendedSecondsWithCarriedNeighbours) {
    for (bool gyro : {false, true}) {
        SCOPED_TRACE(gyro);
        const int len = gyro ? 1200 : 600;
        std::string file = file_head() + drive_head(true, "BUS-7", "KIM");
        std::vector<std::pair<st_DRV_FRAME_INFO_EX_V2, std::string>> sent;
        std::string last_unsent;
        for (uint32_t t = kT; t < kT + 6; ++t) {
            const auto h = ex_head(t, gyro ? 2 : 1, len);
            const std::string s = g_samples(t, gyro);
            file += ex_record(h, s);
            if (t == kT + 2) file += std::string(8, '\x55');  // garbage between records
            if (t > kT + 2)
                sent.push_back({h, s});
            else
                last_unsent = s;
        }
        const std::string path = Card(file);
        up->Choose(gyro ? 257 : 10, 0, 2);
        ASSERT_EQ(0, up->UploadOfflineDriveData(path.c_str(), kT + 2));
        const json r = Last();
        ASSERT_FALSE(r.contains("chain_error")) << r.dump();
        EXPECT_EQ(hex(library_chain(gyro ? 257 : 10, tail_neighbours(last_unsent, gyro), gyro ? 5 : 3, sent)),
                  Data(r));
        EXPECT_EQ(3u, r["drive_chain"].size());
    }
}

// The recorder's own card files keep whole packets (kinds 50 and 51: the second's samples, then
// its neighbours'): their seconds go as kinds 1 and 2 would, the first one sent with the samples
// its packet holds from just before it as its neighbours.
TEST_F(DriveUploadTest, OfflineRecorderPackets) {
    for (bool gyro : {false, true}) {
        SCOPED_TRACE(gyro);
        std::string file = file_head() + drive_head(true, "BUS-7", "KIM");
        std::vector<std::pair<st_DRV_FRAME_INFO_EX_V2, std::string>> sent;
        std::string first_before;
        for (uint32_t t = kT; t < kT + 5; ++t) {
            const std::string s = g_samples(t, gyro);
            const char n = static_cast<char>(t - kT);
            const std::string g_before(12, static_cast<char>(0x10 + n)), g_after(12, 0x20);
            const std::string gyro_before(12, static_cast<char>(0x30 + n)), gyro_after(12, 0x40);
            // st_DRV_EXTRA_50: samples, G before, G after; st_DRV_EXTRA_51: G and gyro samples,
            // G before, G after, gyro before, gyro after.
            const std::string packet = gyro ? s + g_before + g_after + gyro_before + gyro_after : s + g_before + g_after;
            file += ex_record(ex_head(t, gyro ? 51 : 50, static_cast<int>(packet.size())), packet);
            if (t <= kT + 1) continue;
            if (sent.empty()) first_before = gyro ? g_before + gyro_before : g_before;
            sent.push_back({ex_head(t, gyro ? 2 : 1, static_cast<int>(s.size())), s});
        }
        const std::string path = Card(file);
        up->Choose(gyro ? 257 : 10, 0, 2);
        const size_t before = requests().size();
        ASSERT_EQ(0, up->UploadOfflineDriveData(path.c_str(), kT + 1));
        ASSERT_EQ(before + 1, requests().size());
        const json r = Last();
        ASSERT_FALSE(r.contains("chain_error")) << r.dump();
        EXPECT_EQ(hex(library_chain(gyro ? 257 : 10, first_before, gyro ? 5 : 3, sent)), Data(r));
        EXPECT_EQ(3u, r["drive_chain"].size());
    }
}

// The empty upload, files that count as done without a send, broken records, and a refusal.
TEST_F(DriveUploadTest, EmptyUploadAndBadFiles) {
    up->SetEngineOnTime(kEngineOn);
    up->Choose(0, 0, 2);
    ASSERT_EQ(0, up->UploadDriveData(nullptr, 1));
    json r = Last();
    EXPECT_EQ(1, r["decoded"]["no_data"]);
    EXPECT_EQ(datetime(kEngineOn), r["decoded"]["driving_data"]["start_time"]);
    EXPECT_EQ("", Data(r));

    const size_t before = requests().size();
    EXPECT_EQ(0, up->UploadDriveData("/tmp/network/work/none.drv", 0));
    EXPECT_EQ(0, up->UploadOfflineDriveData("/mnt/mmc0/driving/none.drv", 0));
    EXPECT_EQ(0, up->UploadDriveData(Work(frame(kT + 1, 0, 0, 0)).c_str(), 0));  // no drive head
    EXPECT_EQ(before, requests().size());

    // An unknown word ends a work file; an extra block longer than 4096 bytes is passed over.
    st_DRV_FRAME_INFO_EX_V2 big = ex_head(kT, 1, 5000);
    std::string file = drive_head(false, "B", "D") + frame(kT + 1, 0, 0, 0) +
                       std::string(reinterpret_cast<const char*>(&big), 96) + frame(kT + 3, 0, 0, 0) +
                       std::string("\x01\x02\x03\x04", 4) + frame(kT + 5, 0, 0, 0);
    ASSERT_EQ(0, up->UploadDriveData(Work(file).c_str(), 0));
    r = Last();
    ASSERT_EQ(2u, r["drive_chain"].size()) << r.dump();
    EXPECT_EQ(kT + 3, r["drive_chain"][1]["time"]);

    server.scenario({{"/api/uploadDriveData", {{{"status", 500}}}}});
    EXPECT_EQ(-1, up->UploadDriveData(Work(file).c_str(), 0));
}

}  // namespace
