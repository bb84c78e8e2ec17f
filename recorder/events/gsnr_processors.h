// G-sensor processors that detect events with tables of triggers instead of the windowed
// detector: hysteresis (most models), custom (models with per-axis settings) and the insurer
// edition (with an e-call trigger). With the speed adjustment on, a low-speed and a high-speed
// table run side by side and the table of the current speed mode raises its firings.
#pragma once

#include "gsnr_process.h"
#include "gsnr_trigger.h"

// Preset rules and tables.
enum { GSNR_RULE_SHOCK = 0, GSNR_RULE_ACCEL_BRAKE1 = 1, GSNR_RULE_ACCEL_BRAKE2 = 2, GSNR_RULE_TURN = 3 };
enum { GSNR_TABLE_SINGLE = 0, GSNR_TABLE_LOW = 1, GSNR_TABLE_HIGH = 2 };
constexpr int GSNR_PRESET_LEVELS = 9;
constexpr int GSNR_PRESET_RULES = 4;

struct st_GSNR_PRESET {
    int threshold;  // mg
    int min_count;
    int max_count;
};
// The entry of one table, level index (0..8, clamped), rule and axis.
const st_GSNR_PRESET& gsnr_preset(int table, int index, int rule, int axis);

enum { GSNR_SPEED_LOW = 1, GSNR_SPEED_HIGH = 2 };

class CGsnrProcHysteresis : public CGsnrProc5P {
public:
    CGsnrProcHysteresis() = default;
    ~CGsnrProcHysteresis() override;

    int Initialize() override;
    int OnGsnrEvent() override;
    virtual int AddEvent(const char* name, int posCode, int negCode, int rule, int index);
    // Raises what fired during the previous second; 0.
    int PostEvent();
    // Speed mode step for the given GPS speed (km/h).
    void UpdateSpeedMode(short speed);

    int SpeedMode() const { return m_speedMode; }
    CGsnrEventDetectOrva* Single() { return static_cast<CGsnrEventDetectOrva*>(m_detect); }
    CGsnrEventDetectOrva* Low() { return m_low; }
    CGsnrEventDetectOrva* High() { return m_high; }
    // Result bits of the last PostEvent (1 << code of every code collected).
    int LastPostBits() const { return m_postBits; }

protected:
    // Builds one trigger from a preset entry for each detector present.
    void AddPresetEvent(const char* name, int posCode, int negCode, int rule, int index, bool zAxis);
    // Adds `trig` to `detect`; a refused trigger is released.
    static void AddTrig(IGsnrEventDetect* detect, CGSnrTrig* trig);
    void AddEcallEvents(int x, int y, int z);
    void RunSamples(bool bothTables);

    CGsnrEventDetectOrva* m_low = nullptr;
    CGsnrEventDetectOrva* m_high = nullptr;
    int m_speedMode = GSNR_SPEED_LOW;
    int m_zAxis = 0;
    int m_speedAdjust = 0;
    int m_postBits = 0;
};

class CGsnrProcCustom : public CGsnrProcHysteresis {
public:
    CGsnrProcCustom();
    int Initialize() override;
    int AddEvent(const char* name, int posCode, int negCode, int rule, int index) override;
    int LoadCFG();
    int AddCustomEvent();

    int EcallX() const { return m_ecallX; }
    int EcallY() const { return m_ecallY; }
    int EcallZ() const { return m_ecallZ; }

private:
    int m_custom = 0;
    int m_shockLevel = 0, m_accBrk1Level = 0, m_accBrk2Level = 0, m_corneringLevel = 0;
    int m_customSetting = 0;
    int m_shockX = 0, m_shockXCount = 0, m_shockXHigh = 0;
    int m_shockY = 0, m_shockYCount = 0, m_shockYHigh = 0;
    int m_shockZ = 0, m_shockZCount = 0, m_shockZHigh = 0;
    int m_highImpactOnly = 0;
    int m_accBrk = 0, m_accBrkCount = 0, m_accBrkHigh = 0;
    int m_turn = 0, m_turnCount = 0, m_turnHigh = 0;
    int m_ecallX = 0, m_ecallY = 0, m_ecallZ = 0;
};

// The insurer edition: the hysteresis rules plus an e-call trigger.
class CGsnrProcVelmor : public CGsnrProcHysteresis {
public:
    CGsnrProcVelmor();
    ~CGsnrProcVelmor() override;
    int Initialize() override;
};

// Single-table processor with separate acceleration and braking rules; no model uses it.
class CGsnrProcSimple : public CGsnrProc5P {
public:
    CGsnrProcSimple() = default;
    int Initialize() override;
    int OnGsnrEvent() override;
    int PostEvent();
    int LastPostBits() const { return m_postBits; }

private:
    int m_zAxis = 1;
    int m_postBits = 0;
};
