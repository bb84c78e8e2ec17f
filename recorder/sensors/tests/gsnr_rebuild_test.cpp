// Second alignment of the G-sensor stream and the parking-mode detector, alone and inside the
// event detection's real processing strategies.
#include "gsnr_rebuild.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "dr_log.h"
#include "global_data.h"
#include "global_register.h"
#include "global_system.h"
#include "gsnr_process.h"
#include "gsnr_processors.h"
#include "model.h"
#include "system_config.h"
#include "temp_root.h"

namespace {

// One raw sample of a test stream. Only X is kept, because block_at derives Y and Z from it.
struct S {
    uint32_t sec, usec;
    int16_t x;
};

// `rates[k]` samples in second start+k; X numbers the samples of the whole stream.
std::vector<S> stream(uint32_t start, const std::vector<int>& rates) {
    std::vector<S> out;
    // One running number over the whole stream, not restarted per second, so a lost, repeated or
    // reordered sample shows up in X. It is 16 bits wide, which limits a stream to 32768 distinct
    // numbers.
    int16_t n = 0;
    // Stamps lie 10 ms apart within a second. In a second of 103 samples the last usec is 1020000
    // while sec stays the same, so sec alone tells which second a sample belongs to.
    for (size_t k = 0; k < rates.size(); ++k)
        for (int i = 0; i < rates[k]; ++i) out.push_back({start + (uint32_t)k, (uint32_t)(i * 10000), n++});
    return out;
}

// The caller must leave ten samples from `from` on, as there is no bounds check here. Y mirrors X
// and Z is constant, so X alone identifies a sample.
GsnrData10Hz block_at(const std::vector<S>& s, size_t from) {
    GsnrData10Hz b;
    memset(&b, 0, sizeof b);
    for (int i = 0; i < 10; ++i) {
        const S& v = s[from + i];
        b.ts[i] = {v.sec, v.usec};
        b.X[i] = v.x;
        b.Y[i] = (int16_t)-v.x;
        b.Z[i] = 1000;
    }
    return b;
}

// Feeds whole blocks and takes every finished group after each; returns them with the number
// of the block that finished them.
std::vector<std::pair<size_t, st_GsnrData10Hz_5P>> run(const std::vector<S>& s) {
    // The buffer and the queue start zeroed and live across all blocks of a stream: samples
    // waiting for their group or their neighbours are carried from one call to the next.
    st_GData10Hz_5P_Buf buf;
    memset(&buf, 0, sizeof buf);
    st_GsnrGroupQueue q;
    memset(&q, 0, sizeof q);
    std::vector<std::pair<size_t, st_GsnrData10Hz_5P>> out;
    // A tail of fewer than ten samples is never fed: of 295 samples, 29 blocks go in and the last
    // five stay out.
    for (size_t k = 0; k + 10 <= s.size(); k += 10) {
        GsnrData10Hz b = block_at(s, k);
        int n = gdata_rebuild(&b, &buf, &q);
        st_GsnrData10Hz_5P g;
        int taken = 0;
        // The queue is emptied after every block. Otherwise groups left over from an earlier call
        // would break the comparison of the call's count with the number taken.
        while (gdata_rebuild_take(&q, &g)) {
            out.emplace_back(k / 10, g);
            ++taken;
        }
        EXPECT_EQ(n, taken) << "the call's count is what the queue gives";
    }
    return out;
}

// The pointer leads into the caller's vector and is valid only as long as that vector is
// unchanged. Null means that no group starts with x0.
const st_GsnrData10Hz_5P* group_from(const std::vector<std::pair<size_t, st_GsnrData10Hz_5P>>& groups, int16_t x0) {
    for (auto& p : groups)
        if (p.second.X[0] == x0) return &p.second;
    return nullptr;
}

TEST(GsnrRebuild, WholeSecondsGiveTenGroupsEachWithTheirNeighbours) {
    CLogCapture log;
    auto s = stream(1000, {100, 100, 100});
    auto groups = run(s);
    // 300 samples make 30 blocks. A group needs the two samples after it, which arrive with the
    // next block, so the group 290-299 is still waiting when the stream ends.
    ASSERT_EQ(29u, groups.size()) << "one group per block, two samples late; nothing before the first";
    EXPECT_FALSE(log.Contains("Rebuilding"));
    for (size_t g = 0; g < groups.size(); ++g) {
        const st_GsnrData10Hz_5P& o = groups[g].second;
        // Group g is finished by block g + 1: samples 0-9 come out when block 1 brings samples 10
        // and 11.
        EXPECT_EQ(g + 1, groups[g].first);
        int16_t first = (int16_t)(g * 10);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(first + i, o.X[i]);
            EXPECT_EQ(o.ts[0].sec, o.ts[i].sec) << "a group never straddles a second";
        }
        EXPECT_EQ(first + 10, o.nextX[0]);
        EXPECT_EQ(first + 11, o.nextX[1]);
        if (g > 0) {
            EXPECT_EQ(first - 2, o.prevX[0]);
            EXPECT_EQ(first - 1, o.prevX[1]);
        }
    }
}

TEST(GsnrRebuild, ShortSecondIsPaddedWithItsLastSample) {
    CLogCapture log;
    // 295 samples: the short second 1001 holds numbers 100 to 194, and second 1002 starts at 195
    // in the middle of a block.
    auto s = stream(1000, {100, 95, 100});
    auto groups = run(s);
    // Block 19 holds samples 190-199: 190-194 end the short second, 195 begins the next. Two
    // groups finish in that call (180-189, then the padded one), and both come out.
    auto it = std::find_if(groups.begin(), groups.end(), [](const auto& p) { return p.first == 19; });
    ASSERT_NE(groups.end(), it);
    EXPECT_EQ(180, it->second.X[0]);
    // run() keeps the order in which groups were taken, so the second group of the same call is
    // the next element. The assertion stops the test before an end iterator is read.
    ASSERT_NE(groups.end(), ++it);
    EXPECT_EQ(19u, it->first);
    const st_GsnrData10Hz_5P& o = it->second;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(190 + i, o.X[i]);
    for (int i = 5; i < 10; ++i) {
        EXPECT_EQ(194, o.X[i]) << "padded with the 95th sample";
        EXPECT_EQ(s[194].usec, o.ts[i].usec) << "time stamp included";
        EXPECT_EQ(1001u, o.ts[i].sec);
    }
    EXPECT_EQ(188, o.prevX[0]);
    EXPECT_EQ(195, o.nextX[0]) << "the next second's first two samples";
    EXPECT_EQ(196, o.nextX[1]);
    EXPECT_TRUE(log.Contains("Rebuilding G-Sensor"));
}

TEST(GsnrRebuild, LongSecondYieldsAnEleventhGroup) {
    // The long second holds numbers 100 to 202. Ten groups use up 100-199, and the three left
    // over, 200-202, need a group of their own before 203 opens the next second.
    auto s = stream(1000, {100, 103, 100});
    auto groups = run(s);
    const st_GsnrData10Hz_5P* o = group_from(groups, 200);
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(202, o->X[2]);
    for (int i = 3; i < 10; ++i) EXPECT_EQ(202, o->X[i]) << "three real samples and seven copies";
    EXPECT_EQ(1001u, o->ts[9].sec);
    EXPECT_EQ(203, o->nextX[0]);
}

// Every real sample goes out exactly once, in order, in groups that never straddle a second,
// each with the true neighbours of its group; copies only pad the end of a short second. Second
// lengths around 100 at every phase of the blocks against the seconds.
TEST(GsnrRebuild, EverySampleGoesOutOnceWhateverTheSecondLength) {
    for (int len : {91, 95, 99, 101, 103}) {
        for (int phase = 0; phase < 10; ++phase) {
            auto s = stream(1000, {100, len, len, 100, len, 100});
            // Dropping the first samples shifts the blocks against the seconds: with phase 3 the
            // first block holds numbers 3 to 12. It also shortens the first second to 97 samples.
            s.erase(s.begin(), s.begin() + phase);
            auto groups = run(s);
            SCOPED_TRACE(::testing::Message() << "second of " << len << " samples, phase " << phase);
            int16_t next = s.front().x;
            const st_GsnrData10Hz_5P* prev = nullptr;
            for (auto& p : groups) {
                const st_GsnrData10Hz_5P& g = p.second;
                for (int i = 0; i < 10; ++i) {
                    EXPECT_EQ(g.ts[0].sec, g.ts[i].sec) << "a group never straddles a second";
                    // X numbers are unique in the stream, so a sample equal to its predecessor in
                    // both X and usec can only be a padding copy. Copies do not advance `next`.
                    if (i > 0 && g.X[i] == g.X[i - 1] && g.ts[i].usec == g.ts[i - 1].usec) continue;  // padding
                    // Stops at the first gap or repeat, since after one mismatch every later
                    // number would be reported as well.
                    ASSERT_EQ(next, g.X[i]) << "group of block " << p.first << ", sample " << i;
                    ++next;
                }
                if (prev) {
                    EXPECT_EQ(prev->X[8], g.prevX[0]);
                    EXPECT_EQ(prev->X[9], g.prevX[1]);
                    EXPECT_EQ(g.X[0], prev->nextX[0]);
                    EXPECT_EQ(g.X[1], prev->nextX[1]);
                }
                prev = &g;
            }
            // The margin covers the group still waiting for its neighbours and a tail too short
            // for a block. With length 91 and phase 0 the last number is 572, numbers 570-572 are
            // never fed, and `next` must reach 552.
            EXPECT_GE(next, s.back().x - 20) << "nothing held back but the last group";
        }
    }
}

// ---- parking --------------------------------------------------------------------------------

class Parking : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&SYS, 0, sizeof SYS);
        model_init();
        // The global accessors work on this fixture's own data. TearDown clears the pointer before
        // m_data is destroyed.
        gbl = &m_data;
        User_Config& c = SYS.usr_cfg;
        c.gsnr_parking_detect_duration = 1;  // 6000 quiet samples
        c.gsnr_parking_detect_gvalue = 50;
        c.gsnr_wakeup_slope_enable = 1;
        c.gsnr_wakeup_slope_dur = 2;
        c.gsnr_wakeup_slope_th = 20;
        c.gsnr_wakeup_tap_enable = 1;
        c.gsnr_wakeup_tap_quiet = 1;
        c.gsnr_wakeup_tap_shock = 0;
        c.gsnr_wakeup_tap_th = 10;
        c.parking_mode_enable = 1;
        // Quiet samples are counted in this state. With the value 1 the count stands still, which
        // a test below relies on.
        GetGlobalRegister()->boot_status = 2;
    }
    void TearDown() override {
        gbl = nullptr;
        memset(&SYS, 0, sizeof SYS);
        model_init();
    }
    // `n` groups of constant values (quiet), or swinging by `swing` mg on X every sample.
    void feed(CParkingMode& p, int n, int swing = 0) {
        for (int k = 0; k < n; ++k) {
            st_GsnrData10Hz_5P g;
            memset(&g, 0, sizeof g);
            for (int i = 0; i < 10; ++i) {
                g.ts[i] = {m_sec, (uint32_t)i * 10000};
                // All ten samples of a group carry the same X, so a change appears only between
                // groups: one group of 400 after quiet ones is a single step from 0 to 400. prevX
                // and nextX stay zero.
                g.X[i] = (int16_t)swing;
                g.Z[i] = 1000;
            }
            // Ten groups share one value of sec. Tick and second are members, so time runs on from
            // one feed call to the next.
            if (++m_tick % 10 == 0) ++m_sec;
            p.Process(&g);
        }
    }
    TempRoot m_root;
    GlobalData m_data;
    uint32_t m_sec = 2000000000;
    int m_tick = 0;
};

TEST_F(Parking, QuietPeriodThenMovementSwitchTheRecordMode) {
    CLogCapture log;
    CParkingMode p;
    ASSERT_EQ(PARKING_ACTION_RECORD_MODE, p.ActionType());
    EXPECT_EQ(6000, p.Limit()) << "minutes x 6000 samples";
    EXPECT_FALSE(m_root.exists("/sys/devices/virtual/input/input1/enable_int")) << "no wake-up set-up";
    // 599 groups are 5990 samples, one group below the limit, so the single group after it hits
    // the switch exactly.
    feed(p, 599);
    EXPECT_EQ(0, p.Mode());
    EXPECT_EQ(5990, p.QuietCount());
    feed(p, 1);
    EXPECT_EQ(1, p.Mode()) << "parked after 6000 quiet samples";
    EXPECT_TRUE(log.Contains("REC_MODE: [DRIVING_MODE] -> [PARKING_MODE]"));
    feed(p, 10);  // the driving trigger fills its window first
    feed(p, 1, 400);
    EXPECT_EQ(0, p.Mode()) << "driving again after a run of five moving samples";
    EXPECT_TRUE(log.Contains("REC_MODE: [PARKING_MODE] -> [DRIVING_MODE]"));
}

TEST_F(Parking, MovementRestartsTheQuietCountAndNothingCountsBeforeTheWritePhase) {
    CParkingMode p;
    feed(p, 300);
    feed(p, 1, 400);
    EXPECT_LT(p.QuietCount(), 100) << "a moving sample restarts the count";
    GetGlobalRegister()->boot_status = 1;
    // The 700 groups that follow hold 7000 samples, more than the 6000 needed to park, so an
    // unchanged count shows that none of them was counted.
    int before = p.QuietCount();
    feed(p, 700);
    EXPECT_EQ(before, p.QuietCount());
    EXPECT_EQ(0, p.Mode());

    SYS.usr_cfg.gsnr_parking_detect_duration = 0;
    GetGlobalRegister()->boot_status = 2;
    CParkingMode off;
    feed(off, 700);
    EXPECT_EQ(0, off.QuietCount()) << "a duration of 0 switches the detector off";
}

// A threshold of 0 would arm no axis and park a moving vehicle: it takes the default 50 mg.
TEST_F(Parking, ZeroThresholdTakesTheDefault) {
    SYS.usr_cfg.gsnr_parking_detect_gvalue = 0;
    CParkingMode p;
    // X changes level every ten groups, that is every 100 samples. The 7000 samples together
    // exceed the limit, so the detector stays in driving mode only if these steps keep restarting
    // the count.
    for (int k = 0; k < 700; ++k) feed(p, 1, k % 20 < 10 ? 0 : 400);
    EXPECT_EQ(0, p.Mode()) << "a vehicle that keeps moving is never parked";
    EXPECT_LT(p.QuietCount(), 6000);
    feed(p, 700);
    EXPECT_EQ(1, p.Mode()) << "and a quiet one still is";
}

TEST_F(Parking, ShutdownActionWritesTheWakeUpValuesAndEndsTheRecorder) {
    SYS.usr_cfg.dbg_dev_parking_shutdown_enable = 1;
    const std::string dir = "/sys/devices/virtual/input/input1/";
    // The folder has to be there before the detector is built, because the wake-up files are
    // already read back before any group is fed.
    m_root.mkdirs(dir);
    CParkingMode p;
    ASSERT_EQ(PARKING_ACTION_SHUTDOWN, p.ActionType());
    EXPECT_EQ("8 1\n", m_root.read(dir + "enable_int")) << "the tap interrupt is written last";
    EXPECT_EQ("2\n", m_root.read(dir + "slope_duration"));
    EXPECT_EQ("20\n", m_root.read(dir + "slope_threshold"));
    EXPECT_EQ("1\n", m_root.read(dir + "tap_quiet"));
    EXPECT_EQ("0\n", m_root.read(dir + "tap_shock"));
    EXPECT_EQ("10\n", m_root.read(dir + "tap_threshold"));
    feed(p, 600);
    EXPECT_EQ(1, p.ShutdownFired());
    EXPECT_EQ(SYS_STATUS_TERMINATE, (int)GetGlobalRegister()->sys_status);
    EXPECT_EQ(6, (int)GetGlobalRegister()->terminate_reason);
    EXPECT_EQ(SHUTDOWN_GSENSOR, GetGlobalSystem()->ShutDown_GetMode());
}

// A reboot already asked for keeps its reason, but the parking shutdown still raises the
// board's mode, so the board powers off instead of restarting.
TEST_F(Parking, ShutdownDuringARebootRequestStillRaisesTheMode) {
    SYS.usr_cfg.dbg_dev_parking_shutdown_enable = 1;
    m_root.mkdirs("/sys/devices/virtual/input/input1/");
    CParkingMode p;
    // This request comes first and stores reason 0. Without it the same feed leaves reason 6, as
    // in the test above.
    ASSERT_TRUE(reg_request_stop(0));
    feed(p, 600);
    EXPECT_EQ(1, p.ShutdownFired());
    EXPECT_EQ(0, (int)GetGlobalRegister()->terminate_reason);
    EXPECT_EQ(SHUTDOWN_GSENSOR, GetGlobalSystem()->ShutDown_GetMode());
}

// The strategies of the event detection own a detector and feed it every finished group.
TEST_F(Parking, RealStrategiesDetectParking) {
    SYS.usr_cfg.dbg_dev_parking_shutdown_enable = 1;
    for (int algorithm : {0, 1, 2, 3}) {
        // Cleared for each strategy, or the stop left by the one before would satisfy the check at
        // the end of the loop.
        GetGlobalRegister()->sys_status = 0;
        std::unique_ptr<IGsnrProc> proc(gsnr_proc_create(algorithm));
        ASSERT_NE(nullptr, proc) << algorithm;
        proc->Initialize();
        // 62 seconds give 6200 samples, 200 more than the limit, which leaves room for the samples
        // that the regrouping still holds back.
        auto s = stream(2000000000, std::vector<int>(62, 100));
        // stream() numbers the samples in X, which would be a steady drift. Zero in X, and so in
        // Y, makes the vehicle stand still.
        for (auto& v : s) v.x = 0;
        for (size_t k = 0; k + 10 <= s.size(); k += 10) {
            GsnrData10Hz b = block_at(s, k);
            proc->OnNewGsnr(&b);
        }
        EXPECT_EQ(SYS_STATUS_TERMINATE, (int)GetGlobalRegister()->sys_status) << "algorithm " << algorithm;
    }
}

}  // namespace
