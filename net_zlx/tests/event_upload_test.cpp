// Event-data uploads against the fleet test server: event chunk files (Pelinor) and the
// recorder's network clips (ZLX), their sensor chains, pictures and event times.
#include "event_upload.h"

#include "dr_log.h"
#include "event_chunk.h"
#include "mdt_format.h"
#include "upload_fixture.h"

namespace {
using nlohmann::json;

constexpr uint32_t kS = 1700000200;  // event second

st_FRAME_INFO_V4 record(int type, uint32_t t, int phase, uint32_t length) {
    st_FRAME_INFO_V4 r;
    memset(&r, 0, sizeof r);
    r.dwStructId = MDT_ID_FRAME_INFO;
    r.byVersion = 4;
    r.byRecordType = static_cast<uint8_t>(type);
    r.dwPayloadOffset = 0x12345;  // the file's own position, rewritten by the upload
    r.dwPayloadLength = length;
    r.dwTime = t;
    r.wEventPhase = static_cast<uint16_t>(phase);
    return r;
}
std::string bytes(const st_FRAME_INFO_V4& r) { return std::string(reinterpret_cast<const char*>(&r), sizeof r); }
std::string payload(char tag, size_t n) { return std::string(n, tag); }

std::string chunk(const char* tag, const std::string& body) {
    std::string c(tag, 4);
    c += std::string(4, '\0');
    put32(c, 4, static_cast<uint32_t>(body.size()));
    return c + body;
}

std::string evn2(uint32_t gsensors, uint32_t pictures, int size = 148, uint32_t time = kS) {
    event_file_header_t h;
    memset(&h, 0, sizeof h);
    h.time = time;
    h.gsensor_count = gsensors;
    h.image_count = pictures;
    h.image_flags = 7;
    h.pre_seconds = 2;
    h.post_seconds = 3;
    strcpy(h.vehicle_id, "BUS-7");
    strcpy(h.driver_id, "KIM");
    return chunk("EVN2", std::string(reinterpret_cast<const char*>(&h), sizeof h).substr(0, size));
}

std::string gse2(uint32_t t, int phase, char tag) {
    return chunk("GSE2", bytes(record(MDT_REC_GSNR, t, phase, 60)) + payload(tag, 60));
}
std::string picture(const char* tag, char fill, size_t n) {
    return chunk(tag, bytes(record(MDT_REC_VIDEO, kS, 1, (uint32_t)n)) + payload(fill, n));
}

// The clip's file and data heads: the file head carries the second the event opened the clip,
// the data head the ids as UTF-16.
std::string clip_heads(uint32_t start = kS) {
    std::string f(36, '\0');
    put32(f, 0, MDT_ID_DATA_FILE);
    f[4] = 2;
    put32(f, 8, start);
    std::string d(234, '\0');
    put32(d, 0, MDT_ID_DATA_HEADER);
    d[4] = 2;
    put_utf16(d, 12, "BUS-7");
    put_utf16(d, 72, "KIM");
    return f + d;
}
std::string clip_frame(int type, uint32_t t, int phase, const std::string& p) {
    return bytes(record(type, t, phase, (uint32_t)p.size())) + p;
}

struct EventUploadTest : UploadFixture {
    std::string Write(const std::string& content, const char* name = "20231114_220000__E.event") {
        const std::string path = std::string("/tmp/network/work/") + name;
        root.write(path, content);
        return path;
    }
    int Upload(const std::string& path) {
        std::vector<char> p(path.begin(), path.end());
        p.push_back('\0');
        return up->UploadEventData(p.data());
    }
    json Last() const { return requests().back(); }
    // The fill byte of each picture sent.
    static std::string pictures(const json& r) {
        std::string out;
        for (const json& i : r["event_images"]) {
            const std::string first = i["payload_hex"].get<std::string>().substr(0, 2);
            out += static_cast<char>(std::stoi(first, nullptr, 16));
        }
        return out;
    }
};

// A chunk file: its sensor blocks chained with their offsets rewritten, the event time and the
// file's ids; which of its three pictures go depends on the event image count.
TEST_F(EventUploadTest, ChunkFileImageCountSelection) {
    Start(0);
    const std::string file = evn2(3, 3) + gse2(kS - 1, 1, 'a') + picture("VPRE", 'p', 500) + gse2(kS, 1, 'b') +
                             picture("VEVT", 'e', 700) + gse2(kS + 1, 2, 'c') + picture("VPOS", 'o', 600);
    const std::string path = Write(file);
    struct Case {
        int image_count;
        const char* sent;
    } cases[] = {{0, ""}, {1, "e"}, {2, "pe"}, {3, "peo"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image_count);
        up->Choose(0, 0, 2, c.image_count);
        ASSERT_EQ(0, Upload(path));
        const json r = Last();
        ASSERT_FALSE(r.contains("chain_error")) << r.dump();
        EXPECT_EQ(c.sent, pictures(r));
        EXPECT_EQ(datetime(kS), r["decoded"]["event_data"]["event_time"]);
        EXPECT_EQ("BUS-7", r["decoded"]["common"]["vehicle_id"]);
        EXPECT_EQ("KIM", r["decoded"]["common"]["driver_id"]);
        const json& recs = r["event_chain"]["records"];
        ASSERT_EQ(3u, recs.size());
        EXPECT_EQ(kS - 1, recs[0]["time"]);
        EXPECT_EQ(2, recs[2]["phase"]);
        EXPECT_EQ(hex(payload('c', 60)), recs[2]["payload_hex"]);
    }
    // The chain byte for byte: each record's payload offset points just past it.
    const std::string data = Last()["decoded"]["event_data"]["data"];
    st_FRAME_INFO_V4 first = record(MDT_REC_GSNR, kS - 1, 1, 60);
    first.dwPayloadOffset = 117;
    st_FRAME_INFO_V4 second = record(MDT_REC_GSNR, kS, 1, 60);
    second.dwPayloadOffset = 177 + 117;
    EXPECT_EQ(hex(bytes(first) + payload('a', 60) + bytes(second) + payload('b', 60)), data.substr(0, 2 * 354));
}

// Limits of a chunk file: pictures beyond the head's count are passed over; sensor blocks beyond
// the room its count gives end the reading. With enhanced upload the chain starts with a data
// head made of its ids.
TEST_F(EventUploadTest, ChunkFileLimitsAndEnhancedHead) {
    Start(0);
    up->Choose(0, 0, 2, 3);
    ASSERT_EQ(0, Upload(Write(evn2(2, 1) + gse2(kS - 1, 1, 'a') + picture("VPRE", 'p', 100) + gse2(kS, 1, 'b') +
                              picture("VEVT", 'e', 100) + gse2(kS + 1, 2, 'c') + picture("VPOS", 'o', 100))));
    json r = Last();
    EXPECT_EQ("p", pictures(r));
    EXPECT_EQ(2u, r["event_chain"]["records"].size());

    // A picture chunk whose length does not match its record ends the reading.
    std::string bad = picture("VEVT", 'e', 100);
    put32(bad, 4, 117 + 99);
    ASSERT_EQ(0, Upload(Write(evn2(2, 3) + gse2(kS, 1, 'a') + bad + gse2(kS + 1, 2, 'b'))));
    EXPECT_EQ(1u, Last()["event_chain"]["records"].size());

    up->Choose(0, 1, 2, 1);
    ASSERT_EQ(0, Upload(Write(evn2(1, 1) + gse2(kS, 1, 'a') + picture("VEVT", 'e', 100))));
    r = Last();
    ASSERT_FALSE(r.contains("chain_error")) << r.dump();
    EXPECT_EQ("SERVER-BUS", r["decoded"]["common"]["vehicle_id"]);
    EXPECT_EQ(json({{"version", 2}, {"vehicle_id", "BUS-7"}, {"driver_id", "KIM"}}), r["event_chain"]["head"]);
    EXPECT_EQ(1u, r["event_chain"]["records"].size());
}

// A network clip: the event time comes from the first sensor block marked as the event's second,
// or a second before the first marked after it, else from the file head; unmarked blocks still
// travel; gyro blocks join
// the chain, pictures the images, the end record neither.
TEST_F(EventUploadTest, ClipPhasesGiveEventTime) {
    Start(1);
    up->Choose(0, 0, 2);
    struct Case {
        const char* name;
        std::vector<int> phases;  // of the G-sensor blocks at kS-1, kS, kS+1
        long event_time;
    } cases[] = {{"event second marked", {0, 1, 2}, kS},
                 {"only after marked", {0, 0, 2}, kS},
                 {"first marked after", {2, 2, 2}, kS - 2},
                 {"event second wins", {2, 1, 2}, kS},
                 {"none marked: the file head's second", {0, 0, 0}, kS - 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = clip_heads(kS - 5) + clip_frame(MDT_REC_VIDEO, kS - 1, 0, payload('v', 300));
        for (int i = 0; i < 3; ++i) {
            file += clip_frame(MDT_REC_GSNR, kS - 1 + i, c.phases[i], payload('g', 60));
            file += clip_frame(MDT_REC_GYRO, kS - 1 + i, c.phases[i], payload('y', 60));
        }
        file += clip_frame(MDT_REC_END, kS + 2, 0, "");
        ASSERT_EQ(0, Upload(Write(file, "20231114_220000_001.mdt")));
        const json r = Last();
        ASSERT_FALSE(r.contains("chain_error")) << r.dump();
        EXPECT_EQ(datetime(static_cast<time_t>(c.event_time)), r["decoded"]["event_data"]["event_time"]);
        EXPECT_EQ("BUS-7", r["decoded"]["common"]["vehicle_id"]);
        EXPECT_EQ(6u, r["event_chain"]["records"].size());
        EXPECT_EQ("v", pictures(r));
    }
}

// A clip keeps at most 30 pictures and passes over a payload above the frame limit; more than
// three pictures go uncompressed even with gzip chosen, three or fewer compressed.
TEST_F(EventUploadTest, ClipPictureLimitSizeLimitAndCompression) {
    Start(1);
    up->Choose(0, 0, 2, 1, PELINOR_COMPRESS_GZIP);
    std::string file = clip_heads();
    for (int i = 0; i < 32; ++i) file += clip_frame(MDT_REC_VIDEO, kS, 0, payload(static_cast<char>('A' + i), 64));
    st_FRAME_INFO_V4 huge = record(MDT_REC_GSNR, kS, 1, EVENT_UPLOAD_PAYLOAD_MAX + 1);
    file += bytes(huge) + payload('h', 16) + clip_frame(MDT_REC_GSNR, kS, 1, payload('g', 60));
    ASSERT_EQ(0, Upload(Write(file, "a.mdt")));
    json r = Last();
    ASSERT_FALSE(r.contains("chain_error")) << r.dump();
    ASSERT_EQ(30u, r["event_images"].size());
    EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^", pictures(r));
    EXPECT_FALSE(r["headers"].contains("content-encoding"));
    // The oversize record is passed over; the block after it is found again in eight-byte steps.
    ASSERT_EQ(1u, r["event_chain"]["records"].size());
    EXPECT_EQ(hex(payload('g', 60)), r["event_chain"]["records"][0]["payload_hex"]);

    for (int n : {4, 3}) {
        SCOPED_TRACE(n);
        std::string few = clip_heads();
        for (int i = 0; i < n; ++i) few += clip_frame(MDT_REC_VIDEO, kS, 0, payload('P', 64));
        ASSERT_EQ(0, Upload(Write(few, "b.mdt")));
        r = Last();
        EXPECT_EQ(n, (int)r["event_images"].size());
        EXPECT_EQ(n > 3, !r["headers"].contains("content-encoding")) << r["headers"].dump();
    }
}

// A file that gives no event second (empty, or cut before its head or its time, as a card fault
// or a power cut leaves one) is done with and never sent: it never gets better, and sent it would
// be an event at a made-up time. A file whose head holds the second goes with what it holds, in
// the walk and the engine-off pass alike.
TEST_F(EventUploadTest, FileWithoutEventSecondIsDroppedNotSent) {
    std::string zero_head = evn2(1, 0);
    put32(zero_head, 8, 0);
    const std::string cut_block = gse2(kS + 1, 2, 'c').substr(0, 70);
    struct Case {
        const char* name;
        int flavour;
        std::string bytes;
        size_t records;  // sent with this many sensor records; ~0 not sent
    } cases[] = {
        {"chunks: empty", 0, "", ~0u},
        {"chunks: head cut short", 0, evn2(2, 1).substr(0, 60), ~0u},
        {"chunks: head of the wrong size", 0, evn2(2, 1, 147) + gse2(kS, 1, 'a'), ~0u},
        {"chunks: head zeroed", 0, std::string(8 + 148, '\0') + gse2(kS, 1, 'a'), ~0u},
        {"chunks: head without its second", 0, zero_head + gse2(kS, 1, 'a'), ~0u},
        {"chunks: sensor blocks, no head", 0, gse2(kS, 1, 'a'), ~0u},
        {"chunks: head only", 0, evn2(0, 0), 0},
        {"chunks: cut after a block", 0, evn2(2, 0) + gse2(kS, 1, 'a') + cut_block, 1},
        {"clip: empty", 1, "", ~0u},
        {"clip: file head cut short", 1, clip_heads().substr(0, 20), ~0u},
        {"clip: no second in its heads or blocks", 1,
         clip_heads(0) + clip_frame(MDT_REC_GSNR, kS, 0, payload('g', 60)), ~0u},
        {"clip: heads only", 1, clip_heads(), 0},
        {"clip: cut inside a block", 1,
         clip_heads() + clip_frame(MDT_REC_GSNR, kS, 1, payload('g', 60)) +
             clip_frame(MDT_REC_GSNR, kS + 1, 2, payload('h', 60)).substr(0, 150),
         1},
    };
    for (bool engine_off : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(engine_off ? "engine off, " : "walk, ") + c.name);
            if (up) up->Free();
            up = nullptr;
            Start(c.flavour);
            const std::string path =
                Write(c.bytes, c.flavour ? "20231114_220000_001.mdt" : "20231114_220000__E.event");
            const size_t before = requests().size();
            CLogCapture log;
            if (engine_off) {
                up->SetSystemInfo(2, 8, 0, 0, 0, 0, 0, 0, 0, 0, "0", "v1");
                up->SetDefaultTiming(0, 0, 0, 1, 0);
                up->PlayStart();
                up->EngineOff();
            } else {
                up->StartPass();
                for (int i = 0; i < 5 && up->GetState() == ZLX_STATE_EVENT; ++i) up->WalkEvent();
            }
            EXPECT_FALSE(root.exists(path));
            std::vector<json> sent;
            for (size_t i = before; i < requests().size(); ++i)
                if (requests()[i]["path"] == "/api/uploadEvent") sent.push_back(requests()[i]);
            if (c.records == ~0u) {
                EXPECT_TRUE(sent.empty()) << sent.front().dump();
                EXPECT_TRUE(log.Contains(path + " holds no event time")) << log.Text();
                continue;
            }
            ASSERT_EQ(1u, sent.size());
            EXPECT_EQ(datetime(kS), sent[0]["decoded"]["event_data"]["event_time"]);
            EXPECT_EQ(c.records, sent[0]["event_chain"]["records"].size());
        }
    }
}

// A file that cannot be opened counts as done; a server refusal is a failure.
TEST_F(EventUploadTest, MissingFileAndRefusal) {
    Start(0);
    EXPECT_EQ(0, Upload("/tmp/network/work/none.event"));
    EXPECT_TRUE(requests().empty());
    server.scenario({{"/api/uploadEvent", {{{"status", 500}}}}});
    EXPECT_EQ(-1, Upload(Write(evn2(1, 1) + gse2(kS, 1, 'a'))));
}

}  // namespace
