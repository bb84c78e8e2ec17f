#include "mp4_kml_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "clip_frames_helper.h"
#include "temp_root.h"
#include "xml_path.h"

namespace {
using Bytes = std::vector<uint8_t>;

st_FRAME_INFO_V4 record(uint8_t type, uint8_t channel, uint8_t frame_type, uint32_t t, int length) {
    st_FRAME_INFO_V4 r;
    memset(&r, 0, sizeof r);
    r.dwStructId = MDT_ID_FRAME_INFO;
    r.byVersion = 4;
    r.byRecordType = type;
    r.byChannel = channel;
    r.byFrameType = frame_type;
    r.byStreamKind = type == MDT_REC_VIDEO ? MDT_STREAM_H264 : MDT_STREAM_AUDIO;
    r.dwTime = t;
    r.dwPayloadLength = (uint32_t)length;
    r.wWidth = 64;
    r.wHeight = 48;
    return r;
}

Bytes read_stream(FILE* f) {
    Bytes out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
}

struct Mp4KmlWriterTest : ::testing::Test {
    TempRoot root;
    kml_data kml;
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        setenv("VEHICLE_ID", "BUS7", 1);
        ASSERT_EQ(0, kml_data_init(&kml, 0));
    }
    void TearDown() override {
        kml_data_destroy(&kml);
        unsetenv("VEHICLE_ID");
    }
    // Placemarks of frames (the two route lines are placemarks too).
    int placemarks() {
        kml_data_close(&kml);
        int n = 0;
        std::string text = xml_document_text(kml_data_get_doc(&kml));
        for (size_t p = 0; (p = text.find("<Placemark", p)) != std::string::npos; ++p) ++n;
        return n - 2;
    }
};

// A recording's frames as the readers hand them over: channel-0 key and predicted frames in
// both NAL forms, a second camera's key frames and audio in between. Only channel 0's key
// frames reach the clip and the track.
TEST_F(Mp4KmlWriterTest, KeyFramesOfChannelZeroMakeClipAndTrack) {
    const uint32_t t0 = 1700000000;  // 2023-11-14 22:13:20 UTC
    std::vector<st_TEST_FRAME> frames = encode_h264_frames(64, 48, 9, 3, 3);
    Mp4KmlWriter* w = new Mp4KmlWriter(&kml);
    st_FRAME_INFO_V4 first = record(MDT_REC_VIDEO, 0, MDT_FRAME_H264_KEY, t0, 0);
    ASSERT_EQ(0, w->WriteHeader(nullptr, nullptr, &first));
    EXPECT_STREQ("BUS7_20231114_221320.mp4", w->GetFileName());
    EXPECT_STREQ("BUS7_20231114_221320.kml", w->GetKmlFileName());

    int keys = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        Bytes data = i % 2 ? to_length_prefixed(frames[i].data) : frames[i].data;
        uint32_t t = t0 + (uint32_t)i / 3;
        st_FRAME_INFO_V4 r = record(MDT_REC_VIDEO, 0, frames[i].key ? MDT_FRAME_H264_KEY : MDT_FRAME_H264_OTHER, t,
                                    (int)data.size());
        ASSERT_EQ(0, w->WriteFrame(&r, data.data()));
        st_FRAME_INFO_V4 other = record(MDT_REC_VIDEO, 1, MDT_FRAME_H264_KEY, t, (int)data.size());
        ASSERT_EQ(0, w->WriteFrame(&other, data.data()));
        st_FRAME_INFO_V4 audio = record(MDT_REC_AUDIO, 0, MDT_FRAME_NONE, t, 4);
        ASSERT_EQ(0, w->WriteFrame(&audio, (void*)"\0\0\0\0"));
        keys += frames[i].key;
    }
    ASSERT_EQ(3, keys);
    // A later section does not rename the clip.
    st_FRAME_INFO_V4 later = record(MDT_REC_VIDEO, 0, MDT_FRAME_H264_KEY, t0 + 60, 0);
    w->WriteHeader(nullptr, nullptr, &later);
    EXPECT_STREQ("BUS7_20231114_221320.mp4", w->GetMp4FileName());
    EXPECT_EQ(0, w->WriteTail());
    EXPECT_EQ(keys, w->Tell());

    FILE* clip = w->Detach();
    ASSERT_NE(nullptr, clip);
    Bytes bytes = read_stream(clip);
    fclose(clip);
    w->Free();
    ASSERT_GT(bytes.size(), 0u);
    std::string path = root.host("/clip.mp4");
    write_host_file(path, bytes.data(), bytes.size());
    st_PROBE probe;
    ASSERT_TRUE(ffprobe_file(path, &probe)) << probe.other;
    EXPECT_EQ("h264", probe.codec);
    EXPECT_EQ(64, probe.width);
    EXPECT_EQ(48, probe.height);
    EXPECT_EQ(keys, probe.frames);
    int errors = 0;
    EXPECT_EQ(keys, decode_file(path, &errors));
    EXPECT_EQ(0, errors);
    EXPECT_EQ(keys, placemarks());
}

// Without a key frame on channel 0 there is no clip: an empty stream, still a valid one.
TEST_F(Mp4KmlWriterTest, NoKeyFrameGivesEmptyStream) {
    std::vector<st_TEST_FRAME> frames = encode_h264_frames(64, 48, 4, 2, 2);
    Mp4KmlWriter w(&kml);
    for (const st_TEST_FRAME& f : frames) {
        st_FRAME_INFO_V4 r = record(MDT_REC_VIDEO, f.key ? 1 : 0, f.key ? MDT_FRAME_H264_KEY : MDT_FRAME_H264_OTHER,
                                    1700000000, (int)f.data.size());
        w.WriteFrame(&r, (void*)f.data.data());
    }
    EXPECT_EQ(0, w.Tell());
    FILE* clip = w.Detach();
    ASSERT_NE(nullptr, clip);
    EXPECT_TRUE(read_stream(clip).empty());
    fclose(clip);
    EXPECT_EQ(0, placemarks());
}

// A key frame without parameter sets: the clip cannot be made, the track still is, and the
// writer neither fails nor crashes; dropping it undetached closes what it holds.
TEST_F(Mp4KmlWriterTest, ClipSetUpFailureStillBuildsTrack) {
    Bytes junk = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10};
    {
        Mp4KmlWriter w(&kml);
        for (int i = 0; i < 2; ++i) {
            st_FRAME_INFO_V4 r = record(MDT_REC_VIDEO, 0, MDT_FRAME_H264_KEY, 1700000000 + i, (int)junk.size());
            EXPECT_EQ(0, w.WriteFrame(&r, junk.data()));
        }
        EXPECT_EQ(2, w.Tell());
    }
    EXPECT_EQ(2, placemarks());
}
}  // namespace
