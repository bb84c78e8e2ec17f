#include "gst_buffer.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "dr_log.h"

namespace {
constexpr int kMiB = 1048576;

// Restores the default budget and checks that a test gives back every byte it took.
class GstBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        gst_init(35);
        m_count = gst_buffer_alloc_count();
        m_size = gst_buffer_size();
    }
    void TearDown() override {
        EXPECT_EQ(gst_buffer_alloc_count(), m_count);
        EXPECT_EQ(gst_buffer_size(), m_size);
        gst_init(35);
    }
    int m_count = 0;
    int m_size = 0;
};

TEST_F(GstBufferTest, BlockHoldsHeaderAndPayloadRoundedTo64) {
    for (int payload : {0, 1, 40, 63, 64, 1000, 4096, 100000}) {
        SCOPED_TRACE(payload);
        long long block = gst_buffer_block_size(payload);
        EXPECT_EQ(block % 64, 0);
        EXPECT_GE(block, payload + GST_BUFFER_HEADER_SIZE);
        EXPECT_LT(block, payload + GST_BUFFER_HEADER_SIZE + 64);

        std::vector<unsigned char> bytes(payload, 0xA5);
        GstBuffer* b = gst_buffer_new_and_alloc_ptr(payload, bytes.data());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->block_size, block);
        EXPECT_EQ(b->size, payload);
        EXPECT_EQ(b->ref_count, 1);
        EXPECT_EQ(b->spare, 0);
        EXPECT_EQ(b->block, (void*)b);
        EXPECT_EQ(b->data, reinterpret_cast<unsigned char*>(b) + GST_BUFFER_HEADER_SIZE);
        // Writing the whole payload stays inside the block (the sanitizer build checks this).
        memset(b->data, 0x5A, (size_t)payload);
        EXPECT_EQ(gst_buffer_unref(b), 0);
    }
}

TEST_F(GstBufferTest, PiecesAreConcatenatedInOrder) {
    const char head[] = "HEAD";
    const char body[] = "0123456789";
    gst_piece_t pieces[] = {{head, 4}, {nullptr, 0}, {body, 10}};
    GstBuffer* b = gst_buffer_new_and_alloc_ptr2(pieces, 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string((char*)b->data, (size_t)b->size), "HEAD0123456789");
    EXPECT_EQ(gst_buffer_size(), m_size + 14);
    EXPECT_EQ(gst_buffer_alloc_count(), m_count + 1);
    gst_buffer_unref(b);

    GstBuffer* empty = gst_buffer_new_and_alloc_ptr2(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size, 0);
    gst_buffer_unref(empty);
}

TEST_F(GstBufferTest, SizesThatCannotBeHeldAreRefusedWithoutAllocating) {
    char byte = 0;
    gst_piece_t halves[] = {{&byte, INT_MAX / 2 + 1}, {&byte, INT_MAX / 2 + 1}};
    gst_piece_t negative[] = {{&byte, 4}, {&byte, -1}};
    EXPECT_EQ(gst_buffer_block_size(INT_MAX), -1);
    EXPECT_EQ(gst_buffer_block_size(-1), -1);
    EXPECT_EQ(gst_buffer_new_and_alloc_ptr(INT_MAX, &byte), nullptr);
    EXPECT_EQ(gst_buffer_new_and_alloc_ptr(INT_MAX - GST_BUFFER_HEADER_SIZE, &byte), nullptr);
    EXPECT_EQ(gst_buffer_new_and_alloc_ptr(-5, &byte), nullptr);
    EXPECT_EQ(gst_buffer_new_and_alloc(-1), nullptr);
    EXPECT_EQ(gst_buffer_new_and_alloc_ptr2(halves, 2), nullptr);  // the sum overflows an int
    EXPECT_EQ(gst_buffer_new_and_alloc_ptr2(negative, 2), nullptr);
    EXPECT_EQ(gst_buffer_new_and_alloc_ptr2(nullptr, 1), nullptr);
}

TEST_F(GstBufferTest, BudgetRefusesOnlyOnceTheBytesHeldReachIt) {
    ASSERT_EQ(m_size, 0) << "another buffer is still held";
    GstBuffer* full = gst_buffer_new_and_alloc(35 * kMiB);
    ASSERT_NE(full, nullptr);
    {
        CLogCapture log;
        char byte = 1;
        EXPECT_EQ(gst_buffer_new_and_alloc_ptr(1, &byte), nullptr);
        EXPECT_TRUE(
            log.Contains("GstBuffer alloc size over, alloc_count=1, alloc_size(35 MB), limit= 35 MB\n"))
            << log.Text();
        EXPECT_TRUE(log.Contains("Err ("));
    }
    gst_buffer_unref(full);

    // One byte below the budget: a single allocation may pass it.
    GstBuffer* almost = gst_buffer_new_and_alloc(35 * kMiB - 1);
    ASSERT_NE(almost, nullptr);
    GstBuffer* big = gst_buffer_new_and_alloc(10 * kMiB);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(gst_buffer_size(), 45 * kMiB - 1);
    EXPECT_EQ(gst_buffer_alloc_count(), m_count + 2);
    EXPECT_EQ(gst_buffer_new_and_alloc(1), nullptr);
    gst_buffer_unref(almost);
    gst_buffer_unref(big);
}

TEST_F(GstBufferTest, UsageIsPercentOfTheBudgetSetByInit) {
    ASSERT_EQ(m_size, 0);
    GstBuffer* b = gst_buffer_new_and_alloc(7 * kMiB);
    ASSERT_NE(b, nullptr);
    EXPECT_DOUBLE_EQ(gst_buffer_usage(), 20.0);
    {
        CLogCapture log;
        gst_init(14);
        EXPECT_TRUE(log.Contains("Info(") && log.Contains("gst init g_alloc_max_size(14680064 byte)\n"))
            << log.Text();
        EXPECT_DOUBLE_EQ(gst_buffer_usage(), 50.0);
        gst_uninit();
        EXPECT_TRUE(log.Contains("gst uninit gst_buffer_usage(50.0%) " + std::to_string(m_count + 1) +
                                 " ea 7340032 byte remain\n"))
            << log.Text();
    }
    // The plain allocation keeps its fixed 35 MB budget whatever init set.
    gst_init(1);
    char byte = 0;
    EXPECT_EQ(gst_buffer_new_and_alloc_ptr(1, &byte), nullptr);
    GstBuffer* plain = gst_buffer_new_and_alloc(16);
    EXPECT_NE(plain, nullptr);
    gst_buffer_unref(plain);
    gst_buffer_unref(b);
}

TEST_F(GstBufferTest, LastReleaseFrees) {
    char data[100] = {0};
    GstBuffer* b = gst_buffer_new_and_alloc_ptr(sizeof data, data);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(gst_buffer_ref(b), 2);
    EXPECT_EQ(gst_buffer_unref(b), 1);
    EXPECT_EQ(gst_buffer_size(), m_size + 100);
    EXPECT_EQ(gst_buffer_unref(b), 0);
    EXPECT_EQ(gst_buffer_size(), m_size);
    EXPECT_EQ(gst_buffer_alloc_count(), m_count);
}

TEST_F(GstBufferTest, CountingErrorsAreLoggedAndFreeNothing) {
    // A header whose count is already spent (as after its last release): the next release
    // must not free or count anything.
    GstBuffer spent;
    memset(&spent, 0, sizeof spent);
    spent.block = &spent;
    spent.data = reinterpret_cast<unsigned char*>(&spent) + GST_BUFFER_HEADER_SIZE;
    spent.size = 100;
    CLogCapture log;
    EXPECT_EQ(gst_buffer_unref(&spent), -1);
    EXPECT_TRUE(log.Contains("invalid ref -1\n")) << log.Text();
    EXPECT_EQ(gst_buffer_ref(&spent), 0);
    EXPECT_TRUE(log.Contains("wrong ref count 0\n")) << log.Text();

    // Last reference of a header without its block pointer: reported, nothing freed.
    GstBuffer broken;
    memset(&broken, 0, sizeof broken);
    broken.ref_count = 1;
    EXPECT_EQ(gst_buffer_unref(&broken), 0);
    EXPECT_TRUE(log.Contains("request double free or corruption")) << log.Text();
    EXPECT_EQ(gst_buffer_unref(nullptr), -1);
}

TEST_F(GstBufferTest, ThreadsShareBuffersAndCountersStayExact) {
    constexpr int kThreads = 8, kRounds = 2000;
    std::vector<std::thread> threads;
    std::vector<int> bad(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &bad] {
            std::vector<unsigned char> src(5000);
            for (int i = 0; i < kRounds; i++) {
                int len = (i * 37 + t * 101) % 5000;
                memset(src.data(), (unsigned char)(t * 16 + i), (size_t)len);
                GstBuffer* b = gst_buffer_new_and_alloc_ptr(len, src.data());
                if (!b) {
                    bad[t]++;
                    continue;
                }
                // Another holder takes and drops its reference from a second thread.
                gst_buffer_ref(b);
                std::thread other([b] { gst_buffer_unref(b); });
                other.join();
                if (len && (b->data[0] != src[0] || b->data[len - 1] != src[0])) bad[t]++;
                if (gst_buffer_unref(b) != 0) bad[t]++;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

TEST_F(GstBufferTest, UnusedStatisticsReadZero) {
    EXPECT_EQ(gst_buffer_cache(), 0);
    EXPECT_EQ(gst_buffer_count(), 0);
    EXPECT_EQ(gst_buffer_margin(nullptr), 0);
}
}  // namespace
