// The gyro thread's whole seconds (first second dropped, short seconds completed, long ones cut)
// and the per-second queue the driving-data writer takes them from (gaps, requests for missing or
// older seconds, capacity).
#include "gyro.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "dr_log.h"
#include "global_data.h"
#include "system_config.h"
#include "temp_root.h"

namespace {

struct S {
    uint32_t sec;
    int16_t x;
};

// `rates[k]` samples in second start+k; X numbers the samples of the stream from 1.
std::vector<S> stream(uint32_t start, const std::vector<int>& rates) {
    std::vector<S> out;
    int16_t n = 1;
    for (size_t k = 0; k < rates.size(); ++k)
        for (int i = 0; i < rates[k]; ++i) out.push_back({start + (uint32_t)k, n++});
    return out;
}

class Gyro : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&SYS, 0, sizeof SYS);
        gbl = &m_data;
        sem_init(get_sem_gbl_gyro(), 0, 1);
        gyro_queue_clear();
        gyro_ctx_reset(0);
    }
    void TearDown() override {
        sem_destroy(get_sem_gbl_gyro());
        gbl = nullptr;
    }
    // Through the thread's context, in blocks of ten (a last partial block is left out).
    void play(const std::vector<S>& s) {
        for (size_t k = 0; k + 10 <= s.size(); k += 10) {
            GyroData10Hz b;
            memset(&b, 0, sizeof b);
            for (int i = 0; i < 10; ++i) {
                b.ts[i] = {s[k + i].sec, (uint32_t)i * 1000};
                b.X[i] = s[k + i].x;
                b.Y[i] = (int16_t)(2 * s[k + i].x);
                b.Z[i] = 7;
            }
            gyro_process_block(&b);
        }
    }
    // Straight into the queue: `n` samples (a multiple of ten) of second `sec`, X = base + index.
    void put_second(uint32_t sec, int n = 100, int16_t base = 0) {
        for (int g = 0; g * 10 < n; ++g) {
            st_GyroData10Hz_5P r;
            memset(&r, 0, sizeof r);
            int in_group = n - g * 10 < 10 ? n - g * 10 : 10;
            for (int i = 0; i < 10; ++i) {
                int idx = g * 10 + (i < in_group ? i : in_group - 1);
                r.ts[i] = {sec, 0};
                r.X[i] = (int16_t)(base + idx);
            }
            gyro_queue_put_group(&r);
        }
    }
    TempRoot m_root;
    GlobalData m_data;
};

TEST_F(Gyro, FirstSecondIsDroppedAndShortSecondsAreCompleted) {
    CLogCapture log;
    play(stream(100, {40, 100, 97, 43, 100, 10}));
    st_DRV_GYRO_DATA_INFO out;
    memset(&out, 0, sizeof out);
    EXPECT_EQ(101, gyro_queue_drv_get_data(100, &out)) << "the partial first second never counts";
    EXPECT_EQ(0, out.count) << "an older request copies nothing";

    EXPECT_EQ(101, gyro_queue_drv_get_data(101, &out));
    EXPECT_EQ(100, out.count);
    EXPECT_EQ(41, out.samples[0]) << "X of the first sample of second 101";
    EXPECT_EQ(140, out.samples[99 * 3]);
    EXPECT_EQ(280, out.samples[99 * 3 + 1]);

    memset(&out, 0, sizeof out);
    EXPECT_EQ(102, gyro_queue_drv_get_data(102, &out));
    EXPECT_EQ(100, out.count) << "97 samples completed to 100";
    for (int i = 96; i < 100; ++i) EXPECT_EQ(237, out.samples[i * 3]) << "copies of the 97th sample";
    EXPECT_TRUE(log.Contains("GYRO Recovery Detect!!(97)"));

    memset(&out, 0, sizeof out);
    EXPECT_EQ(103, gyro_queue_drv_get_data(103, &out));
    EXPECT_EQ(100, out.count) << "43 samples completed group by group";
    EXPECT_EQ(280, out.samples[42 * 3]);
    EXPECT_EQ(280, out.samples[99 * 3]);
    EXPECT_EQ(104, gyro_queue_drv_get_data(104, &out));
    EXPECT_EQ(0, gyro_queue_drv_get_data(105, &out)) << "105 is still being filled";
}

TEST_F(Gyro, LongSecondKeepsItsFirstHundredSamples) {
    CLogCapture log;
    play(stream(100, {100, 103, 100, 10}));
    st_DRV_GYRO_DATA_INFO out;
    EXPECT_EQ(101, gyro_queue_drv_get_data(101, &out));
    EXPECT_EQ(100, out.count);
    EXPECT_EQ(200, out.samples[99 * 3]);
    EXPECT_TRUE(log.Contains("GYRO DATA overflow error!! 1SEC DATA COUNT : 103"));
}

TEST_F(Gyro, FivePointModelsQueueTheSamplesAroundEachSecond) {
    gyro_ctx_reset(1);
    play(stream(100, {100, 100, 100, 100, 10}));
    st_DRV_GYRO_DATA_INFO out;
    EXPECT_EQ(101, gyro_queue_drv_get_data(101, &out));
    EXPECT_EQ(0, out.before[0]) << "the first queued second has no samples before it";
    EXPECT_EQ(201, out.after[0]) << "the first two samples of the next second";
    EXPECT_EQ(202, out.after[3]);
    EXPECT_EQ(102, gyro_queue_drv_get_data(102, &out));
    EXPECT_EQ(199, out.before[0]);
    EXPECT_EQ(200, out.before[3]);
    EXPECT_EQ(201, out.samples[0]);

    gyro_queue_clear();
    gyro_ctx_reset(0);
    play(stream(200, {100, 100, 100, 10}));
    EXPECT_EQ(201, gyro_queue_drv_get_data(201, &out));
    EXPECT_EQ(0, out.before[0]) << "other models queue no neighbours";
    EXPECT_EQ(0, out.after[0]);
}

TEST_F(Gyro, QueueGapsAndRequests) {
    CLogCapture log;
    put_second(10);
    put_second(12);
    put_second(13, 10);  // 12 completes; 13 is being filled
    EXPECT_TRUE(log.Contains("frame dis-continue occure. idx(0), time_gap(2)"));
    st_DRV_GYRO_DATA_INFO out;
    memset(&out, 0, sizeof out);
    EXPECT_EQ(10, gyro_queue_drv_get_data(9, &out)) << "older than every queued second: the oldest";
    EXPECT_EQ(0, out.count);
    EXPECT_EQ(12, gyro_queue_drv_get_data(11, &out)) << "a missing second answers with the next one";
    EXPECT_EQ(0, out.count) << "and copies nothing";
    EXPECT_EQ(1, gyro_queue_peek()->q_count) << "10 was dropped as older than the request";
    EXPECT_EQ(0, gyro_queue_drv_get_data(20, &out)) << "a newer request removes every complete older second";
    EXPECT_EQ(0, gyro_queue_peek()->q_count);
    EXPECT_EQ(0, gyro_queue_drv_get_data(20, nullptr));
}

TEST_F(Gyro, QueueHoldsNineCompleteSeconds) {
    for (uint32_t s = 1; s <= 12; ++s) put_second(s);
    put_second(13, 10);
    const st_GYRO_QUEUE* q = gyro_queue_peek();
    // A new second that begins with nine complete seconds held drops the oldest: 5 to 12 are
    // left beside 13 being filled.
    EXPECT_EQ(8, q->q_count);
    st_DRV_GYRO_DATA_INFO out;
    memset(&out, 0, sizeof out);
    EXPECT_EQ(5, gyro_queue_drv_get_data(1, &out)) << "seconds 1 to 4 were dropped";
    EXPECT_EQ(5, gyro_queue_drv_get_data(5, &out));
    EXPECT_EQ(100, out.count);
    put_second(13, 90);
    EXPECT_EQ(8, q->q_count) << "13 complete beside 6 to 12";
}

}  // namespace
