// Drive-data upload contents: the upload stream of work batches and card files inflated and
// compared with bytes built from the layouts, the thinning table, the choice of card files and
// the `since` filter, damaged content, a vanished file, cancelling, and the current record.
#include "zlx4_drive_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dr_log.h"
#include "temp_root.h"
#include "zlx4_drv_fixture.h"

using namespace zlx4_drv_test;

namespace {

zlx4_drive_opts_t opts(int rate, long first_mdt = 0) {
    zlx4_drive_opts_t o;
    o.rate = rate;
    o.first_mdt = first_mdt;
    o.yield_us = 0;
    return o;
}

// The request's blob inflated; the file name is checked on the way.
std::string request_stream(const std::string& path, const zlx4_drive_opts_t& o, int* result = nullptr) {
    zlx4::UploadDriveDataRequest req;
    zlx4::UploadDriveDataRequest_initialize(&req);
    const int r = zlx4_drive_request(path.c_str(), o, &req);
    if (result) *result = r;
    std::string out;
    if (r == ZLX4_DRV_READY) {
        EXPECT_STREQ(zlx4_drive_base_name(path.c_str()), req.file_name);
        bool ok = false;
        out = gunzip(req.data, req.data_len, &ok);
        EXPECT_TRUE(ok) << "not one gzip member";
    } else {
        EXPECT_EQ(nullptr, req.file_name);
        EXPECT_EQ(nullptr, req.data);
    }
    zlx4::UploadDriveDataRequest_destroy(&req);
    return out;
}

// The expected 127-byte record as uploaded.
std::string uploaded(std::string rec) {
    put32(rec, 0, 0xE5EF01AA);
    return rec;
}

// A work batch of three 127-byte records: the headers (the file header taking the first record's
// time, zone and DST), then the records under their upload id, through gzip and back.
TEST(Zlx4DriveData, BatchOfRecordsThroughGzip) {
    TempRoot root;
    const std::string batch = file_header(5000) + drv_header(2, 4000) + drv_record(5000, 120, 1) +
                              drv_record(5001, 120, 1) + drv_record(5002, 120, 1);
    root.write("/tmp/network/work/20240105_100000.drv", batch);
    std::string fh = file_header(5000);
    put16(fh, 12, 120);
    fh[14] = 1;
    const std::string want = fh + drv_header(2, 4000) + uploaded(drv_record(5000, 120, 1)) +
                             uploaded(drv_record(5001, 120, 1)) + uploaded(drv_record(5002, 120, 1));
    const std::string got = request_stream("/tmp/network/work/20240105_100000.drv", opts(10));
    EXPECT_EQ(36u + 143 + 3 * 127, got.size());
    EXPECT_TRUE(want == got);
}

// One extended record of kind 2 at each G rate: the kind, length and counts of the table, the
// samples chosen (each sample names its index), the rate-1 copies into the head.
TEST(Zlx4DriveData, ThinningTable) {
    struct Case {
        int rate;
        int kind, length, count, step;
    } cases[] = {
        {100, 0x1002, 1200, 100, 1},
        {20, 0x100A, 240, 20, 5},
        {10, 0x100B, 120, 10, 10},
        {5, 0x100C, 60, 5, 20},
        {4, 0x100D, 48, 4, 25},
        {1, 0x103D, 12, 1, 100},
        {0, 0, 0, 0, 0},
        {7, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::string src = drv_ex(9000, 2, 1200);
        std::string head = src.substr(0, 96);
        uint8_t dst[ZLX4_DRV_EX_UPLOAD_MAX + 16];
        const int n = zlx4_drv_ex_to_stream(dst, reinterpret_cast<uint8_t*>(&head[0]),
                                            reinterpret_cast<const uint8_t*>(src.data()) + 96, 1200, c.rate);
        std::string want = src.substr(0, 96);
        put32(want, 0, 0xE5EF03AA);
        want[4] = 4;
        want[69] = (char)c.count;
        want[70] = (char)c.count;
        put16(want, 80, (uint16_t)c.kind);
        put16(want, 82, (uint16_t)c.length);
        if (c.rate == 1) {
            want.replace(57, 6, sample(0, 0));
            want.replace(63, 6, sample(1, 0));
        }
        for (int sensor = 0; sensor < 2; ++sensor)
            for (int i = 0; i < c.count; ++i) want += sample(sensor, i * c.step);
        EXPECT_EQ((int)want.size(), n);
        EXPECT_TRUE(want == std::string(reinterpret_cast<char*>(dst), (size_t)n));
    }
    // Other kinds: left out at the rates of the table with a line naming rate and kind, sent as
    // a bare head at any other rate; neighbour samples always left out.
    struct Other {
        int kind, rate, bytes;
        const char* line;
    } others[] = {
        {1, 20, 0, "Unsupported ExtraDataType [20hz]1/2"},
        {1, 0, 96, nullptr},
        {0, 10, 0, "Unsupported ExtraDataType [10hz]0/2"},
        {3, 0, 0, nullptr},
        {6, 100, 0, nullptr},
    };
    for (const Other& o : others) {
        SCOPED_TRACE(o.kind * 1000 + o.rate);
        CLogCapture log;
        std::string head = drv_ex(9000, o.kind, 0);
        uint8_t dst[ZLX4_DRV_EX_UPLOAD_MAX];
        EXPECT_EQ(o.bytes,
                  zlx4_drv_ex_to_stream(dst, reinterpret_cast<uint8_t*>(&head[0]), nullptr, 0, o.rate));
        if (o.line) {
            EXPECT_TRUE(log.Contains(o.line)) << log.Text();
        }
    }
}

// A form-2 batch (extended records reduced to heads of kind 0) at rate 10 sends its 127-byte
// records only; at rate 0 the heads go too. A first record that is extended makes the drive
// header form 3 with the current first-recording time, whatever the file held.
TEST(Zlx4DriveData, HeadOnlyBatchesAndTheExtendedFirstRecord) {
    TempRoot root;
    std::string head_only = drv_ex(5000, 0, 0, 0xE5EF03AA);
    const std::string rec = drv_record(5001);
    root.write("/tmp/network/work/a.drv", file_header(4990) + drv_header(2, 4000) + head_only + rec);

    std::string fh = file_header(5000);
    std::string dh3 = drv_header(3, 4000);
    put32(dh3, 139, 0xA1B2C3D4);
    std::string sent_head = head_only;
    put32(sent_head, 0, 0xE5EF03AA);
    sent_head[4] = 4;
    sent_head[69] = sent_head[70] = 0;
    EXPECT_TRUE(fh + dh3 + uploaded(rec) == request_stream("/tmp/network/work/a.drv", opts(10, 0xA1B2C3D4)));
    EXPECT_TRUE(fh + dh3 + sent_head + uploaded(rec) ==
                request_stream("/tmp/network/work/a.drv", opts(0, 0xA1B2C3D4)));

    // A card file never holds the head-only form: its id is unknown there.
    zlx4_drive_opts_t card = opts(0);
    card.offline = true;
    card.since = 0;
    std::string only_rec = file_header(5001) + drv_header(2, 4000) + uploaded(rec);
    EXPECT_TRUE(only_rec == request_stream("/tmp/network/work/a.drv", card));
}

// Damaged content: an unknown id moves on by 8 bytes, an extended head with a length outside
// 0..4096 is passed over and reading goes on behind it, a block cut short ends the file; the
// rest is still sent.
TEST(Zlx4DriveData, DamagedContentIsPassedOver) {
    TempRoot root;
    std::string bad_len = drv_ex(6002, 2, 0);
    put16(bad_len, 82, 5000);
    const std::string file = file_header(6000) + drv_header(2, 1) + drv_record(6000) +
                             std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8) + drv_record(6001) + bad_len +
                             drv_record(6003) + drv_ex(6004, 2, 1200).substr(0, 500);
    root.write("/tmp/network/work/b.drv", file);
    CLogCapture log;
    const std::string got = request_stream("/tmp/network/work/b.drv", opts(1));
    std::string fh = file_header(6000);
    EXPECT_TRUE(fh + drv_header(2, 1) + uploaded(drv_record(6000)) + uploaded(drv_record(6001)) +
                    uploaded(drv_record(6003)) ==
                got);
    EXPECT_TRUE(log.Contains("Unknown struct id = 44332211, pos 306 byte")) << log.Text();
    EXPECT_TRUE(log.Contains("Error ExtData 5000 > 4096"));
    EXPECT_TRUE(log.Contains("Extra Data Read Error"));

    // A file torn by a cut: its tail zero-filled. The records before it go, and the unknown id
    // is said once for the file, not at each 8-byte step.
    root.write("/tmp/network/work/c.drv",
               file_header(6000) + drv_header(2, 1) + drv_record(6000) + std::string(8 * 1000, '\0'));
    log.Clear();
    EXPECT_TRUE(fh + drv_header(2, 1) + uploaded(drv_record(6000)) ==
                request_stream("/tmp/network/work/c.drv", opts(1)));
    size_t said = 0;
    const std::string text = log.Text();
    for (size_t at = text.find("Unknown struct id"); at != std::string::npos;
         at = text.find("Unknown struct id", at + 1))
        ++said;
    EXPECT_EQ(1u, said) << text;
}

// A listed file that vanished counts as done without a call; a cancel before the first block or
// between two blocks gives up without a request.
TEST(Zlx4DriveData, VanishedFileAndCancel) {
    TempRoot root;
    int r = 0;
    CLogCapture log;
    request_stream("/tmp/network/work/gone.drv", opts(0), &r);
    EXPECT_EQ(ZLX4_DRV_SKIPPED, r);
    EXPECT_TRUE(log.Contains("/tmp/network/work/gone.drv is gone, skipped"));

    root.write("/tmp/network/work/c.drv", file_header(1) + drv_header(2, 1) + drv_record(1) + drv_record(2));
    for (int allowed : {0, 3}) {
        SCOPED_TRACE(allowed);
        zlx4_drive_opts_t o = opts(0);
        int asked = 0;
        o.cancelled = [&] { return asked++ >= allowed; };
        request_stream("/tmp/network/work/c.drv", o, &r);
        EXPECT_EQ(ZLX4_DRV_CANCELLED, r);
        std::string raw = "x";
        asked = 0;
        EXPECT_EQ(ZLX4_DRV_CANCELLED, zlx4_drive_stream("/tmp/network/work/c.drv", o, &raw));
        EXPECT_TRUE(raw.empty());
    }
    EXPECT_TRUE(log.Contains("Abort : mCommCancel"));
}

// A card file of 600 one-second records named after 08:15:00 local time: kept when the last
// upload was at 08:20:00 and only the records after it are sent; dropped silently at 08:25:00;
// dropped as the current drive when it starts at or after the engine-on time. Names that do not
// read, files too small or unreadable, and a stop request.
TEST(Zlx4DriveData, OfflineChoiceAndSinceFilter) {
    TempRoot root;
    Zone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const long start = local_time(2024, 1, 5, 8, 15, 0);
    const std::string name = "/mnt/mmc0/driving/0000000001_20240105_081500.drv";
    std::string file = file_header((uint32_t)start) + drv_header(2, (uint32_t)start);
    for (int i = 0; i < 600; ++i) file += drv_record((uint32_t)(start + i));
    root.write(name, file);
    long parsed = 0;
    ASSERT_EQ(0, zlx4_card_file_start("0000000001_20240105_081500.drv", &parsed));
    EXPECT_EQ(start, parsed);

    const long at_0820 = local_time(2024, 1, 5, 8, 20, 0);
    const long at_0825 = local_time(2024, 1, 5, 8, 25, 0);
    const long engine_on = local_time(2024, 1, 5, 9, 0, 0);
    struct Case {
        long engine_on, from;
        bool kept;
        const char* line;
    } cases[] = {
        {engine_on, at_0820, true, "transfer file"},
        {engine_on, at_0825, false, nullptr},
        {start, at_0820, false, "skip new file"},
    };
    for (const Case& c : cases) {
        CLogCapture log;
        std::vector<std::string> list{name};
        const long total = zlx4_filter_drv(&list, c.engine_on, c.from, nullptr, 0);
        EXPECT_EQ(c.kept ? (long)file.size() : 0, total);
        EXPECT_EQ(c.kept ? name : "", list[0]);
        if (c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        } else {
            EXPECT_FALSE(log.Contains(name)) << "dropped silently";
        }
    }

    zlx4_drive_opts_t o = opts(0);
    o.offline = true;
    o.since = at_0820;
    const std::string got = request_stream(name, o);
    std::string want = file_header((uint32_t)start + 301) + drv_header(2, (uint32_t)start);
    for (int i = 301; i < 600; ++i) want += uploaded(drv_record((uint32_t)(start + i)));
    EXPECT_EQ(179u + 299 * 127, got.size());
    EXPECT_TRUE(want == got);
    // All records older than the last upload: an empty stream, still a request.
    o.since = start + 600;
    int r = 0;
    EXPECT_EQ("", request_stream(name, o, &r));
    EXPECT_EQ(ZLX4_DRV_READY, r);

    // Extended records count by their size; one that does not divide the rest counts none.
    std::string ex_file = file_header(1) + drv_header(2, 1);
    for (int i = 0; i < 10; ++i) ex_file += drv_ex((uint32_t)(start + i), 2, 1200);
    root.write("/mnt/mmc1/driving/0000000002_20240105_080000.drv", ex_file);
    root.write("/mnt/mmc1/driving/0000000003_20240105_080000.drv", ex_file + "x");
    root.write("/mnt/mmc1/driving/0000000004_20240105_080000.drv", ex_file.substr(0, 179));
    root.write("/mnt/mmc1/driving/0000000005_2024XX05_080000.drv", ex_file);
    root.write("/mnt/mmc1/driving/0000000006_20240105_080000.mdt", ex_file);
    EXPECT_EQ(10, zlx4_count_drv_seconds("/mnt/mmc1/driving/0000000002_20240105_080000.drv",
                                         (long)ex_file.size(), 0));

    std::vector<std::string> list;
    EXPECT_EQ(5, zlx4_list_card_drv(&list));
    EXPECT_EQ(name, list[0]);
    list.insert(list.begin() + 1, "");
    list.push_back("no-folder.drv");
    CLogCapture log;
    const long from = local_time(2024, 1, 5, 7, 0, 0);
    EXPECT_EQ((long)(file.size() + ex_file.size()), zlx4_filter_drv(&list, engine_on, from, nullptr, 0));
    EXPECT_EQ((std::vector<std::string>{name, "", "/mnt/mmc1/driving/0000000002_20240105_080000.drv", "", "",
                                        "", ""}),
              list);
    EXPECT_TRUE(log.Contains("Unknown frame size"));
    EXPECT_TRUE(log.Contains("invalid size /mnt/mmc1/driving/0000000003"));
    EXPECT_TRUE(log.Contains(
        "invalid0 size /mnt/mmc1/driving/0000000004_20240105_080000.drv, 179 byte, min byte 179"));
    EXPECT_TRUE(log.Contains("invalid name /mnt/mmc1/driving/0000000005"));
    EXPECT_TRUE(log.Contains("invalid name no-folder.drv"));

    // A stop request ends the pass: the names not yet seen leave the list unchecked.
    std::vector<std::string> two{name, "/mnt/mmc1/driving/0000000003_20240105_080000.drv"};
    int asked = 0;
    EXPECT_EQ((long)file.size(), zlx4_filter_drv(
                                     &two, engine_on, from, [&] { return asked++ == 1; }, 0));
    EXPECT_EQ(std::vector<std::string>{name}, two);
}

// A card file of the backlog that cannot be looked at now (here a link to itself: ELOOP) stays in
// the backlog, so that no later file moves the server's last time past it; only one that is gone
// leaves it. Nothing is removed from the card.
TEST(Zlx4DriveData, BacklogFileThatCannotBeLookedAtStaysListed) {
    TempRoot root;
    Zone zone("UTC0");
    const long start = local_time(2024, 1, 5, 8, 0, 0);
    const std::string dir = "/mnt/mmc0/driving/";
    const std::string looped = dir + "0000000001_20240105_080000.drv",
                      gone = dir + "0000000002_20240105_081000.drv",
                      good = dir + "0000000003_20240105_082000.drv";
    root.mkdirs(dir);
    ASSERT_EQ(0, symlink("0000000001_20240105_080000.drv", root.host(looped).c_str()));
    std::string file = file_header((uint32_t)start) + drv_header(2, (uint32_t)start);
    for (int i = 0; i < 10; ++i) file += drv_record((uint32_t)(start + 1200 + i));
    root.write(good, file);
    std::vector<std::string> list{looped, gone, good};
    EXPECT_EQ((long)file.size(), zlx4_filter_drv(&list, start + 7200, start - 60, nullptr, 0));
    EXPECT_EQ((std::vector<std::string>{looped, "", good}), list);
    struct stat st;
    EXPECT_EQ(0, lstat(root.host(looped).c_str(), &st));
}

// The current record: a 127-byte record replaces it; an extended one refreshes position, G and
// vehicle values and leaves the time; another id leaves it as it was.
TEST(Zlx4DriveData, CurrentRecord) {
    st_DRV_FRAME_INFO cur;
    std::string base = drv_record(100);
    memcpy(&cur, base.data(), 127);
    const std::string ex = drv_ex(200, 2, 0);
    EXPECT_EQ(0, zlx4_update_current(&cur, ex.data()));
    std::string want = base;
    want.replace(18, 23, ex.substr(18, 23));
    want.replace(57, 6, ex.substr(57, 6));
    want.replace(118, 9, ex.substr(71, 9));
    EXPECT_TRUE(want == std::string(reinterpret_cast<char*>(&cur), 127));
    EXPECT_EQ(100u, cur.time);

    std::string other = drv_record(300);
    put32(other, 0, 0xE5EF01AA);
    EXPECT_EQ(-1, zlx4_update_current(&cur, other.data()));
    EXPECT_TRUE(want == std::string(reinterpret_cast<char*>(&cur), 127));
    EXPECT_EQ(0, zlx4_update_current(&cur, nullptr));
    const std::string next = drv_record(400);
    EXPECT_EQ(0, zlx4_update_current(&cur, next.data()));
    EXPECT_TRUE(next == std::string(reinterpret_cast<char*>(&cur), 127));
}

}  // namespace
