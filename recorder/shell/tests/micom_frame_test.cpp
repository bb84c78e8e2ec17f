// Frame bytes, the receive passes on a scripted line (broken, split and oversized input), the
// reply matching and the reply time-out as a step at a given time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "micom_fake_port.h"
#include "micom_protocol.h"

namespace {
std::vector<std::pair<int, uint32_t>> g_seen;
int on_report(uint8_t type, uint32_t data) {
    g_seen.emplace_back(type, data);
    return 0;
}

tag_urec rec(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return tag_urec{{a, b, c, d}};
}

TEST(MicomFrame, ChecksumBytes) {
    struct Case {
        tag_urec header, data;
        uint8_t sum;
    } cases[] = {
        // 4 + 0xAA + 111 + 2 + 1 = 0x120: the byte that brings it to 0x200
        {rec(0x5D, 4, 0xAA, 111), rec(2, 1, 0, 0), 0xE0},
        // length 0: only length, pad and type; the data bytes do not count
        {rec(0x5D, 0, 0xAA, 100), rec(9, 9, 9, 9), 0xF2},
        // length 2: the first two data bytes only
        {rec(0x5D, 2, 0xAA, 80), rec(1, 2, 0x77, 0x77), 0x100 - ((2 + 0xAA + 80 + 1 + 2) & 0xFF)},
        // the record mark is not summed
        {rec(0x00, 4, 0xAA, 190), rec(125, 0, 0, 0), 0x100 - ((4 + 0xAA + 190 + 125) & 0xFF)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.sum, micom_checksum(c.header, c.data));
    EXPECT_EQ(0x01020304u, micom_data_word(tag_micommsg{rec(0x5D, 4, 0xAA, 80), rec(4, 3, 2, 1), 0, {}}));
}

TEST(MicomFrame, HeaderValidity) {
    EXPECT_TRUE(micom_valid_header(rec(0x5D, 0, 0xAA, 1)));
    EXPECT_TRUE(micom_valid_header(rec(0x5D, 3, 0xAA, 1)));
    EXPECT_TRUE(micom_valid_header(rec(0x5D, 4, 0xAA, 255)));
    EXPECT_FALSE(micom_valid_header(rec(0x5D, 5, 0xAA, 1)));
    EXPECT_FALSE(micom_valid_header(rec(0x5C, 4, 0xAA, 1)));
    EXPECT_FALSE(micom_valid_header(rec(0x5D, 4, 0xAB, 1)));
}

struct Arrival {
    std::vector<uint8_t> bytes;
    bool error;
};
struct ParseCase {
    const char* name;
    bool checksum;
    std::vector<Arrival> line;
    std::vector<std::pair<int, uint32_t>> reports;
};

// Feeds the arrivals one receive pass at a time until the line is drained.
void feed(CMicomScriptedLine& line, const std::vector<Arrival>& arrivals) {
    for (const Arrival& a : arrivals) line.Arrive(a.bytes, a.error);
    for (int i = 0; i < 1000 && !line.Drained(); i++) line.ReceivePass();
    for (int i = 0; i < 3; i++) line.ReceivePass();
}

TEST(MicomFrame, ReceivePasses) {
    const ParseCase cases[] = {
        {"whole frame", false, {{{0x5D, 4, 0xAA, 80, 0xFD, 0xFF, 0x05, 0}, false}}, {{80, 0x0005FFFD}}},
        {"length 0: dispatched with data word 0", false, {{{0x5D, 0, 0xAA, 91}, false}}, {{91, 0}}},
        {"length 2: no data bytes read; the next bytes are a header",
         false,
         {{{0x5D, 2, 0xAA, 92}, false}, {{0x5D, 4, 0xAA, 85, 3, 0, 0, 0}, false}},
         {{92, 0}, {85, 3}}},
        {"with checksum", true, {{{0x5D, 4, 0xAA, 92, 1, 0, 0, 0, 0xF5}, false}}, {{92, 1}}},
        {"checksum of a length-0 frame", true, {{{0x5D, 0, 0xAA, 91, 0xFB}, false}}, {{91, 0}}},
        {"wrong checksum dropped, next frame taken",
         true,
         {{{0x5D, 4, 0xAA, 92, 1, 0, 0, 0, 0xF4}, false}, {{0x5D, 4, 0xAA, 92, 0, 0, 0, 0, 0xF6}, false}},
         {{92, 0}}},
        {"checksum byte late: the frame waits for it",
         true,
         {{{0x5D, 4, 0xAA, 92, 1, 0, 0, 0}, false}, {{0xF5}, false}},
         {{92, 1}}},
        {"a header that never came whole: the next record mark starts again",
         false,
         {{{0x5D, 4}, false}, {{0x5D, 4, 0xAA, 81, 0x10, 0, 0, 0}, false}},
         {{81, 0x10}}},
        {"header cut at odd points is joined",
         false,
         {{{0x5D}, false},
          {{4, 0xAA, 80}, false},
          {{1, 0, 0, 0}, false},
          {{0x5D, 4, 0xAA, 80, 2, 0, 0, 0}, false}},
         {{80, 1}, {80, 2}}},
        {"data cut short: the rest follows, never the next header",
         false,
         {{{0x5D, 4, 0xAA, 0x5C}, false}, {{0, 0}, false}, {{0, 0, 0x5D, 4, 0xAA, 0x5C, 0, 0, 0, 0}, false}},
         {{0x5C, 0}, {0x5C, 0}}},
        {"noise: invalid header throws the rest of the arrival away",
         false,
         {{{0x13, 0x37, 0x5D, 0x07, 0x5D, 4, 0xAA, 80, 1, 0, 0, 0}, false},
          {{0x5D, 4, 0xAA, 80, 2, 0, 0, 0}, false}},
         {{80, 2}}},
        {"oversized length is an invalid header",
         false,
         {{{0x5D, 9, 0xAA, 80, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false}, {{0x5D, 4, 0xAA, 80, 3, 0, 0, 0}, false}},
         {{80, 3}}},
        {"read error in the header and in the data",
         false,
         {{{}, true}, {{0x5D, 4, 0xAA, 80}, false}, {{}, true}, {{0x5D, 4, 0xAA, 80, 5, 0, 0, 0}, false}},
         {{80, 5}}},
        {"replies and unknown types never reach the report callback",
         false,
         {{{0x5D, 4, 0xAA, 190, 125, 0, 0, 0}, false},
          {{0x5D, 4, 0xAA, 107, 9, 0, 0, 0}, false},
          {{0x5D, 0, 0xAA, 191}, false},
          {{0x5D, 4, 0xAA, 0xFF, 1, 0, 0, 0}, false}},
         {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen.clear();
        CMicomScriptedLine line;
        MicomProtocolCallbacks cb = {on_report, nullptr, nullptr, nullptr};
        line.SetCallBack(&cb);
        line.SetChecksumMode(c.checksum);
        feed(line, c.line);
        EXPECT_TRUE(line.Drained());
        EXPECT_EQ(0, line.ReceiveState());
        EXPECT_EQ(c.reports, g_seen);
        EXPECT_EQ(0, line.ChecksumMode() && !c.checksum);  // no reply switched it on unasked
    }
}

TEST(MicomFrame, EverySplitPointOfTwoFrames) {
    for (bool checksum : {false, true}) {
        std::vector<uint8_t> bytes = {0x5D, 4, 0xAA, 92, 1, 0, 0, 0};
        if (checksum) bytes.push_back(0xF5);
        std::vector<uint8_t> second = {0x5D, 4, 0xAA, 80, 0x10, 0x00, 0x05, 0x00};
        if (checksum) second.push_back(micom_checksum(rec(0x5D, 4, 0xAA, 80), rec(0x10, 0, 5, 0)));
        bytes.insert(bytes.end(), second.begin(), second.end());
        for (size_t cut = 1; cut < bytes.size(); cut++) {
            SCOPED_TRACE(testing::Message() << "checksum " << checksum << " cut " << cut);
            g_seen.clear();
            CMicomScriptedLine line;
            MicomProtocolCallbacks cb = {on_report, nullptr, nullptr, nullptr};
            line.SetCallBack(&cb);
            line.SetChecksumMode(checksum);
            feed(line, {{std::vector<uint8_t>(bytes.begin(), bytes.begin() + (long)cut), false},
                        {std::vector<uint8_t>(bytes.begin() + (long)cut, bytes.end()), false}});
            EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{92, 1}, {80, 0x00050010}}), g_seen);
        }
    }
}

tag_micommsg frame(uint8_t type, uint32_t word, uint8_t len = 4) {
    tag_micommsg f = {};
    f.header = rec(0x5D, len, 0xAA, type);
    f.data = rec((uint8_t)word, (uint8_t)(word >> 8), (uint8_t)(word >> 16), (uint8_t)(word >> 24));
    return f;
}

TEST(MicomFrame, RepliesCompleteThePendingRequest) {
    CMicomScriptedLine line;
    tag_micommsg req = frame(MC_SET_ACC_OFF_DELAY, 30);
    // A reply of another command's own type is a late answer to an earlier request.
    line.SetPending(&req);
    line.Dispatch(frame(MC_SET_WAKEUP_INTERVAL, 600));
    EXPECT_EQ(&req, line.Pending());
    line.Dispatch(frame(MC_SET_ACC_OFF_DELAY, 30));
    EXPECT_EQ(nullptr, line.Pending());
    EXPECT_EQ(30, line.ReplyResult());
    EXPECT_EQ(MC_SET_ACC_OFF_DELAY, req.header.b[3]);  // the reply was copied over the request

    // An acknowledgement answers any request; 125 in its first byte turns checksums on, but
    // only when it answers the enable request itself.
    line.Dispatch(frame(MC_ACK, MC_ENABLE_CHECKSUM));
    EXPECT_EQ(0, line.ChecksumMode());
    tag_micommsg other = frame(MC_SET_STATUS, 0);
    line.SetPending(&other);
    line.Dispatch(frame(MC_ACK, MC_ENABLE_CHECKSUM));
    EXPECT_EQ(0, line.ChecksumMode()) << "an acknowledgement of another request";
    tag_micommsg en = frame(MC_ENABLE_CHECKSUM, 0);
    line.SetPending(&en);
    line.Dispatch(frame(MC_ACK, MC_ENABLE_CHECKSUM));
    EXPECT_EQ(1, line.ChecksumMode());
    EXPECT_EQ(0, line.ReplyResult());

    tag_micommsg st = frame(MC_SET_STATUS, 0);
    line.SetPending(&st);
    line.Dispatch(frame(MC_NAK, 0));
    EXPECT_EQ(nullptr, line.Pending());
    EXPECT_EQ(-1, line.ReplyResult());
}

TEST(MicomFrame, ReplyTimeOutAsAStep) {
    CMicomScriptedLine line;
    tag_micommsg req = frame(MC_SET_STATUS, 0);
    struct timeval t0 = {1000, 900000};
    line.SetRequestTime(t0);
    EXPECT_EQ(0, line.CheckTimeout({1001, 199000}));  // nothing pending: nothing to end
    line.SetPending(&req);
    EXPECT_EQ(0, line.CheckTimeout({1001, 199000}));  // 299 ms
    EXPECT_EQ(&req, line.Pending());
    EXPECT_EQ(1, line.CheckTimeout({1001, 200000}));  // 300 ms
    EXPECT_EQ(nullptr, line.Pending());
    EXPECT_EQ(-1, line.ReplyResult());
    // a clock that steps back never ends a request early
    line.SetPending(&req);
    EXPECT_EQ(0, line.CheckTimeout({900, 0}));
    // a clock far ahead ends it (the difference is clamped, not wrapped)
    EXPECT_EQ(1, line.CheckTimeout({t0.tv_sec + 4000000, 0}));
    // the tests' time scale stretches the time-out; the default is the code's own
    line.SetTimeScale(200);
    line.SetPending(&req);
    EXPECT_EQ(0, line.CheckTimeout({1001, 498000}));  // 598 ms
    EXPECT_EQ(1, line.CheckTimeout({1001, 500000}));  // 600 ms
}
}  // namespace
