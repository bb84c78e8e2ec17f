// The trigger processors: the preset tables, the speed mode and its debug setting, the e-call
// thresholds each model gets from its settings, the Z-axis switch, and which firings are raised.
#include "gsnr_processors.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "global_register.h"
#include "gsnr_fixture.h"
#include "settings_device.h"
#include "settings_event.h"
#include "settings_network.h"
#include "setting_ini.h"

namespace {

// "th/n" when minimum and maximum are equal, "th/min-max" otherwise, "-" for an unset entry.
std::string cell(int table, int level, int rule, int axis) {
    // Levels count from 1 in this file and from 0 in gsnr_preset, so level 1 reads index 0.
    const st_GSNR_PRESET& p = gsnr_preset(table, level - 1, rule, axis);
    // An entry is unset only if its threshold and both counts are zero; one with a single non-zero
    // field still prints in full.
    if (!p.threshold && !p.min_count && !p.max_count) return "-";
    std::string s = std::to_string(p.threshold) + "/" + std::to_string(p.min_count);
    if (p.max_count != p.min_count) s += "-" + std::to_string(p.max_count);
    return s;
}

// The single table uses only rule 0, on axes X, Y and Z. The other two tables add rule 1 on X,
// rule 2 on X and rule 3 on Y, in that order, so the last three cells are the two accel-brake
// rules and the turn rule.
std::string row(int table, int level) {
    if (table == GSNR_TABLE_SINGLE)
        return cell(table, level, 0, 0) + " " + cell(table, level, 0, 1) + " " + cell(table, level, 0, 2);
    return cell(table, level, 0, 0) + " " + cell(table, level, 0, 1) + " " + cell(table, level, 0, 2) + " " +
           cell(table, level, 1, 0) + " " + cell(table, level, 2, 0) + " " + cell(table, level, 3, 1);
}

TEST(GsnrPreset, TablesGolden) {
    const char* single[9] = {"600/4 600/7 800/2", "500/4 500/7 700/2", "400/4 400/7 600/2",
                             "300/4 300/7 500/2", "200/4 200/7 400/2", "200/4 200/7 300/2",
                             "200/4 200/7 200/2", "200/4 200/7 200/2", "200/4 200/7 200/2"};
    // The fifth cell is the second accel-brake rule: "500/5-7" is a threshold of 500 held for 5 to
    // 7 samples. Levels 7 to 9 leave it unset here, and the high-speed table leaves it unset at
    // all levels.
    const char* low[9] = {"950/1 950/1 1050/1 450/8 500/5-7 350/15", "900/1 900/1 1000/1 420/8 470/5-7 340/15",
                          "850/1 850/1 950/1 390/8 440/5-7 320/15",   "800/1 800/1 900/1 360/8 410/5-7 310/15",
                          "750/1 750/1 850/1 330/8 380/5-7 300/20",   "700/1 700/1 800/1 310/8 360/5-7 280/20",
                          "650/1 650/1 750/1 240/10 - 230/20",        "600/1 600/1 700/1 190/10 - 190/15",
                          "550/1 550/1 650/1 170/10 - 170/15"};
    const char* high[9] = {"1350/1 1350/1 1450/1 480/10 - 420/15", "1300/1 1300/1 1400/1 450/10 - 410/15",
                           "1250/1 1250/1 1350/1 420/10 - 380/15", "1200/1 1200/1 1300/1 390/10 - 370/15",
                           "1150/1 1150/1 1250/1 360/10 - 340/20", "1100/1 1100/1 1200/1 340/10 - 320/20",
                           "1050/1 1050/1 1150/1 270/10 - 270/20", "1000/1 1000/1 1100/1 190/10 - 220/15",
                           "950/1 950/1 1050/1 170/10 - 200/15"};
    for (int level = 1; level <= 9; ++level) {
        EXPECT_EQ(single[level - 1], row(GSNR_TABLE_SINGLE, level)) << "single " << level;
        EXPECT_EQ(low[level - 1], row(GSNR_TABLE_LOW, level)) << "low " << level;
        EXPECT_EQ(high[level - 1], row(GSNR_TABLE_HIGH, level)) << "high " << level;
    }
    // Entries outside the listed rules and axes are unset.
    for (int t = 0; t < 3; ++t)
        for (int level = 1; level <= 9; ++level) {
            // Checks two cells in one comparison: substr(1) drops the "-" of the second cell, so
            // the sum is "-" only when both are unset. A set cell such as "350/15" would leave
            // "50/15" behind and fail.
            EXPECT_EQ("-", cell(t, level, 3, 0) + cell(t, level, 3, 2).substr(1)) << t << "/" << level;
            EXPECT_EQ("-", cell(t, level, 1, 1)) << t;
            EXPECT_EQ("-", cell(t, level, 2, 2)) << t;
        }
    // Level 12 asks for index 11, past the last index 8, and must give the same row as level 9.
    EXPECT_EQ(row(GSNR_TABLE_LOW, 9), row(GSNR_TABLE_LOW, 12)) << "an index past the table takes its last level";
}

// The processors take their configuration from SYS and the speed from the global current data, so
// a test fills both before the step that depends on them.
class GsnrProcessors : public ::testing::Test, public GsnrFixture {
protected:
    // Loads setting.ini `text` on `model` into the settings record, as the start-up does.
    void Settings(int model, const std::string& text) {
        // The model is set before the parsers run because defaults differ by model: with an empty
        // text one model gets an e-call threshold of 2500 and another gets 0.
        model_ctx_set_type(model);
        // Clears what an earlier call left, so a test can load two configurations in turn without
        // keys of the first showing up in the second.
        memset(&SYS, 0, sizeof SYS);
        CPavonSettingIni ini;
        // An empty text skips the load, and the parsers then see an ini without keys and fill in
        // the defaults.
        if (!text.empty()) {
            // The stream reads the string's own buffer, so it is closed before `text` can go away.
            // Mode "rb" never writes, which is what makes the const_cast acceptable.
            FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
            ASSERT_NE(nullptr, f);
            ini.Load(f);
            fclose(f);
        }
        parse_setting_ini_device(&SYS, &ini);
        parse_setting_ini_event(&SYS, &ini);
        parse_setting_ini_dev(&SYS, &ini);
    }
    // Status 1 marks the position as valid. The value stays in the global data until the next
    // call, so one call covers all the seconds that follow.
    void SetSpeed(short kmh) {
        st_GPS g = {};
        g.byStatus = 1;
        g.wSpeed = kmh;
        GetGlobalCurData()->SetGPSValue(&g);
    }
    // Runs one second of ten equal samples (the first one may differ) through the event step.
    void Second(CGsnrProc5P& p, uint32_t sec, Sample all, Sample first) {
        Sample s10[10];
        for (Sample& s : s10) s = all;
        // Must follow the fill loop, which would otherwise overwrite it. The odd sample makes a
        // pulse one tenth of a second long.
        s10[0] = first;
        p.CurrentSecond() = make_second(sec, s10, all, all);
        // The step takes no argument: it works on the second stored through CurrentSecond() just
        // before.
        p.OnGsnrEvent();
    }
    // Covers seconds from to from + seconds - 1, so Rest(p, 100, 10) ends at 109 and the next
    // Second is 110, with no hole in time.
    void Rest(CGsnrProc5P& p, uint32_t from, int seconds) {
        for (int k = 0; k < seconds; ++k) Second(p, from + k, {0, 0, 1000}, {0, 0, 1000});
    }
};

// Accepts a null detector and returns null for it, as for a name that is not there. Tests that use
// the result directly rely on the trigger being present.
CGSnrTrig* find(CGsnrEventDetectOrva* d, const char* name) {
    for (int i = 0; d && i < d->Count(); ++i)
        if (std::string(d->Trig(i)->Name()) == name) return d->Trig(i);
    return nullptr;
}

TEST_F(GsnrProcessors, SpeedModeSwitchesWithHysteresis) {
    CGsnrProcHysteresis p;
    struct {
        short speed;
        int mode;
    } steps[] = {{0, 1}, {19, 1}, {20, 2}, {11, 2}, {19, 2}, {10, 1}, {15, 1}, {200, 2}, {-5, 1}};
    // One object takes the steps in order, since the mode depends on the one before. It rises to 2
    // at 20 and falls back to 1 at 10; between them it holds, so 19 gives 1 on the way up and 2 on
    // the way down. A negative speed counts as low.
    for (auto& s : steps) {
        p.UpdateSpeedMode(s.speed);
        EXPECT_EQ(s.mode, p.SpeedMode()) << s.speed;
    }
}

TEST_F(GsnrProcessors, DebugSpeedModeFixesTheTable) {
    for (int fixed : {1, 2}) {
        SYS.usr_cfg.dbg_dev_gsnr_speed_mode = fixed;
        CGsnrProcHysteresis p;
        // 25 and 5 lie beyond both switching points of the hysteresis, so without the setting the
        // mode would change along the way.
        for (short speed : {0, 25, 5, 120}) {
            p.UpdateSpeedMode(speed);
            EXPECT_EQ(fixed, p.SpeedMode()) << fixed << " at " << speed;
        }
    }
}

TEST_F(GsnrProcessors, HysteresisBuildsFromTheLevels) {
    // The X, Y and Z in these keys do not name sensor axes: ACCSENX is the shock level, ACCSENY
    // the accel-brake level and ACCSENZ the cornering level. Three different levels show that each
    // key reaches its own rule.
    Settings(MODEL_ZN3300, "[DEVICE]\r\nACCSEN=10\r\nACCSENX=2\r\nACCSENY=7\r\nACCSENZ=9\r\n");
    CGsnrProcHysteresis p;
    p.Initialize();
    ASSERT_NE(nullptr, p.Low());
    ASSERT_NE(nullptr, p.High());
    EXPECT_EQ(nullptr, p.Detector());
    // ACCEL-BRAKE2 is still among the four although level 7 has no entry for it; its counts are
    // simply 0.
    EXPECT_EQ(4, p.Low()->Count()) << "no e-call trigger on this model";
    EXPECT_EQ(900, find(p.Low(), "SHOCK")->Threshold(0)) << "shock level 2";
    EXPECT_EQ(240, find(p.Low(), "ACCEL-BRAKE1")->Threshold(0)) << "accel-brake level 7";
    EXPECT_EQ(0, find(p.Low(), "ACCEL-BRAKE2")->MinCount(0)) << "level 7 has no second rule";
    // The high-speed table has 200 on Y at level 9 and the low-speed table 170, so this also shows
    // that the right table was used.
    EXPECT_EQ(200, find(p.High(), "TURN")->Threshold(1)) << "cornering level 9";
    EXPECT_EQ(5, find(p.High(), "TURN")->PositiveCode()) << "left";
    EXPECT_EQ(4, find(p.High(), "TURN")->NegativeCode()) << "right";

}

TEST_F(GsnrProcessors, SingleTableWithoutSpeedAdjustment) {
    // GSSPEED=0 replaces the low and high pair by one detector with a single trigger. Its values
    // come from the single table, where level 9 reads "200/4 200/7 200/2".
    Settings(MODEL_ZN3300, "[DEVICE]\r\nGSSPEED=0\r\nACCSEN=10\r\nACCSENX=9\r\n");
    ASSERT_EQ(0, SYS.usr_cfg.gsspeed);
    CGsnrProcHysteresis p;
    p.Initialize();
    EXPECT_EQ(nullptr, p.Low());
    ASSERT_NE(nullptr, p.Single());
    EXPECT_STREQ("Simple", p.Single()->Name());
    ASSERT_EQ(1, p.Single()->Count());
    CGSnrTrig* shock = p.Single()->Trig(0);
    EXPECT_EQ(200, shock->Threshold(0));
    EXPECT_EQ(7, shock->MinCount(1));
    EXPECT_EQ(200, shock->Threshold(2)) << "level 9 as levels 7 and 8";
}

// E-call thresholds as each model's settings give them, without any key in setting.ini.
TEST_F(GsnrProcessors, EcallDefaultsPerModel) {
    struct {
        int model;
        int ecallTriggers;  // one per detector, or none
        int threshold;
    } cases[] = {
        {MODEL_KL6100, 2, 0}, {MODEL_MW4200D, 2, 0}, {MODEL_RZ5, 2, 0}, {MODEL_MW4200T, 2, 2500},
        {MODEL_ZN3300, 0, 0}, {MODEL_RZ6, 0, 0},
    };
    for (auto& c : cases) {
        Settings(c.model, "");
        // The factory picks the class, so the choice is tested too: the cast below gives null
        // unless the processor is a CGsnrProcHysteresis or derives from it.
        IGsnrProc* proc = gsnr_proc_create(GetGSnrAlgorithm());
        proc->Initialize();
        auto* p = dynamic_cast<CGsnrProcHysteresis*>(proc);
        ASSERT_NE(nullptr, p) << c.model;
        int found = 0;
        for (CGsnrEventDetectOrva* d : {p->Low(), p->High()}) {
            CGSnrTrig* e = find(d, "ECALL");
            // Models without an e-call trigger skip the threshold check, so the 0 in their table
            // row is only a filler. For the first three models 0 is a checked value: the trigger
            // exists with a threshold of 0.
            if (!e) continue;
            ++found;
            for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(c.threshold, e->Threshold(axis)) << c.model;
        }
        EXPECT_EQ(c.ecallTriggers, found) << c.model;
        gsnr_proc_release(proc);
    }
}

TEST_F(GsnrProcessors, CustomWithoutZAxisWatchesNoZ) {
    // Both e-call keys are given, but with Z_AXIS_USE=0 only X keeps its 3000 and Z becomes 0: the
    // switch wins over an explicit threshold.
    Settings(MODEL_KL6100, "[DEVICE]\r\nZ_AXIS_USE=0\r\nGSENSOR_T_ECALL_X=3000\r\nGSENSOR_T_ECALL_Z=3000\r\n");
    CGsnrProcCustom preset;
    preset.Initialize();
    EXPECT_EQ(3000, preset.EcallX());
    EXPECT_EQ(0, preset.EcallZ());
    // A trigger counts as watching Z only if its threshold and both counts are non-zero, so a
    // single zero among the three is enough to pass.
    for (CGsnrEventDetectOrva* d : {preset.Low(), preset.High()})
        for (int i = 0; i < d->Count(); ++i)
            EXPECT_FALSE(d->Trig(i)->Threshold(2) && d->Trig(i)->MinCount(2) && d->Trig(i)->MaxCount(2))
                << d->Trig(i)->Name();

    // With GSCUSTOM=1 the rules come from the settings and not from the preset tables. The text
    // holds no threshold keys, so the values checked below are defaults. Accel-brake is one
    // trigger here, not a numbered pair.
    Settings(MODEL_KL6100, "[DEVICE]\r\nZ_AXIS_USE=0\r\nGSCUSTOM=1\r\nGSSPEED=0\r\n");
    CGsnrProcCustom custom;
    custom.Initialize();
    EXPECT_EQ(nullptr, custom.High()) << "no speed adjustment: the low-speed rules only";
    ASSERT_NE(nullptr, custom.Low());
    EXPECT_EQ(4, custom.Low()->Count()) << "SHOCK, ACCEL-BRAKE, TURN, ECALL";
    CGSnrTrig* shock = find(custom.Low(), "SHOCK");
    EXPECT_EQ(600, shock->Threshold(0));
    EXPECT_EQ(4, shock->MinCount(0));
    EXPECT_EQ(7, shock->MaxCount(1));
    EXPECT_EQ(0, shock->Threshold(2));
    EXPECT_EQ(190, find(custom.Low(), "ACCEL-BRAKE")->Threshold(0));
    EXPECT_EQ(15, find(custom.Low(), "TURN")->MinCount(1));
}

TEST_F(GsnrProcessors, HighImpactOnlyKeepsTheShockRules) {
    // GS_HIGHIMPACT_ONLY drops the accel-brake and turn triggers from both detectors. Speed
    // adjustment stays on because GSSPEED is absent, hence a low and a high detector.
    Settings(MODEL_RZ5, "[DEVICE]\r\nGS_HIGHIMPACT_ONLY=1\r\nGSCUSTOM=1\r\n");
    CGsnrProcCustom p;
    p.Initialize();
    for (CGsnrEventDetectOrva* d : {p.Low(), p.High()}) {
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(2, d->Count()) << "SHOCK and ECALL";
        EXPECT_NE(nullptr, find(d, "SHOCK"));
    }
    EXPECT_EQ(900, find(p.High(), "SHOCK")->Threshold(0)) << "THRESHOLD_X_HIGH";
}

TEST_F(GsnrProcessors, FiringsOfTheSelectedTableAreRaisedOnce) {
    Settings(MODEL_ZN3300, "");  // level 5: low shock 750, high shock 1150
    CGsnrProcHysteresis p;
    p.Initialize();
    CGlobalCurData* cur = GetGlobalCurData();
    SetSpeed(0);
    Rest(p, 100, 10);
    // 1200 on X exceeds both 750 and 1150, and shock on X needs a count of only 1 in both tables,
    // so one sample is enough.
    Second(p, 110, {0, 0, 1000}, {1200, 0, 1000});  // both tables fire
    Second(p, 111, {0, 0, 1000}, {0, 0, 1000});
    // Bit 0 is also set when nothing is raised, as the check further down shows; bit 6 is the
    // shock. The global trigger word has no such bit 0, hence 0x40 there.
    EXPECT_EQ(1 | 1 << 6, p.LastPostBits()) << "one shock, from the low-speed table";
    EXPECT_EQ(0x40u, cur->GetGSNRTrig());
    timeval tv;
    short x, y, z;
    // A firing kept in the unselected detector could be raised late, after a change of speed. A
    // return of 0 means that none waits.
    EXPECT_EQ(0, p.High()->GetTrigInfo(tv, x, y, z)) << "the other table's firing was dropped";

    Rest(p, 112, 10);
    // 60 is above the switching point of 20, so the high-speed table applies. The 900 that follows
    // exceeds its low-speed counterpart of 750 but not 1150.
    SetSpeed(60);
    Second(p, 122, {0, 0, 1000}, {900, 0, 1000});  // only the low-speed table fires
    EXPECT_EQ(GSNR_SPEED_HIGH, p.SpeedMode());
    Second(p, 123, {0, 0, 1000}, {0, 0, 1000});
    EXPECT_EQ(1, p.LastPostBits()) << "nothing raised at high speed";
    EXPECT_EQ(0u, cur->GetGSNRTrig());
}

TEST_F(GsnrProcessors, FiringsSkippedDuringTheCardsPhoneAccess) {
    Settings(MODEL_MW4200T, "");
    CGsnrProcVelmor p;
    p.Initialize();
    Rest(p, 100, 10);
    // Both fields are set for the phone access. The pulse of 2600 is above this model's default
    // e-call threshold of 2500, so only the access keeps it from being raised.
    GetGlobalRegister()->vantile_access_mode = VANTILE_SP_ACCESS;
    GetGlobalRegister()->vantile_sp_access_type = 1;
    Second(p, 110, {0, 0, 1000}, {2600, 0, 1000});
    Second(p, 111, {0, 0, 1000}, {0, 0, 1000});
    EXPECT_EQ(1, p.LastPostBits());
    EXPECT_EQ(0u, GetGlobalCurData()->GetGSNRTrig());

    // The skipped firing is not made up for once access ends: only the new pulse is raised. The
    // trigger did run during the access, so the shock's blind time started then. The pulse of
    // -2600 shows that the threshold applies to both signs.
    GetGlobalRegister()->vantile_access_mode = 0;
    Second(p, 112, {0, 0, 1000}, {-2600, 0, 1000});  // e-call has no blind time
    Second(p, 113, {0, 0, 1000}, {0, 0, 1000});
    EXPECT_EQ(1 | 1 << 7, p.LastPostBits()) << "the shock trigger is still blind";
    EXPECT_EQ(0x80u, GetGlobalCurData()->GetGSNRTrig());
}

TEST_F(GsnrProcessors, SimpleProcessorKeepsSeparateAccelAndBrake) {
    Settings(MODEL_ZN3300, "[DEVICE]\r\nACCSEN=10\r\nACCSENX=1\r\n");
    CGsnrProcSimple p;
    p.Initialize();
    auto* d = static_cast<CGsnrEventDetectOrva*>(p.Detector());
    ASSERT_EQ(4, d->Count());
    EXPECT_EQ(3, find(d, "BRAKE")->PositiveCode());
    EXPECT_EQ(800, find(d, "SHOCK")->Threshold(2));
    Rest(p, 100, 10);
    // Z drops 900 from its resting 1000, which is beyond the level 1 threshold of 800, but that
    // entry asks for a count of 2.
    Second(p, 110, {0, 0, 1000}, {0, 0, 100});  // 2 samples beyond 800 on Z would fire; one does not
    Second(p, 111, {0, 0, 1000}, {0, 0, 1000});
    EXPECT_EQ(1, p.LastPostBits());
}

}  // namespace
