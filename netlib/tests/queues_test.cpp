// The media ring (entries, references held and released) and the packed drive queue.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "dr_log.h"
#include "drv_queue.h"
#include "stream_queue.h"

namespace {

// Builds a record that is zero except for its id and time, the two fields these tests depend on.
std::vector<uint8_t> frame(uint32_t time) {
    std::vector<uint8_t> r(FRAME_INFO_V4_SIZE, 0);
    rec_put_u32(r.data(), 0, STRUCT_ID_FRAME_INFO_V4);
    rec_put_u32(r.data(), FRAME_OFF_TIME, time);
    return r;
}
// The pointer refers into the vector. A temporary passed as as_frame(frame(1)) lives only until
// the end of that statement, so reading its time from Head() later also proves that the queue
// copied the record.
const st_FRAME_INFO_V4* as_frame(const std::vector<uint8_t>& r) {
    return reinterpret_cast<const st_FRAME_INFO_V4*>(r.data());
}

class StreamQueue : public ::testing::Test {
protected:
    void SetUp() override {
        gst_init(35);
        // Each buffer starts with the fixture's own reference, so a ref_count of 1 means no queue
        // holds it and 2 means a queue does.
        for (int i = 0; i < 6; i++) bufs[i] = gst_buffer_new_and_alloc_ptr(4, "abcd");
    }
    void TearDown() override {
        // The queues are locals of the test bodies, so they have already given up their references
        // when the fixture drops its own.
        for (GstBuffer* b : bufs) gst_buffer_unref(b);
    }
    GstBuffer* bufs[6];
};

TEST_F(StreamQueue, RingOfFourKeepsTheNewestThree) {
    CStreamQueue q;
    // A count of -1 marks a queue without a ring; after Init an empty one reports 0.
    EXPECT_EQ(-1, q.GetCount());
    q.AddTail(as_frame(frame(0)), bufs[0]);  // before Init: nothing
    EXPECT_EQ(1, bufs[0]->ref_count);
    q.Init(4);
    EXPECT_EQ(0, q.GetCount());
    EXPECT_EQ(nullptr, q.Head());
    // A ring of 4 holds 3 entries, so the adds of times 4, 5 and 6 push out times 1, 2 and 3.
    for (int i = 0; i < 6; i++) q.AddTail(as_frame(frame(i + 1)), bufs[i]);
    EXPECT_EQ(3, q.GetCount());
    for (int i = 0; i < 3; i++) EXPECT_EQ(1, bufs[i]->ref_count) << i;  // dropped, reference released
    for (int i = 3; i < 6; i++) EXPECT_EQ(2, bufs[i]->ref_count) << i;
    for (int t = 4; t <= 6; t++) {
        ASSERT_NE(nullptr, q.Head());
        EXPECT_EQ((uint32_t)t, rec_u32(q.Head(), FRAME_OFF_TIME));
        // Record and buffer must stay paired: time i + 1 was added with bufs[i], so time 4 comes
        // with bufs[3].
        EXPECT_EQ(bufs[t - 1], q.HeadBuffer());
        q.RemoveHead();
    }
    EXPECT_EQ(0, q.GetCount());
    CLogCapture log;
    q.RemoveHead();
    EXPECT_TRUE(log.Contains("Queue Empty"));
    for (GstBuffer* b : bufs) EXPECT_EQ(1, b->ref_count);
}

TEST_F(StreamQueue, RingOfOneAndReleaseOnInit) {
    CStreamQueue q;
    // A size of 0 makes no ring, and the count stays at -1 as before Init.
    q.Init(0);
    EXPECT_EQ(-1, q.GetCount());
    q.Init(1);
    CLogCapture log;
    q.AddTail(as_frame(frame(1)), bufs[0]);  // drops the held entry first: there is none
    EXPECT_TRUE(log.Contains("Queue Empty"));
    EXPECT_EQ(1, q.GetCount());
    q.AddTail(as_frame(frame(2)), bufs[1]);
    EXPECT_EQ(1, q.GetCount());
    EXPECT_EQ(1, bufs[0]->ref_count);
    EXPECT_EQ(2, bufs[1]->ref_count);
    EXPECT_EQ(2u, rec_u32(q.Head(), FRAME_OFF_TIME));
    q.Init(3);  // a new ring releases what the old one held
    EXPECT_EQ(1, bufs[1]->ref_count);
    // Still queued when the test ends, so the destructor of q has to release it before TearDown.
    q.AddTail(as_frame(frame(3)), bufs[2]);
    {
        CStreamQueue scoped;
        scoped.Init(2);
        scoped.AddTail(as_frame(frame(4)), bufs[3]);
        EXPECT_EQ(2, bufs[3]->ref_count);
    }
    EXPECT_EQ(1, bufs[3]->ref_count);  // released when the queue goes
}

// The 0x11 fill, against 0x22 in the extended form, lets memcmp notice bytes that were shifted or
// taken from the neighbouring record.
std::vector<uint8_t> drv(uint32_t time) {
    std::vector<uint8_t> r(DRV_FRAME_INFO_SIZE, 0x11);
    rec_put_u32(r.data(), 0, STRUCT_ID_DRV_FRAME_INFO);
    rec_put_u32(r.data(), DRV_OFF_TIME, time);
    return r;
}
// The extended form is a fixed head followed by `extra` bytes. The length is stored in 16 bits,
// and a negative one adds no bytes to the vector.
std::vector<uint8_t> drv_ex(uint32_t time, int extra) {
    std::vector<uint8_t> r(DRV_FRAME_INFO_EX_HEAD_SIZE + (extra > 0 ? extra : 0), 0x22);
    rec_put_u32(r.data(), 0, STRUCT_ID_DRV_FRAME_INFO_EX_V2);
    rec_put_u32(r.data(), DRV_OFF_TIME, time);
    rec_put_u16(r.data(), DRV_EX_OFF_EXTRA_LEN, (uint16_t)extra);
    return r;
}

TEST(DrvQueue, RecordsArePackedOldestFirst) {
    CDrvQueue q;
    auto a = drv(100);
    EXPECT_EQ(-1, q.AddTail(reinterpret_cast<const st_DRV_FRAME_INFO*>(a.data())));  // before Init
    q.Init(0);
    EXPECT_EQ(CDrvQueue::kInitialSize, q.GetCapacity());
    EXPECT_EQ(nullptr, q.Head());
    EXPECT_EQ(-1, q.GetFirstTime());
    EXPECT_EQ(-1, q.GetLastTime());
    auto b = drv_ex(101, 624);
    EXPECT_EQ(0, q.AddTail(reinterpret_cast<const st_DRV_FRAME_INFO*>(a.data())));
    EXPECT_EQ(0, q.AddTail(reinterpret_cast<const st_DRV_FRAME_INFO_EX_V2*>(b.data())));
    EXPECT_EQ(2, q.GetCount());
    // Records lie back to back without padding: 127 + 96 + 624 = 847 bytes, the second starting at
    // offset 127.
    EXPECT_EQ(127 + 96 + 624, q.GetSize());
    EXPECT_EQ(0, memcmp(q.Head(), a.data(), a.size()));
    EXPECT_EQ(0, memcmp(q.Head() + 127, b.data(), b.size()));
    EXPECT_EQ(100, q.GetFirstTime());
    EXPECT_EQ(101, q.GetLastTime());
    auto bad = drv_ex(102, 5000);  // the callers check it; the queue refuses it as well
    EXPECT_EQ(-1, q.AddTail(reinterpret_cast<const st_DRV_FRAME_INFO_EX_V2*>(bad.data())));
    q.Reset();
    EXPECT_EQ(0, q.GetCount());
    EXPECT_EQ(CDrvQueue::kInitialSize, q.GetCapacity());
}

// The oldest record leaves by its own length, whichever form it has.
TEST(DrvQueue, RemoveHeadByTheRecordsLength) {
    CDrvQueue q;
    q.Init(0);
    EXPECT_EQ(-1, q.RemoveHead());
    // This head takes 96 + 1200 = 1296 bytes; removing it by any other length would leave Head()
    // off the start of the next record.
    auto a = drv_ex(200, 1200);
    auto b = drv(201);
    auto c = drv(202);
    q.AddTail(reinterpret_cast<const st_DRV_FRAME_INFO_EX_V2*>(a.data()));
    q.AddTail(reinterpret_cast<const st_DRV_FRAME_INFO*>(b.data()));
    q.AddTail(reinterpret_cast<const st_DRV_FRAME_INFO*>(c.data()));
    EXPECT_EQ(0, q.RemoveHead());
    EXPECT_EQ(2, q.GetCount());
    EXPECT_EQ(2 * 127, q.GetSize());
    EXPECT_EQ(0, memcmp(q.Head(), b.data(), b.size()));
    EXPECT_EQ(201, q.GetFirstTime());
    EXPECT_EQ(202, q.GetLastTime());
    EXPECT_EQ(0, q.RemoveHead());
    EXPECT_EQ(0, q.RemoveHead());
    EXPECT_EQ(nullptr, q.Head());
}

TEST(DrvQueue, FullStillAcceptsAndGrowsByDoubling) {
    CDrvQueue q;
    q.Init(0);
    auto r = drv_ex(0, CDrvQueue::kExtraMax);
    CLogCapture log;
    for (int i = 0; i < CDrvQueue::kFullCount + 1; i++) {
        // One vector serves every add, which works because AddTail copies: the head still reads
        // time 0 at the end.
        rec_put_u32(r.data(), DRV_OFF_TIME, (uint32_t)i);
        ASSERT_EQ(0, q.AddTail(reinterpret_cast<const st_DRV_FRAME_INFO_EX_V2*>(r.data())));
        // IsFull turns true with the add that brings the count to kFullCount, yet the next add
        // still returns 0. The queue only reports being full; holding back is up to the caller.
        EXPECT_EQ(i + 1 >= CDrvQueue::kFullCount, q.IsFull()) << i;
    }
    EXPECT_EQ(2 * CDrvQueue::kInitialSize, q.GetCapacity());
    EXPECT_TRUE(log.Contains("DrvQueue buffer is small(9724080). realloc"));
    EXPECT_EQ((CDrvQueue::kFullCount + 1) * (96 + CDrvQueue::kExtraMax), q.GetSize());
    EXPECT_EQ(CDrvQueue::kFullCount, q.GetLastTime());
    // Nothing lost across the reallocation.
    EXPECT_EQ(0u, rec_u32(q.Head(), DRV_OFF_TIME));
    // All records have the same size and carry their index as time, so record 3000 starts at 3000
    // times that size.
    EXPECT_EQ(3000u, rec_u32(q.Head() + 3000 * (96 + CDrvQueue::kExtraMax), DRV_OFF_TIME));
}

TEST(DrvQueue, FirstRecordOfAnotherKind) {
    CDrvQueue q;
    q.Init(0);
    auto r = drv(5);
    // The id is replaced after building, so the record has the plain form's length but an id
    // GetFirstTime does not accept. It is queued all the same, and GetLastTime still reports its
    // time, 5.
    rec_put_u32(r.data(), 0, 0xE5EF01AA);
    q.AddTail(reinterpret_cast<const st_DRV_FRAME_INFO*>(r.data()));
    CLogCapture log;
    EXPECT_EQ(-1, q.GetFirstTime());
    EXPECT_TRUE(log.Contains("unsupport struct id"));
    EXPECT_EQ(5, q.GetLastTime());
}

}  // namespace
