// The temperature machines stepped once a second with a given time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "card_unmount.h"
#include "event_fixture.h"
#include "global_register.h"
#include "model.h"
#include "sys_log.h"
#include "system_config.h"
#include "temperature.h"

namespace {

// Holds the machine under test for each case. The handles come from the init functions and the
// destructor releases them with free, which accepts the null of a machine that a test never made.
// A test that calls init twice must free the first handle itself, because the destructor sees just
// the last pointer.
struct TempTest : ::testing::Test, EventFixture {
    st_Temp_Ctrl_3g* c3 = nullptr;
    st_Temp_Ctrl_ap* cap = nullptr;
    TempTest() {
        // Pins local time to UTC, since the hourly log test expects exact clock times in file
        // names and lines; tzset makes the C library take up the changed variable.
        setenv("TZ", "UTC0", 1);
        tzset();
        sys_log_sem_init();  // the log records of the temperature actions take the log semaphore
        User_Config& u = SYS.usr_cfg;
        u.temp_pw_ctrl_enable = 1;
        // The first three are the modem's limits: off at 74, on again at 69, power-off at 88. The
        // last two are the access point's off and on limits. The five-degree gap is the hysteresis
        // that the tests probe with 70.
        u.temp_ctrl_1 = 74, u.temp_ctrl_2 = 69, u.temp_ctrl_3 = 88, u.temp_ctrl_4 = 74, u.temp_ctrl_5 = 69;
        // A change needs five seconds to be confirmed, which is why the tests look for a result at
        // T + 5 and for none at T + 4.
        u.temp_pw_ctrl_interval = 1, u.temp_pw_ctrl_duration = 5;
    }
    ~TempTest() override {
        free(c3);
        free(cap);
    }
    // Feeds one reading: element 0 is the board sensor and element 1 the modem. The time is passed
    // in, so five seconds of confirmation pass without any waiting.
    void Step3g(long sec, float board, float modem = 40) {
        float t[2] = {board, modem};
        timeval now = tv_at(sec);
        temperature_3g_process(c3, t, &now);
    }
    int Off() { return GetGlobalSystem()->GetTemperatue_3g_off(); }
};

TEST_F(TempTest, ModemOffWhenHotOnAgainWhenCool) {
    c3 = temperature_3g_init();
    ASSERT_NE(nullptr, c3);
    struct Row {
        long dt;
        float board;
        uint32_t state;
        int off;
    } rows[] = {
        {0, 75, Temp_State_3g_On, 0},  {1, 75, Temp_State_3g_On, 0},  {4, 75, Temp_State_3g_On, 0},
        {5, 75, Temp_State_3g_Off, 1},  // 5000 ms and five reads after the change started
        {6, 70, Temp_State_3g_Off, 1},  {9, 70, Temp_State_3g_Off, 1},  // inside the hysteresis
        {10, 69, Temp_State_3g_Off, 1}, {14, 69, Temp_State_3g_Off, 1}, {15, 69, Temp_State_3g_On, 0},
    };
    // Starting at -1 makes the first row step second 0. The inner loop then feeds the seconds
    // between rows too: going from row 1 to row 4 steps 2, 3 and 4 at the later row's temperature,
    // so no read is left out of the confirmation count.
    long last = -1;
    for (const Row& r : rows) {
        for (long s = last + 1; s <= r.dt; ++s) Step3g(T + s, r.board);
        last = r.dt;
        EXPECT_EQ(r.state, c3->state) << "T+" << r.dt;
        EXPECT_EQ(r.off, Off()) << "T+" << r.dt;
    }
}

TEST_F(TempTest, CandidateThatFallsBackBeforeConfirmationChangesNothing) {
    c3 = temperature_3g_init();
    CLogCapture log;
    Step3g(T, 80);
    Step3g(T + 1, 80);
    Step3g(T + 2, 73);  // back below the off threshold: the candidate becomes state 0 again
    // Runs to T + 7, five seconds after the fall at T + 2, so the confirmation ends inside the
    // test. The candidate then equals the current state, which gives the "same state" line and no
    // action.
    for (long s = T + 3; s <= T + 7; ++s) Step3g(s, 73);
    EXPECT_EQ(Temp_State_3g_On, c3->state);
    EXPECT_EQ(0, c3->changing);
    EXPECT_EQ(0, Off());
    EXPECT_TRUE(log.Contains("temp : same state Temp_State_3g_On"));
    EXPECT_FALSE(log.Contains("temp action"));
}

TEST_F(TempTest, ShutdownAtTheTopThreshold) {
    c3 = temperature_3g_init();
    CLogCapture log;
    // 88 equals the power-off limit, so the limit itself counts as too hot. The reads at T to T +
    // 4 must not request a stop yet; the one at T + 5 does.
    for (long s = T; s < T + 5; ++s) Step3g(s, 88, 51);
    EXPECT_EQ(0, GetGlobalRegister()->sys_status);
    Step3g(T + 5, 88, 51);
    EXPECT_EQ(Temp_State_PowerOff, c3->state);
    EXPECT_EQ(SHUTDOWN_HIGHTEMP, GetGlobalSystem()->ShutDown_GetMode());
    EXPECT_EQ(SYS_STATUS_TERMINATE, GetGlobalRegister()->sys_status);
    EXPECT_EQ(0, GetGlobalRegister()->terminate_reason);
    // With ctrlOn cleared the machine ignores further reads, so the cool reading below cannot
    // bring it back out of the power-off state.
    EXPECT_EQ(0u, c3->ctrlOn);
    EXPECT_TRUE(log.Contains("temp action : shutdown"));
    EXPECT_TRUE(log.Contains("write log : temp-pw-ctrl 0->2, temp_sensor(88), temp_3g(51), err_code(0)"));
    log.Clear();
    Step3g(T + 6, 20);  // the control has stopped
    EXPECT_EQ(Temp_State_PowerOff, c3->state);
    EXPECT_FALSE(log.Contains("change start"));
}

// A reboot already asked for keeps its reason, but the heat still raises the board's mode: the
// board then powers off instead of restarting into the heat.
TEST_F(TempTest, ShutdownDuringARebootRequestStillRaisesTheMode) {
    c3 = temperature_3g_init();
    // The stop is taken here first, so the machine's own request at T + 5 is the one refused, as
    // the checked log line shows. Without an accepted first request this case would merely repeat
    // the plain shutdown test.
    ASSERT_TRUE(reg_request_stop(0));
    CLogCapture log;
    for (long s = T; s <= T + 5; ++s) Step3g(s, 88, 51);
    EXPECT_EQ(Temp_State_PowerOff, c3->state);
    EXPECT_EQ(SHUTDOWN_HIGHTEMP, GetGlobalSystem()->ShutDown_GetMode());
    EXPECT_EQ(0, GetGlobalRegister()->terminate_reason);
    EXPECT_TRUE(log.Contains("high-temperature power-off refused"));
}

TEST_F(TempTest, InvalidThresholdsTakeTheDefaults) {
    SYS.usr_cfg.temp_ctrl_2 = 80;  // on above off
    c3 = temperature_3g_init();
    // The defaults equal the fixture's own values for off and power-off, so this check on the "on"
    // limit is the one that proves a replacement: 80 was set and 69 is used.
    EXPECT_EQ(69.0f, c3->T_3g_on);
    EXPECT_EQ(74.0f, c3->T_3g_off);
    EXPECT_EQ(88.0f, c3->T_pw_off);
    SYS.usr_cfg.temp_ctrl_3 = 70;  // power-off below off
    // Makes the on limit valid again (60 is below 74), leaving the power-off limit of 70 as the
    // one bad value.
    SYS.usr_cfg.temp_ctrl_2 = 60;
    free(c3);
    c3 = temperature_3g_init();
    EXPECT_EQ(88.0f, c3->T_pw_off);
}

TEST_F(TempTest, ZeroDurationConfirmsAtTheSecondRead) {
    SYS.usr_cfg.temp_pw_ctrl_duration = 0;
    c3 = temperature_3g_init();
    Step3g(T, 75);
    EXPECT_EQ(Temp_State_3g_On, c3->state);
    // The same time is given again: zero elapsed is enough when the duration is zero, but the
    // first read just starts the change and a second one is still needed to confirm it.
    Step3g(T, 75);
    EXPECT_EQ(Temp_State_3g_Off, c3->state);
}

TEST_F(TempTest, BelowZeroAndDisabledDoNothing) {
    SYS.usr_cfg.temp_pw_ctrl_enable = 0;
    c3 = temperature_3g_init();
    for (long s = T; s < T + 10; ++s) Step3g(s, 95);
    EXPECT_EQ(Temp_State_3g_On, c3->state);
    // Switches the control on by hand, so that the negative board reading, and not the disabled
    // setting, is what makes the next step do nothing.
    c3->ctrlOn = 1;
    Step3g(T, -1, 33);
    EXPECT_EQ(0.0f, c3->temp_3g) << "not even stored";
    temperature_3g_process(nullptr, nullptr, nullptr);
}

TEST_F(TempTest, InsurerEditionEmergencyPowersTheModem) {
    model_ctx_set_type(MODEL_MW4200T);
    c3 = temperature_3g_init();
    for (long s = T; s <= T + 5; ++s) Step3g(s, 80);
    ASSERT_EQ(Temp_State_3g_Off, c3->state);
    GetGlobalCurData()->SetPanicBTNTrig(0x400);
    Step3g(T + 6, 80);
    EXPECT_EQ(Temp_State_3g_On_byEvent, c3->state);
    EXPECT_EQ(0, Off());
    GetGlobalCurData()->SetPanicBTNTrig(0);
    GetGlobalStatus()->SetNetworkStatus(0x4);  // a notification is being sent
    // The panic trigger is already cleared, so the pending notification alone must keep the modem
    // powered through these six reads.
    for (long s = T + 7; s <= T + 12; ++s) Step3g(s, 80);
    EXPECT_EQ(Temp_State_3g_On_byEvent, c3->state);
    GetGlobalStatus()->SetNetworkStatus(0);
    for (long s = T + 13; s <= T + 15; ++s) Step3g(s, 80);
    EXPECT_EQ(Temp_State_3g_On_byEvent, c3->state);
    Step3g(T + 16, 80);  // the fourth quiet read
    EXPECT_EQ(Temp_State_3g_On, c3->state);
    // From state 0 the normal decision may switch the modem off again.
    for (long s = T + 17; s <= T + 22; ++s) Step3g(s, 80);
    EXPECT_EQ(Temp_State_3g_Off, c3->state);
    EXPECT_EQ(1, Off());
}

TEST_F(TempTest, AccessPointMachineOnlyOnTheInsurerEdition) {
    // The model type has not been set to the insurer edition yet, so init returns null and there
    // is nothing to free.
    EXPECT_EQ(nullptr, temperature_ap_init());
    model_ctx_set_type(MODEL_MW4200T);
    cap = temperature_ap_init();
    ASSERT_NE(nullptr, cap);
    CLogCapture log;
    float hot[2] = {74, 0}, cool[2] = {69, 0};
    for (long s = T; s <= T + 5; ++s) {
        timeval now = tv_at(s);
        temperature_ap_process(cap, hot, &now);
    }
    EXPECT_EQ(Temp_State_ap_Off, cap->state);
    EXPECT_EQ(1, GetGlobalSystem()->GetTemperatue_ap_off());
    for (long s = T + 6; s <= T + 11; ++s) {
        timeval now = tv_at(s);
        temperature_ap_process(cap, cool, &now);
    }
    EXPECT_EQ(Temp_State_ap_On, cap->state);
    EXPECT_EQ(0, GetGlobalSystem()->GetTemperatue_ap_off());
    EXPECT_TRUE(log.Contains("write log : temp-ap-ctrl 0->1, temp_sensor(74)"));
    EXPECT_TRUE(log.Contains("write log : temp-ap-ctrl 1->0, temp_sensor(69)"));
}

TEST_F(TempTest, ReadsAreSkippedDuringShutdownPowerLossAndFormat) {
    st_Temp_State_Handle h;
    ASSERT_EQ(0, temperature_init(&h));
    EXPECT_NE(-1, temperature_read_at(&h, tv_at(T))) << "a reading is taken while the recorder runs";
    // Each blocking condition is cleared before the next is set, so every -1 has a single cause.
    // The good read at T shows that the handle works at all.
    GetGlobalRegister()->sys_status = SYS_STATUS_FORMAT;
    EXPECT_EQ(-1, temperature_read_at(&h, tv_at(T + 1)));
    GetGlobalRegister()->sys_status = 0;
    GetGlobalStatus()->SetDC_PowerLoss(1);
    EXPECT_EQ(-1, temperature_read_at(&h, tv_at(T + 2)));
    GetGlobalStatus()->SetDC_PowerLoss(0);
    GetGlobalStatus()->SetThreadQuit(1);
    EXPECT_EQ(-1, temperature_read_at(&h, tv_at(T + 3)));
    temperature_close(&h);
    // Closing a second time must be harmless.
    temperature_close(&h);
}

TEST_F(TempTest, HourlyTemperatureLog) {
    root().mkdirs("/mnt/mmc0");
    SYS.usr_cfg.dbg_dev_temp_dump_enable = 1;
    dbg_temp_dump_init();
    EXPECT_STREQ("YES", getenv("TEMP_3G_LOG_ENABLE"));
    dbg_temp_dump_start();
    dbg_temp_dump_write(T, 40.5f, 38);  // not in write mode: only the log line
    EXPECT_FALSE(root().exists("/mnt/mmc0/temperature_20251214_081320.log"));
    // Value 2 is the write mode: from here on lines reach the card as well as the log.
    GetGlobalRegister()->boot_status = 2;
    dbg_temp_dump_write(T, 40.5f, 38);
    dbg_temp_dump_write(T + 1, 41.0f, 38);
    // 3000 seconds is less than an hour, yet a new file begins: the clock hour decides (08 to 09),
    // not the age of the file. The new name carries the time of its first line.
    dbg_temp_dump_write(T + 3000, 42.0f, 39);  // 09:03:20: the next hour
    dbg_temp_dump_stop();
    EXPECT_EQ("[2025.12.14 08:13:20] LM26LV(40.5), 3G(38.0)\r\n[2025.12.14 08:13:21] LM26LV(41.0), 3G(38.0)\r\n",
              root().read("/mnt/mmc0/temperature_20251214_081320.log"));
    EXPECT_EQ("[2025.12.14 09:03:20] LM26LV(42.0), 3G(39.0)\r\n",
              root().read("/mnt/mmc0/temperature_20251214_090320.log"));
    // The variable was set by dbg_temp_dump_init and belongs to the whole process, so it would
    // otherwise stay set for later tests.
    unsetenv("TEMP_3G_LOG_ENABLE");
}

// The card taken off (a forced unmount, the Wi-Fi card's hand-over) while the log runs: nothing
// more goes to the file it had open, and none is begun under the bare mount point.
TEST_F(TempTest, TemperatureLogLeavesACardTakenOff) {
    root().mkdirs("/mnt/mmc0");
    // The taken-off mark outlives a test, so it is cleared here and again at the end.
    card_unmount_reset();
    dbg_temp_dump_start();
    GetGlobalRegister()->boot_status = 2;
    dbg_temp_dump_write(T, 40.5f, 38);
    const std::string first = "[2025.12.14 08:13:20] LM26LV(40.5), 3G(38.0)\r\n";
    EXPECT_EQ(root().read("/mnt/mmc0/temperature_20251214_081320.log"), first);
    card_unmount(0, nullptr);
    ASSERT_EQ(card_taken_off(0), 1);
    dbg_temp_dump_write(T + 1, 41.0f, 38);
    // This time falls in the next clock hour, which would begin a new file if the card were still
    // there; that gives the final check its meaning.
    dbg_temp_dump_write(T + 3000, 42.0f, 39);
    dbg_temp_dump_stop();
    card_unmount_reset();
    EXPECT_EQ(root().read("/mnt/mmc0/temperature_20251214_081320.log"), first);
    EXPECT_FALSE(root().exists("/mnt/mmc0/temperature_20251214_090320.log"));
}
}  // namespace
