// Fixture of the drive-data and event-data upload tests: an uploader with a scripted link
// against the fleet test server, the server's choices (drive-data kind, enhanced upload,
// compression, interval, image count) set as its initialize answer would, and byte builders
// for the files the uploads read.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "fake_uploader.h"
#include "fleet_server_helper.h"
#include "temp_root.h"
#include "upload_data.h"
#include "zlx_uploader.h"

// The uploader with the server's choices reachable.
struct ChoiceUploader : CPelinorThread {
    using CPelinorThread::CPelinorThread;
    using CPelinorThread::WalkEvent;
    void Choose(int drive_kind, int enhanced, int drv_interval, int image_count = 1,
                int compression = PELINOR_COMPRESS_NONE) {
        m_drive_data_kind = drive_kind;
        m_enhanced_upload = enhanced;
        m_drv_interval = drv_interval;
        m_image_count = image_count;
        m_compression = compression;
    }
};

struct UploadFixture : ::testing::Test {
    TempRoot root;
    FleetServer server{root};
    ScriptedLink link;
    LogSink sink;
    ChoiceUploader* up = nullptr;
    std::string url;

    // `flavour` 1: the ZLX service (clips), 0: Pelinor (chunk files).
    void Start(int flavour) {
        setenv("PROT_CONTENT_TYPE", "application/pelinor", 1);
        setenv("TZ", "UTC0", 1);
        tzset();
        ASSERT_TRUE(server.ready());
        root.mkdirs("/tmp/network/work");
        url = server.url();
        up = new ChoiceUploader(&sink, flavour, &link);
        up->SetPelinorUrl(url.c_str());
        up->SetConfigId("SERVER-DRV", "DR-1", "SERVER-BUS", "1.0");
        up->SetRetry(60, 3, 3, 600);  // no busy host comes near this time-out
        up->CheckCurl();
    }
    void TearDown() override {
        if (up) up->Free();
    }
    std::vector<nlohmann::json> requests() const { return server.requests(); }
    static std::string hex(const std::string& bytes) {
        static const char* d = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) {
            out += d[c >> 4];
            out += d[c & 15];
        }
        return out;
    }
    // The date-time record the server decoded for second `t` (UTC in these tests).
    static nlohmann::json datetime(time_t t) {
        pelinor_datetime d;
        fill_datetime(t, &d);
        return {{"year", d.year},     {"month", d.month}, {"day", d.day},  {"hour", d.hour},
                {"minute", d.minute}, {"second", d.second}, {"dst", d.dst}, {"gmt_offset", d.gmt_offset}};
    }
};

// Little-endian builders.
inline void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
inline void put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}
inline void put_utf16(std::string& s, size_t at, const char* ascii) {
    for (size_t i = 0; ascii[i]; ++i) put16(s, at + 2 * i, static_cast<uint8_t>(ascii[i]));
}
