// The processing pipeline: representative values (with the 16-bit wrap of their sums), the status
// word and its once-a-second send, the boot-on delay, the event step's handling of the detector
// result, the choice of processor by model and the run of blocks into whole seconds.
#include "gsnr_process.h"

#include <gtest/gtest.h>

#include <functional>

#include "global_register.h"
#include "global_status.h"
#include "global_system.h"
#include "gsnr_fixture.h"
#include "gsnr_processors.h"
#include "kv_peer.h"

namespace {

// Takes one to ten samples. The last one given is repeated to fill the second, so an empty list
// has nothing to repeat. The two neighbours on each side copy the first and last sample, which
// keeps the edges flat.
st_GsnrData10Hz_5P second_of(uint32_t sec, std::initializer_list<Sample> samples) {
    Sample s10[10] = {};
    int i = 0;
    for (const Sample& s : samples) s10[i++] = s;
    for (; i < 10; ++i) s10[i] = s10[i - 1];
    return make_second(sec, s10, s10[0], s10[9]);
}

// GsnrFixture comes in as a second base, so each test gets its own GlobalData behind gbl before
// its body runs.
class GsnrProcess : public ::testing::Test, public GsnrFixture {};

TEST_F(GsnrProcess, Representative100msIsTheSampleFarthestFromThePreviousMean) {
    CRepresentativeValue r(100);
    st_GSNR_Value v = {};
    // The six samples not listed repeat {0, 0, 1000}, so the x sum is 10 - 50 + 30 = -10 and the
    // mean -1. Each axis is picked on its own: x, y and z of the result come from different
    // samples.
    auto s = second_of(10, {{10, 0, 1000}, {-50, 3, 990}, {30, -7, 1010}, {0, 0, 1000}});
    EXPECT_EQ(1, r.GetValue(s, v));
    EXPECT_EQ(-50, v.x) << "measured against 0 in the first window";
    EXPECT_EQ(-7, v.y);
    EXPECT_EQ(1010, v.z);
    EXPECT_EQ((10 - 50 + 30) / 10, r.Mean(0));
    EXPECT_EQ((3 - 7) / 10, r.Mean(1)) << "truncated toward zero";

    // Feeding the means back as samples makes every deviation 0. The result is then 0 on each
    // axis, not the sample value: z gives 0 although all samples hold 1000.
    Sample m = {r.Mean(0), r.Mean(1), r.Mean(2)};
    auto same = second_of(11, {m});
    EXPECT_EQ(1, r.GetValue(same, v));
    EXPECT_EQ(0, v.x);
    EXPECT_EQ(0, v.y);
    EXPECT_EQ(0, v.z) << "no deviation exceeds 0";
}

TEST_F(GsnrProcess, SumsWrapIn16Bits) {
    CRepresentativeValue r(100);
    st_GSNR_Value v = {};
    // Ten equal samples of 4000 sum to 40000, which is 40000 - 65536 = -25536 in 16 bits, and
    // dividing by 10 truncates to -2553. The y sum of -40000 wraps the other way, to 25536.
    auto big = second_of(10, {{4000, -4000, 3500}});
    r.GetValue(big, v);
    EXPECT_EQ((int16_t)40000 / 10, r.Mean(0)) << "40000 wraps to -25536";
    EXPECT_EQ(-2553, r.Mean(0));
    EXPECT_EQ(2553, r.Mean(1));
    EXPECT_EQ((int16_t)35000 / 10, r.Mean(2));
    // From the wrapped mean of -2553, 100 lies 2653 away and 0 lies 2553 away, so 100 wins. From
    // 4000 the distances would be 3900 and 4000, and 0 would win.
    auto zero = second_of(11, {{0, 0, 0}, {100, 0, 0}});
    r.GetValue(zero, v);
    EXPECT_EQ(100, v.x) << "measured against the wrapped mean: from a mean of 4000, 0 would lie farther";
}

TEST_F(GsnrProcess, Representative1000msClosesAWindowAtTheNextSecond) {
    CRepresentativeValue r(1000);
    // Seeded with 7 so that a call that returns 0 can be seen to leave the output alone.
    st_GSNR_Value v = {7, 7, 7};
    auto a = second_of(20, {{0, 0, 1000}, {300, -20, 1000}, {0, 0, 1000}});
    EXPECT_EQ(0, r.GetValue(a, v));
    EXPECT_EQ(7, v.x) << "untouched until a window closes";
    // The first sample of second 21 closes the window of second 20. The values and the mean
    // checked next (300 / 10 = 30) therefore belong to second 20, not to the block just passed in.
    auto b = second_of(21, {{0, 0, 1000}});
    EXPECT_EQ(1, r.GetValue(b, v));
    EXPECT_EQ(300, v.x);
    EXPECT_EQ(-20, v.y);
    EXPECT_EQ(1000, v.z);
    EXPECT_EQ(30, r.Mean(0));
}

// One row of the status table: setup changes the global state before the processor is built, and
// word is the whole 64-bit status expected, so a stray extra bit fails the case too.
struct StatusCase {
    const char* what;
    std::function<void()> setup;
    uint64_t word;
};

TEST_F(GsnrProcess, StatusWordBits) {
    const uint64_t kAcc = 0x08000000;
    const StatusCase cases[] = {
        {"idle: ACC bit only, the model's network does not follow ACC", [] {}, kAcc},
        {"forced unmount drops ACC", [] { GetGlobalStatus()->SetForceUnmount(1); }, 0},
        {"card errors pass unchanged", [] { GetGlobalStatus()->SetSDErrorInfo(0x01000000 | 0x00400000, 1); },
         kAcc | 0x01400000},
        {"GPS fix",
         [] {
             st_GPS g = {};
             g.byStatus = 1;
             GetGlobalCurData()->SetGPSValue(&g);
         },
         kAcc | 0x10000000},
        {"record type 1 recording",
         [] {
             GetGlobalRegister()->record_type = 1;
             GetGlobalSystem()->SetRecordStatus(1);
         },
         kAcc | 0x80000000ull},
        {"record type 3 recording",
         [] {
             GetGlobalRegister()->record_type = 3;
             GetGlobalSystem()->SetRecordStatus(1);
         },
         kAcc | 0x40000000},
        {"record type 3 not recording", [] { GetGlobalRegister()->record_type = 3; }, kAcc},
        {"video loss", [] { GetGlobalCurData()->SetVideoLoss(0x2); }, kAcc | 0x200 | (0x20ull << 32)},
        {"write phase", [] { GetGlobalRegister()->boot_status = 2; }, kAcc | (0x40ull << 32)},
        {"DC power loss", [] { GetGlobalStatus()->SetDC_PowerLoss(1); }, kAcc | (0x80ull << 32)},
        {"3G off outside the write phase", [] { GetGlobalSystem()->SetTemperatue_3g_off(1); }, kAcc},
        {"3G off in the write phase",
         [] {
             // The bit 0x200 of the high word needs both settings: the case before sets this one
             // alone and expects no change. The remaining 0x40 is the write phase's own bit.
             GetGlobalSystem()->SetTemperatue_3g_off(1);
             GetGlobalRegister()->boot_status = 2;
         },
         kAcc | (0x240ull << 32)},
        {"card AP mode", [] { GetGlobalRegister()->vantile_apmode = 1; }, kAcc | (0x800ull << 32)},
    };
    for (const StatusCase& c : cases) {
        // Each case starts from its own GlobalData so that no setting leaks into the next. gbl has
        // to point at it before setup runs, because the setups write through the global accessors.
        GlobalData fresh;
        gbl = &fresh;
        // Has to precede the construction of p, which reads the service type once; set later, the
        // word would stay 0.
        GetGlobalRegister()->net_service_type = 1;
        c.setup();
        CGsnrProc5P p;
        p.NetworkReportAt(1000, 0);
        EXPECT_EQ(c.word, p.StatusWord()) << c.what;
        // fresh dies at the end of this iteration, so gbl goes back to the fixture's data first.
        gbl = data();
    }
}

TEST_F(GsnrProcess, StatusSentOnceASecondUnlessItChanges) {
    GetGlobalRegister()->net_service_type = 1;
    KvPeer peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_GE(ipc_init(), 0);
    CGsnrProc5P p;
    p.NetworkReportAt(5000, 0);
    std::vector<uint8_t> f = peer.Take();
    // The checks below read 32-bit fields of the 36-byte frame: event id at offset 16, time at 24,
    // then the status word as its low half at 28 and high half at 32.
    ASSERT_EQ(36u, f.size());
    EXPECT_EQ(6u, KvPeer::u32(f, 16)) << "ipc_new_event";
    EXPECT_EQ(5000u, KvPeer::u32(f, 24));
    EXPECT_EQ(0x08000000u, KvPeer::u32(f, 28)) << "low word first";
    EXPECT_EQ(0u, KvPeer::u32(f, 32));

    // Take hands over what has arrived since the last call, so an empty result means this report
    // sent nothing.
    p.NetworkReportAt(5000, 0);
    EXPECT_TRUE(peer.Take().empty()) << "same word, same second";
    GetGlobalRegister()->boot_status = 2;
    p.NetworkReportAt(5000, 0);
    f = peer.Take();
    ASSERT_EQ(36u, f.size()) << "a changed word goes out in the same second";
    EXPECT_EQ(0x40u, KvPeer::u32(f, 32));
    p.NetworkReportAt(5001, 0);
    EXPECT_EQ(36u, peer.Take().size()) << "the same word a second later";
}

TEST_F(GsnrProcess, NoReportWithoutANetworkService) {
    KvPeer peer;
    CGsnrProc5P p;
    GetGlobalRegister()->net_service_type = 1;  // after construction: the check is taken once
    ASSERT_GE(ipc_init(), 0);
    p.NetworkReportAt(5000, 0);
    // Even the ACC bit is missing: with reporting off the word is not built at all, rather than
    // built and held back.
    EXPECT_EQ(0u, p.StatusWord());
    EXPECT_TRUE(peer.Take().empty());
}

TEST_F(GsnrProcess, BootOnBitWaitsForTheDelay) {
    GetGlobalRegister()->net_service_type = 1;
    SYS.usr_cfg.dbg_dev_net_delay_time = 30;
    CGsnrProc5P p;
    // Reports once at the given time and tells whether bit 0x40 of the high word is set. The
    // second argument is the elapsed time compared with the delay of 30: 30 is still too early, 31
    // is enough.
    auto boot_on = [&p](long now, int ongoing) {
        p.NetworkReportAt(now, ongoing);
        return (p.StatusWord() >> 32 & 0x40) != 0;
    };
    GetGlobalRegister()->boot_status = 1;
    EXPECT_FALSE(boot_on(100, 100));
    GetGlobalRegister()->boot_status = 2;
    EXPECT_FALSE(boot_on(101, 30)) << "not yet past the delay";
    EXPECT_TRUE(boot_on(102, 31));
    EXPECT_TRUE(boot_on(103, 0)) << "the flag holds through the write phase";
    // Leaving the write phase drops the bit even though 40 is past the delay, and it also resets
    // the flag, so the next write phase has to wait out the delay again.
    GetGlobalRegister()->boot_status = 1;
    EXPECT_FALSE(boot_on(104, 40));
    GetGlobalRegister()->boot_status = 2;
    EXPECT_FALSE(boot_on(105, 5)) << "cleared when the phase left write";
    EXPECT_TRUE(boot_on(106, 31));
}

// A detector that answers a given result word.
class FixedDetect : public IGsnrEventDetect {
public:
    // Starts as 0x02, the "no decision" answer, so an event step leaves the trigger word alone
    // until a test sets something else.
    int result = 0x02;
    using IGsnrEventDetect::Calc;
    // The using line above keeps the base's other Calc overloads visible, which this override
    // would otherwise hide.
    int Calc(void*) override { return result; }
};

// Opens the base's detector slot to the test. The cast in Fixed holds only if the detector was
// created there, so call it before anything else can fill m_detect.
class Proc5PWith : public CGsnrProc5P {
public:
    FixedDetect* Fixed() {
        if (!m_detect) m_detect = new FixedDetect;
        return static_cast<FixedDetect*>(m_detect);
    }
};

TEST_F(GsnrProcess, EventStepHandlesTheDetectorResult) {
    Proc5PWith p;
    CGlobalCurData* cur = GetGlobalCurData();
    // A nonzero start value is needed to tell "left alone" from "cleared" in the first two steps.
    cur->SetGSNRTrig(0x80);
    p.Fixed()->result = 0x02;
    p.OnGsnrEvent();
    EXPECT_EQ(0x80u, cur->GetGSNRTrig()) << "no decision: the word stays";
    p.Fixed()->result = 0x01;
    p.OnGsnrEvent();
    EXPECT_EQ(0u, cur->GetGSNRTrig()) << "a decision without event clears it";
    p.Fixed()->result = 0x40 | 0x10;
    p.OnGsnrEvent();
    EXPECT_EQ(0x0040u | 0x4000u, cur->GetGSNRTrig()) << "shock and right turn";
    // Detector bits are translated, not copied: 0xAC goes in and 0xB8 comes out. The new word also
    // replaces the old one, as the 0x4040 of the step before is gone.
    p.Fixed()->result = 0x04 | 0x08 | 0x20 | 0x80;
    p.OnGsnrEvent();
    EXPECT_EQ(0x10u | 0x20u | 0x08u | 0x80u, cur->GetGSNRTrig());
}

// When several bits are set a single id is returned. The cases show 0x80 before 0x40 before 0x10,
// and 0x04 before 0x08 before 0x10 before 0x20. The results 0x01 and 0x02 carry no event and give
// -1.
TEST_F(GsnrProcess, OneSoundInPriorityOrder) {
    struct {
        int bits, id;
    } cases[] = {
        {0x40 | 0x10, 23}, {0x80 | 0x40, 24}, {0x04 | 0x08, 21}, {0x08 | 0x10 | 0x20, 22},
        {0x10 | 0x20, 20}, {0x20, 34},        {0x01, -1},        {0x02, -1},
    };
    for (auto& c : cases) EXPECT_EQ(c.id, gsnr_sound_event_id(c.bits)) << std::hex << c.bits;
}

TEST_F(GsnrProcess, ProcessorChosenByModel) {
    struct {
        int model;
        const char* kind;
    } cases[] = {
        {MODEL_KL6100, "custom"},    {MODEL_MW4200D, "custom"},  {MODEL_RZ5, "custom"},
        {MODEL_CORVIN_S, "5P"},      {MODEL_PAVON, "5P"},        {MODEL_MW4200T, "velmor"},
        {MODEL_ZN3300, "hysteresis"}, {MODEL_RZ6, "hysteresis"},
    };
    for (auto& c : cases) {
        // The model has to be set before GetGSnrAlgorithm is called, since the algorithm number
        // follows from it.
        model_ctx_set_type(c.model);
        IGsnrProc* p = gsnr_proc_create(GetGSnrAlgorithm());
        ASSERT_NE(nullptr, p);
        // "5P" is the fallback label: an object of any class not listed in this chain is reported
        // as 5P, so a new processor class needs its own cast here.
        std::string kind = dynamic_cast<CGsnrProcCustom*>(p)       ? "custom"
                           : dynamic_cast<CGsnrProcVelmor*>(p)     ? "velmor"
                           : dynamic_cast<CGsnrProcHysteresis*>(p) ? "hysteresis"
                                                                   : "5P";
        EXPECT_EQ(c.kind, kind) << c.model;
        gsnr_proc_release(p);
    }
    // In this state creation returns null even for a valid algorithm number, so callers have to
    // check the pointer.
    GetGlobalRegister()->sys_status = 16;
    EXPECT_EQ(nullptr, gsnr_proc_create(1)) << "terminate now: no object";
}

TEST_F(GsnrProcess, BlocksBecomeWholeSeconds) {
    CGsnrProc5P p;
    p.Initialize();
    auto block = [](uint32_t sec, short x) {
        GsnrData10Hz b = {};
        for (int i = 0; i < 10; ++i) {
            b.ts[i].sec = sec;
            b.X[i] = x;
            b.Z[i] = 1000;
        }
        return b;
    };
    st_GSNR_Value v = {1, 1, 1};
    GetGlobalCurData()->SetGSNRValue(&v);
    GsnrData10Hz b0 = block(100, 5), b0again = block(100, 6), b1 = block(101, 300), b2 = block(102, 0);
    // A second is processed when a block of a later second arrives. b0again carries second 100
    // once more and restarts it, so 6 replaces 5, and b1 then completes it.
    p.OnNewGsnr(&b0);
    p.OnNewGsnr(&b0again);
    p.OnNewGsnr(&b1);
    GetGlobalCurData()->GetGSNRValue(&v);
    EXPECT_EQ(6, v.x) << "second 100 from the block that restarted it";
    // Completes second 101. Measured against the means of second 100, x = 300 deviates from 6 and
    // is reported, while z = 1000 equals its mean and gives 0.
    p.OnNewGsnr(&b2);
    EXPECT_EQ(101u, p.CurrentSecond().ts[0].sec);
    GetGlobalCurData()->GetGSNRValue(&v);
    EXPECT_EQ(300, v.x);
    EXPECT_EQ(0, v.z) << "a steady Z lies on the previous mean";
}

}  // namespace
