/*
 * Checks the wire format of the records from both sides: fixed byte strings pin the layout,
 * hand-made bodies probe the reader's limits, and random values go through write, read and write
 * again. The tests share encode_record, which sizes a record with a null buffer and then writes it
 * into exactly that room. A record is initialized before it is filled or read, and destroyed
 * afterwards if it may own memory, even when the read failed. Negative results mean refusal;
 * otherwise a call returns the bytes written or consumed. The last test replays the stored fuzz
 * inputs through the fuzz entry.
 */
#include "zlx4_records.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fuzz_corpus.h"
#include "zlx4_fields.h"
#include "zlx4_random.h"

using namespace zlx4;
using namespace zlx4_test;

namespace {

using Bytes = std::vector<unsigned char>;

// The record's bytes through the two passes: the size pass must equal the write pass.
template <class T>
Bytes encode_record(const T& r) {
    // A null buffer with room 0 asks for the size alone.
    const int n = Ops<T>::write(nullptr, 0, &r);
    EXPECT_GE(n, 0);
    if (n < 0) return {};
    // The spare byte keeps data() non-null when n is 0; a null pointer would turn the write pass
    // into a second size pass. The resize below drops it.
    Bytes out((size_t)n + 1, 0xEE);
    EXPECT_EQ(n, Ops<T>::write((char*)out.data(), n, &r));
    out.resize((size_t)n);
    return out;
}

// Fields not set here, such as daylight saving, keep what initialize gave them and are expected as
// 0 on the wire.
ZLX_DATETIME example_time() {  // 2024-03-05 06:07:08, no daylight saving, UTC+9
    ZLX_DATETIME t;
    ZLX_DATETIME_initialize(&t);
    t.year = 2024;
    t.month = 3;
    t.day = 5;
    t.hour = 6;
    t.minute = 7;
    t.second = 8;
    t.gmt_offset = 540;
    return t;
}
// Numbers are little-endian: 0xE8 0x07 is 0x07E8 = 2024, and the closing 0x1C 0x02 is 0x021C = 540
// minutes. The 0x00 before the offset is the daylight-saving byte.
const Bytes kExampleTime = {0xE8, 0x07, 0x03, 0x05, 0x06, 0x07, 0x08, 0x00, 0x1C, 0x02};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Golden bytes written from the field tables; each row builds a record and encodes it.
TEST(Zlx4Records, WritesTheDocumentedBytes) {
    struct Case {
        const char* name;
        std::function<Bytes()> encoded;
        Bytes expected;
    };
    const Bytes zero_common(8 + 47, 0);  // four null texts and 47 bytes of zeros
    const std::vector<Case> cases = {
        {"date and time", [] { return encode_record(example_time()); }, kExampleTime},
        {"identity of null texts",
         [] {
             ZLX_IDINFO id;
             ZLX_IDINFO_initialize(&id);
             return encode_record(id);
         },
         Bytes(8, 0)},
        {"empty text is not a null text",
         [] {
             ZLX_IDINFO id;
             ZLX_IDINFO_initialize(&id);
             // A text's length counts its terminator, so "" goes as 01 00 00 and "AB" as 03 00 'A'
             // 'B' 00. A null text is the length 0 alone, which is how the reader tells the two
             // apart.
             id.recorder_id = strdup("");
             id.vehicle_id = strdup("AB");
             Bytes b = encode_record(id);
             ZLX_IDINFO_destroy(&id);
             return b;
         },
         {0x01, 0x00, 0x00, 0x03, 0x00, 'A', 'B', 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"enum 255 and the recorder info order",
         [] {
             ZLX_RECORDERINFO info;
             ZLX_RECORDERINFO_initialize(&info);
             info.model = 255;
             info.power_type = ZLX_POWER_INT1_S;
             info.camera_mask = 3;
             // All bits set make this field easy to find: it is the four 0xFF bytes at the end.
             info.reserved2 = -1;
             return encode_record(info);
         },
         {0xFF, 0x00, 0x00, 0x00, 0x04, 0x00, 0x03, 0x00, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"command without argument",
         [] {
             ZLX_SERVERCOMMAND c;
             ZLX_SERVERCOMMAND_initialize(&c);
             c.cmd = UPDATENETCONFIG;
             // The sequence takes 16 bits, so -2 goes as FE FF. The null argument adds only a
             // four-byte length of 0.
             c.seq = -2;
             c.data = 0x01020304;
             return encode_record(c);
         },
         {0x0D, 0x00, 0xFE, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {"position: speed, heading, altitude",
         [] {
             ZLX_GPS g;
             ZLX_GPS_initialize(&g);
             g.status = 'A';
             // The doubles go as IEEE 754 bits, lowest byte first: 1.0 ends in F0 3F and -2.0 in
             // 00 C0.
             g.latitude = 1.0;
             g.longitude = -2.0;
             g.speed = 0x0102;
             g.heading = 0x0304;
             g.altitude = 0x0506;
             return encode_record(g);
         },
         {'A', 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05}},
        {"vehicle and recorder status",
         [] {
             ZLX_VEHICLE_STATUS v = {1, 2, 3, 4, 5};
             ZLX_RECORDER_STATUS s = {1, 2, 0, 0x0101};
             return cat({encode_record(v), encode_record(s)});
         },
         {0x01, 0x00, 0x02, 0x00, 0x03, 0x04, 0x00, 0x05, 0x00, 0x01, 0x02, 0x00, 0x01, 0x01}},
        {"net config",
         [] {
             ZLX_NETCONFIG n = {1, 2, 3, 4, 5, 6, 7};
             return encode_record(n);
         },
         {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0}},
        {"go-to-video argument",
         [] {
             // The 3 takes two bytes while the 1 and the 7 take one each, so the record is 10 + 4
             // = 14 bytes.
             CMDDATA_GOTOVIDEO g = {example_time(), 1, 3, 7};
             return encode_record(g);
         },
         cat({kExampleTime, {0x01, 0x03, 0x00, 0x07}})},
        {"backup arguments",
         [] {
             CMDDATA_MANUALBACKUP b = {2, example_time(), example_time()};
             // The two last values have different high and low bytes, so a swapped byte order or
             // swapped fields would show: 0x0201 goes as 01 02, 0x0403 as 03 04.
             CMDDATA_MANUALBACKUP2 b2 = {0, example_time(), example_time(), 0x0201, 0x0403};
             return cat({encode_record(b), encode_record(b2)});
         },
         cat({{0x02}, kExampleTime, kExampleTime, {0x00}, kExampleTime, kExampleTime, {0x01, 0x02, 0x03, 0x04}})},
        {"firmware argument",
         [] {
             CMDDATA_DOWNLOADFW f;
             CMDDATA_DOWNLOADFW_initialize(&f);
             f.url = strdup("u");
             f.name = strdup("n");
             f.size = 5;
             f.md5 = strdup("");
             Bytes b = encode_record(f);
             CMDDATA_DOWNLOADFW_destroy(&f);
             return b;
         },
         {0x02, 0x00, 'u', 0x00, 0x02, 0x00, 'n', 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
        {"command complete",
         [] {
             CommandCompleteRequest r;
             CommandCompleteRequest_initialize(&r);
             r.cmd = DOWNLOADFW;
             r.seq = 7;
             r.result = CMD_RESULT_CARD_ERROR;
             r.message = strdup("OK");
             Bytes b = encode_record(r);
             CommandCompleteRequest_destroy(&r);
             return b;
         },
         cat({zero_common, {0x05, 0x00, 0x07, 0x00, 0xFF, 0x00, 0x03, 0x00, 'O', 'K', 0x00}})},
        {"empty picture array is its count alone",
         [] {
             UploadSnapshotRequest r;
             UploadSnapshotRequest_initialize(&r);
             // This sequence encodes as 00 00 01 00, which is 65536, one past what a command's
             // 16-bit sequence can hold. The two zero bytes after it are the picture count.
             r.cmdSeq = ZLX_SNAPSHOT_OWN_SEQ;
             return encode_record(r);
         },
         cat({zero_common, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00}})},
        {"notice with G-sensor blob",
         [] {
             UploadNotifyRequest r;
             UploadNotifyRequest_initialize(&r);
             r.notify_time = example_time();
             r.event_flags = (int)0x80000080;  // sign-extended from 32 bits
             r.has_gsensor = 1;
             r.gsensor_len = 2;
             // strdup allocates the 0x01 and its terminator, exactly the two bytes gsensor_len
             // promises. The blob is sent by length, so the zero byte goes too.
             r.gsensor = strdup("\x01");
             Bytes b = encode_record(r);
             UploadNotifyRequest_destroy(&r);
             return b;
         },
         cat({zero_common, kExampleTime, {0x80, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00},
              {0x02, 0, 0, 0, 0x01, 0x00}})},
        {"health check is an empty body",
         [] {
             ServerCheckRequest r;
             ServerCheckRequest_initialize(&r);
             return encode_record(r);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, c.encoded());
    }
}

TEST(Zlx4Records, WriterRefusesShortRoomAndWritesNothingPastIt) {
    ZLX_DATETIME t = example_time();
    char buf[10];
    memset(buf, 0x55, sizeof buf);
    EXPECT_LT(ZLX_DATETIME_to_buffer(buf, 9, &t), 0);
    // The record needs 10 bytes and was given 9. Only the byte past the room is checked; those
    // before it may or may not have been written.
    EXPECT_EQ(0x55, (unsigned char)buf[9]);
    // A text too long for its 16-bit length is refused, not sent with a wrapped length.
    LiveTrack3Request r;
    LiveTrack3Request_initialize(&r);
    // With its terminator the text counts 40000 bytes, more than 32767, the largest signed 16-bit
    // length. The size pass below must already refuse it.
    r.recorder_id = static_cast<char*>(malloc(40000));
    memset(r.recorder_id, 'x', 39999);
    r.recorder_id[39999] = 0;
    EXPECT_LT(LiveTrack3Request_to_buffer(nullptr, 0, &r), 0);
    LiveTrack3Request_destroy(&r);
}

// Lowest byte first; -1 gives FF FF FF FF, which serves as a negative length.
Bytes le32_bytes(int v) {
    return {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16), (unsigned char)(v >> 24)};
}

TEST(Zlx4Records, ReadsCommandsAndRefusesBadLengths) {
    struct Case {
        const char* name;
        Bytes in;
        int expected;  // bytes consumed, or -1
        int cmd;
        int arg_len;
    };
    // The fixed part is 12 bytes: command 2, sequence 2, data 4, argument length 4. An argument of
    // 3 bytes therefore consumes 15. In the refused rows the last two numbers are not looked at.
    const std::vector<Case> cases = {
        {"FFFF is -1, no argument", {0xFF, 0xFF, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, 12, -1, 0},
        {"argument of 3 bytes", cat({{0x04, 0x00, 0x01, 0x00, 0, 0, 0, 0}, le32_bytes(3), {'a', 'b', 'c'}}), 15, 4, 3},
        {"trailing bytes are left to the caller", {0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99}, 12, 1, 0},
        {"negative argument length", cat({{0x01, 0x00, 0, 0, 0, 0, 0, 0}, le32_bytes(-1), {'a', 'b', 'c', 'd'}}), -1, 0, 0},
        {"argument longer than the body", cat({{0x01, 0x00, 0, 0, 0, 0, 0, 0}, le32_bytes(4), {'a', 'b', 'c'}}), -1, 0, 0},
        {"one byte short of the length field", {0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZLX_SERVERCOMMAND cmd;
        ZLX_SERVERCOMMAND_initialize(&cmd);
        const int got = ZLX_SERVERCOMMAND_from_buffer((const char*)c.in.data(), (int)c.in.size(), &cmd);
        if (c.expected < 0) {
            EXPECT_LT(got, 0);
            // A refused length must leave no argument behind, whether it was negative, too long or
            // cut off.
            EXPECT_EQ(nullptr, cmd.arg);
        } else {
            EXPECT_EQ(c.expected, got);
            EXPECT_EQ(c.cmd, cmd.cmd);
            EXPECT_EQ(c.arg_len, cmd.arg_len);
            // The argument is null exactly when its length is 0.
            EXPECT_EQ(c.arg_len == 0, cmd.arg == nullptr);
        }
        ZLX_SERVERCOMMAND_destroy(&cmd);
    }
}

TEST(Zlx4Records, ReadsTextsAndWideValues) {
    // Texts: "", null, then a negative length; the read stops there with what it read kept.
    const Bytes in = {0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 'x', 0x00};
    ZLX_IDINFO id;
    ZLX_IDINFO_initialize(&id);
    EXPECT_LT(ZLX_IDINFO_from_buffer((const char*)in.data(), (int)in.size(), &id), 0);
    ASSERT_NE(nullptr, id.recorder_id);
    EXPECT_STREQ("", id.recorder_id);
    EXPECT_EQ(nullptr, id.vehicle_id);
    ZLX_IDINFO_destroy(&id);
    EXPECT_EQ(nullptr, id.recorder_id);

    // A text whose length runs past the body.
    const Bytes past = {0x05, 0x00, 'a', 'b', 0x00};
    LiveTrack3Request r3;
    LiveTrack3Request_initialize(&r3);
    EXPECT_LT(LiveTrack3Request_from_buffer((const char*)past.data(), (int)past.size(), &r3), 0);
    EXPECT_EQ(nullptr, r3.recorder_id);

    // Bool 0xFF reads as 255, enum 0x8000 as -32768.
    const Bytes status = {0xFF, 0x03, 0x00, 0x00, 0x80};
    ZLX_RECORDER_STATUS s;
    ZLX_RECORDER_STATUS_initialize(&s);
    EXPECT_EQ(5, ZLX_RECORDER_STATUS_from_buffer((const char*)status.data(), (int)status.size(), &s));
    EXPECT_EQ(255, s.recording);
    EXPECT_EQ(3, s.sd_error);
    EXPECT_EQ(-32768, s.camera_status);
    ZLX_DATETIME t;
    ZLX_DATETIME_initialize(&t);
    EXPECT_EQ(10, ZLX_DATETIME_from_buffer((const char*)kExampleTime.data(), 10, &t));
    EXPECT_EQ(2024, t.year);
    EXPECT_EQ(8, t.second);
    EXPECT_EQ(540, t.gmt_offset);
}

TEST(Zlx4Records, BlobLimit) {
    // One byte less than 20 MiB (20 * 1048576 = 20971520).
    const int limit = 20971519;
    Bytes in = cat({{0x04, 0x00, 0x01, 0x00, 0, 0, 0, 0}, le32_bytes(limit + 1)});
    // The body really holds limit + 1 bytes, so the refusal comes from the limit and not from a
    // short body.
    in.resize(in.size() + (size_t)limit + 1, 'z');
    ZLX_SERVERCOMMAND cmd;
    ZLX_SERVERCOMMAND_initialize(&cmd);
    testing::internal::CaptureStderr();
    EXPECT_LT(ZLX_SERVERCOMMAND_from_buffer((const char*)in.data(), (int)in.size(), &cmd), 0);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("bin data length invalid  20971520\n"));
    EXPECT_EQ(nullptr, cmd.arg);

    // The length field starts at byte 8, after command, sequence and data. Lowering it to the
    // limit and dropping one byte makes the body match it exactly again.
    const Bytes head = le32_bytes(limit);
    std::copy(head.begin(), head.end(), in.begin() + 8);
    in.pop_back();
    // Fatal on failure, because the lines below index into the argument.
    ASSERT_EQ(12 + limit, ZLX_SERVERCOMMAND_from_buffer((const char*)in.data(), (int)in.size(), &cmd));
    EXPECT_EQ(limit, cmd.arg_len);
    EXPECT_EQ('z', cmd.arg[limit - 1]);
    ZLX_SERVERCOMMAND_destroy(&cmd);
    EXPECT_EQ(nullptr, cmd.arg);
    EXPECT_EQ(0, cmd.arg_len);
}

TEST(Zlx4Records, PictureArrays) {
    // A common head of zeros: four null texts of 2 bytes each plus the 47 fixed bytes.
    Bytes common(55, 0);
    auto snapshot = [&](const Bytes& tail, UploadSnapshotRequest* r) {
        // The four bytes are the command sequence, so the tail with the picture count starts at
        // byte 59. The input is gone once the lambda returns, so the checks on r need the record
        // to hold its own copies.
        Bytes in = cat({common, {0x01, 0x00, 0x00, 0x00}, tail});
        return UploadSnapshotRequest_from_buffer((const char*)in.data(), (int)in.size(), r);
    };
    UploadSnapshotRequest r;
    UploadSnapshotRequest_initialize(&r);
    // Two pictures, then the same record read again: the first array is released (no leak).
    const Bytes two = cat({{0x02, 0x00}, le32_bytes(1), {'a'}, le32_bytes(2), {'b', 'c'}});
    ASSERT_EQ(59 + (int)two.size(), snapshot(two, &r));
    ASSERT_EQ(2, r.image_count);
    EXPECT_EQ(2, r.images[1].image_len);
    EXPECT_EQ('c', r.images[1].image[1]);
    // A negative count reads as an empty array; so does 0.
    EXPECT_EQ(61, snapshot({0xFF, 0xFF}, &r));
    EXPECT_EQ(0, r.image_count);
    EXPECT_EQ(nullptr, r.images);
    EXPECT_EQ(61, snapshot({0x00, 0x00}, &r));
    EXPECT_EQ(nullptr, r.images);
    // Cut inside the second picture: the read fails and destroy releases the first one.
    const Bytes cut(two.begin(), two.end() - 1);
    EXPECT_LT(snapshot(cut, &r), 0);
    // The count already stands at 2 although the second picture was not read whole, so destroy
    // must cope with an unfinished element.
    EXPECT_EQ(2, r.image_count);
    UploadSnapshotRequest_destroy(&r);
    EXPECT_EQ(nullptr, r.images);
    EXPECT_EQ(0, r.image_count);
}

// ---- random round trips of every record ---------------------------------------------------------

template <class T>
void round_trip(const char* name, std::mt19937& g) {
    SCOPED_TRACE(name);
    for (int i = 0; i < 50; i++) {
        T r;
        Ops<T>::init(&r);
        RandomVisitor fill{g};
        visit(fill, r);
        const Bytes b = encode_record(r);
        const int n = (int)b.size();
        // An empty record has no shorter room or input to try, so both one-byte-short checks skip
        // it.
        if (n > 0) {
            Bytes room((size_t)n - 1);
            EXPECT_LT(Ops<T>::write(reinterpret_cast<char*>(room.data()), n - 1, &r), 0);
        }
        T back;
        Ops<T>::init(&back);
        ASSERT_EQ(n, Ops<T>::read((const char*)b.data(), n, &back));
        // Bytes are compared rather than structs, since pointers differ between the copies and a
        // NaN is unequal to itself.
        EXPECT_EQ(b, encode_record(back));
        // Read again into the filled record: what it held is released, not leaked.
        ASSERT_EQ(n, Ops<T>::read((const char*)b.data(), n, &back));
        if (n > 0) {
            // Without its last byte the record must be refused. Destroy then has to release
            // whatever was read before the cut.
            T cut;
            Ops<T>::init(&cut);
            EXPECT_LT(Ops<T>::read((const char*)b.data(), n - 1, &cut), 0);
            Ops<T>::destroy(&cut);
        }
        Ops<T>::destroy(&back);
        Ops<T>::destroy(&r);
        // Would free the same memory twice if destroy left its pointers set.
        Ops<T>::destroy(&r);  // a destroyed record is as initialized
    }
}

TEST(Zlx4Records, RandomRoundTripsOfEveryRecord) {
    // The fixed seed repeats the same values on each run. All records draw from this one
    // generator, so adding a record to the lists changes the values of those after it.
    std::mt19937 g(20240305);
#define RT(T) round_trip<T>(#T, g);
#define CALL_RT(OP) RT(OP##Request) RT(OP##Response)
    ZLX4_FOR_EACH_VALUE_RECORD(RT)
    ZLX4_FOR_EACH_CALL(CALL_RT)
#undef RT
#undef CALL_RT
}

TEST(Zlx4Records, FixedSizes) {
    std::mt19937 g(7);
    // The size of a fixed record never depends on its values; the common head is the identity
    // plus 47 bytes.
    auto size_of = [&](auto r) {
        using T = decltype(r);
        // The argument serves mainly to name the type; the copy is initialized, filled, measured
        // and destroyed here, so nothing reaches the caller but the size.
        Ops<T>::init(&r);
        RandomVisitor fill{g};
        visit(fill, r);
        const int n = Ops<T>::write(nullptr, 0, &r);
        Ops<T>::destroy(&r);
        return n;
    };
    // Several draws, so that a size that depended on the values would be likely to show.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(10, size_of(ZLX_DATETIME{}));
        // Status 1, two doubles 16, then speed, heading and altitude at 2 each: 23.
        EXPECT_EQ(23, size_of(ZLX_GPS{}));
        EXPECT_EQ(9, size_of(ZLX_VEHICLE_STATUS{}));
        EXPECT_EQ(5, size_of(ZLX_RECORDER_STATUS{}));
        EXPECT_EQ(14, size_of(ZLX_NETCONFIG{}));
        EXPECT_EQ(6, size_of(ZLX_GSENSOR{}));
        EXPECT_EQ(4, size_of(CMDDATA_ALARMOUTCTRL{}));
        EXPECT_EQ(21, size_of(CMDDATA_MANUALBACKUP{}));
        EXPECT_EQ(25, size_of(CMDDATA_MANUALBACKUP2{}));
        EXPECT_EQ(14, size_of(CMDDATA_GOTOVIDEO{}));
        ZLX_COMMON c;
        ZLX_COMMON_initialize(&c);
        RandomVisitor fill{g};
        visit(fill, c);
        // The identity's texts vary in length, so its size is measured on the same values and only
        // the rest is held to 47 bytes.
        EXPECT_EQ(ZLX_IDINFO_to_buffer(nullptr, 0, &c.id) + 47, ZLX_COMMON_to_buffer(nullptr, 0, &c));
        ZLX_COMMON_destroy(&c);
    }
}

}  // namespace

// Declared outside the unnamed namespace, where it would get internal linkage and not reach the
// fuzz entry's definition.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The fuzz entry's checks over its seed corpus, in every build.
TEST(Zlx4Records, FuzzCorpusReplays) {
    const auto corpus = read_fuzz_corpus(fuzz_corpus_dir(__FILE__));
    // Without this an empty or misplaced corpus would pass with nothing replayed.
    ASSERT_FALSE(corpus.empty());
    for (const auto& entry : corpus) {
        SCOPED_TRACE(entry.first);
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(entry.second.data()), entry.second.size()));
    }
}

}  // namespace
