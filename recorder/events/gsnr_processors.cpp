/*
 * Supplies alternative G-sensor processors that detect events with configurable triggers, and
 * picks one by algorithm number. Initialize builds the detectors and fills them with triggers from
 * preset tables or user settings; after that OnGsnrEvent feeds them the ten samples of m_cur.
 * Firings collect inside a detector until a sample with a new second arrives, when PostEvent
 * raises them, sets the trigger word and plays one sound. A processor works either with the single
 * detector m_detect or with m_low and m_high, and the code tells the two set-ups apart by which
 * pointers are null.
 */
#include "gsnr_processors.h"

#include "dr_log.h"
#include "event.h"
#include "event_thread.h"
#include "global_data.h"
#include "global_register.h"
#include "model.h"
#include "sound.h"
#include "system_config.h"

// ---- preset tables --------------------------------------------------------------------------

namespace {
// Entries that the constructor does not set stay zero from t(). The single table therefore has
// shock rows only, and the high table has no ACCEL_BRAKE2 row.
struct PresetTables {
    // [table][level index][rule][axis]
    st_GSNR_PRESET t[3][GSNR_PRESET_LEVELS][GSNR_PRESET_RULES][3];

    void Set(int table, int index, int rule, int axis, int th, int mn, int mx) {
        t[table][index][rule][axis] = {th, mn, mx};
    }

    PresetTables() : t() {
        static const int singleXY[9] = {600, 500, 400, 300, 200, 200, 200, 200, 200};
        static const int singleZ[9] = {800, 700, 600, 500, 400, 300, 200, 200, 200};
        static const int lowAb1[9] = {450, 420, 390, 360, 330, 310, 240, 190, 170};
        static const int lowAb2[6] = {500, 470, 440, 410, 380, 360};
        static const int lowTurn[9] = {350, 340, 320, 310, 300, 280, 230, 190, 170};
        static const int highAb1[9] = {480, 450, 420, 390, 360, 340, 270, 190, 170};
        static const int highTurn[9] = {420, 410, 380, 370, 340, 320, 270, 220, 200};
        static const int turnCount[9] = {15, 15, 15, 15, 20, 20, 20, 15, 15};
        for (int n = 0; n < GSNR_PRESET_LEVELS; ++n) {
            Set(GSNR_TABLE_SINGLE, n, GSNR_RULE_SHOCK, 0, singleXY[n], 4, 4);
            Set(GSNR_TABLE_SINGLE, n, GSNR_RULE_SHOCK, 1, singleXY[n], 7, 7);
            Set(GSNR_TABLE_SINGLE, n, GSNR_RULE_SHOCK, 2, singleZ[n], 2, 2);

            // A higher index means a lower threshold. Index 4 gives 950 - 200 = 750 on X and Y and
            // 850 on Z; the high-speed table below is 400 above that, with 1150 and 1250.
            Set(GSNR_TABLE_LOW, n, GSNR_RULE_SHOCK, 0, 950 - 50 * n, 1, 1);
            Set(GSNR_TABLE_LOW, n, GSNR_RULE_SHOCK, 1, 950 - 50 * n, 1, 1);
            Set(GSNR_TABLE_LOW, n, GSNR_RULE_SHOCK, 2, 1050 - 50 * n, 1, 1);
            const int ab1Count = n < 6 ? 8 : 10;
            Set(GSNR_TABLE_LOW, n, GSNR_RULE_ACCEL_BRAKE1, 0, lowAb1[n], ab1Count, ab1Count);
            // lowAb2 has six entries, so the test also keeps the read inside the array. From index
            // 6 on this rule has zero threshold and counts, while ACCEL_BRAKE1 changes from 8 to
            // 10 samples.
            if (n < 6) Set(GSNR_TABLE_LOW, n, GSNR_RULE_ACCEL_BRAKE2, 0, lowAb2[n], 5, 7);
            Set(GSNR_TABLE_LOW, n, GSNR_RULE_TURN, 1, lowTurn[n], turnCount[n], turnCount[n]);

            Set(GSNR_TABLE_HIGH, n, GSNR_RULE_SHOCK, 0, 1350 - 50 * n, 1, 1);
            Set(GSNR_TABLE_HIGH, n, GSNR_RULE_SHOCK, 1, 1350 - 50 * n, 1, 1);
            Set(GSNR_TABLE_HIGH, n, GSNR_RULE_SHOCK, 2, 1450 - 50 * n, 1, 1);
            Set(GSNR_TABLE_HIGH, n, GSNR_RULE_ACCEL_BRAKE1, 0, highAb1[n], 10, 10);
            Set(GSNR_TABLE_HIGH, n, GSNR_RULE_TURN, 1, highTurn[n], turnCount[n], turnCount[n]);
        }
    }
};

const PresetTables& tables() {
    // Built on the first call and constant afterwards, so references into it stay valid while the
    // processors run.
    static const PresetTables kTables;
    return kTables;
}

// Levels come straight from the user settings, so one outside the table is moved to the nearest
// end: -1 becomes 0.
int clamp_index(int index) {
    if (index < 0) return 0;
    if (index >= GSNR_PRESET_LEVELS) return GSNR_PRESET_LEVELS - 1;
    return index;
}

// Log names of the firings raised by the trigger processors.
const char* post_name(int code) {
    switch (code) {
        case 2: return "DEVENT_GS_ACCEL";
        case 3: return "EVENT_GS_BRAKE";
        case 4: return "EVENT_GS_TURN_RIGHT";
        case 5: return "EVENT_GS_TURN_LEFT";
        case 6: return "EVENT_GS_SHOCK";
        case 7: return "EVENT_GS_ECALL";
        default: return "";
    }
}

// Collects and raises every firing `detect` holds; returns the result bits (1 << code).
int raise_firings(IGsnrEventDetect* detect, bool wifiCardCheck) {
    // Takes firings one by one until the detector gives code 0. That last 0 also sets bit 0, so
    // even an empty or null detector returns 1; test the bits of codes 2 to 7, not the whole
    // value. Firings 2 and 6 return 0x45.
    CGlobalCurData* cur = GetGlobalCurData();
    cur->SetGSNRTrig(0);
    int bits = 0;
    int code;
    do {
        timeval tv = {};
        short x = 0, y = 0, z = 0;
        code = detect ? detect->GetTrigInfo(tv, x, y, z) : 0;
        if (code && wifiCardCheck && regGetVantileSPAccessType() != 0) {
            LOG_T("Vantile SP_ACESS STATUS , EVENT(%x) SKIPPED\n", code);
            // Setting the code to 0 also ends the loop, so firings still waiting in the detector
            // are not read here; PostEvent clears them.
            code = 0;
        }
        // The range test keeps the shift valid for an int. Codes outside it set no bit, but the
        // loop goes on.
        if (code >= 0 && code < 32) bits |= 1 << code;
        if (code >= 2 && code <= 7) {
            const st_GSNR_EVENT* ev = gsnr_event_of_code(code);
            LOG_I("GSNR EVENT OCCURE!!, %s\n", post_name(code));
            // The reference lives until the end of this block and so covers the OnNewEvent call.
            // Without an event thread only the event is lost: the trigger bit is still set and the
            // sound still chosen.
            CEventThreadRef ref;
            if (CEventThread* t = ref.get())
                t->OnNewEvent(ev->event_id, tv, x, y, z);
            else
                LOG_D("no event thread: event %d not raised\n", ev->event_id);
            cur->SetGSNRTrig((int)ev->trig_bit);
        } else if (code > 7) {
            LOG_E("unknown G-Sensor Trigger ID(%d)\n", code);
        }
    } while (code != 0);
    return bits;
}

void play_sound(int bits) {
    int id = gsnr_sound_event_id(bits);
    if (id >= 0) sound_play_eventID(id);
}

timeval sample_time(const st_GsnrData10Hz_5P& s, int i) {
    timeval tv;
    tv.tv_sec = s.ts[i].sec;
    tv.tv_usec = s.ts[i].usec;
    return tv;
}
}  // namespace

const st_GSNR_PRESET& gsnr_preset(int table, int index, int rule, int axis) {
    // A table, rule or axis out of range falls back to 0, while a level is clamped to the nearest
    // end, so the returned reference points inside the table for any arguments.
    if (table < 0 || table > 2) table = 0;
    if (rule < 0 || rule >= GSNR_PRESET_RULES) rule = 0;
    if (axis < 0 || axis > 2) axis = 0;
    return tables().t[table][clamp_index(index)][rule][axis];
}

// ---- CGsnrProcHysteresis --------------------------------------------------------------------

CGsnrProcHysteresis::~CGsnrProcHysteresis() {
    // m_detect is deleted by ~CGsnrProc5P; deleting it here as well would free it twice.
    delete m_low;
    delete m_high;
}

void CGsnrProcHysteresis::AddTrig(IGsnrEventDetect* detect, CGSnrTrig* trig) {
    // Ownership passes to the detector only when AddEvent returns 0. Otherwise the trigger is
    // freed here, so a caller must not use the pointer after this call.
    if (detect->AddEvent(trig) != 0) delete trig;
}

void CGsnrProcHysteresis::AddPresetEvent(const char* name, int posCode, int negCode, int rule, int index,
                                         bool zAxis) {
    // Both arrays use the same order, which pairs each detector with its own table. A turn rule at
    // index 3 gives m_low a Y threshold of 310 and m_high one of 370, both with 15 samples. Null
    // detectors are skipped, so they have to be created before any event is added.
    IGsnrEventDetect* detectors[3] = {m_detect, m_low, m_high};
    const int kTables[3] = {GSNR_TABLE_SINGLE, GSNR_TABLE_LOW, GSNR_TABLE_HIGH};
    for (int d = 0; d < 3; ++d) {
        if (!detectors[d]) continue;
        // Each detector needs its own trigger object, because it takes ownership of what it
        // accepts.
        CGSnrTrig* trig = new CGSnrTrig(name, posCode, negCode);
        for (int axis = 0; axis < 3; ++axis) {
            const st_GSNR_PRESET& p = gsnr_preset(kTables[d], index, rule, axis);
            if (axis == 2 && !zAxis)
                trig->AddEvent(axis, 0, 0, 0);
            else
                trig->AddEvent(axis, p.threshold, p.min_count, p.max_count);
        }
        AddTrig(detectors[d], trig);
    }
}

int CGsnrProcHysteresis::AddEvent(const char* name, int posCode, int negCode, int rule, int index) {
    AddPresetEvent(name, posCode, negCode, rule, index, true);
    return 0;
}

void CGsnrProcHysteresis::AddEcallEvents(int x, int y, int z) {
    IGsnrEventDetect* detectors[3] = {m_detect, m_low, m_high};
    // The same thresholds go to every detector in use, so the e-call limits do not change with the
    // speed mode. One sample is the count on each axis, and both directions carry code 7.
    for (IGsnrEventDetect* d : detectors) {
        if (!d) continue;
        CGSnrTrig* trig = new CGSnrTrigECall("ECALL", 7, 7);
        trig->AddEvent(0, x, 1, 1);
        trig->AddEvent(1, y, 1, 1);
        trig->AddEvent(2, z, 1, 1);
        AddTrig(d, trig);
    }
}

int CGsnrProcHysteresis::Initialize() {
    const User_Config& u = SYS.usr_cfg;
    // With speed adjustment m_detect stays null, and that is what sends RunSamples and PostEvent
    // to the low and high detectors. Without it only shock is watched, with user thresholds or a
    // preset.
    if (u.gsspeed) {
        m_low = new CGsnrEventDetectOrva("Low Speed ");
        m_high = new CGsnrEventDetectOrva("High Speed");
        // The settings' axis letters do not name the axis being measured here: x is the shock
        // level, y the level of both acceleration and braking rules, z the turn level.
        AddEvent("SHOCK", 6, 6, GSNR_RULE_SHOCK, u.accsen_index_x);
        // The two rules share one level but weigh strength against duration. At index 2 the low
        // table has 390 with a count of 8 here, and 440 with counts of 5 and 7 in the next rule.
        AddEvent("ACCEL-BRAKE1", 2, 3, GSNR_RULE_ACCEL_BRAKE1, u.accsen_index_y);
        AddEvent("ACCEL-BRAKE2", 2, 3, GSNR_RULE_ACCEL_BRAKE2, u.accsen_index_y);
        AddEvent("TURN", 5, 4, GSNR_RULE_TURN, u.accsen_index_z);
    } else {
        m_detect = new CGsnrEventDetectOrva("Simple");
        if (u.gscustom) {
            CGSnrTrig* trig = new CGSnrTrig("SHOCK", 6, 6);
            trig->AddEvent(0, u.threshold_x, u.hz_x, u.hz_x);
            trig->AddEvent(1, u.threshold_y, u.hz_y, u.hz_y);
            trig->AddEvent(2, u.threshold_z, u.hz_z, u.hz_z);
            AddTrig(m_detect, trig);
        } else {
            AddEvent("SHOCK", 6, 6, GSNR_RULE_SHOCK, u.accsen_index_x);
        }
    }
    return 0;
}

void CGsnrProcHysteresis::UpdateSpeedMode(short speed) {
    const int setting = SYS.usr_cfg.dbg_dev_gsnr_speed_mode;
    // The gap between the limits stops the mode from flipping around one speed. Starting low, 15
    // stays low and 20 switches to high; falling back to 15 stays high, and 10 returns to low. A
    // nonzero setting fixes the mode instead, and a value that is neither mode leaves it
    // unchanged.
    if (setting == 0) {
        if (m_speedMode == GSNR_SPEED_LOW && speed >= 20) {
            m_speedMode = GSNR_SPEED_HIGH;
            LOG_I("@@@ Changed LOW_SPEED -> HIGH_SPEED.. %dKM\n", speed);
        } else if (m_speedMode == GSNR_SPEED_HIGH && speed <= 10) {
            m_speedMode = GSNR_SPEED_LOW;
            LOG_I("@@@ Changed HIGH_SPEED -> LOW_SPEED.. %dKM\n", speed);
        }
    } else if (setting != m_speedMode) {
        if (setting == GSNR_SPEED_HIGH) {
            m_speedMode = GSNR_SPEED_HIGH;
            LOG_T("@@@ Test HIGH_SPEED MODE Fixed\n");
        } else if (setting == GSNR_SPEED_LOW) {
            m_speedMode = GSNR_SPEED_LOW;
            LOG_T("@@@ Test LOW_SPEED MODE Fixed\n");
        }
    }
}

void CGsnrProcHysteresis::RunSamples(bool bothTables) {
    for (int i = 0; i < 10; ++i) {
        // Firings of a second are raised at the first sample of the next one.
        if (m_cur.ts[i].sec != m_lastPostSecond) {
            // Posting comes before this sample's Calc, so a firing caused by the new second cannot
            // be raised together with those of the old one.
            m_lastPostSecond = m_cur.ts[i].sec;
            PostEvent();
        }
        timeval tv = sample_time(m_cur, i);
        if (m_detect) {
            m_detect->Calc(tv, m_cur.X[i], m_cur.Y[i], m_cur.Z[i]);
        } else {
            if (m_low) m_low->Calc(tv, m_cur.X[i], m_cur.Y[i], m_cur.Z[i]);
            // Both detectors see the same samples whatever the speed mode, so either one can be
            // selected when the second is posted.
            if (bothTables && m_high) m_high->Calc(tv, m_cur.X[i], m_cur.Y[i], m_cur.Z[i]);
        }
    }
}

int CGsnrProcHysteresis::OnGsnrEvent() {
    if (m_detect) {
        RunSamples(false);
    } else if (m_low && m_high) {
        // The mode is updated before the samples run, so firings left from the previous second are
        // chosen by the speed read now.
        UpdateSpeedMode(GetGlobalCurData()->GetGPSSpeed());
        RunSamples(true);
    } else if (m_low) {
        RunSamples(false);
    }
    return 0;
}

int CGsnrProcHysteresis::PostEvent() {
    IGsnrEventDetect* selected = m_detect;
    // The low detector also serves when no high one exists, whatever the speed mode says.
    if (!selected) selected = (m_speedMode == GSNR_SPEED_LOW || !m_high) ? m_low : m_high;
    m_postBits = raise_firings(selected, true);
    // The table not selected by the speed mode fired too: its firings are dropped.
    IGsnrEventDetect* detectors[3] = {m_detect, m_low, m_high};
    // This must follow raise_firings, which reads the same lists. Leftovers would otherwise be
    // raised with a later second, perhaps after a change of speed mode.
    for (IGsnrEventDetect* d : detectors)
        if (d) d->ClearTrigInfo();
    play_sound(m_postBits);
    return 0;
}

// ---- CGsnrProcCustom ------------------------------------------------------------------------

CGsnrProcCustom::CGsnrProcCustom() {
    m_zAxis = 1;
}

int CGsnrProcCustom::LoadCFG() {
    const User_Config& u = SYS.usr_cfg;
    m_customSetting = u.gscustom;
    LOG_I("[HYSTERESIS CONFIG] algorithm type : %s\n",
          m_customSetting == 0 ? "PRESET" : m_customSetting == 1 ? "CUSTOM" : "UNKNOWN");
    m_speedAdjust = u.gsspeed;
    LOG_I("[HYSTERESIS CONFIG] adjust Speed Mode : %s\n", m_speedAdjust ? "Yes" : "No");
    m_highImpactOnly = u.gs_highimpact_only;
    LOG_I("[HYSTERESIS CONFIG] High Impact Only enable : %s\n", m_highImpactOnly ? "Yes" : "No");
    m_zAxis = u.z_axis_use;
    LOG_I("[HYSTERESIS CONFIG] Axis_Z enable : %s\n", m_zAxis ? "Yes" : "No");
    if (u.gscustom) {
        // Any nonzero setting selects the custom values, including one that the log line above
        // calls UNKNOWN.
        m_custom = 1;
        m_shockX = u.threshold_x, m_shockXCount = u.hz_x, m_shockXHigh = u.threshold_x_high;
        m_shockY = u.threshold_y, m_shockYCount = u.hz_y, m_shockYHigh = u.threshold_y_high;
        m_shockZ = u.threshold_z, m_shockZCount = u.hz_z, m_shockZHigh = u.threshold_z_high;
        // Turning the Z axis off clears both thresholds and the count, so AddCustomEvent needs no
        // Z test of its own.
        if (!m_zAxis) m_shockZ = m_shockZCount = m_shockZHigh = 0;
        m_accBrk = u.harshaccbrk_threshold_x, m_accBrkCount = u.harshaccbrk_hz_x;
        m_accBrkHigh = u.harshaccbrk_threshold_x_high;
        m_turn = u.harshturn_threshold_y, m_turnCount = u.harshturn_hz_y, m_turnHigh = u.harshturn_threshold_y_high;
        LOG_I("[CUSTOM] Impact : ShockX(%d), ShockX_HZ(%d), ShockX_Hihg(%d)\n", m_shockX, m_shockXCount, m_shockXHigh);
        LOG_I("[CUSTOM] Impact : ShockY(%d), ShockY_HZ(%d), ShockY_Hihg(%d)\n", m_shockY, m_shockYCount, m_shockYHigh);
        LOG_I("[CUSTOM] Impact : ShockZ(%d), ShockZ_HZ(%d), ShockZ_Hihg(%d)\n", m_shockZ, m_shockZCount, m_shockZHigh);
        LOG_I("[CUSTOM] HarshAccBrk : AccBrkX(%d), AccBrkX_HZ(%d), AccBrkX_Hihg(%d)\n", m_accBrk, m_accBrkCount,
              m_accBrkHigh);
        LOG_I("[CUSTOM] HarshTurn : CorneringY(%d), CorneringY_HZ(%d), CorneringY_Hihg(%d)\n", m_turn, m_turnCount,
              m_turnHigh);
    } else {
        m_custom = 0;
        // Levels are kept zero-based for the table lookup and logged one higher: index 4 appears
        // as 5.
        m_shockLevel = u.accsen_index_x;
        m_accBrk1Level = m_accBrk2Level = u.accsen_index_y;
        m_corneringLevel = u.accsen_index_z;
        LOG_I("[HYSTERESIS CONFIG] Preset Index : ShockLevel(%d), ACCBRK1Level(%d), ACCBRK2Level(%d), CORNERING(%d)\n",
              m_shockLevel + 1, m_accBrk1Level + 1, m_accBrk2Level + 1, m_corneringLevel + 1);
    }
    m_ecallX = u.gsensor_t_ecall_x;
    m_ecallY = u.gsensor_t_ecall_y;
    m_ecallZ = m_zAxis ? u.gsensor_t_ecall_z : 0;
    LOG_I("[ECall] X(%d), Y(%d), Z(%d)\n", m_ecallX, m_ecallY, m_ecallZ);
    return 0;
}

int CGsnrProcCustom::AddEvent(const char* name, int posCode, int negCode, int rule, int index) {
    AddPresetEvent(name, posCode, negCode, rule, index, m_zAxis != 0);
    return 0;
}

int CGsnrProcCustom::AddCustomEvent() {
    struct Level {
        CGsnrEventDetectOrva* detect;
        int shockX, shockY, shockZ, accBrk, turn;
    };
    // The two rows differ in thresholds only; the sample counts are shared. Without speed
    // adjustment m_high is null and its row is skipped.
    const Level levels[2] = {{m_low, m_shockX, m_shockY, m_shockZ, m_accBrk, m_turn},
                             {m_high, m_shockXHigh, m_shockYHigh, m_shockZHigh, m_accBrkHigh, m_turnHigh}};
    for (const Level& l : levels) {
        if (!l.detect) continue;
        CGSnrTrig* shock = new CGSnrTrig("SHOCK", 6, 6);
        shock->AddEvent(0, l.shockX, m_shockXCount, m_shockXCount);
        shock->AddEvent(1, l.shockY, m_shockYCount, m_shockYCount);
        shock->AddEvent(2, l.shockZ, m_shockZCount, m_shockZCount);
        AddTrig(l.detect, shock);
        // High-impact mode stops after the shock trigger, so acceleration, braking and turns are
        // not watched.
        if (m_highImpactOnly) continue;
        CGSnrTrig* accBrk = new CGSnrTrig("ACCEL-BRAKE", 2, 3);
        accBrk->AddEvent(0, l.accBrk, m_accBrkCount, m_accBrkCount);
        accBrk->AddEvent(1, 0, 1, 1);
        accBrk->AddEvent(2, 0, 1, 1);
        AddTrig(l.detect, accBrk);
        // Turns are judged on Y alone, as acceleration and braking are on X. The sign selects the
        // code: 5 is the left turn and 4 the right.
        CGSnrTrig* turn = new CGSnrTrig("TURN", 5, 4);
        turn->AddEvent(0, 0, 1, 1);
        turn->AddEvent(1, l.turn, m_turnCount, m_turnCount);
        turn->AddEvent(2, 0, 1, 1);
        AddTrig(l.detect, turn);
    }
    return 0;
}

int CGsnrProcCustom::Initialize() {
    // The settings have to be loaded first, since they decide whether m_high exists, and both
    // detectors must exist before triggers are added. m_detect is not created here, even when only
    // the low detector is used.
    LoadCFG();
    m_low = new CGsnrEventDetectOrva("Low Speed ");
    if (m_speedAdjust) m_high = new CGsnrEventDetectOrva("High Speed");
    if (!m_custom) {
        AddEvent("SHOCK", 6, 6, GSNR_RULE_SHOCK, m_shockLevel);
        if (!m_highImpactOnly) {
            AddEvent("ACCEL-BRAKE1", 2, 3, GSNR_RULE_ACCEL_BRAKE1, m_accBrk1Level);
            AddEvent("ACCEL-BRAKE2", 2, 3, GSNR_RULE_ACCEL_BRAKE2, m_accBrk2Level);
            AddEvent("TURN", 5, 4, GSNR_RULE_TURN, m_corneringLevel);
        }
    } else {
        AddCustomEvent();
    }
    // Added outside both branches, so e-call works with presets, custom values and high-impact
    // mode alike.
    AddEcallEvents(m_ecallX, m_ecallY, m_ecallZ);
    return 0;
}

// ---- CGsnrProcVelmor ------------------------------------------------------------------------

CGsnrProcVelmor::CGsnrProcVelmor() {
    LOG_T("\n");
}

CGsnrProcVelmor::~CGsnrProcVelmor() {
    LOG_T("\n");
}

int CGsnrProcVelmor::Initialize() {
    // The base call creates the detectors. It has to come first, because AddEcallEvents skips
    // those that are null and would add nothing.
    CGsnrProcHysteresis::Initialize();
    const User_Config& u = SYS.usr_cfg;
    m_zAxis = u.z_axis_use;
    AddEcallEvents(u.gsensor_t_ecall_x, u.gsensor_t_ecall_y, m_zAxis ? u.gsensor_t_ecall_z : 0);
    return 0;
}

// ---- CGsnrProcSimple ------------------------------------------------------------------------

int CGsnrProcSimple::Initialize() {
    const User_Config& u = SYS.usr_cfg;
    delete m_detect;
    m_detect = new CGsnrEventDetectOrva("Simple");
    m_zAxis = u.z_axis_use;
    struct Rule {
        const char* name;
        int pos, neg, rule, index;
    };
    // Each rule passes one code for both directions, unlike the hysteresis processor, where
    // acceleration and braking share a trigger and differ by sign.
    const Rule rules[4] = {{"SHOCK", 6, 6, GSNR_RULE_SHOCK, u.accsen_index_x},
                           {"ACCEL", 2, 2, GSNR_RULE_ACCEL_BRAKE1, u.accsen_index_y},
                           {"BRAKE", 3, 3, GSNR_RULE_ACCEL_BRAKE2, u.accsen_index_y},
                           {"TURN", 5, 5, GSNR_RULE_TURN, u.accsen_index_z}};
    for (const Rule& r : rules) {
        CGSnrTrig* trig = new CGSnrTrig(r.name, r.pos, r.neg);
        for (int axis = 0; axis < 3; ++axis) {
            const st_GSNR_PRESET& p = gsnr_preset(GSNR_TABLE_SINGLE, r.index, r.rule, axis);
            if (axis == 2 && !m_zAxis)
                trig->AddEvent(axis, 0, 0, 0);
            else
                trig->AddEvent(axis, p.threshold, p.min_count, p.max_count);
        }
        if (m_detect->AddEvent(trig) != 0) delete trig;
    }
    return 0;
}

int CGsnrProcSimple::OnGsnrEvent() {
    if (!m_detect) return 0;
    for (int i = 0; i < 10; ++i) {
        // Firings of the finished second are posted before the first sample of the next one is
        // calculated.
        if (m_cur.ts[i].sec != m_lastPostSecond) {
            m_lastPostSecond = m_cur.ts[i].sec;
            PostEvent();
        }
        m_detect->Calc(sample_time(m_cur, i), m_cur.X[i], m_cur.Y[i], m_cur.Z[i]);
    }
    return 0;
}

int CGsnrProcSimple::PostEvent() {
    // Firings are raised here without the access-type check. The loop then reads the detector
    // until it gives 0, so no separate clearing follows.
    m_postBits = raise_firings(m_detect, false);
    play_sound(m_postBits);
    return 0;
}

// ---- choice by model ------------------------------------------------------------------------

IGsnrProc* gsnr_proc_create(int algorithm) {
    // A caller has to check for null before using the result. The object returned otherwise still
    // needs Initialize, which creates its detectors.
    if (GetGlobalRegister()->sys_status & SYS_STATUS_TERMINATE) return nullptr;
    switch (algorithm) {
        case 3: return new CGsnrProcCustom();
        case 1: return new CGsnrProc5P();
        case 2: return new CGsnrProcVelmor();
        default: return new CGsnrProcHysteresis();
    }
}

void gsnr_proc_release(IGsnrProc* proc) {
    // Null is accepted, so the result of gsnr_proc_create can be passed on unchecked. The virtual
    // destructor lets the derived processors free their own detectors through this base pointer.
    delete proc;
}
