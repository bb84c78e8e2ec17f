/*
 * Exercises the AVI writer by producing files under a temporary root and checking the bytes read
 * back, or what ffprobe and a decoder make of them. The layout tests append the expected file
 * field by field to a Golden and compare it whole, while the index tests find chunks with find_cc
 * and read their fields with le32. Streams are created after Open and before the first data chunk,
 * because they are described in the header list ahead of the data. A file is read back only after
 * avi.Close(), when its sizes and index are complete.
 */
#include "avi_writer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "clip_frames_helper.h"
#include "dr_log.h"
#include "temp_root.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Little-endian bytes written by hand from the layout tables.
struct Golden {
    Bytes b;
    // Appends exactly four characters and no terminator, so a shorter code needs its blank: "AVI "
    // with three letters and a space. Returning the Golden lets the calls chain in file order.
    Golden& cc(const char* four) {
        b.insert(b.end(), four, four + 4);
        return *this;
    }
    // Low byte first: 324 is 0x144 and becomes 44 01 00 00.
    Golden& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back((uint8_t)(v >> (8 * i)));
        return *this;
    }
    Golden& u16(uint16_t v) {
        b.push_back((uint8_t)v);
        b.push_back((uint8_t)(v >> 8));
        return *this;
    }
    // Copies the bytes as given. Pad bytes and string terminators have to be in the list, since
    // nothing is added for odd lengths.
    Golden& raw(const Bytes& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    Golden& zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
};

// The casts come before the shifts so that a top byte of 0x80 or more is not shifted into the sign
// of an int. The caller makes sure that four bytes exist at the position.
uint32_t le32(const Bytes& b, size_t at) {
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// Takes the path the writer was given, not the host path; the TempRoot resolves it. Converting to
// uint8_t keeps bytes from 0x80 up comparable with the hand-written ones.
Bytes read_file(const TempRoot& root, const std::string& logical) {
    std::string s = root.read(logical);
    return Bytes(s.begin(), s.end());
}

// Position of a fourcc in the file (the first one from `from`).
size_t find_cc(const Bytes& b, const char* four, size_t from = 0) {
    // Adding 4 to the index, rather than subtracting it from the size, keeps the test right for a
    // file shorter than four bytes, where the unsigned difference would wrap.
    for (size_t i = from; i + 4 <= b.size(); ++i)
        if (memcmp(&b[i], four, 4) == 0) return i;
    return std::string::npos;
}
}  // namespace

// One video stream, three frames of 3, 4 and 5 bytes: the whole file against hand-made bytes.
TEST(AviLayout, ThreeVideoFramesGolden) {
    // Declared before the AviFile, so it is destroyed after it and the folder outlives the open
    // file.
    TempRoot root;
    AviFile avi;
    ASSERT_EQ(1, avi.Open("/tmp/three.avi"));
    AviStream* v = avi.CreateVideoStream(16, 8, "H264", 5);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(1, v->Write(0, 1, "abc", 3, 1));
    EXPECT_EQ(1, v->Write(1, 0, "defg", 4, 1));
    EXPECT_EQ(1, v->Write(2, 1, "hijkl", 5, 1));
    EXPECT_EQ(1, v->Close());
    ASSERT_EQ(1, avi.Close());

    Golden g;
    // The size leaves out the "RIFF" code and the size field itself: 4 for "AVI ", 8 + 206 for the
    // header list, 8 + 42 for the data list and 8 + 48 for the index make 324.
    g.cc("RIFF").u32(324).cc("AVI ");
    g.cc("LIST").u32(206).cc("hdrl");
    // avih: 10000 us per frame, no rate limit, no padding, has index, 3 frames, 1 stream.
    g.cc("avih").u32(56).u32(10000).u32(0).u32(0).u32(0x10).u32(3).u32(0).u32(1).u32(0x8000).u32(16).u32(8).zeros(16);
    // 4 for "strl", 64 for strh, 14 for strn and 48 for strf make 130. With 4 for "hdrl" and 64
    // for avih, the enclosing list comes to 4 + 64 + 138 = 206.
    g.cc("LIST").u32(130).cc("strl");
    // Rate 5 over scale 1 gives five frames per second. The length of 3 is only known once the
    // frames are written, so the test also covers the final count reaching the header.
    g.cc("strh").u32(56).cc("vids").cc("H264").u32(0).u16(0).u16(0).u32(0).u32(1).u32(5).u32(0).u32(3)
        .u32(16 * 8 * 2).u32(0).u32(0).u16(0).u16(0).u16(16).u16(8);
    g.cc("strn").u32(6).raw({'v', 'i', 'd', 'e', 'o', 0});
    g.cc("strf").u32(40).u32(40).u32(16).u32(8).u16(1).u16(24).cc("H264").zeros(20);
    // Padding counts in the list size although the chunk sizes leave it out: 4 + (8 + 3 + 1) + (8
    // + 4) + (8 + 5 + 1) = 42.
    g.cc("LIST").u32(42).cc("movi");
    g.cc("00dc").u32(3).raw({'a', 'b', 'c', 0});  // odd length: one pad byte
    g.cc("00dc").u32(4).raw({'d', 'e', 'f', 'g'});
    g.cc("00dc").u32(5).raw({'h', 'i', 'j', 'k', 'l', 0});
    // Offsets count from the "movi" fourcc; sizes without the padding; key frames 0x10.
    g.cc("idx1").u32(48);
    // The first chunk follows the four bytes of "movi", so its offset is 4. The next ones are 4 +
    // 8 + 3 + 1 = 16 and 16 + 8 + 4 = 28.
    g.cc("00dc").u32(0x10).u32(4).u32(3);
    g.cc("00dc").u32(0).u32(16).u32(4);
    g.cc("00dc").u32(0x10).u32(28).u32(5);

    EXPECT_EQ(g.b, read_file(root, "/tmp/three.avi"));
}

// Video with a decoder configuration of odd length, audio and text, never written: the header
// list is closed, the empty data list is there and every size adds up.
TEST(AviLayout, StreamHeadersWithoutDataGolden) {
    TempRoot root;
    const Bytes sps = {0x67, 0x42, 0x00, 0x1E, 0xAB, 0xCD};
    const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
    // Units carry a four-byte big-endian length instead of a start code. The PPS below is
    // announced with 6 bytes, its own 4 plus two zeros.
    Bytes frame = {0, 0, 0, 6};
    frame.insert(frame.end(), sps.begin(), sps.end());
    frame.insert(frame.end(), {0, 0, 0, 6});
    frame.insert(frame.end(), pps.begin(), pps.end());
    frame.insert(frame.end(), {0, 0});  // trailing zeros of the PPS are dropped
    frame.insert(frame.end(), {0, 0, 0, 2, 0x65, 0x88});

    AviFile avi;
    ASSERT_EQ(1, avi.Open("/tmp/empty.avi"));
    // Has to come before the video stream is created, because the configuration is stored in that
    // stream's strf chunk.
    ASSERT_EQ(0, avi.UpdateExtraData((const char*)frame.data(), (int)frame.size()));
    ASSERT_NE(nullptr, avi.CreateVideoStream(32, 24, "H264", 1));
    ASSERT_NE(nullptr, avi.CreateAudioStream());
    ASSERT_NE(nullptr, avi.CreateTextStream(32, 24));
    ASSERT_EQ(1, avi.Close());

    // H.264 decoder configuration record: version 1, then profile, compatibility and level copied
    // from bytes 1 to 3 of the SPS. The low bits of 0xFF stand for four-byte unit lengths and
    // those of 0xE1 for one SPS; a 16-bit big-endian length precedes each parameter set.
    Bytes record = {1, 0x42, 0x00, 0x1E, 0xFF, 0xE1, 0, 6};
    record.insert(record.end(), sps.begin(), sps.end());
    record.insert(record.end(), {1, 0, 4});
    record.insert(record.end(), pps.begin(), pps.end());
    ASSERT_EQ(21u, record.size());

    Golden g;
    // 4 + (8 + 446) + (8 + 4) + (8 + 0) = 478: the empty data list and the empty index still take
    // their headers.
    g.cc("RIFF").u32(478).cc("AVI ");
    g.cc("LIST").u32(446).cc("hdrl");
    g.cc("avih").u32(56).u32(10000).u32(0).u32(0).u32(0x10).u32(0).u32(0).u32(3).u32(0x8000).u32(32).u32(24).zeros(16);
    g.cc("LIST").u32(152).cc("strl");
    g.cc("strh").u32(56).cc("vids").cc("H264").u32(0).u16(0).u16(0).u32(0).u32(1).u32(1).u32(0).u32(0)
        .u32(32 * 24 * 2).u32(0).u32(0).u16(0).u16(0).u16(32).u16(24);
    g.cc("strn").u32(6).raw({'v', 'i', 'd', 'e', 'o', 0});
    // The chunk size covers the 40-byte bitmap header and the 21-byte record, 61 in all. The
    // header's own size field stays 40, and the final zero is the pad byte after the odd length,
    // counted in the list size but not in the chunk's.
    g.cc("strf").u32(61).u32(40).u32(32).u32(24).u16(1).u16(24).cc("H264").zeros(20).raw(record).zeros(1);
    g.cc("LIST").u32(108).cc("strl");
    g.cc("strh").u32(56).cc("auds").u32(0).u32(0).u16(0).u16(0).u32(0).u32(1).u32(16000).u32(0).u32(0)
        .u32(2).u32(0).u32(0).u16(0).u16(0).u16(0).u16(0);
    g.cc("strn").u32(6).raw({'a', 'u', 'd', 'i', 'o', 0});
    // PCM, mono, 16 bits at 16000 Hz: 2 bytes per sample give 32000 bytes per second. The closing
    // zero says that no extra format bytes follow.
    g.cc("strf").u32(18).u16(1).u16(1).u32(16000).u32(32000).u16(2).u16(16).u16(0);
    g.cc("LIST").u32(94).cc("strl");
    g.cc("strh").u32(56).cc("txts").cc("DRAW").u32(0).u16(0).u16(0).u32(0).u32(1).u32(1).u32(0).u32(0)
        .u32(260).u32(0).u32(0).u16(0).u16(0).u16(32).u16(44);
    // "text" with its terminator has 5 bytes, and here the second zero is counted in the chunk
    // size of 6, unlike the pad bytes of data chunks.
    g.cc("strn").u32(6).raw({'t', 'e', 'x', 't', 0, 0});
    g.cc("strf").u32(4).u32(4);
    g.cc("LIST").u32(4).cc("movi");
    g.cc("idx1").u32(0);

    EXPECT_EQ(g.b, read_file(root, "/tmp/empty.avi"));
}

// Missing indexes become empty one-frame chunks; an index already passed is refused.
TEST(AviIndex, MissingFilledAndPastRefused) {
    TempRoot root;
    AviFile avi;
    ASSERT_EQ(1, avi.Open("/tmp/gaps.avi"));
    AviStream* v = avi.CreateVideoStream(16, 8, "H264", 5);
    ASSERT_NE(nullptr, v);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(1, v->Write(i, 1, "xy", 2, 1));
    {
        CLogCapture log;
        // The stream length is 3, so index 3 would be the next one and 1 lies in the past. The
        // checks after this block show that the refused write changed neither the length nor the
        // index.
        EXPECT_EQ(0, v->Write(1, 1, "zz", 2, 1));
        EXPECT_TRUE(log.Contains("invalid idx(1) must be less or equal 3"));
    }
    EXPECT_EQ(3u, v->GetHeader().length);
    EXPECT_EQ(3, avi.GetIndexCount());
    // Index 5 after length 3: chunks 3 and 4 are empty, then the data.
    ASSERT_EQ(1, v->Write(5, 1, "abc", 3, 1));
    EXPECT_EQ(6u, v->GetHeader().length);
    EXPECT_EQ(6u, avi.GetMainHeader().total_frames);
    ASSERT_EQ(1, avi.Close());

    Bytes b = read_file(root, "/tmp/gaps.avi");
    ASSERT_GT(b.size(), 12u);
    EXPECT_EQ(b.size() - 8, le32(b, 4)) << "RIFF size";
    // Searching for the index from "movi" onwards skips the header list.
    size_t movi = find_cc(b, "movi");
    size_t idx1 = find_cc(b, "idx1", movi);
    ASSERT_NE(std::string::npos, idx1);
    ASSERT_EQ(6u * 16, le32(b, idx1 + 4));
    const uint32_t want_size[6] = {2, 2, 2, 0, 0, 3};
    const uint32_t want_flags[6] = {0x10, 0x10, 0x10, 0, 0, 0x10};
    // Runs along with the chunks: 4, 14, 24, 34, 42, 50. A two-byte chunk advances it by 10, an
    // empty one by the 8 bytes of its header alone.
    uint32_t expect_offset = 4;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        size_t e = idx1 + 8 + 16 * (size_t)i;
        EXPECT_EQ(0, memcmp(&b[e], "00dc", 4));
        EXPECT_EQ(want_flags[i], le32(b, e + 4));
        EXPECT_EQ(expect_offset, le32(b, e + 8));
        EXPECT_EQ(want_size[i], le32(b, e + 12));
        // The entry points at its chunk.
        size_t chunk = movi + le32(b, e + 8);
        EXPECT_EQ(0, memcmp(&b[chunk], "00dc", 4));
        EXPECT_EQ(want_size[i], le32(b, chunk + 4));
        expect_offset += 8 + want_size[i] + (want_size[i] & 1);
    }
    // The stream header in the file holds the final length.
    size_t strh = find_cc(b, "strh");
    // Eight bytes of chunk header, then 32 bytes into strh, where the length field lies.
    EXPECT_EQ(6u, le32(b, strh + 8 + 32));
}

// Calls made in the wrong state are refused by their return value, and the refused second Open
// leaves no file behind. The order matters: the first calls need an AviFile that is not open yet,
// and the audio stream is asked for after a data chunk was written.
TEST(AviFileState, RefusalsAndChunkMisuse) {
    TempRoot root;
    AviFile avi;
    EXPECT_EQ(0, avi.Close());
    EXPECT_EQ(nullptr, avi.CreateVideoStream(16, 8, "H264", 5));
    EXPECT_EQ(0, avi.Open("/missing/folder/x.avi"));
    EXPECT_EQ(0, avi.Open((FILE*)nullptr));
    ASSERT_EQ(1, avi.Open("/tmp/state.avi"));
    EXPECT_EQ(0, avi.Open("/tmp/other.avi"));

    Chunk idle(&avi);
    EXPECT_EQ(1, idle.IsClosed());
    {
        CLogCapture log;
        EXPECT_EQ(0, idle.Close());
        EXPECT_TRUE(log.Contains("parent chunk() expire"));
    }
    AviStream* v = avi.CreateVideoStream(16, 8, "H264", 5);
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(1, v->Write(0, 1, "abcd", 4, 1));
    // Streams are described in the header list: none after the first data chunk.
    EXPECT_EQ(nullptr, avi.CreateAudioStream());
    // A null buffer with a length of 4 is an error, reported as -1 rather than 0.
    EXPECT_EQ(-1, avi.WriteStream(v, "dc", 0, nullptr, 4, 1));
    ASSERT_EQ(1, avi.Close());
    EXPECT_FALSE(root.exists("/tmp/other.avi"));

    // A byte-stream frame leaves the decoder configuration unset; a second record is refused.
    AviFile cfg;
    const Bytes bs = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 0, 1, 0x68, 0xCE};
    // Returns 0 although nothing is stored, which is why the explicit SPS and PPS in the next call
    // are still accepted.
    EXPECT_EQ(0, cfg.UpdateExtraData((const char*)bs.data(), (int)bs.size()));
    const char sps[] = {0x67, 0x42, 0x00, 0x1E};
    const char pps[] = {0x68, (char)0xCE};
    EXPECT_EQ(0, cfg.UpdateExtraData(sps, 4, pps, 2));
    CLogCapture log;
    EXPECT_EQ(-1, cfg.UpdateExtraData(sps, 4, pps, 2));
    EXPECT_TRUE(log.Contains("Already set extra data"));
    // An SPS followed by a picture slice (0x65) but no PPS: no record can be formed from it.
    const Bytes no_pps = {0, 0, 0, 4, 0x67, 0x42, 0x00, 0x1E, 0, 0, 0, 2, 0x65, 0x88};
    AviFile none;
    EXPECT_EQ(-1, none.UpdateExtraData((const char*)no_pps.data(), (int)no_pps.size()));
}

// Real H.264 in both NAL forms, with audio and text streams beside it: ffprobe reads it.
class AviProbe : public ::testing::TestWithParam<bool> {};

TEST_P(AviProbe, OpensAndDecodes) {
    const bool length_prefixed = GetParam();
    const int w = 64, h = 48, count = 6;
    TempRoot root;
    // Six frames with a key frame interval of 3 at 5 frames per second, so the file holds two
    // groups of pictures.
    std::vector<st_TEST_FRAME> frames = encode_h264_frames(w, h, count, 3, 5);
    ASSERT_EQ((size_t)count, frames.size());

    AviFile avi;
    ASSERT_EQ(1, avi.Open("/tmp/real.avi"));
    // The first frame is a key frame and carries the SPS and PPS that UpdateExtraData looks for.
    Bytes first = length_prefixed ? to_length_prefixed(frames[0].data) : frames[0].data;
    ASSERT_EQ(0, avi.UpdateExtraData((const char*)first.data(), (int)first.size()));
    AviStream* v = avi.CreateVideoStream(w, h, "H264", 5);
    AviStream* a = avi.CreateAudioStream();
    AviStream* t = avi.CreateTextStream(w, h);
    ASSERT_TRUE(v && a && t);
    std::vector<uint8_t> pcm(3200, 0);  // 0.1 s of silence
    for (int i = 0; i < count; ++i) {
        Bytes f = length_prefixed ? to_length_prefixed(frames[i].data) : frames[i].data;
        ASSERT_EQ(1, v->Write(i, frames[i].key, f.data(), (int)f.size(), 1));
        ASSERT_EQ(1, a->Write(i, 1, pcm.data(), (int)pcm.size(), 1));
    }
    ASSERT_EQ(1, t->Write(0, 1, "12 km/h", 7, 1));
    ASSERT_EQ(1, avi.Close());

    std::string path = root.host("/tmp/real.avi");
    st_PROBE probe;
    ASSERT_TRUE(ffprobe_file(path, &probe)) << probe.other;
    EXPECT_EQ("h264", probe.codec);
    EXPECT_EQ(w, probe.width);
    EXPECT_EQ(h, probe.height);
    EXPECT_EQ(count, probe.frames);
    EXPECT_EQ(3, probe.streams);
    // The helper collects unrecognised output lines here, error messages included, so an empty
    // string means that ffprobe had no complaint.
    EXPECT_EQ("", probe.other);

    int errors = 0;
    EXPECT_EQ(count, decode_file(path, &errors));
    EXPECT_EQ(0, errors);
}

INSTANTIATE_TEST_SUITE_P(Forms, AviProbe, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "length_prefixed" : "byte_stream");
                         });

// More chunks than the first index allocation holds: the index grows and keeps every entry.
TEST(AviIndex, GrowsPastFirstAllocation) {
    TempRoot root;
    AviFile avi;
    ASSERT_EQ(1, avi.Open("/tmp/long.avi"));
    AviStream* v = avi.CreateVideoStream(16, 8, "H264", 5);
    ASSERT_NE(nullptr, v);
    const int last = AVI_INDEX_STEP + 10;
    // A single write at a high index is enough: the missing chunks before it each add an entry,
    // giving last + 1 in total.
    ASSERT_EQ(1, v->Write(last, 1, "k", 1, 1));
    EXPECT_EQ(last + 1, avi.GetIndexCount());
    ASSERT_EQ(1, avi.Close());
    Bytes b = read_file(root, "/tmp/long.avi");
    size_t movi = find_cc(b, "movi");
    size_t idx1 = find_cc(b, "idx1", movi);
    ASSERT_NE(std::string::npos, idx1);
    ASSERT_EQ((uint32_t)(last + 1) * 16, le32(b, idx1 + 4));
    size_t e = idx1 + 8 + 16 * (size_t)last;
    EXPECT_EQ(0x10u, le32(b, e + 4));
    // The chunks before the last one are empty and take 8 bytes each, after the 4 bytes of "movi".
    EXPECT_EQ(4u + 8u * (uint32_t)last, le32(b, e + 8));
    EXPECT_EQ(1u, le32(b, e + 12));
}
