// Recording readers and upload-file builders over recordings written by a test-side writer of
// the format: window selection across an hour, old and new recordings, key-frame rules, the
// information record, the upload-file layout and name, memory units, previews and FileCompare.
#include "mdt_reader.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "recording_fixture.h"

namespace {

// Each test gets a fresh root and its own zone, so a recording written by one test is not seen by
// the next. Tests write recordings with the fx_ helpers, build an upload file or memory units from
// them, and parse the result back into sections and frames.
class Recordings : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // summer time: UTC offset 120, flag 1
        tzset();
    }
    // An upload file built into a file of the root; returns its bytes.
    std::string Build(const char* root_path, long t0, int d, int folders, int key_only, std::string* name) {
        // The mode truncates, so a second build in the same test does not see bytes of the first.
        // The name buffer starts as "junk", which makes a build that leaves the name unset show up
        // wherever the name is compared.
        FILE* out = bsp_fopen("/tmp/out.mdd", "w+b");
        EXPECT_NE(nullptr, out);
        char n[256] = "junk";
        EXPECT_EQ(0, BuildMdtFile(root_path, t0, d, out, n, folders, key_only));
        fclose(out);
        if (name) *name = n;
        return root.read("/tmp/out.mdd");
    }
    // Every build that passes through here also has its layout checked, since a fault found by the
    // parser fails the test even when the caller looks only at a few frames.
    std::vector<mdd_section> Parse(const std::string& f) {
        std::string fault;
        auto s = fx_parse_mdd(f, &fault);
        EXPECT_EQ("", fault);
        return s;
    }
    // One recording of `seconds` seconds: video channel 0 with a key frame every 3 s, audio channel 1.
    std::vector<fx_frame> Seconds(long from, int seconds) {
        // The key frames follow the absolute second, not the start of the recording. A recording
        // that starts on a full minute begins with a key frame, because 60 is a multiple of 3.
        // Each second gives two frames, so 5 seconds give 10.
        std::vector<fx_frame> v;
        for (long t = from; t < from + seconds; t++) {
            v.push_back(fx_video(t, 0, t % 3 == 0));
            v.push_back(fx_audio(t, 1));
        }
        return v;
    }
    TempRoot root;
};

// The window is 10:59:50 to 11:00:10 with both ends included. The first recording holds 10:59:30
// to 10:59:59 and gives ten of its seconds; the second starts at 11:00:00 and gives eleven.
TEST_F(Recordings, WindowAcrossAnHourBoundary) {
    const long r1 = fx_local(2026, 7, 1, 10, 50, 0);
    const long r2 = fx_local(2026, 7, 1, 11, 0, 0);
    fx_write_recording(root, fx_index_path("/mnt/mmc0", "normal", r1, 1), r1, Seconds(r1 + 570, 30));
    fx_write_recording(root, fx_index_path("/mnt/mmc0", "normal", r2, 2), r2, Seconds(r2, 30));
    const long t0 = fx_local(2026, 7, 1, 10, 59, 50);

    mdt_file_list list;
    EXPECT_EQ(2, BuildFileList("/mnt/mmc0", t0, 20, 0, list));  // both hour folders searched

    std::string name;
    const auto s = Parse(Build("/mnt/mmc0", t0, 20, 1, 0, &name));
    // Each recording that contributes frames becomes a section of its own, with its own file
    // header and data header.
    ASSERT_EQ(2u, s.size());
    // The name comes from the first frame taken: ch0 waits for its key frame, audio does not.
    EXPECT_EQ("0000000001_20260701_105950_001.mdd", name);
    for (const mdd_section& sec : s) {
        ASSERT_FALSE(sec.frames.empty());
        EXPECT_EQ((uint32_t)sec.frames[0].time, rec_u32(sec.fh.data(), 8));  // section's first frame
        // Bytes 12 to 14 carry the zone set in SetUp: the offset in minutes as a signed 16-bit
        // value, then the summer time flag. The builder fills these in, while the bytes from 22 on
        // are compared with the recording's own header.
        EXPECT_EQ(120, (int16_t)rec_u16(sec.fh.data(), 12));
        EXPECT_EQ(1, sec.fh[14]);
        EXPECT_EQ(0, rec_u16(sec.fh.data(), 20));
        EXPECT_EQ(fx_file_header(STRUCT_ID_DATA_FILE_HEADER, 0).substr(22),
                  sec.fh.substr(22));  // passed through
        EXPECT_EQ(fx_data_header(), sec.dh);
    }
    // Every frame lies in the window; channel 0 starts at its first key frame, then all of its frames.
    std::vector<long> video, audio;
    // The frames of both sections are joined in file order. The check on video.front() below
    // therefore also needs the earlier recording to come first.
    for (const mdd_section& sec : s)
        for (const mdd_frame& f : sec.frames) {
            EXPECT_GE(f.time, t0);
            EXPECT_LE(f.time, t0 + 20);
            EXPECT_EQ(
                f.type == FRAME_TYPE_VIDEO ? fx_video(f.time, 0, f.key).payload : fx_audio(f.time, 1).payload,
                f.payload);
            (f.type == FRAME_TYPE_VIDEO ? video : audio).push_back(f.time);
        }
    // 20 seconds with both ends included make 21 audio frames, one a second.
    EXPECT_EQ(21u, audio.size());
    // Rounds t0 up to a multiple of 3, the rule Seconds() uses for key frames. 10:59:50 leaves a
    // remainder of 2, so the first key frame is at t0 + 1 and 20 video frames remain, one fewer
    // than the audio.
    long first_key = t0;
    while (first_key % 3) first_key++;
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(first_key, video.front());
    EXPECT_EQ((size_t)(t0 + 20 - first_key + 1), video.size());

    // Key frames only.
    const auto k = Parse(Build("/mnt/mmc0", t0, 20, 1, 1, nullptr));
    // Only video is checked here, as audio frames have no part in the key-frame rule.
    for (const mdd_section& sec : k)
        for (const mdd_frame& f : sec.frames)
            if (f.type == FRAME_TYPE_VIDEO) {
                EXPECT_TRUE(f.key) << f.time;
            }
}

// The recordings cover seconds 0-599, 600-1199 and 1200-1799 of the hour, and the window is
// 720-740. The first ends before it, the third starts after it, and only the second can hold
// wanted frames.
TEST_F(Recordings, OldAndNewRecordingsAreSkippedByName) {
    const long h = fx_local(2026, 7, 1, 10, 0, 0);
    for (int i = 0; i < 3; i++) {
        const long start = h + i * 600;
        fx_write_recording(root, fx_index_path("/mnt/mmc0", "normal", start, i + 1), start,
                           Seconds(start, 600));
    }
    // The capture has to exist before the build, because the log lines checked below are written
    // while the files are being chosen.
    CLogCapture log;
    const long t0 = h + 720;
    const auto s = Parse(Build("/mnt/mmc0", t0, 20, 1, 0, nullptr));
    ASSERT_EQ(1u, s.size());
    EXPECT_TRUE(log.Contains("want sec = 720 sec ~ 740 sec"));
    EXPECT_TRUE(log.Contains("0000000001_20260701_100000_F.mdx old file"));
    EXPECT_TRUE(log.Contains("0000000003_20260701_102000_F.mdx new file"));
    EXPECT_TRUE(log.Contains("0000000002_20260701_101000_F.mdx match file"));
}

TEST_F(Recordings, EventRecordingsHideNormalOnesInTheListButNotOnBothCards) {
    const long h = fx_local(2026, 7, 1, 9, 0, 0);
    const long t0 = h + 100;
    // An event recording of the hour whose frames lie outside the window, and a normal one inside.
    fx_write_recording(root, fx_index_path("/mnt/mmc0", "event", h + 3000, 1), h + 3000,
                       Seconds(h + 3000, 10));
    fx_write_recording(root, fx_index_path("/mnt/mmc1", "normal", h, 2), h, Seconds(h, 200));
    mdt_file_list list;
    // The event recording starts 3000 seconds into the hour and the window ends at 110, yet it is
    // listed. The list is made without looking for frames inside the window, so a listed file may
    // still give nothing.
    EXPECT_EQ(1, BuildFileList("/mnt/mmc0", t0, 10, 3, list));
    EXPECT_NE(std::string::npos, list[0].find("/media/event/"));
    // Folder choice 2 takes event recordings alone, and this card has none. Choice 3 falls back to
    // the normal ones, as the next call shows.
    EXPECT_EQ(0, BuildFileList("/mnt/mmc1", t0, 10, 2, list));
    EXPECT_EQ(1, BuildFileList("/mnt/mmc1", t0, 10, 4, list));  // 4 is taken as 3

    // Both cards: nothing written from the event folders, so the normal ones are read.
    FILE* out = bsp_fopen("/tmp/out.mdd", "w+b");
    char name[256];
    // This overload takes no card path and searches both cards. Unlike the list, it judges by what
    // was written, so the event recording on the first card does not hide the normal one on the
    // second.
    EXPECT_EQ(0, BuildMdtFile(t0, 10, out, name, 0, 0));
    fclose(out);
    const auto s = Parse(root.read("/tmp/out.mdd"));
    ASSERT_EQ(1u, s.size());
    // Seconds h+100 to h+110, both included, give 11 audio frames.
    EXPECT_EQ(11u, [&] {
        size_t a = 0;
        for (const mdd_frame& f : s[0].frames) a += f.type == FRAME_TYPE_AUDIO;
        return a;
    }());
    // The time is 09:00:00 plus 100 seconds. The leading number is not taken from the recording,
    // which was written with number 2.
    EXPECT_EQ("0000000001_20260701_090140_001.mdd", std::string(name));
}

// The window is h+2 to h+15. Channel 0 has key frames at h+4 and h+12, channel 1 only at h+7, so
// each channel drops a different number of leading frames; one start shared by both would fail.
TEST_F(Recordings, BackupSelectionStartsEachChannelAtItsKeyFrame) {
    const long h = fx_local(2026, 7, 1, 8, 0, 0);
    std::vector<fx_frame> frames;
    for (long t = h; t < h + 20; t++) {
        frames.push_back(fx_video(t, 0, t == h + 4 || t == h + 12));
        frames.push_back(fx_video(t, 1, t == h + 7));
    }
    fx_write_recording(root, fx_index_path("/mnt/mmc0", "event", h, 1), h, frames);
    struct row {
        int key_only;
        std::map<int, std::vector<long>> want;
    };
    std::vector<long> all0, all1;
    for (long t = h + 4; t <= h + 15; t++) all0.push_back(t);
    for (long t = h + 7; t <= h + 15; t++) all1.push_back(t);
    // Without key_only a channel runs from its first key frame to the end of the window: h+4 to
    // h+15 for channel 0, h+7 to h+15 for channel 1. With it, only the key frames themselves
    // remain.
    const row rows[] = {{0, {{0, all0}, {1, all1}}}, {1, {{0, {h + 4, h + 12}}, {1, {h + 7}}}}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.key_only);
        FILE* out = bsp_fopen("/tmp/out.mdd", "w+b");
        char name[256];
        BuildMdtFile(h + 2, 13, out, name, 2, r.key_only);
        fclose(out);
        // Comparing whole lists per channel catches lost, doubled and reordered frames alike, as
        // well as a channel that should not be there.
        std::map<int, std::vector<long>> got;
        for (const mdd_section& s : Parse(root.read("/tmp/out.mdd")))
            for (const mdd_frame& f : s.frames) got[f.channel].push_back(f.time);
        EXPECT_EQ(r.want, got);
    }
}

TEST_F(Recordings, BackupChecksTheDataFileHeaders) {
    const long h = fx_local(2026, 7, 1, 8, 0, 0);
    const std::string idx = fx_index_path("/mnt/mmc0", "event", h, 1);
    fx_write_recording(root, idx, h, Seconds(h, 10));
    std::string data_path = idx;
    // The data file has the path of its index file except for the last letter, .mdt in place of
    // .mdx.
    data_path.back() = 't';
    std::string data = root.read(data_path);
    // Overwrites only the identifier in the first four bytes. The index stays sound, so the
    // refusal must come from checking the data file.
    rec_put_u32(&data[0], 0, 0x12345678);
    root.write(data_path, data);
    CLogCapture log;
    FILE* out = bsp_fopen("/tmp/out.mdd", "w+b");
    char name[256];
    BuildMdtFile(h, 5, out, name, 2, 0);
    fclose(out);
    EXPECT_EQ("", root.read("/tmp/out.mdd"));
    // The buffer was never initialised, so the empty string has to be written by the builder even
    // though it produced no file content.
    EXPECT_STREQ("", name);
    EXPECT_TRUE(log.Contains("1.File Header : dwIdentifier 12345678/f2ef00aa"));
    EXPECT_TRUE(log.Contains("2.File Header : dwIdentifier 12345678/f2ef00aa"));
}

// The information record lies at h, before the window of h+5 to h+8, and must still come out ahead
// of the frames. Its own time would fall outside the window, so it is given that of the first
// frame taken, here the audio frame at h+5.
TEST_F(Recordings, InformationRecordFollowsTheHeaderWithTheFrameTime) {
    const long h = fx_local(2026, 7, 1, 7, 0, 0);
    std::vector<fx_frame> frames = {{FRAME_TYPE_INFO, h, 0, false, "INFO-BLOCK"}};
    auto sec = Seconds(h, 10);
    frames.insert(frames.end(), sec.begin(), sec.end());
    fx_write_recording(root, fx_index_path("/mnt/mmc0", "normal", h, 1), h, frames);
    const auto s = Parse(Build("/mnt/mmc0", h + 5, 3, 1, 0, nullptr));
    ASSERT_EQ(1u, s.size());
    ASSERT_GE(s[0].frames.size(), 2u);
    EXPECT_EQ(FRAME_TYPE_INFO, s[0].frames[0].type);
    EXPECT_EQ("INFO-BLOCK", s[0].frames[0].payload);
    EXPECT_EQ(s[0].frames[1].time, s[0].frames[0].time);  // takes the first frame's time fields
    EXPECT_EQ(s[0].frames[1].record.substr(17, 8), s[0].frames[0].record.substr(17, 8));
}

TEST_F(Recordings, ShortAndUnknownIndexRecordsAreTolerated) {
    const long h = fx_local(2026, 7, 1, 6, 0, 0);
    // An unknown 8-byte block in the middle, and a record the recorder is still writing at the end.
    std::vector<fx_frame> frames = Seconds(h, 5);
    const std::string idx = fx_index_path("/mnt/mmc0", "normal", h, 1);
    // The trailing bytes are an identifier the reader does not know, read low byte first as
    // 44332211, and then 50 bytes of a 117-byte frame record. The five whole seconds before them
    // must still give their 10 frames.
    fx_write_recording(
        root, idx, h, frames,
        std::string("\x11\x22\x33\x44\0\0\0\0", 8) + fx_record(fx_audio(h + 5, 1), 0).substr(0, 50));
    // This message is printed to standard output and not to the log, so CLogCapture would not see
    // it.
    testing::internal::CaptureStdout();
    const auto s = Parse(Build("/mnt/mmc0", h, 10, 1, 0, nullptr));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("Unknown struct id = 44332211"));
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(10u, s[0].frames.size());
    // A frame whose payload is not (yet) in the data file is left out.
    frames.push_back({FRAME_TYPE_AUDIO, h + 5, 1, false, "zz"});
    fx_write_recording(root, idx, h, frames);
    std::string data_path = idx;
    data_path.back() = 't';
    std::string data = root.read(data_path);
    // Removing one byte leaves the last payload, "zz", half present while its index record is
    // complete. The reader must compare the record's offset and length with the real size of the
    // data file.
    root.write(data_path, data.substr(0, data.size() - 1));
    const auto s2 = Parse(Build("/mnt/mmc0", h, 10, 1, 0, nullptr));
    ASSERT_EQ(1u, s2.size());
    EXPECT_EQ(10u, s2[0].frames.size());
}

TEST_F(Recordings, UploadFileGoldenBytes) {
    // Replaces the zone from SetUp, so the expected offset and flag are zero. The next test sets
    // its own zone again in SetUp.
    setenv("TZ", "UTC0", 1);
    tzset();
    const long h = 1782900000;  // 2026-07-01 10:00:00 UTC
    fx_write_recording(root, fx_index_path("/mnt/mmc0", "normal", h, 1), h,
                       {fx_video(h, 0, true), {FRAME_TYPE_AUDIO, h, 1, false, "AB"}});
    std::string name;
    const std::string f = Build("/mnt/mmc0", h, 0, 1, 0, &name);
    EXPECT_EQ("0000000001_20260701_100000_001.mdd", name);
    // Written by hand from the layout: file header with the first frame's time, offset 0, flag 0.
    std::string want = fx_file_header(STRUCT_ID_DATA_FILE_HEADER, h);
    want[12] = want[13] = want[14] = 0;
    want[20] = want[21] = 0;
    want += fx_data_header();
    // A record's offset field points at its payload, counted from the start of the upload file.
    // The two headers take 270 bytes and a record 117, so the first payload starts at 387; the
    // second follows p1 and its own record.
    std::string r1 = fx_record(fx_video(h, 0, true), 270 + 117);
    std::string p1 = fx_video(h, 0, true).payload;
    std::string r2 =
        fx_record({FRAME_TYPE_AUDIO, h, 1, false, "AB"}, (uint32_t)(270 + 117 + p1.size() + 117));
    want += r1 + p1 + r2 + "AB";
    EXPECT_EQ(want.size(), f.size());
    EXPECT_EQ(want, f);
}

// One delivered unit. The bytes are copied, so the checks can run after the builder has returned
// and no longer depend on its buffer.
struct unit {
    int id;
    long long offset;
    int index;
    int last;
    std::string data;
};
// Records each unit before answering, so a refused unit is counted too. The answer 0 lets the
// stream continue, and 1 asks for each unit to start afresh with headers. fail_at counts from 1; 0
// never matches, because the list holds at least one unit by then.
class CReceiver : public IMdtBackup {
public:
    explicit CReceiver(int answer) : m_answer(answer) {}
    int OnTransferPartialMdt(int id, long long offset, int index, int last, char* data, int length) override {
        units.push_back({id, offset, index, last, std::string(data, (size_t)length)});
        return (int)units.size() == fail_at ? -1 : m_answer;
    }
    std::vector<unit> units;
    int fail_at = 0;

private:
    int m_answer;
};

TEST_F(Recordings, MemoryUnitsContinueOrRestart) {
    const long h = fx_local(2026, 7, 1, 5, 0, 0);
    // Big pictures so that the window needs three 2 MiB units.
    std::vector<fx_frame> frames;
    // Ten pictures of more than 600,000 bytes cannot fit into two units of 2,097,152 bytes, so at
    // least three are delivered.
    for (long t = h; t < h + 10; t++) {
        fx_frame f = fx_video(t, 0, true);
        f.payload += std::string(600000, (char)('a' + t % 26));
        frames.push_back(f);
        frames.push_back(fx_audio(t, 1));
        frames.push_back(fx_video(t, 2, true));  // channel not wanted
    }
    fx_write_recording(root, fx_index_path("/mnt/mmc0", "normal", h, 1), h, frames);
    for (int answer : {0, 1}) {
        SCOPED_TRACE(answer);
        CReceiver rx(answer);
        // The two masks choose video and audio channels by bit: 0x1 is video channel 0 and 0x2 is
        // audio channel 1. Video channel 2 is in neither.
        EXPECT_EQ(0, BuildMdtFile2("/mnt/mmc0", h, 9, 0x1, 0x2, 42, 1, &rx));
        ASSERT_GE(rx.units.size(), 3u);
        long long offset = 0;
        size_t frames_seen = 0;
        for (size_t i = 0; i < rx.units.size(); i++) {
            const unit& u = rx.units[i];
            EXPECT_EQ(42, u.id);
            EXPECT_EQ((int)i, u.index);
            EXPECT_EQ(i + 1 == rx.units.size() ? 1 : 0, u.last);
            // The offset passed to the receiver keeps counting over all units in both modes, even
            // when each unit starts with new headers.
            EXPECT_EQ(offset, u.offset);
            EXPECT_LE(u.data.size(), (size_t)MdtBufWriter::kUnitSize);
            std::string fault;
            // In a continued stream the record offsets count from the start of the whole stream,
            // so the parser needs the number of bytes that came before this unit. A restarted unit
            // is a file of its own and counts from zero.
            const uint32_t base = answer == 0 ? (uint32_t)offset : 0;
            auto s = fx_parse_mdd(u.data, &fault, base);
            EXPECT_EQ("", fault) << "unit " << i;
            ASSERT_FALSE(s.empty());
            // Answer 0: later units hold no headers; answer 1: each starts with them.
            EXPECT_EQ(i == 0 || answer == 1, !s[0].fh.empty()) << "unit " << i;
            if (i > 0 && answer == 1) {
                EXPECT_EQ((uint32_t)s[0].frames[0].time, rec_u32(s[0].fh.data(), 8));
                EXPECT_EQ(270u + 117, rec_u32(s[0].frames[0].record.data(), FRAME_OFF_OFFSET));
            }
            for (const mdd_section& sec : s)
                for (const mdd_frame& f : sec.frames) {
                    EXPECT_NE(2, f.channel);
                    frames_seen++;
                }
            offset += (long long)u.data.size();
        }
        // Ten pictures and ten audio frames: none is lost, doubled or split where one unit ends
        // and the next begins.
        EXPECT_EQ(20u, frames_seen);
    }
}

TEST_F(Recordings, MemoryUnitEdgeCases) {
    const long h = fx_local(2026, 7, 1, 4, 0, 0);
    // Nothing of the window selected: one empty last unit.
    fx_write_recording(root, fx_index_path("/mnt/mmc0", "normal", h, 1), h, Seconds(h, 5));
    CReceiver empty(0);
    // Empty channel masks select nothing, but a recording was found, so the receiver still gets a
    // closing unit. On the card without recordings below, the call returns -1 and the receiver is
    // not called at all.
    EXPECT_EQ(0, BuildMdtFile2("/mnt/mmc0", h, 4, 0, 0, 1, 1, &empty));
    ASSERT_EQ(1u, empty.units.size());
    EXPECT_EQ(0, empty.units[0].index);
    EXPECT_EQ(1, empty.units[0].last);
    EXPECT_EQ("", empty.units[0].data);
    CReceiver none(0);
    EXPECT_EQ(-1, BuildMdtFile2("/mnt/mmc1", h, 4, 1, 1, 1, 1, &none));
    EXPECT_TRUE(none.units.empty());

    // A frame larger than a unit is left out whole; the stream stays sound.
    std::vector<fx_frame> frames = {fx_video(h + 10, 0, true), fx_audio(h + 10, 1)};
    // The payload alone is already larger than a unit, before its record and the headers are
    // added.
    frames[0].payload += std::string(MdtBufWriter::kUnitSize, 'x');
    fx_write_recording(root, fx_index_path("/mnt/mmc0", "normal", h + 10, 2), h + 10, frames);
    CReceiver big(0);
    BuildMdtFile2("/mnt/mmc0", h + 10, 0, 1, 2, 1, 1, &big);
    ASSERT_EQ(1u, big.units.size());
    std::string fault;
    auto s = fx_parse_mdd(big.units[0].data, &fault);
    EXPECT_EQ("", fault);
    ASSERT_EQ(1u, s.size());
    ASSERT_EQ(1u, s[0].frames.size());
    EXPECT_EQ(FRAME_TYPE_AUDIO, s[0].frames[0].type);
}

// Ten pictures of 900,000 bytes need at least five units, so the second, which the receiver
// refuses, lies in the middle of the stream. The reader must stop there and must not send a
// closing unit.
TEST_F(Recordings, FailedUnitStopsTheReader) {
    const long h = fx_local(2026, 7, 1, 3, 0, 0);
    std::vector<fx_frame> frames;
    for (long t = h; t < h + 10; t++) {
        fx_frame f = fx_video(t, 0, true);
        f.payload += std::string(900000, 'q');
        frames.push_back(f);
    }
    fx_write_recording(root, fx_index_path("/mnt/mmc0", "normal", h, 1), h, frames);
    CReceiver rx(0);
    rx.fail_at = 2;
    BuildMdtFile2("/mnt/mmc0", h, 9, 1, 0, 1, 1, &rx);
    EXPECT_EQ(2u, rx.units.size());  // no last unit after the failure
    EXPECT_EQ(0, rx.units.back().last);
}

TEST_F(Recordings, PreviewTakesOneKeyFramePerWantedChannel) {
    const long h = fx_local(2026, 7, 1, 2, 0, 0);
    std::vector<fx_frame> frames;
    for (long t = h; t < h + 10; t++) {
        frames.push_back(fx_video(t, 0, t == h + 1 || t == h + 5));
        frames.push_back(fx_video(t, 1, t == h + 2 || t == h + 3));
        frames.push_back(fx_video(t, 2, true));  // not wanted
    }
    fx_write_recording(root, fx_index_path("/mnt/mmc0", "event", h, 1), h, frames);
    // Slots are indexed by channel and must start as null, since the test tells an unfilled
    // channel by its null slot.
    st_FRAME_INFO_V4* slots[32] = {};
    CLogCapture log;
    EXPECT_EQ(0, BuildMdtPreView("/mnt/mmc0", slots, h, 9, 0x3));
    ASSERT_NE(nullptr, slots[0]);
    ASSERT_NE(nullptr, slots[1]);
    EXPECT_EQ(nullptr, slots[2]);
    EXPECT_EQ((uint32_t)(h + 1), rec_u32(slots[0], FRAME_OFF_TIME));
    EXPECT_EQ((uint32_t)(h + 2),
              rec_u32(slots[1], FRAME_OFF_TIME));  // stopped at channel 1's second key frame
    // Record and payload share one block. The offset is rewritten to count from the start of that
    // block, so the payload is found 117 bytes in, directly after the record.
    EXPECT_EQ(117u, rec_u32(slots[1], FRAME_OFF_OFFSET));
    const std::string want = fx_video(h + 2, 1, true).payload;
    EXPECT_EQ(want, std::string(reinterpret_cast<char*>(slots[1]) + 117, want.size()));
    // The caller owns the filled blocks and releases them with free(); for the empty slots
    // free(nullptr) does nothing.
    for (st_FRAME_INFO_V4* p : slots) free(p);
}

TEST(FileCompare, WholeContentOnly) {
    TempRoot root;
    std::string content(5000, 0);
    // The pattern runs through all byte values and starts with a zero, so a comparison that stops
    // at a zero byte would not notice later differences.
    for (size_t i = 0; i < content.size(); i++) content[i] = (char)(i * 13);
    root.write("/tmp/c.bin", content);
    EXPECT_EQ(0, FileCompare("/tmp/c.bin", content.data(), 5000));
    // The lengths must agree exactly. Memory that matches only the beginning of the file is a
    // difference, and so is memory with one byte more than the file.
    EXPECT_EQ(-1, FileCompare("/tmp/c.bin", content.data(), 4999));
    std::string longer = content + "x";
    EXPECT_EQ(-1, FileCompare("/tmp/c.bin", longer.data(), 5001));
    std::string other = content;
    // The changed byte lies beyond the first 4096, so it is missed if only a first block of that
    // size is compared.
    other[4500] ^= 1;
    EXPECT_NE(0, FileCompare("/tmp/c.bin", other.data(), 5000));
    std::string exact(8192, 'e');
    root.write("/tmp/e.bin", exact);
    EXPECT_EQ(0, FileCompare("/tmp/e.bin", exact.data(), 8192));
    EXPECT_EQ(-1, FileCompare("/tmp/missing.bin", content.data(), 5000));
}

}  // namespace
