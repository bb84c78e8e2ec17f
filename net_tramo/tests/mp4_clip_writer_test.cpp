#include "mp4_clip_writer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "clip_frames_helper.h"
#include "dr_log.h"
#include "temp_root.h"

namespace {
using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
const Bytes kCode4 = {0, 0, 0, 1};
const Bytes kCode3 = {0, 0, 1};
Bytes be32(uint32_t v) {
    return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}
Bytes prefixed(const Bytes& unit) {
    return cat({be32((uint32_t)unit.size()), unit});
}

// AVC decoder configuration written out by hand: version 1, profile/compat/level from the
// SPS, 4-byte lengths, one SPS, one PPS.
Bytes avc_record(const Bytes& sps, const Bytes& pps) {
    return cat({{1, sps[1], sps[2], sps[3], 0xFF, 0xE1, (uint8_t)(sps.size() >> 8), (uint8_t)sps.size()},
                sps,
                {1, (uint8_t)(pps.size() >> 8), (uint8_t)pps.size()},
                pps});
}

Bytes extra_of(const CMP4File& f) {
    int n = 0;
    const uint8_t* p = f.GetExtraData(&n);
    return p ? Bytes(p, p + n) : Bytes();
}

// Files left in the root's /tmp.
std::vector<std::string> tmp_files(const TempRoot& root) {
    std::vector<std::string> names;
    DIR* d = opendir(root.host("/tmp").c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
}

const Bytes kSps = {0x67, 0x42, 0x00, 0x1E, 0xAB, 0xCD};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kSlice = {0x65, 0x88, 0x84, 0x21, 0x7F};
const Bytes kSei = {0x06, 0x05, 0x01, 0x80};
}  // namespace

// ---- hand-made frames: the decoder configuration and the stored packet ----------------------

struct FrameCase {
    const char* name;
    Bytes frame;
    Bytes record;  // expected decoder configuration
    Bytes packet;  // expected first sample of the clip
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class Mp4FrameLayout : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Mp4FrameLayout, RecordAndPacket) {
    const FrameCase& c = GetParam();
    TempRoot root;
    CMP4File mp4;
    ASSERT_EQ(0, mp4.UpdateExtraData((const char*)c.frame.data(), (int)c.frame.size()));
    EXPECT_EQ(c.record, extra_of(mp4));
    ASSERT_EQ(0, mp4.Initialize(16, 16, 1));
    ASSERT_EQ(0, mp4.AddVideoFrame(c.frame.data(), (int)c.frame.size(), 1));
    int size = 0;
    char* clip = mp4.Detach(&size);
    ASSERT_NE(nullptr, clip);
    write_host_file(root.host("/clip.mp4"), clip, (size_t)size);
    free(clip);
    std::vector<Bytes> packets = read_packets(root.host("/clip.mp4"));
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(c.packet, packets[0]);
    EXPECT_TRUE(tmp_files(root).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Mp4FrameLayout,
    ::testing::Values(
        // The packet starts at the third start code, which becomes the slice length.
        FrameCase{"byte_stream", cat({kCode4, kSps, kCode4, kPps, kCode4, kSlice}), avc_record(kSps, kPps),
                  prefixed(kSlice)},
        // Zero bytes after the PPS are no part of it.
        FrameCase{"pps_trailing_zeros", cat({kCode4, kSps, kCode4, kPps, {0, 0}, kCode4, kSlice}),
                  avc_record(kSps, kPps), prefixed(kSlice)},
        // Three-byte start codes, and a unit that begins beyond the first 32 bytes: each unit
        // gets its own length, no start code stays inside a unit.
        FrameCase{"short_codes_and_late_unit",
                  cat({kCode4, kSps, kCode4, kPps, kCode3, kSei, Bytes(20, 0x5A), kCode3, kSlice}),
                  avc_record(kSps, kPps), cat({prefixed(cat({kSei, Bytes(20, 0x5A)})), prefixed(kSlice)})},
        FrameCase{"length_prefixed", cat({prefixed(kSps), prefixed(kPps), prefixed(kSlice)}), avc_record(kSps, kPps),
                  prefixed(kSlice)},
        FrameCase{"length_prefixed_pps_zeros", cat({prefixed(kSps), prefixed(cat({kPps, {0, 0}})), prefixed(kSlice)}),
                  avc_record(kSps, kPps), prefixed(kSlice)}),
    [](const ::testing::TestParamInfo<FrameCase>& i) { return std::string(i.param.name); });

// ---- frames whose parameter sets are not found --------------------------------------------

TEST(Mp4ExtraData, NotFoundGivesNoRecord) {
    TempRoot root;
    // An access unit delimiter and a filler unit push the SPS's start code to byte 34.
    Bytes late_sps = cat({kCode4, {0x09, 0xF0}, kCode4, Bytes(1, 0x0C), Bytes(23, 0xFF), kCode4, kSps, kCode4, kPps,
                          kCode4, kSlice});
    ASSERT_GE(late_sps.size(), 40u);
    Bytes late_lp = cat({prefixed(cat({{0x0C}, Bytes(29, 0xFF)})), prefixed(kSps), prefixed(kPps), prefixed(kSlice)});
    const struct {
        const char* name;
        Bytes frame;
    } cases[] = {
        {"sps beyond byte 32", late_sps},
        {"length-prefixed sps beyond byte 32", late_lp},
        {"no pps", cat({kCode4, kSps, kCode4, kSlice})},
        {"length past the frame", cat({be32(200), kSps, prefixed(kPps)})},
        {"three bytes", {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLogCapture log;
        CMP4File mp4;
        EXPECT_EQ(-1, mp4.UpdateExtraData((const char*)c.frame.data(), (int)c.frame.size()));
        EXPECT_TRUE(extra_of(mp4).empty());
        if (c.frame.size() > 4) {
            EXPECT_TRUE(log.Contains("Can't found sps("));
        }
        // No record, no clip: the MP4 could not be played.
        EXPECT_EQ(-1, mp4.Initialize(16, 16, 1));
        EXPECT_TRUE(tmp_files(root).empty());
    }
}

TEST(Mp4ExtraData, SecondRecordRefused) {
    Bytes frame = cat({kCode4, kSps, kCode4, kPps, kCode4, kSlice});
    Bytes other_sps = {0x67, 0x4D, 0x40, 0x1F, 0x11};
    CMP4File mp4;
    ASSERT_EQ(0, mp4.UpdateExtraData((const char*)frame.data(), (int)frame.size()));
    CLogCapture log;
    EXPECT_EQ(-1, mp4.UpdateExtraData((const char*)frame.data(), (int)frame.size()));
    EXPECT_EQ(-1, mp4.UpdateExtraData((const char*)other_sps.data(), (int)other_sps.size(), (const char*)kPps.data(),
                                      (int)kPps.size()));
    EXPECT_TRUE(log.Contains("Already set extra data"));
    EXPECT_EQ(avc_record(kSps, kPps), extra_of(mp4));

    CMP4File direct;
    EXPECT_EQ(0, direct.UpdateExtraData((const char*)other_sps.data(), (int)other_sps.size(),
                                        (const char*)kPps.data(), (int)kPps.size()));
    EXPECT_EQ(avc_record(other_sps, kPps), extra_of(direct));
}

// ---- real H.264 frames from libx264 -------------------------------------------------------

struct ClipCase {
    const char* name;
    bool length_prefixed;
    int gop;
    int count;     // frames encoded
    int first;     // first frame given to the writer
    int fps;
    bool to_memory;  // Detach(size) instead of Detach()
    int expected;    // frames in the clip
};

void PrintTo(const ClipCase& c, std::ostream* os) {
    *os << c.name;
}

class Mp4RealClip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(Mp4RealClip, ProbesAndDecodes) {
    const ClipCase& c = GetParam();
    const int w = 64, h = 48;
    TempRoot root;
    std::vector<st_TEST_FRAME> frames = encode_h264_frames(w, h, c.count, c.gop, c.fps);
    ASSERT_EQ((size_t)c.count, frames.size());

    int first_key = c.first;
    while (!frames[first_key].key) ++first_key;
    Bytes sps, pps;
    find_sps_pps(frames[first_key].data, &sps, &pps);
    ASSERT_FALSE(sps.empty());
    ASSERT_FALSE(pps.empty());

    CMP4File mp4;
    Bytes key_frame = c.length_prefixed ? to_length_prefixed(frames[first_key].data) : frames[first_key].data;
    ASSERT_EQ(0, mp4.UpdateExtraData((const char*)key_frame.data(), (int)key_frame.size()));
    ASSERT_EQ(0, mp4.Initialize(w, h, c.fps));
    EXPECT_TRUE(tmp_files(root).empty()) << "the temporary file is unlinked once open";
    for (int i = c.first; i < c.count; ++i) {
        Bytes f = c.length_prefixed ? to_length_prefixed(frames[i].data) : frames[i].data;
        ASSERT_EQ(0, mp4.AddVideoFrame(f.data(), (int)f.size(), frames[i].key ? 1 : 0)) << "frame " << i;
    }
    EXPECT_EQ(c.expected, mp4.GetFrameCount());

    Bytes clip;
    if (c.to_memory) {
        int size = 0;
        char* block = mp4.Detach(&size);
        ASSERT_NE(nullptr, block);
        clip.assign(block, block + size);
        free(block);
    } else {
        int fd = mp4.Detach();
        ASSERT_GE(fd, 0);
        // The clip lived in the root's /tmp under the template's name, already unlinked.
        char link[512] = {0};
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(proc.c_str(), link, sizeof link - 1), 0);
        EXPECT_EQ(0u, std::string(link).find(root.host("/tmp/mp4tmp-"))) << link;
        EXPECT_NE(std::string::npos, std::string(link).find("(deleted)")) << link;
        clip = read_fd(fd);
        close(fd);
    }
    EXPECT_TRUE(tmp_files(root).empty());
    ASSERT_GT(clip.size(), 0u);
    std::string path = root.host("/clip.mp4");
    write_host_file(path, clip.data(), clip.size());

    st_PROBE probe;
    ASSERT_TRUE(ffprobe_file(path, &probe)) << probe.other;
    EXPECT_EQ("h264", probe.codec);
    EXPECT_EQ(w, probe.width);
    EXPECT_EQ(h, probe.height);
    EXPECT_EQ(c.expected, probe.frames);
    // Frame n is shown at n / fps.
    EXPECT_NEAR((double)c.expected / c.fps, probe.duration, 1e-3);
    EXPECT_EQ("", probe.other);

    int errors = 0;
    Bytes extradata;
    EXPECT_EQ(c.expected, decode_file(path, &errors, &extradata));
    EXPECT_EQ(0, errors);
    EXPECT_EQ(avc_record(sps, pps), extradata);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, Mp4RealClip,
    ::testing::Values(
        // Key frames at one frame a second, as the event clip and the preview reply make them.
        ClipCase{"byte_stream_key_frames", false, 1, 5, 0, 1, false, 5},
        ClipCase{"length_prefixed_key_frames", true, 1, 5, 0, 1, true, 5},
        // Predicted frames between the key frames, with their real key flags.
        ClipCase{"byte_stream_gop", false, 3, 7, 0, 5, true, 7},
        // A clip starts at its first key frame: the two predicted frames before it are dropped.
        ClipCase{"length_prefixed_starts_with_p", true, 3, 8, 1, 5, false, 5}),
    [](const ::testing::TestParamInfo<ClipCase>& i) { return std::string(i.param.name); });

// ---- life cycle and failures -------------------------------------------------------------

TEST(Mp4Lifecycle, RefusesOutsideItsStates) {
    TempRoot root;
    Bytes frame = cat({kCode4, kSps, kCode4, kPps, kCode4, kSlice});
    CMP4File mp4;
    EXPECT_EQ(-1, mp4.AddVideoFrame(frame.data(), (int)frame.size(), 1));
    EXPECT_EQ(-1, mp4.Detach());
    int size = 7;
    EXPECT_EQ(nullptr, mp4.Detach(&size));
    EXPECT_EQ(0, size);

    ASSERT_EQ(0, mp4.UpdateExtraData((const char*)frame.data(), (int)frame.size()));
    ASSERT_EQ(0, mp4.Initialize(16, 16, 1));
    EXPECT_EQ(-1, mp4.Initialize(16, 16, 1));
    // A frame of parameter sets only holds no picture.
    Bytes only_sets = cat({kCode4, kSps, kCode4, kPps});
    EXPECT_EQ(-1, mp4.AddVideoFrame(only_sets.data(), (int)only_sets.size(), 1));
    EXPECT_EQ(0, mp4.AddVideoFrame(frame.data(), (int)frame.size(), 1));
    mp4.Close();
    EXPECT_EQ(-1, mp4.AddVideoFrame(frame.data(), (int)frame.size(), 1));
    EXPECT_EQ(-1, mp4.Detach());
    EXPECT_TRUE(tmp_files(root).empty());
}

TEST(Mp4Lifecycle, NoTmpFolderFailsCleanly) {
    TempRoot root;
    ASSERT_EQ(0, rmdir(root.host("/tmp").c_str()));
    Bytes frame = cat({kCode4, kSps, kCode4, kPps, kCode4, kSlice});
    CMP4File mp4;
    ASSERT_EQ(0, mp4.UpdateExtraData((const char*)frame.data(), (int)frame.size()));
    CLogCapture log;
    EXPECT_EQ(-1, mp4.Initialize(16, 16, 1));
    EXPECT_TRUE(log.Contains("file open error"));
    EXPECT_EQ(-1, mp4.AddVideoFrame(frame.data(), (int)frame.size(), 1));
}

TEST(Mp4TmpFile, TemplateGivesUniqueUnlinkedFiles) {
    TempRoot root;
    int a = file_open(MP4_TMP_TEMPLATE);
    int b = file_open(MP4_TMP_TEMPLATE);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(tmp_files(root).empty());
    ASSERT_EQ(3, write(a, "abc", 3));
    struct stat sa, sb;
    ASSERT_EQ(0, fstat(a, &sa));
    ASSERT_EQ(0, fstat(b, &sb));
    EXPECT_NE(sa.st_ino, sb.st_ino);
    EXPECT_EQ(3, sa.st_size);
    EXPECT_EQ(0u, sa.st_nlink);
    close(a);
    close(b);
    EXPECT_EQ(-EINVAL, file_open("/tmp/mp4tmp"));
}

// The event clip (main thread) and the preview reply (sender thread) may make clips at once.
TEST(Mp4Threads, TwoClipsAtOnce) {
    TempRoot root;
    Bytes frame = cat({kCode4, kSps, kCode4, kPps, kCode4, kSlice});
    int sizes[2] = {0, 0};
    auto make = [&](int* size) {
        CMP4File mp4;
        if (mp4.UpdateExtraData((const char*)frame.data(), (int)frame.size()) != 0) return;
        if (mp4.Initialize(16, 16, 1) != 0) return;
        for (int i = 0; i < 10; ++i)
            if (mp4.AddVideoFrame(frame.data(), (int)frame.size(), 1) != 0) return;
        free(mp4.Detach(size));
    };
    std::thread a(make, &sizes[0]);
    std::thread b(make, &sizes[1]);
    a.join();
    b.join();
    EXPECT_GT(sizes[0], 0);
    EXPECT_EQ(sizes[0], sizes[1]);
    EXPECT_TRUE(tmp_files(root).empty());
}
