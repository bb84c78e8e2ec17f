// What the v4 client takes from the card for the uploads a server command asks for: whole logs
// and settings, a recording window as one upload file or as a stream of 2 MiB units (with the
// rules that stop the stream), and preview pictures of one second.
#include "zlx4_mdt_upload.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "../../netlib/tests/recording_fixture.h"
#include "dr_log.h"
#include "temp_root.h"

namespace {
using namespace zlx4;

// One unit as the sender saw it. The bytes are copied into a string, so a test can still compare
// them once the upload call has returned and its buffers are gone.
struct sent_unit {
    int seq, data_seq, last;
    long long offset;
    std::string data;
};

// The uploader's side of a streamed upload: each unit goes through the unit rules to a sender
// that records it and answers from a script (accepted when the script runs out).
class FakeUploader : public IMdtBackup, public IMdt2UnitSender {
public:
    std::vector<sent_unit> units;
    // Answer i belongs to unit i, counted from 0. An empty script therefore accepts the whole
    // stream.
    std::vector<int> answers;
    std::atomic<int> ignition_off{0};
    int OnTransferPartialMdt(int seq, long long offset, int data_seq, int last, char* data, int length) override {
        // Passing this as the sender makes the real unit rules call back into SendMdt2Unit below,
        // so only the sending is faked while the stop decisions are the code under test.
        return TransferPartialMdt(seq, offset, data_seq, last, data, length, &ignition_off, this);
    }
    int SendMdt2Unit(UploadMdt2Request& req) override {
        // The unit is recorded before its answer is looked up, so refused units count as sent too.
        // A null data pointer is swapped for "" because std::string must not be built from null.
        units.push_back({req.cmdSeq, req.dataSeq, req.lastMark, req.offset,
                         std::string(req.data ? req.data : "", (size_t)req.data_len)});
        const size_t i = units.size() - 1;
        return i < answers.size() ? answers[i] : MDT2_UNIT_ACCEPTED;
    }
};

class Zlx4MdtUpload : public ::testing::Test {
protected:
    void SetUp() override {
        // Central European rules in POSIX form: one hour ahead of UTC, two from the last Sunday of
        // March to the last Sunday of October. tzset must follow for the change to take effect,
        // before h is worked out as local time.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        h = fx_local(2026, 7, 1, 5, 0, 0);
    }
    // A recording whose channel-0 key frames of ~600 KB make a 10 s window about 5.7 MiB.
    void big_recording() const {
        std::vector<fx_frame> frames;
        for (long t = h; t < h + 10; t++) {
            fx_frame f = fx_video(t, 0, true);
            // Ten payloads of 600,000 bytes make 6,000,000, about 5.7 MiB. The letter changes with
            // t, so neighbouring seconds carry different bytes.
            f.payload += std::string(600000, (char)('a' + t % 26));
            frames.push_back(f);
            frames.push_back(fx_audio(t, 1));
        }
        fx_write_recording(root, fx_index_path("/mnt/mmc0", "normal", h, 1), h, frames);
    }
    // GoogleTest builds a new fixture object for each test, so each one writes the recordings it
    // needs.
    TempRoot root;
    long h = 0;
};

TEST_F(Zlx4MdtUpload, LogsAndSettingsAreSentWholeAndAMissingFileAsAnEmptyBlob) {
    // Longer than 65,535 bytes, so a length cut to 16 bits or a single 64 KiB read would fail the
    // comparison.
    const std::string log(70000, 'L');
    root.write("/tmp/system.log", log);
    root.write("/tmp/system/loading_info/setting.ini", "[NET]\nNET_URL=https://x\n");

    UploadSystemLogRequest req;
    UploadSystemLogRequest_initialize(&req);
    FillUploadSystemLog(&req, 9);
    EXPECT_EQ(9, req.cmdSeq);
    EXPECT_EQ(log, std::string(req.system_log, (size_t)req.system_log_len));
    EXPECT_EQ(0, req.error_log_len);
    EXPECT_EQ(nullptr, req.error_log);
    UploadSystemLogRequest_destroy(&req);

    UploadSettingFileRequest s;
    UploadSettingFileRequest_initialize(&s);
    FillUploadSettingFile(&s, 4);
    EXPECT_EQ(4, s.cmdSeq);
    EXPECT_EQ("[NET]\nNET_URL=https://x\n", std::string(s.setting, (size_t)s.setting_len));
    UploadSettingFileRequest_destroy(&s);
}

TEST_F(Zlx4MdtUpload, WindowUploadFileTakesBothFoldersForFolderZero) {
    std::vector<fx_frame> frames;
    for (long t = h; t < h + 5; t++) frames.push_back(fx_video(t, 0, true));
    fx_write_recording(root, fx_index_path("/mnt/mmc0", "normal", h, 1), h, frames);
    // The recording lies only in the normal folder: 0, 1 and 3 must find it, 2 must not.
    struct {
        int folder;
        bool found;
    } cases[] = {{0, true}, {1, true}, {3, true}, {2, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.folder);
        UploadMdtRequest req;
        UploadMdtRequest_initialize(&req);
        // The end second is part of the window: h to h + 4 must give all five frames.
        FillUploadMdt(&req, 6, c.folder, h, h + 4);
        EXPECT_EQ(6, req.cmdSeq);
        if (c.found) {
            ASSERT_GT(req.mdt_len, 0);
            std::string fault;
            auto s = fx_parse_mdd(std::string(req.mdt, (size_t)req.mdt_len), &fault);
            EXPECT_EQ("", fault);
            ASSERT_EQ(1u, s.size());
            EXPECT_EQ(5u, s[0].frames.size());
        } else {
            EXPECT_EQ(0, req.mdt_len);
        }
        UploadMdtRequest_destroy(&req);
    }
}

TEST_F(Zlx4MdtUpload, WindowStreamsInUnitsWithGrowingOffsets) {
    big_recording();
    FakeUploader up;
    // Bit n of a mask selects channel n: 0x1 takes the pictures of channel 0, 0x2 the sounds of
    // channel 1.
    EXPECT_EQ(0, UploadMdt2Units(18, 0, h, h + 9, 0x1, 0x2, &up));
    // Three ~600 KB pictures (with their sounds) fill a unit: ten seconds make four units.
    ASSERT_EQ(4u, up.units.size());
    long long offset = 0;
    std::string whole;
    for (size_t i = 0; i < up.units.size(); i++) {
        const sent_unit& u = up.units[i];
        EXPECT_EQ(18, u.seq);
        EXPECT_EQ((int)i, u.data_seq);
        // Three seconds go into each of units 0 to 2 (about 1.8 MB; a fourth picture would pass 2
        // MiB), which leaves one second for unit 3, the last.
        EXPECT_EQ(i == 3 ? 1 : 0, u.last);
        EXPECT_EQ(offset, u.offset);
        EXPECT_LE(u.data.size(), (size_t)2 * 1024 * 1024);
        // The last unit is exempt from the lower limit, as its single picture of about 600 KB is
        // below 1 MiB.
        if (i < 3) {
            EXPECT_GT(u.data.size(), (size_t)1024 * 1024);
        }
        offset += (long long)u.data.size();
        whole += u.data;
    }
    std::string fault;
    auto s = fx_parse_mdd(whole, &fault);
    EXPECT_EQ("", fault);
    size_t frames = 0;
    // Frames are summed over all sections, so the check doesn't depend on how the stream divides
    // them: 10 pictures and 10 sounds make 20.
    for (const mdd_section& sec : s) frames += sec.frames.size();
    EXPECT_EQ(20u, frames);
}

TEST_F(Zlx4MdtUpload, StreamStopsOnACommandARefusalOrIgnitionOff) {
    big_recording();
    // One capture spans all the cases, so the log checks after the loop show that a message
    // appeared, not which case wrote it.
    CLogCapture log;
    struct {
        const char* what;
        std::vector<int> answers;
        bool ignition_off;
        size_t units;  // sent
    } cases[] = {
        {"command with the first unit", {MDT2_UNIT_NEW_COMMAND}, false, 1},
        {"second unit refused", {MDT2_UNIT_ACCEPTED, MDT2_UNIT_REFUSED}, false, 2},
        {"command with the third unit", {MDT2_UNIT_ACCEPTED, MDT2_UNIT_ACCEPTED, MDT2_UNIT_NEW_COMMAND}, false, 3},
        {"command with the last unit",
         {MDT2_UNIT_ACCEPTED, MDT2_UNIT_ACCEPTED, MDT2_UNIT_ACCEPTED, MDT2_UNIT_NEW_COMMAND},
         false,
         4},
        {"ignition off", {}, true, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUploader up;
        up.answers = c.answers;
        up.ignition_off = c.ignition_off ? 1 : 0;
        // A stopped stream still returns 0, so the stop shows only in the number of units sent.
        // The sound mask is 0 here, and the pictures alone still need four units.
        EXPECT_EQ(0, UploadMdt2Units(18, 1, h, h + 9, 0x1, 0, &up));
        // A first unit stopped by a command may be followed by the reader's empty last unit; no
        // data unit follows a stop.
        size_t data_units = 0;
        for (const sent_unit& u : up.units)
            if (!u.data.empty()) data_units++;
        EXPECT_EQ(c.units, data_units);
    }
    EXPECT_TRUE(log.Contains("New command received"));
    EXPECT_TRUE(log.Contains("tranfser cancel for engine off"));
}

TEST_F(Zlx4MdtUpload, UnitRulesAndTheEmptyLastUnitOfAnEmptyWindow) {
    // A new command ends the stream with -1 only while units remain; with the last unit the upload
    // is already complete, so the result is 0. A refusal gives -1 even for the last unit.
    struct {
        int verdict, last, result;
    } cases[] = {
        {MDT2_UNIT_ACCEPTED, 0, 0},  {MDT2_UNIT_ACCEPTED, 1, 0},  {MDT2_UNIT_NEW_COMMAND, 0, -1},
        {MDT2_UNIT_NEW_COMMAND, 1, 0}, {MDT2_UNIT_REFUSED, 0, -1}, {MDT2_UNIT_REFUSED, 1, -1},
    };
    // There is no terminating zero, so the length argument alone decides what is sent.
    char unit[3] = {'a', 'b', 'c'};
    for (auto& c : cases) {
        FakeUploader up;
        up.answers = {c.verdict};
        EXPECT_EQ(c.result, up.OnTransferPartialMdt(5, 100, 2, c.last, unit, 3)) << c.verdict << " " << c.last;
        ASSERT_EQ(1u, up.units.size());
        EXPECT_EQ("abc", up.units[0].data);
        EXPECT_EQ(100, up.units[0].offset);
    }

    // No recording in the window: one empty last unit.
    FakeUploader up;
    EXPECT_EQ(0, UploadMdt2Units(3, 0, h, h + 100, 0x1, 0x1, &up));
    ASSERT_EQ(1u, up.units.size());
    EXPECT_EQ(0, up.units[0].data_seq);
    EXPECT_EQ(1, up.units[0].last);
    EXPECT_EQ(0, up.units[0].offset);
    EXPECT_EQ("", up.units[0].data);
}

TEST_F(Zlx4MdtUpload, PreviewSendsOnePictureOfEachAskedChannelFromTheAskedTime) {
    std::vector<fx_frame> frames;
    for (long t = h; t < h + 10; t++) {
        // Channel 0 has key frames only at h + 2 and h + 5, channel 1 in every second.
        frames.push_back(fx_video(t, 0, t == h + 2 || t == h + 5));
        frames.push_back(fx_video(t, 1, true));
    }
    fx_write_recording(root, fx_index_path("/mnt/mmc0", "normal", h, 1), h, frames);
    struct {
        long at;
        // With window 0 only the asked second counts, so h + 3 yields nothing. With window 1 the
        // search from h + 3 reaches the key frame at h + 5.
        int window, mask;
        std::vector<std::string> pictures;
    } cases[] = {
        {h + 2, 0, 0x1, {fx_video(h + 2, 0, true).payload}},
        {h + 3, 0, 0x1, {}},  // no key frame in that second
        {h + 3, 1, 0x1, {fx_video(h + 5, 0, true).payload}},
        {h + 2, 0, 0x3, {fx_video(h + 2, 0, true).payload, fx_video(h + 2, 1, true).payload}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.at - h);
        SendGotoVideoRequest req;
        SendGotoVideoRequest_initialize(&req);
        FillSendGotoVideo(&req, 17, c.at, c.window, c.mask, 0);
        EXPECT_EQ(17, req.cmdSeq);
        EXPECT_EQ(2026, req.DateTime.year);
        EXPECT_EQ(7, req.DateTime.month);
        EXPECT_EQ(5, req.DateTime.hour);
        // The request carries the asked time, not the picture's: the case that finds the picture
        // of h + 5 still reports second 3.
        EXPECT_EQ(c.at - h, req.DateTime.second);
        EXPECT_EQ(1, req.DateTime.dst);
        // Minutes ahead of UTC: 60 for the zone plus 60 for summer time in July.
        EXPECT_EQ(120, req.DateTime.gmt_offset);
        // An assert, because the loop below indexes the expected pictures by image_count.
        ASSERT_EQ((int)c.pictures.size(), req.image_count);
        for (int i = 0; i < req.image_count; i++) {
            const ZLX_IMAGE& im = req.images[i];
            // Each image has 117 bytes in front of the picture, so a payload of 1,000 bytes would
            // give an image_len of 1,117. The next check skips them and compares only the payload.
            ASSERT_EQ((int)c.pictures[(size_t)i].size() + 117, im.image_len);
            EXPECT_EQ(c.pictures[(size_t)i], std::string(im.image + 117, (size_t)im.image_len - 117));
        }
        SendGotoVideoRequest_destroy(&req);
    }
}

}  // namespace
