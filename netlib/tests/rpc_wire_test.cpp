// Wire primitives against golden bytes written from their table (with the limits of each length
// field), and the libcurl callbacks called directly as libcurl would.
#include "rpc_wire.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "dr_log.h"
#include "gz_stream.h"
#include "transfer_abort.h"

namespace {

std::string bytes(const char* p, int n) {
    return std::string(p, (size_t)n);
}
std::string B(std::initializer_list<int> v) {
    std::string s;
    for (int c : v) s += (char)c;
    return s;
}

TEST(Wire, FixedKindsGolden) {
    // Each writer into a buffer of exactly its size.
    char c[8];
    ASSERT_EQ(1, byte_to_buffer(c, 1, 0xA5));
    EXPECT_EQ(B({0xA5}), bytes(c, 1));
    ASSERT_EQ(1, Bool_to_buffer(c, 1, 256));
    EXPECT_EQ(B({0}), bytes(c, 1));
    ASSERT_EQ(2, short_to_buffer(c, 2, -2));
    EXPECT_EQ(B({0xFE, 0xFF}), bytes(c, 2));
    ASSERT_EQ(2, enum_to_buffer(c, 2, 0x12345));
    EXPECT_EQ(B({0x45, 0x23}), bytes(c, 2));
    ASSERT_EQ(4, int_to_buffer(c, 4, 1));
    EXPECT_EQ(B({1, 0, 0, 0}), bytes(c, 4));
    ASSERT_EQ(8, int64_to_buffer(c, 8, 0x0102030405060708LL));
    EXPECT_EQ(B({8, 7, 6, 5, 4, 3, 2, 1}), bytes(c, 8));
    ASSERT_EQ(8, double_to_buffer(c, 8, 1.0));
    EXPECT_EQ(B({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), bytes(c, 8));
}

TEST(Wire, FixedKindsReadBackAndExtend) {
    const std::string ff = B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    int e = 0, bo = 0, in = 0;
    short s = 0;
    unsigned char by = 0;
    long long l = 0;
    EXPECT_EQ(2, enum_from_buffer(ff.data(), 2, &e));
    EXPECT_EQ(-1, e);
    EXPECT_EQ(1, Bool_from_buffer(ff.data(), 1, &bo));
    EXPECT_EQ(255, bo);
    EXPECT_EQ(2, short_from_buffer(ff.data(), 2, &s));
    EXPECT_EQ(-1, s);
    EXPECT_EQ(1, byte_from_buffer(ff.data(), 1, &by));
    EXPECT_EQ(255, by);
    EXPECT_EQ(4, int_from_buffer(ff.data(), 4, &in));
    EXPECT_EQ(-1, in);
    EXPECT_EQ(8, int64_from_buffer(ff.data(), 8, &l));
    EXPECT_EQ(-1, l);
    char b[8];
    double_to_buffer(b, 8, -1234.5e100);
    double d = 0;
    EXPECT_EQ(8, double_from_buffer(b, 8, &d));
    EXPECT_EQ(-1234.5e100, d);
}

TEST(Wire, RoomAndAvailableBytesAreChecked) {
    char b[8] = {};
    // Measuring: a null destination gives the size whatever the room.
    EXPECT_EQ(1, byte_to_buffer(nullptr, 0, 1));
    EXPECT_EQ(8, double_to_buffer(nullptr, 0, 1));
    EXPECT_EQ(2, string_to_buffer(nullptr, 0, nullptr));
    EXPECT_EQ(4, bin_to_buffer(nullptr, 0, nullptr, 0));
    // Short of room or bytes: -1 and nothing stored.
    EXPECT_EQ(-1, byte_to_buffer(b, 0, 1));
    EXPECT_EQ(-1, int_to_buffer(b, 3, 1));
    EXPECT_EQ(-1, int_to_buffer(b, -1, 1));  // a negative room is no huge room
    int v = 77;
    EXPECT_EQ(-1, int_from_buffer(b, 3, &v));
    EXPECT_EQ(-1, int_from_buffer(b, -5, &v));
    EXPECT_EQ(77, v);
    EXPECT_EQ(-1, string_to_buffer(b, 5, "abcd"));
}

TEST(Wire, StringsGoldenAndLimits) {
    char b[64];
    EXPECT_EQ(2, string_to_buffer(b, 64, nullptr));
    EXPECT_EQ(B({0, 0}), bytes(b, 2));
    EXPECT_EQ(3, string_to_buffer(b, 64, ""));
    EXPECT_EQ(B({1, 0, 0}), bytes(b, 3));
    EXPECT_EQ(6, string_to_buffer(b, 64, "abc"));
    EXPECT_EQ(B({4, 0, 'a', 'b', 'c', 0}), bytes(b, 6));

    std::string longest(WIRE_STRING_MAX, 'x');
    std::vector<char> big(40000);
    EXPECT_EQ(WIRE_STRING_MAX + 3, string_to_buffer(big.data(), (int)big.size(), longest.c_str()));
    EXPECT_EQ(B({0xFF, 0x7F}), bytes(big.data(), 2));  // 32767: the largest positive length
    std::string over(WIRE_STRING_MAX + 1, 'x');
    EXPECT_EQ(-1, string_to_buffer(nullptr, 0, over.c_str()));
    EXPECT_EQ(-1, string_to_buffer(big.data(), (int)big.size(), over.c_str()));

    char* text = strdup("old");
    EXPECT_EQ(-1, string_from_buffer(B({0xFF, 0xFF}).data(), 2, &text));  // negative length
    EXPECT_EQ(-1, string_from_buffer(B({4, 0, 'a'}).data(), 3, &text));   // bytes missing
    EXPECT_STREQ("old", text);
    EXPECT_EQ(2, string_from_buffer(B({0, 0}).data(), 2, &text));  // length 0 frees the old text
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(3, string_from_buffer(B({1, 0, 0}).data(), 3, &text));
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("", text);
    EXPECT_EQ(5, string_from_buffer(B({3, 0, 'a', 'b', 'c'}).data(), 5, &text));  // no NUL sent
    EXPECT_STREQ("abc", text);
    EXPECT_EQ(WIRE_STRING_MAX + 3, string_from_buffer(big.data(), (int)big.size(), &text));
    EXPECT_EQ(longest, text);
    free(text);
}

TEST(Wire, BlobsGoldenAndLimits) {
    char b[16];
    EXPECT_EQ(4, bin_to_buffer(b, 16, nullptr, 0));
    EXPECT_EQ(B({0, 0, 0, 0}), bytes(b, 4));
    EXPECT_EQ(7, bin_to_buffer(b, 16, "xyz", 3));
    EXPECT_EQ(B({3, 0, 0, 0, 'x', 'y', 'z'}), bytes(b, 7));
    EXPECT_EQ(-1, bin_to_buffer(b, 6, "xyz", 3));

    char* data = strdup("old");
    int len = 3;
    EXPECT_EQ(4, bin_from_buffer(B({0, 0, 0, 0}).data(), 4, &data, &len));
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0, len);

    std::vector<char> big((size_t)WIRE_BIN_MAX + 4);
    int_to_buffer(big.data(), 4, WIRE_BIN_MAX);
    big[4] = 'q';
    EXPECT_EQ(WIRE_BIN_MAX + 4, bin_from_buffer(big.data(), (int)big.size(), &data, &len));
    EXPECT_EQ(WIRE_BIN_MAX, len);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ('q', data[0]);

    testing::internal::CaptureStderr();
    int_to_buffer(big.data(), 4, WIRE_BIN_MAX + 1);
    EXPECT_EQ(-1, bin_from_buffer(big.data(), (int)big.size(), &data, &len));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("bin data length invalid  20971520\n"));
    EXPECT_EQ(WIRE_BIN_MAX + 1, len);  // stored before the refusal
    EXPECT_EQ('q', data[0]);           // the bytes stay
    EXPECT_EQ(-1, bin_from_buffer(B({0xFF, 0xFF, 0xFF, 0xFF}).data(), 4, &data, &len));
    EXPECT_EQ(-1, bin_from_buffer(B({5, 0, 0, 0, 1}).data(), 5, &data, &len));
    free(data);
}

TEST(Wire, RecordsComposeMeasureThenWrite) {
    // A record of int, string, bin, Bool as a serialiser builds it from the primitives.
    auto write = [](char* dst, int room) {
        int used = 0;
        const int parts[4] = {0, 1, 2, 3};
        for (int p : parts) {
            char* at = dst ? dst + used : nullptr;
            int r = p == 0   ? int_to_buffer(at, room - used, 7)
                    : p == 1 ? string_to_buffer(at, room - used, "id")
                    : p == 2 ? bin_to_buffer(at, room - used, "\1\2", 2)
                             : Bool_to_buffer(at, room - used, 1);
            if (r < 0) return r;
            used += r;
        }
        return used;
    };
    const int n = write(nullptr, 0);
    ASSERT_EQ(4 + 5 + 6 + 1, n);
    std::vector<char> buf((size_t)n);
    EXPECT_EQ(n, write(buf.data(), n));
    EXPECT_EQ(B({7, 0, 0, 0, 3, 0, 'i', 'd', 0, 2, 0, 0, 0, 1, 2, 1}), bytes(buf.data(), n));
    EXPECT_EQ(-1, write(buf.data(), n - 1));
}

std::string gzip(const std::string& in) {
    z_stream z;
    memset(&z, 0, sizeof z);
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(in.size() + 128, 0);
    z.next_in = (Bytef*)in.data();
    z.avail_in = (uInt)in.size();
    z.next_out = (Bytef*)&out[0];
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

size_t header(rpc_transfer_context& c, const std::string& line) {
    std::string l = line;
    return rpc_header_callback(&l[0], 1, l.size(), &c);
}

class Callbacks : public ::testing::Test {
protected:
    void SetUp() override { memset(&c, 0, sizeof c); }
    void TearDown() override { CGZStream_Free(c.response); }
    rpc_transfer_context c;
};

TEST_F(Callbacks, HeaderNamesInAnyCaseValuesCut) {
    CLogCapture log;
    EXPECT_EQ(17u, header(c, "HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(0, c.content_type[0]);
    header(c, "content-type: application/zlx\r\n");
    EXPECT_STREQ("application/zlx", c.content_type);
    EXPECT_TRUE(log.Contains("Content-Type: application/zlx\n"));
    header(c, "CONTENT-TYPE:text/plain\n");
    EXPECT_STREQ("text/plain", c.content_type);
    header(c, "X-Content-Type: nope\r\n");  // another header that only ends like it
    EXPECT_STREQ("text/plain", c.content_type);
    header(c, "Content-Type: " + std::string(200, 'v') + "\r\n");
    EXPECT_EQ(std::string(127, 'v'), c.content_type);
    // The value never reaches past the line libcurl handed over.
    std::string l = "Content-Type: ab\r\nGARBAGE";
    rpc_header_callback(&l[0], 1, 18, &c);
    EXPECT_STREQ("ab", c.content_type);
    EXPECT_EQ(nullptr, c.response);
}

TEST_F(Callbacks, ContentEncodingPicksTheDecompressor) {
    struct row {
        const char* line;
        bool stream;
    };
    const row rows[] = {{"Content-Encoding: gzip\r\n", true},      {"content-encoding: GZIP\r\n", true},
                        {"Content-Encoding: deflate\r\n", true},   {"Content-Encoding: br\r\n", false},
                        {"Content-Encoding: gzip, br\r\n", false}, {"Content-Encoding: identity\r\n", false}};
    for (const row& r : rows) {
        rpc_transfer_context x;
        memset(&x, 0, sizeof x);
        header(x, r.line);
        EXPECT_EQ(r.stream, x.response != nullptr) << r.line;
        CGZStream_Free(x.response);
    }

    header(c, "Content-Encoding: gzip\r\n");
    ASSERT_NE(nullptr, c.response);
    CGZStream* first = c.response;
    header(c, "Content-Encoding: deflate\r\n");  // a stream exists: nothing changes
    EXPECT_EQ(first, c.response);
    const std::string body = "response body " + std::string(5000, 'z');
    std::string gz = gzip(body);
    // libcurl hands the body over in small pieces.
    for (size_t pos = 0; pos < gz.size(); pos += 100) {
        size_t n = std::min<size_t>(100, gz.size() - pos);
        EXPECT_EQ(n, rpc_write_callback(&gz[pos], 1, n, &c));
    }
    EXPECT_EQ((int)body.size(), CGZStream_Flush(c.response));
    EXPECT_EQ(body, std::string(CGZStream_GetDestPtr(c.response), body.size()));
}

// A gzip body of 64 MiB of zeros (64 KiB on the wire), handed over in 16 KiB blocks: the
// answer is refused once it passes the cap, and its buffer never grows past it.
TEST_F(Callbacks, DecompressedAnswerIsCappedAtTheLargestValidOne) {
    CLogCapture log;
    std::string gz;
    {
        z_stream z;
        memset(&z, 0, sizeof z);
        deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
        const std::string zeros(1 << 20, '\0');
        std::string out(1 << 20, '\0');
        for (int i = 0; i < 64; ++i) {
            z.next_in = (Bytef*)zeros.data();
            z.avail_in = (uInt)zeros.size();
            do {
                z.next_out = (Bytef*)&out[0];
                z.avail_out = (uInt)out.size();
                deflate(&z, i == 63 ? Z_FINISH : Z_NO_FLUSH);
                gz.append(out.data(), out.size() - z.avail_out);
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
    }
    header(c, "Content-Encoding: gzip\r\n");
    ASSERT_NE(nullptr, c.response);
    bool refused = false;
    for (size_t pos = 0; pos < gz.size() && !refused; pos += 16384) {
        const size_t n = std::min<size_t>(16384, gz.size() - pos);
        refused = rpc_write_callback(&gz[pos], 1, n, &c) != n;
        ASSERT_LE(c.response->GetDestCapacity(), RPC_ANSWER_MAX);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(c.response->IsFailed());
    EXPECT_EQ(1, c.oversize);
    EXPECT_TRUE(log.Contains("over its limit")) << log.Text();
}

// A plain body past the cap is refused as it comes (an endless body never fills the memory).
TEST_F(Callbacks, PlainAnswerIsCappedAsItComes) {
    const std::string block(1 << 20, '\0');
    long long taken = 0;
    size_t r = 0;
    for (int i = 0;
         i < 64 && (r = rpc_write_callback(const_cast<char*>(block.data()), 1, block.size(), &c)) != 0; ++i)
        taken += (long long)r;
    EXPECT_EQ(0u, r);
    EXPECT_LE(taken, RPC_ANSWER_MAX);
    EXPECT_LE(c.response->GetDestCapacity(), RPC_ANSWER_MAX);
    EXPECT_EQ(1, c.oversize);
}

// The progress callback ends a transfer once the abort flag is set (also while nothing moves).
TEST_F(Callbacks, ProgressEndsTheTransferOnAbort) {
    std::atomic<int> abort{0};
    c.abort = &abort;
    EXPECT_EQ(0, rpc_progress_callback(&c, 0, 0, 0, 0));
    EXPECT_EQ(0, rpc_abort_progress(&abort, 0, 0, 0, 0));
    abort = 1;
    EXPECT_NE(0, rpc_progress_callback(&c, 0, 0, 0, 0));
    EXPECT_NE(0, rpc_abort_progress(&abort, 0, 0, 0, 0));
    EXPECT_EQ(0, rpc_abort_progress(nullptr, 0, 0, 0, 0));
}

// What the flag asks, by the phase of the call: a stop (also a signal handler's 1) ends it in
// any phase; an ignition-off cut only until the request body has all been handed over (the
// server may act on it from then on); the asks go one way only: a cut never weakens a stop.
TEST_F(Callbacks, IgnitionOffCutEndsOnlyACallWhoseBodyIsNotAllSent) {
    std::atomic<int> abort{0};
    c.abort = &abort;
    char body[8] = "request";
    c.request = body;
    c.request_size = 7;
    struct Row {
        int flag;
        int sent;
        bool ends;
    } rows[] = {{TRANSFER_RUN, 0, false},    {TRANSFER_RUN, 7, false},     {TRANSFER_OFF_CUT, 0, true},
                {TRANSFER_OFF_CUT, 3, true}, {TRANSFER_OFF_CUT, 7, false}, {TRANSFER_STOP, 7, true},
                {TRANSFER_STOP, 0, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.flag) + " with " + std::to_string(r.sent) + " bytes sent");
        abort = r.flag;
        c.request_pos = r.sent;
        c.cut = 0;
        c.body_gone = 0;  // each row is a call of its own
        EXPECT_EQ(r.ends, rpc_progress_callback(&c, 0, 0, 7, r.sent) != 0);
        EXPECT_EQ(r.ends, c.cut != 0);  // the call tells its own cut from a failure by it
        std::string part = "abc";
        EXPECT_EQ(r.ends ? 0u : 3u, rpc_write_callback(&part[0], 1, 3, &c));
        if (r.sent < 7) {
            char out[8];
            EXPECT_EQ(r.ends, rpc_read_callback(out, 1, sizeof out, &c) == CURL_READFUNC_ABORT);
        }
    }
    // A download has no body: any cut ends it.
    abort = TRANSFER_OFF_CUT;
    EXPECT_NE(0, rpc_abort_progress(&abort, 0, 0, 0, 0));

    abort = TRANSFER_RUN;
    EXPECT_TRUE(transfer_ask_off_cut(&abort));
    EXPECT_FALSE(transfer_ask_stop(&abort));  // the cut was asked already
    EXPECT_EQ(TRANSFER_STOP, abort.load());
    EXPECT_FALSE(transfer_ask_off_cut(&abort));
    EXPECT_EQ(TRANSFER_STOP, abort.load());
}

TEST_F(Callbacks, BodyWithoutEncodingIsCopied) {
    std::string part = "abc";
    EXPECT_EQ(3u, rpc_write_callback(&part[0], 1, 3, &c));
    EXPECT_EQ(3u, rpc_write_callback(&part[0], 1, 3, &c));
    ASSERT_NE(nullptr, c.response);
    EXPECT_EQ(6, CGZStream_Flush(c.response));
}

TEST_F(Callbacks, ReadServesTheRequestBody) {
    const std::string body = "0123456789";
    c.request = body.data();
    c.request_size = (int)body.size();
    char out[8];
    EXPECT_EQ(4u, rpc_read_callback(out, 1, 4, &c));
    EXPECT_EQ("0123", std::string(out, 4));
    EXPECT_EQ(3u, rpc_read_callback(out, 2, 4, &c));  // 6 of 8 bytes asked: three elements
    EXPECT_EQ("456789", std::string(out, 6));
    EXPECT_EQ(0u, rpc_read_callback(out, 1, 8, &c));
}

// A resend starts the body again; only a place within the body from its start can be sought.
TEST_F(Callbacks, SeekRewindsTheBodyForAResend) {
    const std::string body = "0123456789";
    c.request = body.data();
    c.request_size = (int)body.size();
    char out[16];
    ASSERT_EQ(10u, rpc_read_callback(out, 1, sizeof out, &c));
    struct Row {
        curl_off_t offset;
        int origin;
        int result;
    } rows[] = {{0, SEEK_SET, CURL_SEEKFUNC_OK},        {4, SEEK_SET, CURL_SEEKFUNC_OK},
                {10, SEEK_SET, CURL_SEEKFUNC_OK},       {11, SEEK_SET, CURL_SEEKFUNC_CANTSEEK},
                {-1, SEEK_SET, CURL_SEEKFUNC_CANTSEEK}, {0, SEEK_CUR, CURL_SEEKFUNC_CANTSEEK},
                {0, SEEK_END, CURL_SEEKFUNC_CANTSEEK}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string((long long)r.offset) + " from " + std::to_string(r.origin));
        c.request_pos = 7;
        EXPECT_EQ(r.result, rpc_seek_callback(&c, r.offset, r.origin));
        EXPECT_EQ(r.result == CURL_SEEKFUNC_OK ? (int)r.offset : 7, c.request_pos);
    }
    EXPECT_EQ(0, rpc_seek_callback(&c, 0, SEEK_SET));
    EXPECT_EQ(10u, rpc_read_callback(out, 1, sizeof out, &c));
    EXPECT_EQ(body, std::string(out, 10));
}

// The first copy of a body that went out whole may have reached the server: an ignition-off cut
// does not end its resend (a stop still does).
TEST_F(Callbacks, IgnitionOffCutSparesTheResendOfABodyThatWentOutWhole) {
    std::atomic<int> abort{0};
    c.abort = &abort;
    const std::string body = "0123456789";
    c.request = body.data();
    c.request_size = (int)body.size();
    char out[16];
    ASSERT_EQ(10u, rpc_read_callback(out, 1, sizeof out, &c));
    ASSERT_EQ(CURL_SEEKFUNC_OK, rpc_seek_callback(&c, 0, SEEK_SET));
    abort = TRANSFER_OFF_CUT;
    EXPECT_EQ(0, rpc_progress_callback(&c, 0, 0, 10, 0));
    EXPECT_EQ(10u, rpc_read_callback(out, 1, sizeof out, &c));
    EXPECT_EQ(0, c.cut);
    abort = TRANSFER_STOP;
    EXPECT_NE(0, rpc_progress_callback(&c, 0, 0, 10, 10));

    // A body rewound before it all went out is still cut.
    memset(&c, 0, sizeof c);
    c.abort = &abort;
    c.request = body.data();
    c.request_size = (int)body.size();
    abort = TRANSFER_RUN;
    ASSERT_EQ(4u, rpc_read_callback(out, 1, 4, &c));
    ASSERT_EQ(CURL_SEEKFUNC_OK, rpc_seek_callback(&c, 0, SEEK_SET));
    abort = TRANSFER_OFF_CUT;
    EXPECT_NE(0, rpc_progress_callback(&c, 0, 0, 10, 0));
}

TEST_F(Callbacks, AbortFlagEndsTheTransferAtTheNextCallback) {
    std::atomic<int> stop{0};
    c.abort = &stop;
    const std::string body = "0123456789";
    c.request = body.data();
    c.request_size = (int)body.size();
    char out[8];
    EXPECT_EQ(4u, rpc_read_callback(out, 1, 4, &c));
    stop = 1;
    CLogCapture log;
    EXPECT_EQ((size_t)CURL_READFUNC_ABORT, rpc_read_callback(out, 1, 4, &c));
    std::string part = "abc";
    EXPECT_EQ(0u, rpc_write_callback(&part[0], 1, 3, &c));
    EXPECT_EQ(0u, header(c, "Content-Type: x\r\n"));
    EXPECT_TRUE(log.Contains("response abort\n"));
    EXPECT_TRUE(log.Contains("request abort\n"));
    EXPECT_TRUE(log.Contains("header abort\n"));
    EXPECT_EQ(nullptr, c.response);
    EXPECT_EQ(0, c.content_type[0]);
}

TEST(CurlDebug, OnlyInformationalTextIsLogged) {
    CLogCapture log;
    char text[] = "Connected to 127.0.0.1\nsecret-body";
    EXPECT_EQ(0, rpc_debug_callback(nullptr, CURLINFO_TEXT, text, 23, nullptr));
    EXPECT_EQ(0, rpc_debug_callback(nullptr, CURLINFO_DATA_OUT, text, sizeof text, nullptr));
    EXPECT_TRUE(log.Contains("Connected to 127.0.0.1"));
    EXPECT_FALSE(log.Contains("secret-body"));
}

}  // namespace
