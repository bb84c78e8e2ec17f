// A fresh board root, global state and settings for one Wi-Fi SD card test, the simulated card
// reset, a fake clock and record control for the card control, and the phone on the card's
// access point.
#pragma once

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "global_data.h"
#include "model.h"
#include "sim_isdio.h"
#include "system_config.h"
#include "temp_root.h"
#include "vantile_control.h"

// Time and the recorder around the control, without waiting: a sleep moves the clock.
struct FakeVantileHost : IVantileHost {
    static constexpr time_t kStart = 1765700000;
    long ms = 0;  // time passed since kStart
    int power_on = 0;
    int write_ongoing = 0;
    int recording = 1;
    int off_completes_after = 3;  // polls until recording reports off; -1 never
    int polls = 0;
    int mounts = 0, unmounts = 0, probes = 0, drv_resets = 0, record_ons = 0, record_offs = 0;
    std::vector<uint8_t> status_while_stopping;  // card STATUS byte seen while recording stops
    std::function<void()> after_unmounts;        // once both cards are unmounted for the phone
    time_t Now() override { return kStart + ms / 1000; }
    long UptimeMs() override { return 500000 + ms; }
    int PowerOnSec() override { return power_on; }
    int WriteOngoingSec() override { return write_ongoing; }
    void SleepMs(int n) override { ms += n; }
    void WdtUpdate() override {}
    void WdtRegister(int) override {}
    void RecordOff() override {
        record_offs++;
        polls = 0;
    }
    void RecordOn() override {
        record_ons++;
        recording = 1;
    }
    int RecordOffComplete() override {
        status_while_stopping.push_back(sim_isdio_shared(1));
        if (off_completes_after < 0 || ++polls < off_completes_after) return 0;
        recording = 0;
        return 1;
    }
    void ResetDrvQueue() override { drv_resets++; }
    int Mount(int) override { return ++mounts, 0; }
    int Unmount(int) override {
        if (++unmounts % 2 == 0 && after_unmounts) after_unmounts();
        return 0;
    }
    int Probe() override { return ++probes, 0; }
    // The next whole second (the control runs one cycle per wall-clock second).
    time_t NextSecond() {
        ms = (ms / 1000 + 1) * 1000;
        return Now();
    }
};

class WifiSdFixture {
public:
    WifiSdFixture() {
        gbl = &m_global;
        memset(&SYS, 0, sizeof SYS);
        model_ctx_set_type(MODEL_MW4200T);
        User_Config& u = SYS.usr_cfg;
        u.vantile_param1 = 4;
        u.vantile_param2 = 5;
        u.vantile_param3 = 10;
        u.vantile_param4 = 3;
        u.vantile_spaccess_mode = 2;
        u.vantile_enable_time = 120;
        u.gsensor_event.buzzer_on = 0;
        sim_isdio_reset();
        m_root.write("/opt/app/default_config/vantile.ini", "[VANTILE]\r\nKEY_SEED=5eed1234\r\n", 0600);
        m_root.mkdirs("/mnt/mmc0/config");
        m_root.write("/mnt/mmc0/config/setting.ini", "[EVENT]\r\nGSENSOR_BUZZERON=0\r\n");
    }
    ~WifiSdFixture() {
        sim_isdio_reset();
        gbl = nullptr;
    }
    static void SetGps(int status, int speed) {
        st_GPS gps = {};
        gps.byStatus = (uint8_t)status;
        gps.wSpeed = (int16_t)speed;
        GetGlobalCurData()->SetGPSValue(&gps);
    }

    TempRoot m_root;
    GlobalData m_global;
};

// The phone application on the card's access point: it sees the card's shared memory as the
// hand-over protocol lays it out (byte 1 the recorder's status, 4 and 6 its requests, 7 the
// recorder's configuration) and nothing of the recorder's code.
class SimPhone {
public:
    enum { STATUS = 1, SP_CMD = 4, SP_CMD2 = 6, TCU_CONFIG = 7 };
    // One scenario step: write a register, or expect a register's value.
    struct Step {
        char op;  // 'w' write, 'e' expect
        int reg;
        char value;
    };
    bool Write(int reg, char v) { return sim_isdio_phone_write(reg, (uint8_t)v) == 0; }
    int Read(int reg) { return sim_isdio_phone_read(reg); }
    // Plays steps until one fails; returns the index of the failed step, or -1.
    int Play(const std::vector<Step>& steps) {
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& s = steps[i];
            if (s.op == 'w' && !Write(s.reg, s.value)) return (int)i;
            if (s.op == 'e' && Read(s.reg) != (uint8_t)s.value) return (int)i;
        }
        return -1;
    }
};
