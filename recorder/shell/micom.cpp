/*
 * Runs the recorder's link to the micro-controller: its life cycle, its commands and its
 * configuration. StartMicomThread publishes the protocol object, callers borrow it through
 * CMicomRef, and StopMicomThread withdraws it and waits for them before stopping it. Commands come
 * as one-try functions, with five-try and single-try forms built on them that give up once a stop
 * is under way. micom_comm_init_ex is meant to be called repeatedly and keeps its progress in a
 * shared context, so each call resumes at the first missing answer. FinishMicomThread needs the
 * link and so has to run before the stop.
 */
#include "micom.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "dr_log.h"
#include "global_data.h"
#include "log_records.h"
#include "micom_protocol.h"
#include "micom_signal.h"
#include "model.h"
#include "stopwatch.h"
#include "system_config.h"
#include "thread_table.h"
#include "timer.h"
#include "user_count.h"
#include "watchdog.h"

// The running protocol object, or null while there is no link. Code in this file reaches it
// through CMicomRef, because a plain load would not hold back the stop.
std::atomic<void*> McProtocol{nullptr};

namespace {
// Callers inside the running protocol object; the stop frees it only once none is.
CUserCount g_link_users;
std::atomic<int> g_link_left{0};  // a stop gave up on a caller still inside the link
// How long the stop waits for them: a request's hand-over and its reply, with room.
constexpr int kLinkUsersWaitMs = MICOM_SEND_BOUND_MS + MICOM_REPLY_MIN_MS + 1000;
st_MICOM_CTX g_ctx;
std::atomic<bool> g_reconfigure{false};  // DC recovery asks, the configuration step clears
// The link's protocol version for readers on other threads; -1 while the link is down or has
// not read it. Kept apart from the object so a reader never reaches one being destroyed.
std::atomic<int> g_protocol_version{-1};

// Set while the link is being stopped, whatever the global quit flag says: the stop may come
// before the recorder quits (a stop requested while the link starts), and the protocol thread's
// own stop step must then send nothing.
std::atomic<int> g_link_stopping{0};

// Either flag is enough. The five-try and single-try forms ask this before they send, so a stop
// does not have to sit through a whole series of attempts.
bool quit_set() {
    return GetGlobalStatus()->GetThreadQuit() == 1 || g_link_stopping.load() == 1;
}

void print_error(const char* name) {
    // The temporary reference lives until the end of the full expression, so the object stays
    // counted as in use for the whole call. The one-try commands below rely on the same rule.
    dr_log_printf("micom error : %s, No ACK, micom_fd = %d\n", name, MicomGetFd(CMicomRef().get()));
}

// Up to five tries of a one-try function; stops at the first success.
template <typename F>
int five_tries(const char* name, F once, int pause_ms, int* failed) {
    // Returns -1 when a quit cut the series short, 0 after five failures, and otherwise the result
    // of the successful try. A success on the third try leaves the failure count at 2.
    int ok = 0;
    *failed = 0;
    for (int i = 0; i < 5; i++) {
        // Tested before each try, so a stop that arrives in the middle of the series costs at most
        // the one request already sent.
        if (quit_set()) return -1;
        ok = once();
        if (ok) break;
        (*failed)++;
        if (pause_ms) usleep(pause_ms * 1000);
    }
    // The missing answer is reported only while the port is open and no stop is running; in the
    // other cases no answer is to be expected.
    if (!quit_set() && MicomGetFd(CMicomRef().get()) >= 0 && !ok) print_error(name);
    return ok;
}

// Marks the thread as running and enters it in the software watchdog. OnStepMicom feeds that entry
// and takes both back when the recorder quits.
int on_start() {
    GetGlobalStatus()->SetThreadB(THREAD_ID_MICOM, 1);
    thread_wdt_register(THREAD_ID_MICOM, 1);
    return 0;
}

int on_stop() {
    GetGlobalStatus()->SetShutdownThreadB(THREAD_ID_MICOM, 0);
    SetPowerOffInhibit();  // returns at once: the stopping side set the quit flag
    return 0;
}
}  // namespace

int micom_current_protocol_version() {
    return g_protocol_version.load();
}

// Zeroes the state together with the acknowledgements and both counters, so the next configuration
// asks for everything again. micom_comm_init_ex goes on after this only if MICOM_CTX_CONFIGURING
// is that zero state.
void clear_micom_ctx() {
    for (std::atomic<int>* w :
         {&g_ctx.state, &g_ctx.version_ack, &g_ctx.bootflag_ack, &g_ctx.poi_ack, &g_ctx.watchdog_ack,
          &g_ctx.protocol_match, &g_ctx.try_count, &g_ctx.open_count})
        w->store(0);
}

void micom_load_StaticParam() {
    // A request left over from before would make the first configuration step clear the context a
    // second time, so it is dropped here.
    g_reconfigure.store(false);
    clear_micom_ctx();
}

void micom_request_reconfigure() {
    // Just leaves a mark and touches no context, so other threads may call it during a
    // configuration step. The next call of micom_comm_init_ex picks it up.
    g_reconfigure.store(true);
}

st_MICOM_CTX* get_micom_ctx() {
    return &g_ctx;
}

int micom_alive_count() {
    return (int)g_cnt_micom.load();
}
void micom_alive_reset() {
    g_cnt_micom.store(0);
}

// Counts and feeds the watchdog at each step, also while quitting. The first step that sees the
// quit flag reports the thread as ready; later steps find its running bit cleared and skip that
// part.
int OnStepMicom() {
    g_cnt_micom++;
    thread_wdt_update(THREAD_ID_MICOM);
    if (GetGlobalStatus()->GetThreadQuit() == 1) {
        CGlobalStatus* st = GetGlobalStatus();
        if (st->GetThreadB(THREAD_ID_MICOM)) {
            LOG_D("Thread Quit : Ready\n");
            // The watchdog entry goes before the thread reports itself ready, so the end of its
            // steps is not taken for a hang.
            thread_wdt_register(THREAD_ID_MICOM, 0);
            st->SetThreadB(THREAD_ID_MICOM, 0);
            st->SetShutdownThreadB(THREAD_ID_MICOM, 1);
        }
        unsigned counter = st->GetShutdown();
        if (counter > THREAD_ID_MICOM - 1)
            LOG_D("GetGlobalStatus()->GetShutdown() -%u/%d\n", counter, THREAD_ID_MICOM);
    }
    return 0;
}

// ---- life cycle -----------------------------------------------------------------------------
int StartMicomThread(MICOMEnv* env) {
    LOG_D("Env->port(%d)\n", env->port);
    void* h = MicomCreate(env->port, 2);  // 19200 bit/s
    if (!h) return -1;
    // Cleared before the object is published. With the flag of an earlier stop still set, the
    // retrying and single-try commands would refuse to use the new link.
    g_link_stopping.store(0);
    // Published before the start, so the callbacks of the new thread already find the object
    // through CMicomRef. A failed create returns earlier and leaves the pointer as it was.
    McProtocol.store(h);
    MicomProtocolCallbacks cb = {OnNewMicom, on_start, on_stop, OnStepMicom};
    MicomSetCallBack(h, &cb);
    MicomStart(h);
    return 0;
}

int FinishMicomThread() {
    // One reference spans the whole function, so the stop cannot free the object between the two
    // alarm commands.
    CMicomRef link;
    void* h = link.get();
    if (!h) return 0;
    // The outputs are cleared only after a complete configuration. With a missing port or a failed
    // setup, the commands would just wait for answers.
    if (g_ctx.state.load() == MICOM_CTX_COMPLETE) {
        CMeasureTime sw("FinishMicomThread");
        // The controller numbers its outputs from 1, while AlarmOutMicom takes channels from 0 and
        // adds the 1 itself.
        for (int ch = 1; ch <= 2; ch++) {
            MicomSetAlarmOut(h, (uint8_t)ch, 0);
            sw.Print("MC : clear alarm-out[%d]", ch);
        }
    } else {
        LOG_I("MC : skip clear alarm-out\n");
    }
    return 0;
}

// Ties the user count to the published pointer. The result of get() has to be tested or passed to
// a call that accepts null, because the link may be gone by then.
CMicomRef::CMicomRef() : CUserRef<void>(g_link_users, McProtocol) {}

int micom_link_left() {
    return g_link_left.load();
}

int StopMicomThread() {
    // Withdrawn before anything else: a caller that comes later finds no link, and one already
    // inside (the record thread's record-off driving the outputs) is let out before the object
    // goes.
    void* h = McProtocol.exchange(nullptr);
    // The exchange lets one caller take the object; a second stop gets null and returns 0 without
    // touching anything.
    if (!h) return 0;
    CMeasureTime sw("StopMicomThread");
    // Set before the wait, so a caller inside a five-try series leaves after its current request.
    // That is why the wait has to cover just one request and its reply.
    g_link_stopping.store(1);
    g_protocol_version.store(-1);
    if (!g_link_users.WaitUnused(kLinkUsersWaitMs)) {
        LOG_E("micom link: a caller is still inside %d ms after its stop; left running\n", kLinkUsersWaitMs);
        // With a caller still inside, the object is neither stopped nor freed, since that caller
        // would go on using it. The mark lets micom_link_left tell that the link was left running.
        g_link_left.store(1);
        return -1;
    }
    MicomStop(h);
    sw.Print("Complete MicomStop");
    return 0;
}

// ---- one-try commands -----------------------------------------------------------------------
int get_MicomVersion() {
    CMicomRef link;
    void* h = link.get();
    // One answer packs four numbers, highest byte first: 0x01020304 becomes the text 1.2.3(4).
    // Zero and negative values count as no answer.
    int v = MicomGetVersion(h);
    if (v <= 0) {
        LOG_D("micom error : McVersion[%d] <= 0\n", v);
        return 0;
    }
    char text[32];
    snprintf(text, sizeof text, "%d.%d.%d(%d)", (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF,
             v & 0xFF);
    GetGlobalSystem()->SetMicomVersion(text);
    int protocol = MicomGetProtocolVersion(h);
    // Kept as a copy, so micom_current_protocol_version answers from any thread without touching
    // the link. The stop sets it back to -1.
    g_protocol_version.store(protocol);
    dr_log_printf("Micom Version(%s). Protocol Version= %d\n", text, protocol);
    return 1;
}

int get_BootFlag() {
    int f = MicomGetBootFlag(CMicomRef().get());
    // Zero is a valid boot flag and only a negative value means failure, unlike the version above,
    // where zero fails too.
    if (f < 0) {
        LOG_D("micom error : McBootFlag[%d] < 0\n", f);
        return 0;
    }
    GetGlobalSystem()->SetMicomBootFlag(f);
    dr_log_printf("BootFlag(%02X).\n", f);
    return 1;
}

int set_WatchdogTimeUpdate(int time) {
    if (MicomResetWatchdog(CMicomRef().get(), (uint32_t)time) < 0) {
        LOG_D("micom error : failed to reset micom watchdog\n");
        return 0;
    }
    return 1;
}

int set_SensorConfig(int enable, int mode) {
    LOG_D("SensorEnable %x SensorMode %x\n", enable, mode);
    if (MicomSetSensorMode(CMicomRef().get(), (uint8_t)enable, (uint8_t)mode) < 0) {
        LOG_D("micom error : failed to set sensor mode\n");
        return 0;
    }
    return 1;
}

int set_TPS(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    // The first byte holds two settings of four bits each, and the lower one is passed first. From
    // SetTPS, the word 0x25020202 arrives as 0x25, 2, 2, 2 and is sent as 5, 2, 2, 2, 2.
    if (MicomSetPeriod(CMicomRef().get(), a & 0x0F, a >> 4, b, c, d) < 0) {
        LOG_D("micom error : failed to set period of messages\n");
        return 0;
    }
    return 1;
}

int set_PowerOffInhibit() {
    if (MicomReleasePowerOffInhibit(CMicomRef().get()) < 0) {
        LOG_D("micom error : failed to release power off inhibit\n");
        return 0;
    }
    return 1;
}

int set_RunPowerOff() {
    if (MicomRequestShutdown(CMicomRef().get()) < 0) {
        LOG_D("micom error : failed to request shutdown\n");
        return 0;
    }
    return 1;
}

int get_ShutdownLog() {
    uint32_t flags = 0;
    if (MicomReadShutdownLog(CMicomRef().get(), &flags) < 0) {
        LOG_D("micom error : failed to read shutdown log\n");
        return 0;
    }
    dr_log_printf("<< MC_READ_SHUTDOWN_LOG (0x%X)\n", flags);
    static const char* const kCauses[] = {
        "<< Unknown Power Reset has happened\n", "<< Power Reset by PFD has happened\n",
        "<< Power Reset by Watchdog has happened\n", "<< Power Reset by User Request has happened\n",
        "<< PFD ACK has happened\n"};
    // Several causes can be set at once and each prints its own line: 0x6 prints the PFD line and
    // the watchdog line. Bits above the fifth print nothing here but still go into the log record.
    for (int i = 0; i < 5; i++)
        if (flags & (1u << i)) dr_log_printf("%s", kCauses[i]);
    // The system status keeps the low eight bits, while the record below gets the full word.
    GetGlobalSystem()->SetSystemStatus((int)(flags & 0xFF));
    make_log_shutdown_flag(flags);
    return 1;
}

int set_ClearShutdownLog() {
    if (MicomClearShutdownLog(CMicomRef().get()) < 0) {
        LOG_D("micom error : failed to clear shutdown log\n");
        return 0;
    }
    return 1;
}

int set_ENABLE_CHECKSUM() {
    if (MicomEnableChecksum(CMicomRef().get()) < 0) {
        LOG_D("micom error : failed to enable checksum\n");
        return 0;
    }
    return 1;
}

int AlarmOutMicom(int channel, int on) {
    // Callers count channels from 0 and the controller from 1, so channel 0 drives output 1.
    if (MicomSetAlarmOut(CMicomRef().get(), (uint8_t)(channel + 1), (uint8_t)on) < 0) {
        LOG_D("micom error : failed to set alarm out\n");
        return 0;
    }
    return 1;
}

// ---- five-try commands ----------------------------------------------------------------------
namespace {
// Shared body of the two queries that need no argument. A quit comes back as 0 as well, so the
// caller cannot tell it from five failures.
int result_line(const char* name, int (*once)(), int pause_ms) {
    int failed = 0;
    int ok = five_tries(name, once, pause_ms, &failed);
    if (ok < 0) return 0;
    LOG_D("[%d] %d\n", failed, ok);
    return ok;
}
}  // namespace

int GetMicomVersion() {
    // The 100 ms pause follows each failed try, also the last one, so a silent controller adds
    // half a second to the time spent waiting for replies.
    return result_line("GetMicomVersion", get_MicomVersion, 100);
}

int GetBootFlag() {
    return result_line("GetBootFlag", get_BootFlag, 100);
}

int WatchdogTimeUpdate(int time) {
    int failed = 0;
    int ok = five_tries(
        "WatchdogTimeUpdate", [time] { return set_WatchdogTimeUpdate(time); }, 0, &failed);
    if (ok < 0) return 0;
    LOG_D("[%d] %d\n", failed, ok);
    return ok;
}

int SensorConfig(int enable, int mode) {
    int failed = 0;
    int ok = five_tries(
        "SensorConfig", [=] { return set_SensorConfig(enable, mode); }, 0, &failed);
    if (ok < 0) return 0;
    LOG_D("[%d] %d\n", failed, ok);
    return ok;
}

// Takes the four bytes of the word from the highest down. The highest one carries two settings,
// which set_TPS splits.
int SetTPS(uint32_t word) {
    int failed = 0;
    int ok = five_tries(
        "SetTPS",
        [word] {
            return set_TPS((uint8_t)(word >> 24), (uint8_t)(word >> 16), (uint8_t)(word >> 8), (uint8_t)word);
        },
        0, &failed);
    if (ok < 0) return 0;
    LOG_D("iCarSignalPeriod(%d) = %d\n", failed, ok);
    return ok;
}

// Returns 1 once the series has run, whatever came of it, and 0 when a quit cut it short; the
// outcome of the tries is in the log line. RunPowerOff, SetClearShutdownLog and
// Set_Enable_Checksum report in the same way.
int SetPowerOffInhibit() {
    int failed = 0;
    int ok = five_tries("SetPowerOffInhibit", set_PowerOffInhibit, 0, &failed);
    if (ok < 0) return 0;
    LOG_D("iPowerOffInhibit(%d) = %d\n", failed, ok);
    return 1;
}

int RunPowerOff() {
    int failed = 0;
    int ok = five_tries("RunPowerOff", set_RunPowerOff, 0, &failed);
    if (ok < 0) return 0;
    LOG_D("[%d] %d\n", failed, ok);
    return 1;
}

int SetClearShutdownLog() {
    int failed = 0;
    int ok = five_tries("SetClearShutdownLog", set_ClearShutdownLog, 0, &failed);
    if (ok < 0) return 0;
    LOG_D("[%d] %d\n", failed, ok);
    return 1;
}

int GetShutdownLog() {
    int failed = 0;
    int ok = five_tries("GetShutdownLog", get_ShutdownLog, 0, &failed);
    if (ok < 0) return 0;
    LOG_D("[%d] %d\n", failed, ok);
    dr_log_printf("GetShutdownLog %d\n", ok);
    dr_log_printf("SetClearShutdownLog();\n");
    // The clear has to follow the read, because the controller's flags are what get_ShutdownLog
    // copies into the log.
    SetClearShutdownLog();
    return 1;
}

int Set_Enable_Checksum() {
    int failed = 0;
    int ok = five_tries("Set_Enable_Checksum", set_ENABLE_CHECKSUM, 0, &failed);
    if (ok < 0) return 0;
    LOG_D("MC_ENABLE_CHECKSUM(%d) = %d\n", failed, ok);
    return 1;
}

// ---- non-blocking forms ---------------------------------------------------------------------
int GetMicomVersion_NoneBlock() {
    // The single-try forms leave repeating to their caller. micom_comm_init_ex calls them once per
    // step and comes back later, so one step does not hold its thread for five attempts.
    if (quit_set()) return 0;
    int ok = get_MicomVersion();
    if (ok) LOG_D("micom version ack Ok!\n");
    return ok;
}

int GetBootFlag_NoneBlock() {
    if (quit_set()) return 0;
    int ok = get_BootFlag();
    if (ok) LOG_D("micom bootflag ack Ok!\n");
    return ok;
}

int WatchdogTimeUpdate_NoneBlock(int time) {
    if (quit_set()) return 0;
    return set_WatchdogTimeUpdate(time);
}

int SetPowerOffInhibit_NoneBlock() {
    if (quit_set()) return 0;
    return set_PowerOffInhibit();
}

// ---- configuration --------------------------------------------------------------------------
namespace {
// Sends a delay-like setting until the micro-controller echoes it (three tries, 10 ms apart).
void send_until_echoed(int (*cmd)(void*, uint32_t), const char* name, int value) {
    CMicomRef link;
    void* h = link.get();
    for (int i = 0; i < 3; i++) {
        int echo = cmd(h, (uint32_t)value);
        LOG_D("@@ %s %d/%d\n", name, echo, value);
        if (echo == value) {
            LOG_T("@@[OK] %s %d/%d\n", name, echo, value);
            return;
        }
        // No pause follows the third try, so the waits add up to 20 ms at most. Nothing is
        // returned: the configuration goes on even without a matching echo, and only the log
        // tells.
        if (i < 2) usleep(10 * 1000);
        if (i == 2) LOG_E("@@ %s %d/%d\n", name, echo, value);
    }
}

// The echo of a sensor command: low byte the enable mask, next byte the mode mask.
void check_sensor_echo(int echo, int enable, int mode) {
    // Both sides are cut to one byte before comparing. An echo of 0x0307 confirms enable 7 with
    // mode 3; a different echo prints nothing and does not stop the configuration.
    int e = echo & 0xFF, m = (echo >> 8) & 0xFF;
    if (e == (enable & 0xFF) && m == (mode & 0xFF))
        LOG_T("[OK]%04x : SM (%02x/%02x), SE (%02x/%02x)\n", echo, m, mode, e, enable);
}
}  // namespace

void SetMicomIOConfig_ex() {
    LOG_D("SYS.usr_cfg.car_signal_pulse_interval=%d\n", sys_cfg_load(SYS.usr_cfg.car_signal_pulse_interval));
    CMicomRef link;
    void* h = link.get();
    if (MicomGetFd(h) < 0) return;
    // Power type 2 uses fixed pulse values. They go both into the configuration, for the speed
    // calculation, and to the controller, so the two sides have to stay equal.
    if (SYS.usr_cfg.powertype == 2) {
        // The protocol thread reads both while it computes the speed.
        sys_cfg_store(SYS.usr_cfg.car_pulse_multiplier, 2);
        sys_cfg_store(SYS.usr_cfg.car_signal_pulse_interval, 5);
        uint32_t mult = 2;
        uint32_t interval = 5;
        // The multiplier fills the top four bits, the interval the next four, and three bytes of 2
        // follow: 2 and 5 give 0x25020202. The mask keeps a larger interval from running into the
        // multiplier.
        uint32_t word = mult << 28 | ((interval << 24) & 0x0F000000u) | 0x020202u;
        dr_log_printf("D__%s[%04d]: MC_SET_TPS : %x  carpulse:%d, carsignal:%d, rpm:%d\n", __func__, __LINE__,
                      word, (int)mult, (int)interval, 2);
        MicomSetPeriod2(h, word);
    }
    CGlobalSystem* sys = GetGlobalSystem();
    int enable = sys->GetSensorEnable(), mode = sys->GetSensorMode();
    check_sensor_echo(MicomSetSensorMode(h, (uint8_t)enable, (uint8_t)mode), enable, mode);
    fflush(stdout);
    int wenable = sys->GetWakeupSensorEnable();
    // The wake-up sensor has its own enable mask but shares the mode with the normal sensor.
    check_sensor_echo(MicomSetWakeupSensor(h, (uint8_t)wenable, (uint8_t)mode), wenable, mode);
    fflush(stdout);
}

// Runs one attempt per call and returns at the first missing acknowledgement. Those already
// received stay in the context, so the next call skips them. Once the state leaves CONFIGURING,
// calls return at once until a clear starts it over.
void micom_comm_init_ex() {
    st_MICOM_CTX& c = g_ctx;
    // The configuration step is the context's only writer: a reconfiguration asked while a step
    // ran (DC power back during the exchange) starts here, never under a step half done.
    if (g_reconfigure.exchange(false)) clear_micom_ctx();
    if (c.state != MICOM_CTX_CONFIGURING) return;
    bool debug_off = SYS.usr_cfg.dbg_dev_disable_junction != 0;
    // Without a junction box there is nobody to answer, so the state becomes SKIPPED before a port
    // or try counter moves.
    if (debug_off || !IsSupportJunctionBox()) {
        c.state = MICOM_CTX_SKIPPED;
        if (debug_off) LOG_D("dbg_dev_disable_junction is On, skip micom-init ..\n");
        if (!IsSupportJunctionBox())
            LOG_D("%s doesn't support Junction Box. Skip micom-init ..\n", get_model_name());
        return;
    }
    CMicomRef link;
    void* h = link.get();
    c.open_count++;
    if (MicomGetFd(h) < 0) {
        // The port may open late, so a closed one is tolerated for 20 calls and the 21st gives up.
        // These calls do not use up the tries counted below.
        if (c.open_count > 20) {
            LOG_D("UART 3(micom) open fail, Stop micom initialize..\n");
            c.state = MICOM_CTX_NO_PORT;
        }
        return;
    }
    c.try_count++;
    // Ten calls may talk to the controller and the eleventh ends in FAILED. The count covers the
    // whole configuration, not each acknowledgement on its own.
    if (c.try_count > 10) {
        c.state = MICOM_CTX_FAILED;
        LOG_D("micom parameter set fail(try %d), version(%d),bootflag(%d), POI(%d), watchdog(%d)\n",
              c.try_count.load(), c.version_ack.load(), c.bootflag_ack.load(), c.poi_ack.load(),
              c.watchdog_ack.load());
        return;
    }
    LOG_D("micom parameter set, try count %d\n", c.try_count.load());
    CMeasureTime sw("micom init");
    if (!c.version_ack) {
        c.version_ack = GetMicomVersion_NoneBlock();
        sw.Check("micom version", 100);
        if (!c.version_ack) return;
        LOG_D("micom version ack [OK].\n");
    }
    int power = SYS.usr_cfg.powertype;
    int p = MicomGetProtocolVersion(h);
    // Protocol 1 belongs to power type 2, and protocol 2 to types 3 and 4. Other pairs leave the
    // match at 0, which leads to MISMATCH below. Type 3 sends its power-off delay once, while type
    // 4 also has a wake-up interval and repeats both until they are echoed.
    if (!c.protocol_match) {
        if (p == 1) {
            c.protocol_match = power == 2;
        } else if (p == 2 && power == 3) {
            c.protocol_match = 1;
            MicomSetAccOffDelay(h, (uint32_t)SYS.usr_cfg.poweroffdelay);
        } else if (p == 2 && power == 4) {
            c.protocol_match = 1;
            send_until_echoed(MicomSetAccOffDelay, "MicomSetAccOffDelay", SYS.usr_cfg.poweroffdelay);
            send_until_echoed(MicomSetWakeUpInterval, "MicomSetWakeUpInterval", SYS.usr_cfg.wakeup_interval);
        }
        if (p == 1 || p == 2) {
            if (c.protocol_match)
                LOG_D("@@ micom version is matching %d, %d\n", p, power);
            else
                LOG_D("@@ Invalid micom version: %d, %d\n", p, power);
        }
        sw.Check("micom protocol version", 100);
    }
    if (!c.poi_ack) {
        c.poi_ack = SetPowerOffInhibit_NoneBlock();
        sw.Check("micom POI", 100);
        if (!c.poi_ack) return;
        LOG_D("micom POI ack [OK].\n");
    }
    if (!c.watchdog_ack) {
        c.watchdog_ack = WatchdogTimeUpdate_NoneBlock(0);
        sw.Check("micom watchdog", 100);
        // The extra quit test keeps a stop that arrived during the exchange from being followed by
        // the sensor and period commands.
        if (!c.watchdog_ack || quit_set()) return;
        LOG_D("micom watchdog ack [OK].\n");
    }
    // On a mismatch the sensor and pulse settings are not sent at all, but the version is still
    // read back and logged, which shows which controller is fitted.
    if (c.protocol_match) {
        SetMicomIOConfig_ex();
        sw.Check("micom config", 100);
        LOG_D("micom parameter set complete [OK(%d)].\n", c.try_count.load());
        c.state = MICOM_CTX_COMPLETE;
    } else {
        LOG_D("micom parameter error config [OK(%d)].\n", c.try_count.load());
        c.state = MICOM_CTX_MISMATCH;
    }
    char text[64] = {};
    GetGlobalSystem()->GetMicomVersion(text);
    LOG_D("mc version : %s\n", text);
    // The boot flag is optional and gets one try per configuration: the state has already left
    // CONFIGURING, so a missing answer is not asked for again.
    if (p == 2 && !c.bootflag_ack) {
        c.bootflag_ack = GetBootFlag_NoneBlock();
        if (c.bootflag_ack) LOG_D("micom bootflag ack [OK].\n");
        sw.Check("micom boot flag", 100);
    }
    if (c.bootflag_ack) {
        int flag = GetGlobalSystem()->GetMicomBootFlag();
        LOG_D("mc boot flag : %d\n", flag);
        size_t len = strnlen(text, sizeof text);
        // Appends to the version text within the space left, giving for example 1.2.3(4), BF(5).
        snprintf(text + len, sizeof text - len, ", BF(%d)", flag);
    }
    LOG_D("log micom info : %s\n", text);
    // Written for COMPLETE and MISMATCH alike, with the state in the record. The early ends
    // SKIPPED, NO_PORT and FAILED return before this point and leave no record.
    make_log_micom_info(c.state.load(), text);
}
