// The gyro thread's whole seconds (first second dropped, short seconds completed, long ones cut)
// and the per-second queue the driving-data writer takes them from (gaps, requests for missing or
// older seconds, capacity).
#include "gyro.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "dr_log.h"
#include "global_data.h"
#include "system_config.h"
#include "temp_root.h"

namespace {

struct GyroSample {
    uint32_t sec;
    int16_t x;
};

// `rates[k]` samples in second start+k; X numbers the samples of the stream from 1.
std::vector<GyroSample> gyro_stream(uint32_t start, const std::vector<int>& rates) {
    // Numbering runs on across seconds, so expected values follow from the rates: with {40, 100,
    // ...} the second second holds X 41 to 140.
    std::vector<GyroSample> out;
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
        // The semaphore starts at 1, meaning free; at 0 the first wait on it would block.
        sem_init(get_sem_gbl_gyro(), 0, 1);
        // The queue and the thread's context outlive a test, so both are reset here; 0 selects a
        // model without the extra average points.
        gyro_queue_clear();
        gyro_ctx_reset(0);
    }
    void TearDown() override {
        sem_destroy(get_sem_gbl_gyro());
        gbl = nullptr;
    }
    // Through the thread's context, in blocks of ten (a last partial block is left out).
    void play(const std::vector<GyroSample>& s) {
        // Blocks ignore the borders of seconds. With rates {40, 100, 97, ...} the block at 230
        // carries seven samples of one second and three of the next.
        for (size_t k = 0; k + 10 <= s.size(); k += 10) {
            GyroData10Hz b;
            memset(&b, 0, sizeof b);
            for (int i = 0; i < 10; ++i) {
                b.ts[i] = {s[k + i].sec, (uint32_t)i * 1000};
                b.X[i] = s[k + i].x;
                // Y is twice X and Z is constant, so a mixed-up channel shows in the expected
                // values.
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

// The dump files a setting switches on: the blocks read, the rebuilt groups, the five-point
// records and the per-second trace, line by line; with the setting off, no file at all.
TEST_F(Gyro, DebugDumpsFollowTheSetting) {
    TempRoot root;
    root.mkdirs("/mnt/mmc0");
    const time_t t0 = 1797000000;
    // The file name stamp is built from local time, as are the times expected in the raw dump, so
    // the test does not depend on the host's time zone.
    struct tm tm;
    localtime_r(&t0, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    auto dump = [&](const char* suffix) {
        return root.read(std::string("/mnt/mmc0/gyro_dump_") + stamp + "_" + suffix + ".log");
    };
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        // Only text closed by a newline counts as a line; an unfinished tail is left out.
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            out.push_back(text.substr(at, end - at));
        return out;
    };

    SYS.usr_cfg.dbg_dev_gyro_raw_dump_enable = 0;
    gyro_dbg_open(t0);
    gyro_dbg_close();
    DIR* d = opendir(root.host("/mnt/mmc0").c_str());
    ASSERT_NE(nullptr, d);
    int files = 0;
    while (dirent* e = readdir(d)) files += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(0, files) << "setting off: no dump";

    SYS.usr_cfg.dbg_dev_gyro_raw_dump_enable = 1;
    gyro_ctx_reset(1);  // a model with the extra average points: five-point records
    gyro_dbg_open(t0);
    auto s = gyro_stream((uint32_t)t0, {100, 100, 100});
    for (size_t k = 0; k < s.size(); k += 10) {
        GyroData10Hz b;
        memset(&b, 0, sizeof b);
        for (int i = 0; i < 10; ++i) {
            // The microseconds follow the place within the second: k = 190 and i = 9 give 99 *
            // 10000, printed as .990.
            b.ts[i] = {s[k + i].sec, (uint32_t)((k % 100) + i) * 10000};
            b.X[i] = s[k + i].x;
            b.Y[i] = (int16_t)-s[k + i].x;
            b.Z[i] = 7;
        }
        gyro_take_block(&b);
    }
    gyro_dbg_close();

    char hms[16];
    snprintf(hms, sizeof hms, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    auto raw = lines(dump("raw"));
    ASSERT_EQ(300u, raw.size()) << "every sample read";
    EXPECT_EQ(std::string("[GYRO],[") + hms + ".000], 001, 1, -1, 7", raw[0]);
    EXPECT_EQ(std::string("[GYRO],[") + hms + ".990], 100, 100, -100, 7", raw[99]);
    EXPECT_EQ(0u, raw[100].find("[GYRO],[")) << raw[100];
    EXPECT_NE(std::string::npos, raw[100].find(".000], 001, 101, -101, 7")) << "the count starts again";

    auto rebuild = lines(dump("rebuild"));
    ASSERT_EQ(200u, rebuild.size()) << "the first second is dropped";
    EXPECT_NE(std::string::npos, rebuild[0].find(".000], 001, 101, -101, 7")) << rebuild[0];

    auto five = lines(dump("5P"));
    // The 200 samples left after the dropped second make 20 groups, and the last is held back
    // because its following samples have not come. Each of the other 19 gives 2 + 10 + 2 lines.
    ASSERT_EQ(19u * 14, five.size()) << "every record handed on (one group late): pre, ten, post";
    EXPECT_EQ("[PRE ],[00:00:00.000], 001, 0, 0, 0", five[0]) << "the first record has no samples before";
    EXPECT_NE(std::string::npos, five[2].find(", 001, 101, -101, 7")) << five[2];
    EXPECT_EQ("[POST],[00:00:00.000], 001, 111, -111, 7", five[12]);
    EXPECT_EQ("[POST],[00:00:00.000], 002, 112, -112, 7", five[13]);
    // Neighbouring records overlap: the second group starts at 111, so its two samples before are
    // 109 and 110.
    EXPECT_EQ("[PRE ],[00:00:00.000], 001, 109, -109, 7", five[14]);

    auto trace = lines(dump("1sec"));
    // The same 19 groups of ten, without the neighbouring points.
    ASSERT_EQ(190u, trace.size()) << "each sample handed on";
    EXPECT_EQ("[" + std::to_string(t0 + 1) + ".000] 0, 0, 0, 101, -101, 7", trace[0]);
    SYS.usr_cfg.dbg_dev_gyro_raw_dump_enable = 0;
}

TEST_F(Gyro, FirstSecondIsDroppedAndShortSecondsAreCompleted) {
    CLogCapture log;
    // The closing 10 samples of second 105 are there to push second 104 through, as a second is
    // handed on only once later samples arrive.
    play(gyro_stream(100, {40, 100, 97, 43, 100, 10}));
    st_DRV_GYRO_DATA_INFO out;
    memset(&out, 0, sizeof out);
    EXPECT_EQ(101, gyro_queue_drv_get_data(100, &out)) << "the partial first second never counts";
    EXPECT_EQ(0, out.count) << "an older request copies nothing";

    EXPECT_EQ(101, gyro_queue_drv_get_data(101, &out));
    EXPECT_EQ(100, out.count);
    EXPECT_EQ(41, out.samples[0]) << "X of the first sample of second 101";
    // Samples are stored as X, Y, Z triples, so index 99 * 3 is the X of the 100th sample and the
    // next entry its Y, 2 * 140.
    EXPECT_EQ(140, out.samples[99 * 3]);
    EXPECT_EQ(280, out.samples[99 * 3 + 1]);

    memset(&out, 0, sizeof out);
    EXPECT_EQ(102, gyro_queue_drv_get_data(102, &out));
    EXPECT_EQ(100, out.count) << "97 samples completed to 100";
    // Second 102 holds X 141 to 237, so its last real sample is at index 96 and the three after it
    // repeat 237.
    for (int i = 96; i < 100; ++i) EXPECT_EQ(237, out.samples[i * 3]) << "copies of the 97th sample";
    EXPECT_TRUE(log.Contains("GYRO Recovery Detect!!(97)"));

    memset(&out, 0, sizeof out);
    EXPECT_EQ(103, gyro_queue_drv_get_data(103, &out));
    EXPECT_EQ(100, out.count) << "43 samples completed group by group";
    // Second 103 holds X 238 to 280: index 42 is its last real sample, and everything up to index
    // 99 repeats it.
    EXPECT_EQ(280, out.samples[42 * 3]);
    EXPECT_EQ(280, out.samples[99 * 3]);
    EXPECT_EQ(104, gyro_queue_drv_get_data(104, &out));
    EXPECT_EQ(0, gyro_queue_drv_get_data(105, &out)) << "105 is still being filled";
}

TEST_F(Gyro, LongSecondKeepsItsFirstHundredSamples) {
    CLogCapture log;
    play(gyro_stream(100, {100, 103, 100, 10}));
    st_DRV_GYRO_DATA_INFO out;
    EXPECT_EQ(101, gyro_queue_drv_get_data(101, &out));
    EXPECT_EQ(100, out.count);
    // Second 101 holds X 101 to 203; the hundredth is 200, and 201 to 203 are cut.
    EXPECT_EQ(200, out.samples[99 * 3]);
    EXPECT_TRUE(log.Contains("GYRO DATA overflow error!! 1SEC DATA COUNT : 103"));
}

TEST_F(Gyro, FivePointModelsQueueTheSamplesAroundEachSecond) {
    gyro_ctx_reset(1);
    play(gyro_stream(100, {100, 100, 100, 100, 10}));
    st_DRV_GYRO_DATA_INFO out;
    EXPECT_EQ(101, gyro_queue_drv_get_data(101, &out));
    EXPECT_EQ(0, out.before[0]) << "the first queued second has no samples before it";
    // Neighbours are stored as triples too, so after[3] is the X of the second one.
    EXPECT_EQ(201, out.after[0]) << "the first two samples of the next second";
    EXPECT_EQ(202, out.after[3]);
    EXPECT_EQ(102, gyro_queue_drv_get_data(102, &out));
    EXPECT_EQ(199, out.before[0]);
    EXPECT_EQ(200, out.before[3]);
    EXPECT_EQ(201, out.samples[0]);

    // Seconds left over from the first stream would otherwise still be queued, and the context
    // would keep its five-point setting.
    gyro_queue_clear();
    gyro_ctx_reset(0);
    play(gyro_stream(200, {100, 100, 100, 10}));
    EXPECT_EQ(201, gyro_queue_drv_get_data(201, &out));
    // The structure still holds neighbours from the previous call, so these zeros show that the
    // queue writes the fields even when it has none.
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
    // Only complete seconds are counted: 12 is left, and 13 with its ten samples is not included.
    EXPECT_EQ(1, gyro_queue_peek()->q_count) << "10 was dropped as older than the request";
    EXPECT_EQ(0, gyro_queue_drv_get_data(20, &out)) << "a newer request removes every complete older second";
    EXPECT_EQ(0, gyro_queue_peek()->q_count);
    EXPECT_EQ(0, gyro_queue_drv_get_data(20, nullptr));
}

TEST_F(Gyro, QueueHoldsNineCompleteSeconds) {
    // Dropping begins with second 10, which finds 1 to 9 complete and removes 1. Seconds 11, 12
    // and 13 remove 2, 3 and 4 in the same way.
    for (uint32_t s = 1; s <= 12; ++s) put_second(s);
    put_second(13, 10);
    // This points at the live queue, so the later check reads the count after the changes made in
    // between.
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
    // The 90 samples bring second 13 to 100, which completes it without a later second. The count
    // stays at 8 because 5 left the queue when it was collected.
    EXPECT_EQ(8, q->q_count) << "13 complete beside 6 to 12";
}

}  // namespace
