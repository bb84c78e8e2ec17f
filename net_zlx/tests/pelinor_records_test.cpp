/*
 * Pins down the byte layout of the protocol records by writing them, reading them back and
 * comparing sizes, bytes and fields. Each record goes through the same cycle: initialize, fill or
 * read, then destroy, which also releases the heap texts and arrays the tests hand over. Written
 * bytes come from one helper that measures first and writes second, and the reading tests feed
 * whole or shortened copies of such bytes to the from_buffer functions. The last test replays
 * stored fuzz inputs through the fuzz entry point.
 */
#include "pelinor_records.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_corpus.h"

// Declared by hand with C linkage, as libFuzzer expects the name, so the replay test can call the
// entry directly without the fuzzing engine.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
using Bytes = std::vector<uint8_t>;

// Calls the writer twice: a null buffer of length 0 only asks for the size, then the second call
// fills a buffer of exactly that size and must return the same number. A negative size fails the
// test and is clamped to 0, since as a size_t it would ask for a huge allocation.
template <class T, class F>
Bytes write_record(const T* r, F to_buffer) {
    int n = to_buffer(nullptr, 0, r);
    EXPECT_GE(n, 0);
    Bytes out((size_t)(n > 0 ? n : 0));
    EXPECT_EQ(n, to_buffer(reinterpret_cast<char*>(out.data()), n, r));
    return out;
}

// Record texts must be on the heap because the record's destroy releases them; a string literal
// could not be freed.
char* dup(const char* s) {
    return strdup(s);
}

// The date and time of the protocol's own example.
pelinor_datetime records_example_time() {
    pelinor_datetime t;
    t.year = 2015;
    t.month = 3;
    t.day = 7;
    t.hour = 9;
    t.minute = 5;
    t.second = 2;
    t.dst = 0;
    t.gmt_offset = 540;
    return t;
}

TEST(PelinorRecords, GoldenBytesAndSizes) {
    pelinor_datetime t = records_example_time();
    // Numbers are little-endian: the year 2015 is 0x07DF, sent as DF 07, and the offset 540 is
    // 0x021C, sent as 1C 02. The other six fields take one byte each, 10 bytes in all.
    EXPECT_EQ((Bytes{0xDF, 0x07, 0x03, 0x07, 0x09, 0x05, 0x02, 0x00, 0x1C, 0x02}),
              write_record(&t, pelinor_datetime_to_buffer));

    // The common head: five texts, 49 bytes when all are null.
    pelinor_common c;
    memset(&c, 0, sizeof c);
    pelinor_common_initialize(&c);
    EXPECT_EQ(49u, write_record(&c, pelinor_common_to_buffer).size());
    c.driver_id = dup("D");
    Bytes head = write_record(&c, pelinor_common_to_buffer);
    EXPECT_EQ(51u, head.size());
    // A text is a 2-byte length that counts the closing zero, then the bytes: "D" gives 02 00 'D'
    // 00. A null text is the length 0 alone, so setting this one adds 2 bytes to the 49.
    EXPECT_EQ((Bytes{0x02, 0x00, 'D', 0x00, 0x00, 0x00}), Bytes(head.begin(), head.begin() + 6));
    pelinor_common_destroy(&c);
    pelinor_common_destroy(&c);  // twice is harmless

    // Expected sizes include the 2-byte code. Codes 3 and 13 are the code alone, 6 adds 4 bytes
    // and 7 adds 2. Code 4 adds a 2-byte length and the 4 bytes of "abc" with its zero; the texts
    // of the other commands stay null.
    struct {
        int code;
        size_t size;
    } commands[] = {{3, 2}, {6, 6}, {13, 2}, {7, 4}, {5, 23}, {4, 2 + 2 + 4}, {1, 2 + 2 + 4 + 4 + 2}, {9, 2 + 2 + 2 + 4}};
    for (auto& k : commands) {
        pelinor_command cmd;
        memset(&cmd, 0, sizeof cmd);
        pelinor_command_initialize(&cmd);
        cmd.code = k.code;
        if (k.code == 4) cmd.new_driver_id = dup("abc");
        EXPECT_EQ(k.size, write_record(&cmd, pelinor_command_to_buffer).size()) << "code " << k.code;
        pelinor_command_destroy(&cmd);
    }

    GetSetupAndCommandResponse resp;
    memset(&resp, 0, sizeof resp);
    GetSetupAndCommandResponse_initialize(&resp);
    EXPECT_EQ(42u, write_record(&resp, GetSetupAndCommandResponse_to_buffer).size());
    HealthCheckRequest health;
    EXPECT_EQ(0, HealthCheckRequest_to_buffer(nullptr, 0, &health));
    HealthCheckResponse health_answer;
    EXPECT_EQ(0, HealthCheckResponse_from_buffer("", 0, &health_answer));
    pelinor_avinfo av;
    memset(&av, 0, sizeof av);
    EXPECT_EQ(10u, write_record(&av, pelinor_avinfo_to_buffer).size());

    // The room is checked: one byte short fails.
    char small[9];
    EXPECT_LT(pelinor_datetime_to_buffer(small, sizeof small, &t), 0);
}

TEST(PelinorRecords, InitializeResponseBodySizes) {
    Bytes body(43, 0);
    GetSetupAndCommandResponse r;
    GetSetupAndCommandResponse_initialize(&r);
    // 41 bytes end inside the command count.
    EXPECT_EQ(-1, GetSetupAndCommandResponse_from_buffer(reinterpret_cast<char*>(body.data()), 41, &r));
    GetSetupAndCommandResponse_destroy(&r);
    // 43 bytes with a count of 0 read 42: the call sees a size mismatch.
    GetSetupAndCommandResponse_initialize(&r);
    // The return value is the number of bytes used, not the length given, so a caller has to
    // compare the two to notice trailing bytes.
    EXPECT_EQ(42, GetSetupAndCommandResponse_from_buffer(reinterpret_cast<char*>(body.data()), 43, &r));
    EXPECT_EQ(0, r.command_count);
    EXPECT_EQ(nullptr, r.commands);
    GetSetupAndCommandResponse_destroy(&r);
}

TEST(PelinorRecords, NegativePictureCountGivesNoPictures) {
    // Event data: date and time, an empty blob, a picture count of -1.
    pelinor_datetime t = records_example_time();
    Bytes body = write_record(&t, pelinor_datetime_to_buffer);
    // Four zero bytes are the blob's length and FF FF is -1 as a signed 16-bit count. The reader
    // takes all 10 + 4 + 2 = 16 bytes and turns the count into 0, so no later loop or allocation
    // sees a negative number.
    body.insert(body.end(), {0, 0, 0, 0, 0xFF, 0xFF});
    pelinor_event_data e;
    pelinor_event_data_initialize(&e);
    EXPECT_EQ((int)body.size(), pelinor_event_data_from_buffer(reinterpret_cast<char*>(body.data()), (int)body.size(), &e));
    EXPECT_EQ(0, e.image_count);
    EXPECT_EQ(nullptr, e.images);
    pelinor_event_data_destroy(&e);
}

// A full initialize answer with a command of every payload kind, and an event upload with
// pictures: cut short at every byte, the reader fails and destroy releases what it took (the
// sanitizer build reports any leak); whole, it reads back exactly what was written.
GetSetupAndCommandResponse full_response() {
    GetSetupAndCommandResponse r;
    GetSetupAndCommandResponse_initialize(&r);
    memset(&r.config, 0, sizeof r.config);
    r.config.timing.event = 1;
    r.config.interval = 5;
    r.config.network_timeout = 180;
    r.config.max_transfer_size = 10;
    r.last_drive_upload_time = records_example_time();
    r.last_event_upload_time = records_example_time();
    // The order matters: the round-trip test looks commands up by index, for example commands[3]
    // for code 5 and commands[6] for code 9, and expects nine of them.
    const int codes[] = {1, 2, 4, 5, 6, 7, 9, 14, 13};
    r.command_count = (int)(sizeof codes / sizeof codes[0]);
    r.commands = static_cast<pelinor_command*>(calloc((size_t)r.command_count, sizeof(pelinor_command)));
    for (int i = 0; i < r.command_count; i++) {
        pelinor_command& c = r.commands[i];
        pelinor_command_initialize(&c);
        c.code = codes[i];
        // Every command gets all payloads, whatever its code, so the round trip also shows that
        // the writer sends only what the code calls for: the id set here on code 2 reads back as
        // null.
        c.new_driver_id = dup("driver-7");
        c.backup.folder = 2;
        c.backup.key_frame_only = 1;
        c.backup.start_time = records_example_time();
        c.backup.duration = 30;
        c.backup.reference = 77;
        c.gsensor_rate = 3;
        c.compression = 1;
        c.setting.vehicle_id = dup("BUS7");
        c.setting.driver_id = dup("D1");
        c.setting.setting_ini = dup("[A]\r\nB=1\r\n");
        // Counts the text without its closing zero: 3 + 2 + 3 + 2 = 10.
        c.setting.setting_ini_length = 10;
        c.firmware.name = dup("fw_1.2.3.bin");
        c.firmware.size = 123456;
        // Raw bytes with a length of their own; they are zeros here, so a string function would
        // measure them as empty.
        c.firmware.md5 = static_cast<char*>(calloc(16, 1));
        c.firmware.md5_length = 16;
        c.firmware.url = dup("https://127.0.0.1/fw.bin");
    }
    // The caller gets the pointers along with the struct and must destroy it once.
    return r;
}

TEST(PelinorRecords, CutShortAtEveryByteIsRefusedWithoutLeaks) {
    GetSetupAndCommandResponse full = full_response();
    Bytes body = write_record(&full, GetSetupAndCommandResponse_to_buffer);
    GetSetupAndCommandResponse_destroy(&full);
    for (size_t n = 0; n < body.size(); n++) {
        GetSetupAndCommandResponse r;
        GetSetupAndCommandResponse_initialize(&r);
        EXPECT_EQ(-1, GetSetupAndCommandResponse_from_buffer(reinterpret_cast<char*>(body.data()), (int)n, &r))
            << "cut at " << n;
        // Needed after a failed read too: the texts and commands read before the cut belong to the
        // record.
        GetSetupAndCommandResponse_destroy(&r);
    }
    GetSetupAndCommandResponse r;
    GetSetupAndCommandResponse_initialize(&r);
    // Asserted, like the count below, because the checks after it index into the commands.
    ASSERT_EQ((int)body.size(), GetSetupAndCommandResponse_from_buffer(reinterpret_cast<char*>(body.data()), (int)body.size(), &r));
    ASSERT_EQ(9, r.command_count);
    EXPECT_STREQ("fw_1.2.3.bin", r.commands[0].firmware.name);
    EXPECT_EQ(nullptr, r.commands[1].new_driver_id) << "code 2 carries nothing";
    EXPECT_STREQ("driver-7", r.commands[2].new_driver_id);
    EXPECT_EQ(77, r.commands[3].backup.reference);
    EXPECT_EQ(3, r.commands[4].gsensor_rate);
    EXPECT_EQ(1, r.commands[5].compression);
    EXPECT_EQ(std::string("[A]\r\nB=1\r\n"), std::string(r.commands[6].setting.setting_ini, 10));
    // Writing the record again covers the fields not checked one by one.
    EXPECT_EQ(body, write_record(&r, GetSetupAndCommandResponse_to_buffer));
    GetSetupAndCommandResponse_destroy(&r);

    // The mirror side: an event upload with three pictures.
    UploadEventDataRequest ev;
    UploadEventDataRequest_initialize(&ev);
    // Set by hand so that the written head does not depend on what initialize does with the time.
    memset(&ev.common.local_time, 0, sizeof ev.common.local_time);
    ev.common.driver_id = dup("D");
    ev.event_data.event_time = records_example_time();
    ev.event_data.data = dup("chain");
    ev.event_data.data_length = 5;
    ev.event_data.image_count = 3;
    ev.event_data.images = static_cast<pelinor_image*>(calloc(3, sizeof(pelinor_image)));
    for (int i = 0; i < 3; i++) {
        ev.event_data.images[i].data = dup("jpeg");
        ev.event_data.images[i].data_length = 4;
    }
    Bytes evb = write_record(&ev, UploadEventDataRequest_to_buffer);
    UploadEventDataRequest_destroy(&ev);
    for (size_t n = 0; n < evb.size(); n++) {
        UploadEventDataRequest q;
        UploadEventDataRequest_initialize(&q);
        EXPECT_EQ(-1, UploadEventDataRequest_from_buffer(reinterpret_cast<char*>(evb.data()), (int)n, &q));
        UploadEventDataRequest_destroy(&q);
    }
}

// The fuzz entry's checks over its seed corpus, in every build.
TEST(PelinorRecords, FuzzCorpusReplays) {
    auto corpus = read_fuzz_corpus(fuzz_corpus_dir(__FILE__));
    // An empty corpus would otherwise let the loop pass without checking anything.
    ASSERT_FALSE(corpus.empty());
    for (auto& f : corpus)
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(f.second.data()), f.second.size()))
            << f.first;
}
}  // namespace
