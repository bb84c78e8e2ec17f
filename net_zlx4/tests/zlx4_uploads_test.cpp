// The uploader's notices, event clips and drive data against the v4 fleet test server: the
// pass driven on a given clock, the upload streams as the server decodes them, files deleted
// only once accepted, vanished files skipped and a cancelled upload making no call.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "ipc_msg.h"
#include "sim_fault.h"
#include "temp_root.h"
#include "test_peers.h"
#include "transfer_abort.h"
#include "zlx4_drv_fixture.h"
#include "zlx4_server_fixture.h"
#include "zlx4_thread.h"

using nlohmann::json;
using namespace zlx4;
using namespace zlx4_drv_test;
using namespace zlx4_test;

namespace {


std::string unhex_text(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += (char)strtol(hex.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

// The drive stream a request carried, gunzipped on the test side.
std::string drive_stream(const json& request) {
    const std::string gz = unhex_text(request["decoded"]["data"].get<std::string>());
    bool ok = false;
    const std::string plain = gunzip(gz.data(), (int)gz.size(), &ok);
    EXPECT_TRUE(ok);
    return plain;
}

// A work batch: file header, drive header of form 2, `n` records from `t`.
std::string batch(uint32_t t, int n) {
    std::string b = file_header(t) + drv_header(2, t);
    for (int i = 0; i < n; ++i) b += drv_record(t + i);
    return b;
}

std::string le32_text(uint32_t v) { return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}; }

// A clip file: its header chunk (trigger word `word`, vehicle "BUS-9") and one frame chunk.
std::string clip(uint32_t t, uint64_t word, const std::string& payload) {
    std::string h(160, '\0');
    memcpy(&h[0], le32_text(t).data(), 4);
    memcpy(&h[8], le32_text((uint32_t)word).data(), 4);
    memcpy(&h[12], le32_text((uint32_t)(word >> 32)).data(), 4);
    memcpy(&h[24], le32_text(1).data(), 4);
    memcpy(&h[40], "BUS-9", 5);
    memcpy(&h[100], "D-1", 3);
    std::string f(117, '\0');
    memcpy(&f[0], le32_text(0xE1EF00AA).data(), 4);
    f[8] = 1;
    memcpy(&f[13], le32_text((uint32_t)payload.size()).data(), 4);
    memcpy(&f[17], le32_text(t).data(), 4);
    return "EZL4" + le32_text(160) + h + "IMGD" + le32_text((uint32_t)(117 + payload.size())) + f + payload;
}

struct UploadsTest : ::testing::Test {
    TempRoot root;
    Zlx4Server server{root};
    FakeLink* link = new FakeLink;  // owned by the uploader
    CodeSink sink;
    CZlx4Thread* up = nullptr;
    time_t now = kT0;

    void SetUp() override {
        setenv("TZ", "JST-9", 1);
        tzset();
        unsetenv("MODEL");
        setenv("PROT_CONTENT_TYPE", "application/zlx4", 1);
        ASSERT_TRUE(server.ready());
        root.mkdirs("/tmp/network/work");
        up = Configured(new CZlx4Thread(&sink, 40, link));
    }
    void TearDown() override {
        if (up) up->Free();
    }
    template <class T>
    T* Configured(T* t) {
        t->SetClock([this] { return now; });
        t->SetDoneSignal([] {});
        t->SetUrl(server.url());
        t->SetConfigId("DRV-7", "DR-1", "BUS-12", "1.0.3");
        t->SetRetry(60, 3, 3, 600);  // no busy host comes near this time-out
        return t;
    }
    // An uploader whose engine-off pass the test runs itself.
    struct PassThread : CZlx4Thread {
        using CZlx4Thread::CZlx4Thread;
        using CZlx4Thread::EngineOffPass;
    };
    // A new uploader in place of the one in hand, idle on the test server.
    PassThread* NewIdlePassThread() {
        up->Free();
        PassThread* pass = Configured(new PassThread(&sink, 40, new FakeLink));
        up = pass;
        Idle();
        return pass;
    }
    // Drive data and event uploads on, past Initialize and idle.
    void Idle(int drv_rate = 1) {
        up->SetSystemInfo(0, 3, "das", 1, 0, 1, 1, drv_rate, 0);
        up->PlayStart();
        up->SetBootOn(1);
        up->NetActivate(1);
        for (int i = 0; i < 10 && up->GetState() != UPLOADER_IDLE; ++i) step();
        ASSERT_EQ(UPLOADER_IDLE, up->GetState());
    }
    void step(int advance = 5) {
        up->Step();
        now += advance;
    }
    // Passes until the uploader is idle again (at most `max`).
    void until_idle(int max = 20) {
        for (int i = 0; i < max && (i == 0 || up->GetState() != UPLOADER_IDLE); ++i) step();
    }
    std::vector<json> calls(const char* path) const {
        std::vector<json> out;
        for (const json& r : server.requests())
            if (r["path"] == path) out.push_back(r);
        return out;
    }
};

// Live batches one per pass: a refused upload keeps the file and the same batch is sent again
// after the pause; an accepted one is deleted. The stream carries the headers and the records
// as uploaded (id 0xE5EF01AA), the file header timed by the first record. A batch removed
// before its turn is passed over without a call.
TEST_F(UploadsTest, DriveBatchesSentThenDeleted) {
    Idle();
    const uint32_t t = 1718000000;
    root.write("/tmp/network/work/0001.drv", batch(t, 3));
    root.write("/tmp/network/work/0002.drv", batch(t + 3, 2));
    root.write("/tmp/network/work/0003.drv", batch(t + 5, 1));
    server.scenario({{"/UploadDriveData", {{{"status", 500}}, {{"status", 200}}}}});
    up->CallNewDrvTrigger();
    step();  // idle: the batches are listed
    ASSERT_EQ(UPLOADER_DRIVE_DATA, up->GetState());
    step();  // refused
    EXPECT_TRUE(root.exists("/tmp/network/work/0001.drv"));
    file_unlink("/tmp/network/work/0003.drv");  // pruned while waiting
    until_idle();

    const std::vector<json> r = calls("/UploadDriveData");
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ("0001.drv", r[0]["decoded"]["file_name"]);
    EXPECT_EQ("0001.drv", r[1]["decoded"]["file_name"]);
    EXPECT_EQ("0002.drv", r[2]["decoded"]["file_name"]);
    const std::string s = drive_stream(r[1]);
    ASSERT_EQ(36u + 143 + 3 * 127, s.size());
    EXPECT_EQ(0xE4EF00AAu, get32(s, 0));
    EXPECT_EQ(t, get32(s, 8));
    EXPECT_EQ(0xE6EF00AAu, get32(s, 36));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0xE5EF01AAu, get32(s, 179 + 127 * i)) << i;
        EXPECT_EQ(t + i, get32(s, 179 + 127 * i + 8)) << i;
    }
    EXPECT_EQ(36u + 143 + 2 * 127, drive_stream(r[2]).size());
    for (const char* f : {"0001.drv", "0002.drv", "0003.drv"})
        EXPECT_FALSE(root.exists(std::string("/tmp/network/work/") + f)) << f;
}

// A stop signal sets the cancel flag before the stop itself comes (the program's exit may take
// long on a stalled card): meanwhile no transfer starts, and the listed batch is neither tried
// nor said to fail at every pass; it stays for the next start.
TEST_F(UploadsTest, AStopAskedStartsNoTransferUntilItComes) {
    Idle();
    root.write("/tmp/network/work/0001.drv", batch(1718000000, 3));
    up->CallNewDrvTrigger();
    step();  // idle: the batch is listed
    ASSERT_EQ(UPLOADER_DRIVE_DATA, up->GetState());
    CLogCapture log;
    up->CancelFlag()->store(TRANSFER_STOP);
    for (int i = 0; i < 100; ++i) step(0);
    EXPECT_EQ(0u, calls("/UploadDriveData").size());
    EXPECT_FALSE(log.Contains("transfer /tmp/network/work/0001.drv")) << log.Text();
    EXPECT_FALSE(log.Contains("Upload fail")) << log.Text();
    EXPECT_TRUE(root.exists("/tmp/network/work/0001.drv"));
}

// An offline card file from 08:15:00 with 600 one-second records: only the records later than
// the last upload (08:20:00) go out. A cancelled upload makes no call and fails.
TEST_F(UploadsTest, OfflineFileFromTheLastUploadAndCancel) {
    Idle();
    const long start = local_time(2024, 1, 5, 8, 15, 0);
    std::string f = file_header(start) + drv_header(2, start);
    for (int i = 0; i < 600; ++i) f += drv_record(start + i);
    const char* path = "/mnt/mmc0/driving/0000000001_20240105_081500.drv";
    root.write(path, f);
    const long since = local_time(2024, 1, 5, 8, 20, 0);
    ASSERT_EQ(0, up->UploadOfflineDriveData(path, since));
    std::vector<json> r = calls("/UploadDriveData");
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("0000000001_20240105_081500.drv", r[0]["decoded"]["file_name"]);
    const std::string s = drive_stream(r[0]);
    ASSERT_EQ(179u + 299 * 127, s.size());
    EXPECT_EQ((uint32_t)since + 1, get32(s, 179 + 8));
    EXPECT_EQ((uint32_t)since + 1, get32(s, 8));
    EXPECT_TRUE(root.exists(path));  // card files are never deleted

    up->NetworkAbort();
    EXPECT_EQ(-1, up->UploadDriveData(path));
    EXPECT_EQ(-1, up->UploadOfflineDriveData(path, since));
    EXPECT_EQ(1u, calls("/UploadDriveData").size());
    // A file that is gone counts as sent, without a call.
    EXPECT_EQ(0, up->UploadDriveData("/tmp/network/work/gone.drv"));
}

// A finished clip: listed on the trigger, sent with its flags, ids and picture, then deleted.
// A failed upload leaves it for the next pass; a clip gone before its turn is passed over.
TEST_F(UploadsTest, EventClipUploadedAndDeleted) {
    Idle();
    const uint32_t t = 1718000000;  // 15:13:20 local
    // G-sensor 0x8, alarm input 2, over-speed 2, signal input 1 and a remote event (high word)
    const uint64_t word = 0x8ULL | 0x20000ULL | 0x1000ULL | (0x1ULL << 32) | (0x10000000ULL << 32);
    root.write("/tmp/network/work/20240610_151320.event", clip(t, word, "JPEGDATA"));
    root.write("/tmp/network/work/20240610_151330.event", clip(t + 10, 0x400, "X"));
    server.scenario({{"/UploadEvent", {{{"status", 500}}, {{"status", 200}}}}});
    up->CallEventTrigger();
    step();
    ASSERT_EQ(UPLOADER_EVENT_DATA, up->GetState());
    step();  // refused: kept, tried again
    EXPECT_TRUE(root.exists("/tmp/network/work/20240610_151320.event"));
    file_unlink("/tmp/network/work/20240610_151330.event");
    until_idle();

    const std::vector<json> r = calls("/UploadEvent");
    ASSERT_EQ(2u, r.size());
    const json& d = r[1]["decoded"];
    EXPECT_EQ(0x8 | 0x2 | 0x100 | 0x4 | 0x10000, d["event_flags"]);
    EXPECT_EQ(0x2, d["alarm_in"]);
    EXPECT_EQ(0x1, d["signals"]);
    EXPECT_EQ(15, d["event_time"]["hour"]);
    EXPECT_EQ(20, d["event_time"]["second"]);
    EXPECT_EQ("BUS-9", d["common"]["id"]["vehicle_id"]);
    ASSERT_EQ(1u, d["images"].size());
    EXPECT_EQ(unhex_text(d["images"][0]["image"].get<std::string>()).substr(117), "JPEGDATA");
    EXPECT_FALSE(r[1].contains("errors")) << r[1].dump();
    EXPECT_FALSE(root.exists("/tmp/network/work/20240610_151320.event"));
}

// A clip that gives no event (empty, or cut before its header's second, as a card fault or a
// power cut leaves one) is deleted without a call, in a pass and in the engine-off pass alike:
// it never gets better, and sent it would be an event at a made-up time. The clips around it go.
TEST_F(UploadsTest, ClipWithoutEventIsDroppedUnsent) {
    const std::string work = "/tmp/network/work/";
    const uint32_t t = 1718000000;  // 15:13:20 local
    const std::vector<std::string> bad = {"", clip(t + 1, 0x400, "C").substr(0, 8 + 100),
                                          clip(0, 0x400, "Z")};
    for (bool engine_off : {false, true}) {
        SCOPED_TRACE(engine_off ? "engine off" : "pass");
        PassThread* pass = NewIdlePassThread();
        const size_t before = calls("/UploadEvent").size();
        CLogCapture log;
        root.write(work + "20240610_151320.event", clip(t, 0x400, "A"));
        for (size_t i = 0; i < bad.size(); ++i)
            root.write(work + "20240610_15132" + std::to_string(i + 1) + ".event", bad[i]);
        root.write(work + "20240610_151330.event", clip(t + 10, 0x400, "B"));
        if (engine_off) {
            EXPECT_EQ(0, pass->EngineOffPass());
        } else {
            up->CallEventTrigger();
            until_idle();
        }
        const std::vector<json> evt = calls("/UploadEvent");
        ASSERT_EQ(before + 2, evt.size());
        EXPECT_EQ(20, evt[before]["decoded"]["event_time"]["second"]);
        EXPECT_EQ(30, evt[before + 1]["decoded"]["event_time"]["second"]);
        std::vector<std::string> left;
        file_list_dir("/tmp/network/work", &left);
        EXPECT_TRUE(left.empty()) << left.front();
        for (size_t i = 0; i < bad.size(); ++i)
            EXPECT_TRUE(
                log.Contains(work + "20240610_15132" + std::to_string(i + 1) + ".event holds no event time"))
                << log.Text();
    }
}

// A queued batch or clip that cannot be opened or read is never counted as sent: only one that is
// gone is done with (no call); a passing EMFILE or a read error (at the open or at a read after
// it) keeps it for the next pass while the files after it go on, in a pass and in the engine-off
// pass alike.
TEST_F(UploadsTest, OnlyAFileThatIsGoneCountsAsSent) {
    struct Row {
        int err;
        bool kept;
        bool read;  // the open goes well, a read after it fails
    } rows[] = {{EMFILE, true, false}, {EIO, true, false}, {ENOENT, false, false}, {EIO, true, true}};
    const std::string work = "/tmp/network/work/";
    const uint32_t t = 1718000000;
    for (bool engine_off : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(engine_off ? "engine off, " : "pass, ") +
                         (row.read ? "read " : "open ") + strerror(row.err));
            PassThread* pass = NewIdlePassThread();
            const size_t drv_before = calls("/UploadDriveData").size();
            const size_t evt_before = calls("/UploadEvent").size();
            root.write(work + "0001.drv", batch(t, 3));
            root.write(work + "0002.drv", batch(t + 3, 2));
            root.write(work + "20240610_151320.event", clip(t, 0x400, "A"));
            root.write(work + "20240610_151330.event", clip(t + 10, 0x400, "B"));
            sim_fault_reset();
            for (const char* first : {"0001", "20240610_151320"}) {
                if (row.read)
                    sim_fault_fail_reads((work + first).c_str(), row.err, 0, -1);
                else
                    sim_fault_fail_opens((work + first).c_str(), row.err, -1);
            }
            if (engine_off) {
                EXPECT_EQ(0, pass->EngineOffPass());
            } else {
                up->CallNewDrvTrigger();
                until_idle();
                up->CallEventTrigger();
                until_idle();
            }
            sim_fault_clear_path_faults();
            sim_fault_disable();
            std::vector<json> drv = calls("/UploadDriveData"), evt = calls("/UploadEvent");
            ASSERT_EQ(drv_before + 1, drv.size());
            EXPECT_EQ("0002.drv", drv.back()["decoded"]["file_name"]);
            ASSERT_EQ(evt_before + 1, evt.size());
            EXPECT_FALSE(root.exists(work + "0002.drv"));
            EXPECT_FALSE(root.exists(work + "20240610_151330.event"));
            EXPECT_EQ(row.kept, root.exists(work + "0001.drv"));
            EXPECT_EQ(row.kept, root.exists(work + "20240610_151320.event"));
            if (row.kept && !engine_off) {
                // The next pass sends them.
                up->CallNewDrvTrigger();
                until_idle();
                up->CallEventTrigger();
                until_idle();
                EXPECT_EQ("0001.drv", calls("/UploadDriveData").back()["decoded"]["file_name"]);
                EXPECT_EQ(evt_before + 2, calls("/UploadEvent").size());
                EXPECT_FALSE(root.exists(work + "0001.drv"));
                EXPECT_FALSE(root.exists(work + "20240610_151320.event"));
            }
            for (const char* f : {"0001.drv", "20240610_151320.event"}) file_unlink((work + f).c_str());
        }
    }
}

// Notices are only sent once switched on and for e-calls; with notices switched off the queue
// is emptied without a call.
TEST_F(UploadsTest, NoticesSwitchedOffAreDropped) {
    Idle();
    up->CallEventNotify(kT0, 0, 0x80, 1, 35.5, 139.5, 40, 1, 2, 3);
    up->CallEventNotify(kT0, 0, 0x8, 1, 35.5, 139.5, 40, 1, 2, 3);  // not an e-call
    EXPECT_EQ(1, up->NotifyCount());
    step();
    std::vector<json> r = calls("/UploadNotify");
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(1, r[0]["decoded"]["has_gsensor"]);
    EXPECT_EQ("010002000300", r[0]["decoded"]["gsensor"]);

    up->SetSystemInfo(0, 3, "das", 1, 0, 1, 0, 1, 0);
    up->CallEventNotify(kT0, 0, 0x80, 1, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(0, up->NotifyCount());  // a notice is not taken while switched off
    up->SetSystemInfo(0, 3, "das", 1, 0, 1, 1, 1, 0);
    up->CallEventNotify(kT0, 0, 0x80, 1, 0, 0, 0, 0, 0, 0);
    up->SetSystemInfo(0, 3, "das", 1, 0, 1, 0, 1, 0);
    step();
    EXPECT_EQ(0, up->NotifyCount());
    EXPECT_EQ(1u, calls("/UploadNotify").size());
}

}  // namespace
