// Snapshots and live track of the v4 uploader: the held pictures, what the fleet test server
// decodes of the pictures sent, their references let go, and the live-track reports.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gst_buffer.h"
#include "ipc_msg.h"
#include "temp_root.h"
#include "test_peers.h"
#include "zlx4_server_fixture.h"
#include "zlx4_thread.h"

using nlohmann::json;
using namespace zlx4;
using namespace zlx4_test;

namespace {


// A picture as the application offers it: the frame record as queued (no file position yet)
// and the picture's own buffer.
struct Picture {
    st_FRAME_INFO_V4 info;
    GstBuffer* buffer = nullptr;
    Picture(int channel, const std::string& bytes, uint32_t time = 1718000000) {
        memset(&info, 0, sizeof info);
        info.dwStructId = 0x46524D49;
        info.byVersion = 4;
        info.byRecordType = 1;
        info.dwPayloadLength = static_cast<uint32_t>(bytes.size());
        info.dwTime = time;
        info.byChannel = static_cast<uint8_t>(channel);
        info.byFrameType = 1;
        buffer = gst_buffer_new_and_alloc_ptr(static_cast<int>(bytes.size()), bytes.data());
    }
    ~Picture() { gst_buffer_unref(buffer); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    // The blob as sent, laid out by hand: the record with the payload at 117 and the picture's
    // length (little-endian at bytes 9 and 13), then the picture.
    std::string blob_hex() const {
        std::string raw(reinterpret_cast<const char*>(&info), sizeof info);
        const uint32_t size = static_cast<uint32_t>(buffer->size);
        const unsigned char off_len[8] = {117, 0, 0, 0, (unsigned char)size, (unsigned char)(size >> 8),
                                          (unsigned char)(size >> 16), (unsigned char)(size >> 24)};
        raw.replace(9, 8, reinterpret_cast<const char*>(off_len), 8);
        raw.append(reinterpret_cast<const char*>(buffer->data), static_cast<size_t>(buffer->size));
        static const char* hex = "0123456789abcdef";
        std::string out;
        for (unsigned char c : raw) {
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        return out;
    }
};

struct SnapshotTest : ::testing::Test {
    TempRoot root;
    Zlx4Server server{root};
    NullNotify sink;
    CZlx4Thread* up = nullptr;
    time_t now = kT0;
    int buffers_before = 0;

    void SetUp() override {
        setenv("TZ", "JST-9", 1);
        tzset();
        unsetenv("MODEL");
        setenv("PROT_CONTENT_TYPE", "application/zlx4", 1);
        ASSERT_TRUE(server.ready());
        gst_init(16);
        buffers_before = gst_buffer_alloc_count();
        root.mkdirs("/tmp/network/work");
        up = new CZlx4Thread(&sink, 40, new OwnedNullLink);
        up->SetClock([this] { return now; });
        up->SetDoneSignal([] {});
        up->SetUrl(server.url());
        up->SetConfigId("DRV-7", "DR-1", "BUS-12", "1.0.3");
        up->SetRetry(60, 3, 3, 600);                       // no busy host comes near this time-out
        up->SetSystemInfo(0, 3, "das", 0, 0, 0, 1, 1, 0);  // notices only: the pass runs
        up->PlayStart();
        up->SetBootOn(1);
        up->NetActivate(1);
        up->Step();  // Initialize
        ASSERT_EQ(UPLOADER_IDLE, up->GetState());
        up->CheckCurl();
    }
    void TearDown() override {
        if (up) up->Free();
    }
    // The snapshot requests the server decoded.
    std::vector<json> snapshots() const {
        std::vector<json> out;
        for (const json& r : server.requests()) {
            if (r["path"] != "/UploadSnapshot") continue;
            EXPECT_FALSE(r.contains("errors")) << r.dump();
            out.push_back(r["decoded"]);
        }
        return out;
    }
    static std::vector<std::string> blobs(const json& decoded) {
        std::vector<std::string> out;
        for (const json& i : decoded["images"]) out.push_back(i["image"]);
        return out;
    }
    void offer(Picture& p) { EXPECT_EQ(0, up->UpdateVideo(&p.info, p.buffer)); }
};

// The recorder's snapshot freezes the newest pictures when the trigger is served; they go with
// the recorder's own sequence, channel 0 first, and are let go once the server accepts them.
TEST_F(SnapshotTest, RecorderSnapshotFrozenSentAndReleased) {
    server.scenario({{"/UploadSnapshot", {{{"status", 500}}, {{"status", 200}}}}});
    Picture old0(0, "first picture of channel 0"), p1(1, std::string(300, '\x5a')), p0(0, "newest 0");
    offer(old0);
    offer(p1);
    offer(p0);
    up->CallNewSnapshot();
    up->Step();  // the trigger is served
    ASSERT_EQ(UPLOADER_SNAPSHOT_DATA, up->GetState());
    Picture later(0, "after the freeze");
    offer(later);

    up->Step();  // refused: the same frozen pictures stay for the next pass
    EXPECT_EQ(UPLOADER_SNAPSHOT_DATA, up->GetState());
    EXPECT_EQ(6, up->HeldPictureCount());
    now += up->GetPause();
    up->Step();
    EXPECT_EQ(UPLOADER_IDLE, up->GetState());
    EXPECT_EQ(4, up->HeldPictureCount());  // newest and command picture per channel

    const std::vector<json> sent = snapshots();
    ASSERT_EQ(2u, sent.size());
    for (const json& s : sent) {
        EXPECT_EQ(65536, s["cmdSeq"]);
        EXPECT_EQ((std::vector<std::string>{p0.blob_hex(), p1.blob_hex()}), blobs(s));
    }
    EXPECT_EQ(117u + 8u, blobs(sent[0])[0].size() / 2);

    up->ReleaseHeldPictures();
    EXPECT_EQ(0, up->HeldPictureCount());
}

// With failure after failure the uploader falls into health checks, drops the frozen pictures
// and returns to idle; a snapshot without pictures still goes, empty.
TEST_F(SnapshotTest, HealthCheckDropsFrozenPicturesAndEmptySnapshotIsSent) {
    server.scenario({{"/UploadSnapshot", {{{"status", 503}}}}});
    Picture p0(0, "pic");
    offer(p0);
    up->CallNewSnapshot();
    up->Step();
    for (int i = 0; i < 3 && up->GetState() == UPLOADER_SNAPSHOT_DATA; ++i) {
        up->Step();
        now += up->GetPause();
    }
    EXPECT_TRUE(up->InHealthCheck());
    EXPECT_EQ(UPLOADER_IDLE, up->GetState());
    EXPECT_EQ(2, up->HeldPictureCount());
    EXPECT_EQ(3u, snapshots().size());

    server.scenario({{"/UploadSnapshot", {{{"status", 200}}}}});
    up->ReleaseHeldPictures();
    up->CheckCurl();  // the failures let the handle go
    up->SnapshotTrigger();
    EXPECT_EQ(0, up->UploadSnapshotData());
    EXPECT_TRUE(blobs(snapshots().back()).empty());
}

// Offering: an unknown channel changes nothing; a newer picture replaces the held one (its
// reference given back); an offer without a picture drops what the channel held.
TEST_F(SnapshotTest, OfferedPicturesAndTheirReferences) {
    Picture bad(2, "channel two"), a(0, "a"), b(0, "b");
    offer(bad);
    EXPECT_EQ(0, up->HeldPictureCount());
    EXPECT_EQ(1, bad.buffer->ref_count);
    offer(a);
    EXPECT_EQ(3, a.buffer->ref_count);
    offer(b);
    EXPECT_EQ(1, a.buffer->ref_count);
    EXPECT_EQ(3, b.buffer->ref_count);
    EXPECT_EQ(0, up->UpdateVideo(&b.info, nullptr));
    EXPECT_EQ(1, b.buffer->ref_count);
    EXPECT_EQ(0, up->HeldPictureCount());
}

// The command's pictures are moved out: the same command again finds only what arrived in
// between; mask 0 means both channels; a failed call consumes them too.
TEST_F(SnapshotTest, CommandSnapshotTakesPicturesSinceTheLastCommand) {
    Picture p0(0, "zero"), p1(1, "one"), q1(1, "one again");
    offer(p0);
    offer(p1);
    EXPECT_EQ(0, up->UploadSnapshot(7, 2));
    EXPECT_EQ(0, up->UploadSnapshot(8, 2));
    offer(q1);
    server.scenario({{"/UploadSnapshot", {{{"status", 500}}}}});
    EXPECT_EQ(-1, up->UploadSnapshot(9, 0));
    server.scenario(json::object());
    EXPECT_EQ(0, up->UploadSnapshot(10, 0));

    const std::vector<json> sent = snapshots();
    ASSERT_EQ(4u, sent.size());
    const std::vector<std::vector<std::string>> want = {
        {p1.blob_hex()}, {}, {p0.blob_hex(), q1.blob_hex()}, {}};
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(static_cast<int>(7 + i), sent[i]["cmdSeq"]);
        EXPECT_EQ(want[i], blobs(sent[i])) << i;
    }
    EXPECT_EQ(1, p1.buffer->ref_count);  // replaced by q1 and sent: only the test holds it
    EXPECT_EQ(2, q1.buffer->ref_count);  // still the channel's newest
}

// Type 0 sends the common head and the drive record's G values, type 1 the recorder id alone,
// any other type nothing.
TEST_F(SnapshotTest, LiveTrackReportsByType) {
    st_DRV_FRAME_INFO rec;
    memset(&rec, 0, sizeof rec);
    rec.struct_id = 0xE5EF00AA;
    unsigned char* raw = reinterpret_cast<unsigned char*>(&rec);
    const unsigned char g[6] = {0x10, 0x00, 0xfe, 0xff, 0x00, 0x04};  // 16, -2, 1024
    memcpy(raw + 57, g, sizeof g);
    up->UpdateCurrent(&rec);

    up->SetLiveTrackType(0);
    now = kT0 + 5;
    EXPECT_EQ(0, up->UpdateLiveTracking());
    EXPECT_EQ(kT0 + 5, up->LastRequest());
    up->SetLiveTrackType(1);
    now = kT0 + 9;
    EXPECT_EQ(0, up->UpdateLiveTracking());
    EXPECT_EQ(kT0 + 9, up->LastRequest());
    up->SetLiveTrackType(2);
    EXPECT_EQ(0, up->UpdateLiveTracking());

    const std::vector<json> all = server.requests();
    ASSERT_EQ(3u, all.size());  // Initialize and the two reports
    EXPECT_EQ("/LiveTrack2", all[1]["path"]);
    EXPECT_EQ((json{{"x", 16}, {"y", -2}, {"z", 1024}}), all[1]["decoded"]["gsensor"]);
    EXPECT_EQ("DR-1", all[1]["decoded"]["common"]["id"]["recorder_id"]);
    EXPECT_EQ("/LiveTrack3", all[2]["path"]);
    EXPECT_EQ((json{{"recorder_id", "DR-1"}}), all[2]["decoded"]);

    server.scenario({{"/LiveTrack3", {{{"status", 500}}}}});
    up->SetLiveTrackType(1);
    EXPECT_EQ(-1, up->UpdateLiveTracking());
    EXPECT_EQ(1, up->GetFailCount());
}

// The main thread offers pictures while the uploader freezes, sends and moves them; at the end
// every reference is given back.
TEST_F(SnapshotTest, PicturesOfferedWhileTheUploaderSends) {
    std::atomic<int> stop{0};
    std::thread main_thread([&] {
        for (int i = 0; !stop; ++i) {
            Picture p(i & 1, std::string(64 + (i & 15), static_cast<char>(i)));
            up->UpdateVideo(&p.info, p.buffer);
        }
    });
    for (int i = 0; i < 6; ++i) {
        up->SnapshotTrigger();
        up->SnapshotData();
        up->UploadSnapshot(100 + i, 0);
    }
    stop = 1;
    main_thread.join();
    for (const json& s : snapshots())
        for (const json& i : s["images"]) EXPECT_LT(117u * 2, i["image"].get<std::string>().size());
    up->ReleaseHeldPictures();
    EXPECT_EQ(buffers_before, gst_buffer_alloc_count());
}

}  // namespace
