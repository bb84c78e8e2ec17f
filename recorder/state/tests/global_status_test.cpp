/*
 * Tests the status flags, the shared register, the system status report and the locking of the
 * global state. Most tests build a GlobalStateFixture, which makes a fresh state current for its
 * own lifetime, and then go through the global getters. The register part fixes the record's
 * layout and the rules by which one stop request may replace another, also when requests overlap.
 * The last part holds the lock of one state part while another thread uses the others, and then
 * lets eight threads update everything at once and checks that no update was lost.
 */
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dbg.h"
#include "dr_log.h"
#include "global_data.h"
#include "global_state_fixture.h"
#include "gst_buffer.h"
#include "gtest/gtest.h"
#include "temp_root.h"

// Test access to one part's lock.
struct GlobalPartLockProbe {
    static CLock* Of(CGlobalSystem* p) { return &p->m_lock; }
    static CLock* Of(CGlobalCurData* p) { return &p->m_lock; }
    static CLock* Of(CGlobalStatus* p) { return &p->m_lock; }
};

namespace {

TEST(GlobalStatus, LedAlertMask) {
    GlobalStateFixture fx;
    CGlobalStatus* s = GetGlobalStatus();
    // The call returns the whole mask after the change: bit 5 is 0x20, bit 12 adds 0x1000, and
    // clearing bit 5 leaves 0x1000. Index 40 lies outside the 32-bit mask, so setting it changes
    // nothing and reading it gives 0.
    EXPECT_EQ(s->SetLedAlert(5, 1), 0x20u);
    EXPECT_EQ(s->SetLedAlert(12, 1), 0x1020u);
    EXPECT_EQ(s->SetLedAlert(5, 0), 0x1000u);
    EXPECT_EQ(s->SetLedAlert(40, 1), 0x1000u);
    EXPECT_EQ(s->GetLedAlert(12), 1);
    EXPECT_EQ(s->GetLedAlert(40), 0);
    EXPECT_EQ(s->ClearBuzLed(), 0);
    EXPECT_EQ(s->GetLedStatus(), 0u);
}

TEST(GlobalStatus, EcallAndCardErrorInfo) {
    GlobalStateFixture fx;
    CGlobalStatus* s = GetGlobalStatus();
    // Only states above zero count as a call in process; 0 and -1 both read back as 0.
    const struct { int state, in_process; } ecall[] = {{0, 0}, {-1, 0}, {1, 1}, {2, 1}};
    for (const auto& e : ecall) {
        s->SetEcallProcessStatusTrg(e.state);
        EXPECT_EQ(s->GetEcallProcessStatus(), e.in_process) << e.state;
    }
    s->SetSDErrorInfo(0x6, 1);
    // The second argument says whether the bits in the first are set or cleared. Clearing 0x2 from
    // 0x6 leaves 0x4, so the other error stays recorded.
    s->SetSDErrorInfo(0x2, 0);
    EXPECT_EQ(s->GetSDErrorInfo(), 0x4);
    s->ClearSDErrorInfo();
    EXPECT_EQ(s->GetSDErrorInfo(), 0);
}

TEST(GlobalData, StartsZeroedAndStartValues) {
    GlobalStateFixture fx;
    const unsigned char* reg = reinterpret_cast<const unsigned char*>(GetGlobalRegister());
    // Going through the raw bytes covers every field and the gaps between them, so a field added
    // later is checked without a change here.
    for (size_t i = 0; i < sizeof(GlobalRegister); i++) ASSERT_EQ(reg[i], 0) << "register byte " << i;
    EXPECT_EQ(GetGlobalStatus()->GetACCStatus(), 0);
    EXPECT_EQ(GetGlobalSystem()->GetSyncTime(), 0);

    // Zeroing and start values are two separate steps. A state that has only been constructed
    // reports ACC off and a sync time of 0; after this call they are 1 and -1.
    gbl_set_start_values(gbl);
    EXPECT_EQ(GetGlobalSystem()->GetSyncTime(), -1);
    EXPECT_EQ(GetGlobalStatus()->GetACCStatus(), 1);
    EXPECT_EQ(GetGlobalRegister()->first_word, 2);
    EXPECT_EQ(GetGlobalRegister()->delete_thread_timer, -1);
    EXPECT_EQ(GetGlobalRegister()->sys_status, 0);
}

// ---- register record ----

static_assert(sizeof(GlobalRegister) == 368, "register record size");
// These offsets pin the layout at compile time: a field that is added, resized or moved shifts
// those behind it and stops the build.
static_assert(offsetof(GlobalRegister, first_word) == 0, "");
static_assert(offsetof(GlobalRegister, config_source) == 4, "");
static_assert(offsetof(GlobalRegister, sys_status) == 8, "");
static_assert(offsetof(GlobalRegister, disk_full_normal) == 12, "");
static_assert(offsetof(GlobalRegister, drv_data_full) == 24, "");
static_assert(offsetof(GlobalRegister, log_ready) == 28, "");
static_assert(offsetof(GlobalRegister, disk_free_kb) == 32, "");
static_assert(offsetof(GlobalRegister, disk_used_percent) == 64, "");
static_assert(offsetof(GlobalRegister, camera_mask) == 68, "");
static_assert(offsetof(GlobalRegister, drv_sd_usable) == 72, "");
static_assert(offsetof(GlobalRegister, power_loss_decided) == 76, "");
static_assert(offsetof(GlobalRegister, record_type) == 80, "");
static_assert(offsetof(GlobalRegister, delete_thread_timer) == 92, "");
static_assert(offsetof(GlobalRegister, terminate_reason) == 100, "");
static_assert(offsetof(GlobalRegister, boot_status) == 108, "");
static_assert(offsetof(GlobalRegister, remote_calibration) == 112, "");
static_assert(offsetof(GlobalRegister, net_service_type) == 116, "");
// The path has the 64 bytes up to record_off_sd_full at 188, which leaves room for 63 characters
// and the terminator.
static_assert(offsetof(GlobalRegister, load_vehicle_path) == 124, "");
static_assert(offsetof(GlobalRegister, record_off_sd_full) == 188, "");
static_assert(offsetof(GlobalRegister, video_enc_bps_change) == 192, "");
static_assert(offsetof(GlobalRegister, vantile_enable) == 196, "");
static_assert(offsetof(GlobalRegister, vantile_access_mode) == 204, "");
static_assert(offsetof(GlobalRegister, fast_shutdown_support) == 216, "");
static_assert(offsetof(GlobalRegister, modem_info) == 220, "");
static_assert(offsetof(GlobalRegister, last_drv_time) == 348, "");
static_assert(offsetof(GlobalRegister, reserved_1) == 352, "");

TEST(GlobalRegister, RecordOffWhenFullOnlyTakesZeroOrOne) {
    GlobalStateFixture fx;
    struct {
        int value;
        int stored;
        const char* log;
    } steps[] = {
        {1, 1, "recordOndisable_SDfull be set!\n"},
        {2, 1, "recordOndisable_SDfull : unknown type(2), reject\n"},
        {0, 0, "recordOndisable_SDfull be clear!\n"},
        {-1, 0, "recordOndisable_SDfull : unknown type(-1), reject\n"},
    };
    // The steps build on each other in one register: a rejected value has to leave the one stored
    // by the step before it, so 2 still reads as 1 and -1 still reads as 0.
    for (const auto& s : steps) {
        CLogCapture log;
        regSet_recordOndisable_SDfull(s.value);
        EXPECT_EQ(regGet_recordOndisable_SDfull(), s.stored);
        EXPECT_TRUE(log.Contains(s.log)) << log.Text();
    }
}

TEST(GlobalRegister, SpecialAccessType) {
    GlobalStateFixture fx;
    GlobalRegister* r = GetGlobalRegister();
    struct {
        int mode, type, result;
    } cases[] = {{49, 2, 0}, {50, 2, 2}, {50, 1, 1}, {50, 3, 0}, {50, 0, 0}, {51, 1, 0}};
    // The stored type counts only while the access mode is 50, and then only as 1 or 2. Every
    // other pair reads as 0, even though the register still holds the type.
    for (const auto& c : cases) {
        r->vantile_access_mode = c.mode;
        r->vantile_sp_access_type = c.type;
        EXPECT_EQ(regGetVantileSPAccessType(), c.result) << c.mode << "/" << c.type;
    }
}

TEST(GlobalRegister, VehiclePathIsBoundedAndTerminated) {
    GlobalStateFixture fx;
    std::string longPath(100, 'p');
    regSetLoadVehiclePath(longPath.c_str());
    char out[64];
    regGetLoadVehiclePath(out);
    // The 100 characters are cut to 63. The bounded strnlen keeps the check inside the buffer even
    // if the terminator were not there.
    EXPECT_EQ(strnlen(out, sizeof out), 63u);
    EXPECT_EQ(GetGlobalRegister()->record_off_sd_full, 0);  // the next field is untouched
    regSetLoadVehiclePath("/mnt/mmc0/config/vehicleid.ini");
    regGetLoadVehiclePath(out);
    EXPECT_STREQ(out, "/mnt/mmc0/config/vehicleid.ini");
}

// Stop requests: a stop under way keeps its reason, except that a user break replaces a reboot
// request and the power-loss decision replaces a reboot request or a user break.
TEST(GlobalRegister, StopRequestKeepsTheStopUnderWay) {
    struct Req {
        const char* name;
        int reason;
        en_STOP_REQ req;
    };
    // Reboot, heat and power loss share reason 0, so the reason alone cannot decide which request
    // may replace another. That is why the kind of request is passed beside it.
    const Req term{"TERM", 3, STOP_REQ_USER_BREAK}, reboot{"reboot", 0, STOP_REQ_REBOOT},
        heat{"heat", 0, STOP_REQ_POWER_OFF}, junction{"junction box", 5, STOP_REQ_POWER_OFF},
        parking{"parking", 6, STOP_REQ_POWER_OFF}, loss{"power loss", 0, STOP_REQ_POWER_LOSS};
    // The last two members are the return value of the later request and the reason that stands
    // after it. A refused request returns false and leaves the earlier reason in place.
    struct Case {
        Req first, later;
        bool taken;
        int reason;
    } cases[] = {
        {term, reboot, false, 3},   {term, heat, false, 3},     {term, junction, false, 3},
        {term, parking, false, 3},  {term, term, false, 3},     {term, loss, true, 0},
        {reboot, term, true, 3},    {reboot, reboot, false, 0}, {reboot, parking, false, 0},
        {reboot, loss, true, 0},    {heat, term, false, 0},     {junction, term, false, 5},
        {junction, loss, false, 5}, {parking, term, false, 6},  {loss, term, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first.name) + " then " + c.later.name);
        // A new state for each pair keeps the stop of one case from counting as under way in the
        // next.
        GlobalStateFixture fx;
        GlobalRegister* r = GetGlobalRegister();
        r->sys_status = SYS_STATUS_FORMAT;  // another bit stays as it is
        EXPECT_TRUE(reg_request_stop(c.first.reason, c.first.req));
        EXPECT_EQ(r->sys_status, SYS_STATUS_FORMAT | SYS_STATUS_TERMINATE);
        EXPECT_EQ(r->terminate_reason, c.first.reason);
        EXPECT_EQ(reg_request_stop(c.later.reason, c.later.req), c.taken);
        EXPECT_EQ(r->terminate_reason, c.reason);
        EXPECT_EQ(r->sys_status, SYS_STATUS_FORMAT | SYS_STATUS_TERMINATE);
    }
    // After a power loss replaced a user break, a second signal does not take it back.
    GlobalStateFixture fx;
    // The power loss stores reason 0, the same number a reboot uses, yet the next user break is
    // refused. The register must therefore remember more than the reason.
    ASSERT_TRUE(reg_request_stop(3, STOP_REQ_USER_BREAK));
    ASSERT_TRUE(reg_request_stop(0, STOP_REQ_POWER_LOSS));
    EXPECT_FALSE(reg_request_stop(3, STOP_REQ_USER_BREAK));
    EXPECT_EQ(GetGlobalRegister()->terminate_reason, 0);
    // A stop set by the register's own words alone (the power-loss flag) is a power-off too.
    GetGlobalRegister()->sys_status = 0;
    // With no second argument the request is a reboot, which a user break could normally replace.
    // The power-loss flag set next turns the stop under way into one that it cannot.
    ASSERT_TRUE(reg_request_stop(0));
    GetGlobalRegister()->power_loss_decided = 1;
    EXPECT_FALSE(reg_request_stop(3, STOP_REQ_USER_BREAK));
    // A register reset between runs (start values) starts afresh.
    GetGlobalRegister()->sys_status = 0;
    // The stop bit and the power-loss flag are both cleared, and the next request is then accepted
    // as the first of a new run.
    GetGlobalRegister()->power_loss_decided = 0;
    EXPECT_TRUE(reg_request_stop(6, STOP_REQ_POWER_OFF));
    EXPECT_EQ(GetGlobalRegister()->terminate_reason, 6);
}

// A request that comes between another's claim and its stop bit (another thread, a signal) meets
// it as under way: a reboot then cannot take a user break's or a power-off's place.
TEST(GlobalRegister, RequestBetweenAClaimAndItsStopBitMeetsItAsUnderWay) {
    // The object is static so that the hook, a lambda with no captures, can reach it.
    static struct {
        int reason;
        en_STOP_REQ req;
        bool taken;
    } g_between;
    struct Case {
        int first_reason;
        en_STOP_REQ first;
        int between_reason;
        en_STOP_REQ between;
        bool taken;
        int reason;
    } cases[] = {
        {3, STOP_REQ_USER_BREAK, 0, STOP_REQ_REBOOT, false, 3},
        {5, STOP_REQ_POWER_OFF, 0, STOP_REQ_REBOOT, false, 5},
        {0, STOP_REQ_REBOOT, 3, STOP_REQ_USER_BREAK, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_reason);
        GlobalStateFixture fx;
        // The result starts as the opposite of what is expected, so a hook that never ran would
        // fail the check below instead of passing by chance.
        g_between = {c.between_reason, c.between, !c.taken};
        // The hook issues the second request from inside the first, at the point between its claim
        // and its stop bit. This gives the overlap on one thread, without depending on timing.
        reg_set_stop_claim_hook([] { g_between.taken = reg_request_stop(g_between.reason, g_between.req); });
        // The first request reports success in all three rows, also where the user break inside it
        // has already replaced the reboot. True therefore does not promise that the caller's own
        // reason is the one that stands.
        EXPECT_TRUE(reg_request_stop(c.first_reason, c.first));
        EXPECT_EQ(g_between.taken, c.taken);
        EXPECT_EQ(GetGlobalRegister()->terminate_reason, c.reason);
        // Published: a later reboot request is refused as before.
        EXPECT_FALSE(reg_request_stop(0));
        EXPECT_EQ(GetGlobalRegister()->terminate_reason, c.reason);
    }
    // The hook is global, so it is taken out before other tests make stop requests.
    reg_set_stop_claim_hook(nullptr);
}

// Reboot requests from many threads around one user break: whatever the order, the user break
// is what stays (a reboot never replaces it, and it replaces any reboot before it).
TEST(GlobalRegister, UserBreakAmongConcurrentRebootRequestsStays) {
    GlobalStateFixture fx;
    // The threads wait at this flag until all four have been created, so their 8000 reboot
    // requests run close around the single user break.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&go] {
            while (!go) std::this_thread::yield();
            for (int n = 0; n < 2000; n++) reg_request_stop(0);
        });
    go = true;
    reg_request_stop(3, STOP_REQ_USER_BREAK);
    for (std::thread& t : threads) t.join();
    // The result must be the same for every interleaving: a break that comes first cannot be
    // replaced, and one that comes later replaces the reboot.
    EXPECT_EQ(GetGlobalRegister()->terminate_reason, 3);
    EXPECT_TRUE(GetGlobalRegister()->sys_status & SYS_STATUS_TERMINATE);
}

// ---- status report ----

// The buffer-pool figure as the report prints it.
std::string gst() {
    char text[32];
    // The figure is formatted here with the current pool usage instead of a fixed number, so the
    // expected lines do not depend on how many buffers are in use.
    snprintf(text, sizeof text, "GST:%3.1f %%", gst_buffer_usage());
    return text;
}

class StatusReport : public ::testing::Test {
protected:
    void SetUp() override {
        m_root.write("/proc/meminfo",
                     "MemTotal:         102400 kB\nMemFree:           20480 kB\nBuffers:               0 kB\n"
                     "Inactive:          30720 kB\nDirty:               12 kB\nWriteback:            3 kB\n");
        m_root.write("/proc/loadavg", "0.50 0.25 0.10 1/80 1234\n");
        // The memory figures are taken from the file just written, so the file has to exist before
        // this call. 102400, 20480 and 30720 kB become 100, 20 and 30 MB in the report.
        monitor_meminfo();
        st_Temperature_Value t = {41.5f, 0};
        GetGlobalSystem()->SetTemperatue_3g(&t);
    }
    // Members are built in this order and destroyed in reverse, so the temporary root is in place
    // before the fixture sets up the state and goes away after it.
    TempRoot m_root;
    GlobalStateFixture m_fx;
};

TEST_F(StatusReport, DisabledPrintsOnlyTheMemoryLine) {
    CLogCapture log;
    // The fixture zeroes the settings, so printing is disabled here. Modes 0 and 3 then neither
    // log nor return text, while mode 4 logs its memory line regardless of the setting.
    EXPECT_EQ(print_system_status(0), nullptr);
    EXPECT_EQ(print_system_status(3), nullptr);
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(print_system_status(4), nullptr);
    // use (100 - 20 - 30) / 100 MB = 50 %
    EXPECT_TRUE(log.Contains(
        gst() + ", MEM:50.00 % (T:100.0MB,F:20.0MB,I:30.0MB,U:50.000MB), Dirty:12 kB,WriteBack:3 kB\n"))
        << log.Text();
    EXPECT_TRUE(log.Contains("Info(")) << log.Text();
}

TEST_F(StatusReport, EnabledModes) {
    SYS.usr_cfg.dbg_dev_print_performance = 1;
    // Mode 0's system-log line below is the process's first CPU reading (all figures 0).
    cpu_rate_reset();
    // Whether text is returned and whether something is logged are separate questions: mode 4 logs
    // but returns null, and mode 7 returns a pointer but logs nothing.
    struct {
        int mode;
        std::string needle;  // "" when nothing is printed
        bool returns_text;
        std::string syslog_needle = "";  // the system-log line where it differs from the needle
    } cases[] = {
        {0,
         "LoadAvg:0.50,0.25,0.10, " + gst() +
             ", MEM:50.00 % (T:100.0MB,F:20.0MB,I:30.0MB,U:50.000MB),Temp:41.5, "
             "Dirty:12 kB,WriteBack:3 kB\n",
         true,
         // the system log takes the line without the head and with one decimal for the used memory
         "\nCPU:0.00 % (U:0.00,S:0.00,t:0.00000) LoadAvg:0.50,0.25,0.10, " + gst() +
             ", MEM:50.00 % (T:100.0MB,F:20.0MB,I:30.0MB,U:50.0MB),Temp:41.5, Dirty:12 kB,WriteBack:3 kB\n"},
        {1, "LoadAvg:0.50,0.25,0.10,Temp:41.5, Dirty:12 kB,WriteBack:3 kB\n", true},
        {2,
         gst() +
             ", MEM:50.00 % (T:100.0MB,F:20.0MB,I:30.0MB,U:50.0MB),Temp:41.5, Dirty:12 kB,WriteBack:3 kB\n",
         true},
        {3, "LoadAvg:0.50,0.25,0.10,Temp:41.5, Dirty:12 kB,WriteBack:3 kB\n", true},
        {4, "MEM:50.00 %", false},
        {7, "", true},
    };
    for (const auto& c : cases) {
        CLogCapture log;
        char* text = print_system_status(c.mode);
        EXPECT_EQ(text != nullptr, c.returns_text) << c.mode;
        if (c.needle.empty()) {
            EXPECT_EQ(log.Text(), "") << c.mode;
        }
        for (const std::string& needle : {c.needle, c.syslog_needle}) {
            if (!needle.empty()) {
                EXPECT_TRUE(log.Contains(needle)) << c.mode << ": " << log.Text();
            }
        }
        // The CPU figures vary from run to run, so the returned text is checked by its start and
        // its fixed remainder, not as a whole.
        if (c.mode == 3) {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text).rfind("CPU:", 0), 0u) << text;
            EXPECT_NE(
                std::string(text).find("LoadAvg:0.50,0.25,0.10,Temp:41.5, Dirty:12 kB,WriteBack:3 kB\n"),
                std::string::npos)
                << text;
        }
    }
}

// ---- concurrency ----

// Runs every accessor of the parts other than `held` once; meant to run while `held`'s lock is
// taken by another thread, so it must finish without waiting for it.
void touch_parts(int held) {
    st_GPS gps = {};
    st_GSNR_Value g = {};
    st_GYRO_Value y = {};
    st_Temperature_Value t = {};
    unsigned long long size = 0;
    int count = 0;
    long second = 0;
    // The numbers 0, 1 and 2 stand for system, current data and status, in the order of the lock
    // table in the test that calls this. Changing one order without the other would make the
    // thread wait for the very lock being held.
    if (held != 0) {
        CGlobalSystem* s = GetGlobalSystem();
        s->SetNormalFileSeqNum(5);
        s->AddDrvFileSeqNum(1);
        s->SetKeyFrameBit_n(3, 1);
        s->SetCloseBit_e(-1, 0);
        s->RegSDAccessThread(4);
        s->SetDRVFileInfo_SD(10, 1);
        s->GetDRVFileInfo_SD(&size, &count);
        s->SetTemperatue_3g(&t);
        s->AddNormalFileCount(1);
        (void)s->GetSDAccessThread();
    }
    if (held != 1) {
        CGlobalCurData* c = GetGlobalCurData();
        c->SetCarPulse(3);
        c->SetRPMfromMicom(3);
        c->SetGPSValue(&gps);
        c->GetGPSValue(&gps);
        c->SetGSNRValue(&g);
        c->SetGYROValue_1sec(&y);
        c->SetGSNRTrig(0x10);
        c->GetEventSum(second);
    }
    if (held != 2) {
        CGlobalStatus* st = GetGlobalStatus();
        st->SetThreadB(3, 1);
        (void)st->GetThreadB(255);
        st->SetShutdownThreadB(3, 1);
        st->SetLedAlert(7, 1);
        st->SetSDErrorInfo(1, 1);
        (void)st->GetThreadQuit();
        (void)st->GetShutdown();
    }
    // The register and the model type are used in every round, whichever lock is held, so neither
    // may depend on any of the three.
    GlobalRegister* r = GetGlobalRegister();
    r->sys_status |= SYS_STATUS_FORMAT;
    regSet_recordOndisable_SDfull(0);
    (void)regGetVantileSPAccessType();
    (void)get_model_type();
}

int version_zero() {
    return 0;
}

TEST(GlobalStateLocks, EachAccessorTakesOnlyItsOwnPartsLock) {
    GlobalStateFixture fx;
    // Pulse reports are dropped while the protocol version is unknown, and the speeds need nonzero
    // pulse settings. With these values the accessors go through their full calculation.
    SYS.usr_cfg.car_signal_pulse_interval = 5;
    SYS.usr_cfg.carpulsetype = 8;
    SYS.usr_cfg.rpmpulsetype = 4;
    CGlobalCurData::SetProtocolVersionSource(version_zero);
    CLock* locks[] = {GlobalPartLockProbe::Of(GetGlobalSystem()), GlobalPartLockProbe::Of(GetGlobalCurData()),
                      GlobalPartLockProbe::Of(GetGlobalStatus())};
    const char* names[] = {"system", "current data", "status"};
    for (int held = 0; held < 3; held++) {
        // The locks are recursive, so this thread could enter the held part again and prove
        // nothing. The accessors therefore run on a second thread.
        CAutoLock hold(locks[held]);
        // Another thread must get through every accessor of the other parts; a wrong lock
        // would make it wait for ever, so the wait here is only a failure bound.
        auto done = std::async(std::launch::async, touch_parts, held);
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "an accessor waited for the " << names[held] << " lock";
    }
}

// A part's lock is recursive: its owner may re-enter its accessors while holding it.
TEST(GlobalStateLocks, RecursiveWithinOnePart) {
    GlobalStateFixture fx;
    CGlobalCurData::SetProtocolVersionSource(version_zero);
    SYS.usr_cfg.car_signal_pulse_interval = 5;
    SYS.usr_cfg.carpulsetype = 8;
    // SetCarPulse and GetCarSpeed take the lock that this thread already holds. A lock that could
    // not be entered again would hang the test here, so reaching the check is part of the result.
    CAutoLock hold(GlobalPartLockProbe::Of(GetGlobalCurData()));
    GetGlobalCurData()->SetCarPulse(10);
    EXPECT_EQ(GetGlobalCurData()->GetCarSpeed(), 7);
}

TEST(GlobalStateLocks, ManyThreadsHammerTheAccessors) {
    GlobalStateFixture fx;
    SYS.usr_cfg.car_signal_pulse_interval = 5;
    SYS.usr_cfg.carpulsetype = 8;
    SYS.usr_cfg.rpmpulsetype = 4;
    CGlobalCurData::SetProtocolVersionSource(version_zero);
    const int kThreads = 8;
    const int kRounds = 2000;
    // Each thread counts itself in and spins until all eight have arrived, so that their loops
    // overlap and do not run one after another.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            ready++;
            while (ready.load() < kThreads) {
            }
            CGlobalSystem* s = GetGlobalSystem();
            CGlobalCurData* c = GetGlobalCurData();
            CGlobalStatus* st = GetGlobalStatus();
            GlobalRegister* r = GetGlobalRegister();
            st_GPS gps = {};
            long second = 0;
            for (int i = 0; i < kRounds; i++) {
                // The two additions of 1 are read, changed and written back under the lock.
                // Without it two threads could start from the same value and the total would fall
                // below 8 * 2000 = 16000.
                s->AddNormalFileCount(1);
                s->AddDRVFileSize_SD(1);
                // Each thread owns one bit, t from 0 to 7, so together they give 0xFF. The LED
                // alerts use t + 8 and give 0xFF00.
                s->RegSDAccessThread(t);
                s->SetKeyFrameBit_e(static_cast<unsigned>(t), i & 1);
                c->SetCarPulse(static_cast<short>(i & 15));
                c->SetRPMfromMicom(static_cast<short>(i & 31));
                gps.wSpeed = static_cast<short>(i);
                c->SetGPSValue(&gps);
                c->GetGPSValue(&gps);
                c->SetGSNRTrig(1 << t);
                c->GetEventSum(second);
                st->SetThreadB(static_cast<unsigned>(t), 1);
                st->SetLedAlert(t + 8, 1);
                (void)st->GetThreadB(255);
                // No lock is taken around the register, so this update has to be a single atomic
                // step. Done as a separate read and write, it could erase a bit that another
                // thread had just set.
                r->sys_status |= 1 << t;
                r->camera_mask = i;
                (void)r->boot_status.load();
            }
        });
    }
    // The totals are exact only after every thread has finished, so all of them are joined before
    // the first check.
    for (auto& th : threads) th.join();
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileCount(), kThreads * kRounds);
    unsigned long long size = 0;
    // The file count may be left out by passing null; only the size is filled in.
    GetGlobalSystem()->GetDRVFileInfo_SD(&size, nullptr);
    EXPECT_EQ(size, static_cast<unsigned long long>(kThreads * kRounds));
    EXPECT_EQ(GetGlobalSystem()->GetSDAccessThread(), 0xFFu);
    EXPECT_EQ(GetGlobalStatus()->GetThreadB(255), 0xFFu);
    EXPECT_EQ(GetGlobalStatus()->GetLedStatus(), 0xFF00u);
    EXPECT_EQ(GetGlobalCurData()->GetGSNRTrig(), 0xFFu);
    EXPECT_EQ(GetGlobalRegister()->sys_status, 0xFF);
    st_GPS last;
    // The returned number counts the records stored so far, so it must equal the 16000 calls to
    // SetGPSValue. Which thread's record is the last one is left open.
    EXPECT_EQ(GetGlobalCurData()->GetGPSValue(&last), kThreads * kRounds);
}

}  // namespace
