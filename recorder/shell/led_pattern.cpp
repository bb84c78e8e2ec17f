/*
 * Turns the alerts that other code sets in the global status into LED pictures and sounds. The
 * thread at the bottom runs one machine pass every fifth 50 ms tick. A pass first refreshes the
 * alerts it derives itself (camera, speed, event), then maps alerts to pattern bits by priority,
 * then lets the active patterns add LED bits to g_led_status and start sounds. LedRun finally
 * writes the LEDs that differ from the last picture, and the collected bits are cleared for the
 * next pass. Once the terminate flag is set, LedType adds no bits and LedRun writes nothing, so
 * the terminate blink stays.
 */
#include "led_pattern.h"

#include <errno.h>
#include <semaphore.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "dr_log.h"
#include "global_data.h"
#include "led.h"
#include "log_records.h"
#include "manual_time.h"
#include "model.h"
#include "process_sem.h"
#include "sound.h"
#include "system_config.h"
#include "thread.h"
#include "thread_table.h"
#include "watchdog.h"

namespace {
const char* const kRec = "rec";
const char* const kComm = "comm";
const char* const kParking = "parking";

std::atomic<int> g_led_status{0};         // the pass's picture
std::atomic<int> g_last_picture{0};       // what LedRun last wrote
std::atomic<int> g_infinite_notify{0};    // 0 idle, 1 endless no-card notification, 2 acknowledged

// The panel's controller, opened on first use and kept for the run.
CLed& led_device() {
    static CLed* led = new CLed();
    return *led;
}

// A signal can interrupt sem_wait before the semaphore is taken. Trying again on EINTR keeps the
// caller from going on, and later posting, without having taken it.
void kv_led_mutex_lock() {
    while (sem_wait(&sem_gbl_led) != 0 && errno == EINTR) {
    }
}
void kv_led_mutex_unlock() {
    sem_post(&sem_gbl_led);
}

// Folds a non-zero value to 1, so LedRun can pass a masked bit such as 0x10 directly.
void set_led(const char* name, int on) {
    led_device().SetLED(name, on ? 1 : 0, 0, 0);
}
void blink_led(const char* name, int ms) {
    led_device().SetLED(name, ms, ms, -1);
}

// Maps a pattern bit to its slot in m_phase and m_sounded, which is also the number of its alert:
// LED_PAT_ALARM, 0x800, is bit 11 and belongs to alert 11. The argument must be exactly one
// pattern bit; a combined mask matches nothing and falls back to slot 0. The bound 21 has to grow
// together with the two arrays when a pattern is added.
int index_of(unsigned pattern) {
    for (int i = 0; i < 21; i++)
        if (pattern == (1u << i)) return i;
    return 0;
}

bool terminated() {
    return GetGlobalStatus()->GetTerminateLED() != 0;
}

void set_alert(int n, int on) {
    CGlobalStatus* st = GetGlobalStatus();
    if ((st->GetLedAlert(n) != 0) != (on != 0)) st->SetLedAlert(n, on);
}
}  // namespace

void led_pattern_clear() {
    g_led_status = 0;
    g_last_picture = 0;
    g_infinite_notify = 0;
}

void LedProcess(int type) {
    CGlobalStatus* st = GetGlobalStatus();
    // The flag is set before the check below and before the semaphore is taken, so the picture
    // functions already stand back while the blink is being written. The terminate type itself is
    // let through the check, so it can be repeated.
    if (type == LED_P_TERMINATE) st->SetTerminateLED(1);
    if (type != LED_P_OFF && st->GetTerminateLED() && type != LED_P_TERMINATE) return;
    kv_led_mutex_lock();
    switch (type) {
        case LED_P_OFF:
            set_led(kRec, 0);
            set_led(kComm, 0);
            set_led(kParking, 0);
            break;
        case LED_P_ALL_ON:
            set_led(kRec, 1);
            set_led(kComm, 1);
            set_led(kParking, 1);
            break;
        case LED_P_PARKING_ON:
            set_led(kParking, 1);
            break;
        case LED_P_REC_ON:
            set_led(kRec, 1);
            break;
        case LED_P_COMM_ON:
            set_led(kComm, 1);
            break;
        case LED_P_BLINK_SLOW:
            blink_led(kRec, 500);
            blink_led(kComm, 500);
            set_led(kParking, 0);
            break;
        case LED_P_TERMINATE:
            blink_led(kRec, 250);
            blink_led(kComm, 250);
            set_led(kParking, 0);
            break;
        default:
            break;
    }
    kv_led_mutex_unlock();
}

// Except for type 0, which writes to the panel at once, this only collects: bits are ORed into
// g_led_status, so several alert types can share one picture and a type cannot darken what another
// has lit. On simple-LED models some types ignore `on` (2, 4 and 12), and others swap or drop
// LEDs.
int LedType(int on, int type, int param) {
    if (type == 0) {
        kv_led_mutex_lock();
        set_led(kRec, 0);
        set_led(kComm, 0);
        set_led(kParking, 0);
        kv_led_mutex_unlock();
        return 0;
    }
    if (terminated()) return 0;
    const bool simple = IsSupportSimpleLED() != 0;
    int bits = 0;
    switch (type) {
        case 1:
            bits = LED_BIT_REC;
            break;
        // The parameter is the 50 ms tick, so dividing by 10 gives half-second steps. Ticks 20 and
        // 25 give 2, which is even and shows rec; ticks 30 and 35 give 3, which brings in comm.
        case 2:
            if (simple)
                bits = (param / 10) % 2 ? LED_BIT_REC | LED_BIT_COMM : LED_BIT_REC;
            else if (on)
                bits = (param / 10) % 2 ? LED_BIT_COMM : LED_BIT_REC;
            break;
        case 3:
            if (on) bits = simple ? LED_BIT_REC | LED_BIT_COMM : LED_BIT_REC;
            break;
        case 4:
            if (simple || on) bits = LED_BIT_REC;
            break;
        case 5:
        case 14:
        case 20:
            if (on) bits = LED_BIT_REC;
            break;
        case 6:
            if (on) bits = LED_BIT_PARKING;
            break;
        case 7:
        case 8:
        case 17:
            if (on) bits = LED_BIT_COMM;
            break;
        case 9:
        case 10:
        case 13:
            break;
        case 11:
            if (on) bits = param ? LED_BIT_COMM : LED_BIT_REC;
            break;
        case 12:
            if (simple)
                bits = (param % 4 == 2 || param % 4 == 3) ? LED_BIT_COMM : LED_BIT_REC;
            else if (on)
                bits = LED_BIT_REC | LED_BIT_COMM;
            break;
        case 15:
            if (on) bits = simple ? LED_BIT_REC : LED_BIT_REC | LED_BIT_COMM | LED_BIT_PARKING;
            break;
        case 16:
        case 18:
            if (on && simple) bits = LED_BIT_COMM;
            break;
        case 19:
            if (on && !simple) bits = LED_BIT_REC | LED_BIT_COMM;
            break;
        default:
            LOG_D("unknown LedType %d\n", type);
            return 0;
    }
    g_led_status |= bits;
    return bits;
}

// The comparison is with what this function last wrote, not with the panel itself. The XOR picks
// the LEDs to write: going from 0x4 (rec) to 0xC (rec and comm) leaves 0x8, so only comm is
// written and rec is not touched.
void LedRun(unsigned char bits) {
    if (terminated()) return;
    int last = g_last_picture;
    if (bits == last) return;
    const long long a = thread_monotonic_ms();  // a length of time
    const struct {
        int bit;
        const char* name;
    } leds[] = {{LED_BIT_REC, kRec}, {LED_BIT_COMM, kComm}, {LED_BIT_PARKING, kParking}};
    for (const auto& l : leds)
        if ((bits ^ last) & l.bit) set_led(l.name, bits & l.bit);
    g_last_picture = bits;
    const long ms = (long)(thread_monotonic_ms() - a);
    if (ms > 1000) LOG_D_RED("gap : %d\n", (int)ms);
}

int GetInfiniteNorifyState() {
    return g_infinite_notify;
}

// A value outside 0 to 2 leaves the state as it was and returns 0, which is also the result of a
// successful change to 0.
int SetInfiniteNorifyState(int state) {
    if (state < 0 || state > 2) {
        LOG_E("wrong input (%d)\n", state);
        return 0;
    }
    g_infinite_notify = state;
    LOG_I("state change %d\n", state);
    return state;
}

// ---- the machine -----------------------------------------------------------------------------

int CLedMachine::Phase(unsigned pattern) const {
    return m_phase[index_of(pattern)];
}

// Acts only on a change. Switching on a pattern that is already active keeps its phase and its
// sounded mark, so calling this in each pass does not restart a blink or repeat a sound. A real
// start resets both.
void CLedMachine::SetPattern(unsigned p, bool on) {
    int i = index_of(p);
    if (on && !(m_pat & p)) {
        m_pat |= p;
        m_phase[i] = 0;
        m_sounded[i] = 0;
    } else if (!on && (m_pat & p)) {
        m_pat &= ~p;
        // The alarm pattern ends its sound when it ends.
        if (p == LED_PAT_ALARM && m_sounded[i]) sound_play_soundID(0);
        m_phase[i] = 0;
    }
}

// A one-shot sound of a pattern: once per activation, only after boot-done.
bool CLedMachine::OneShot(int index, int sound) {
    if (m_sounded[index] || !m_boot_done) return false;
    m_sounded[index] = 1;
    sound_play_soundID(sound);
    return true;
}

// The active bit is tested as well because a sounded mark outlives its pattern and is reset only
// at the next start.
bool CLedMachine::OneShotSounded() const {
    for (unsigned p : {LED_PAT_ALARM, LED_PAT_CARD_ERROR, LED_PAT_NO_CARD, LED_PAT_NET_DEVICE, LED_PAT_NET_ERROR,
                       LED_PAT_NET_DATA})
        if ((m_pat & p) && m_sounded[index_of(p)]) return true;
    return false;
}

// Type 0 darkens the panel directly, which makes it agree with the empty picture that LedRun
// starts from; the `on` argument has no effect for this type.
void CLedMachine::Start() {
    LedType(1, 0, 0);
    GetGlobalStatus()->SetLedAlert(2, 1);
}

// Follows the external camera once a second. The first reading is accepted as it is, while a later
// loss has to be counted up; a camera that comes back is accepted on one reading.
// ext_cam_video_loss mirrors the accepted status, so it stays 0 while a loss is still being
// counted. A log record is made only when the flag word has changed.
void CLedMachine::CameraCheck() {
    GlobalRegister* reg = GetGlobalRegister();
    unsigned before = reg->led_thread_flags;
    if (reg->config_source > 0 && SYS.usr_cfg.channel[1].enable == 1) {
        int status = detectVideoLoss();
        if (m_cam_status == -1) {
            if (status == 1) {
                reg->led_thread_flags = reg->led_thread_flags | 0x2;
                GetGlobalCurData()->SetVideoLoss(2);
            }
            m_cam_status = status;
            LOG_D("External Cam %s\n", status == 1 ? "VLoss" : "detected");
        } else if (status != m_cam_status) {
            LOG_D("REG status : %d, cur status %d\n", m_cam_status, status);
            if (status == 1) {
                // A loss must be seen six times before it counts; good checks between do not
                // reset the count.
                m_cam_loss_count++;
                if (m_cam_loss_count < 6) {
                    LOG_D("EXT CAM Loss(%d)!!!!\n", m_cam_loss_count);
                } else {
                    reg->led_thread_flags = reg->led_thread_flags | 0x2;
                    GetGlobalCurData()->SetVideoLoss(2);
                    LOG_D("EXT CAM Loss Fixed!!!!\n");
                    m_cam_status = status;
                }
            } else {
                reg->led_thread_flags = reg->led_thread_flags & ~0x2u;
                GetGlobalCurData()->SetVideoLoss(0);
                LOG_D("EXT CAM Valid!!!!\n");
                m_cam_status = status;
            }
        }
        reg->ext_cam_video_loss = m_cam_status == 1 ? 1 : 0;
    }
    unsigned after = reg->led_thread_flags;
    if (after != before) make_log_cam_loss(after, before);
}

// Raises alert 10 for the second limit and alert 9 for the first, with a state per limit so that
// each crossing warns once. The margin keeps a speed that hovers at the limit from repeating the
// warning: with a limit of 100 it comes at 101 and is armed again only below 90. A limit of 0
// switches that warning off. GPS and pulse speeds keep separate states.
void CLedMachine::CarefulDriving() {
    if (!IsSuppurtCarefulDrivingAlert() || !m_boot_done || GetGlobalStatus()->GetEventOnOff() != 1) return;
    const User_Config& u = SYS.usr_cfg;
    int speed, limit2, limit1;
    const char* src;
    bool* state;
    if (u.speed_source == 0) {
        speed = GetGlobalCurData()->GetGPSSpeed();
        limit2 = u.speed_gps2.speed;
        limit1 = u.speed_gps1.speed;
        src = "GPS";
        state = &m_careful[0];
    } else if (u.speed_source == 1) {
        speed = GetGlobalCurData()->GetCarSpeed();
        limit2 = u.speed_pulse2.speed;
        limit1 = u.speed_pulse1[0].speed;
        src = "PULSE";
        state = &m_careful[2];
    } else {
        return;
    }
    const int margin = 10;  // careful_drive_margin
    const int limits[2] = {limit2, limit1};
    const int alerts[2] = {10, 9};
    const int names[2] = {2, 1};
    for (int k = 0; k < 2; k++) {
        if (limits[k] == 0) continue;
        if (state[k]) {
            if (speed < limits[k] - margin) state[k] = false;
        } else if (speed > limits[k]) {
            state[k] = true;
            LOG_D("%s Speed[%d] %d, Max %d\n", src, names[k], speed, limits[k]);
            GetGlobalStatus()->SetLedAlert(alerts[k], 1);
        }
    }
}

// Stretches a one-time event flag into about four seconds of alert 5. An event taken at time 1000
// keeps the alert set up to 1003 and clears it at 1004; a new event in between starts the span
// again. A stored time of 0 means no event is running, and alert 5 is then left alone.
void CLedMachine::NormalRecEvent(time_t now) {
    if (GetGlobalRegister()->record_type != 1) return;
    CGlobalStatus* st = GetGlobalStatus();
    if (st->GetNormalRecEventLed()) {
        LOG_T("NormalRecEventLed\n");
        m_normal_event_time = now;
        st->SetNormalRecEventLed(0);
    }
    if (m_normal_event_time == 0) return;
    if (now - m_normal_event_time < 4) {
        set_alert(5, 1);
    } else {
        set_alert(5, 0);
        m_normal_event_time = 0;
    }
}

void CLedMachine::AlertsToPatterns() {
    CGlobalStatus* st = GetGlobalStatus();
    const bool simple = IsSupportSimpleLED() != 0;
    auto alert = [st](int n) { return st->GetLedAlert(n) != 0; };
    // The ordinary row: the pattern follows its alert unless a blocking pattern is active.
    auto row = [&](int n, unsigned pattern, unsigned block) { SetPattern(pattern, alert(n) && !(m_pat & block)); };

    // Booting: only while no alert other than 2, 9, 10 and 19 is set.
    unsigned long long others = st->GetLedStatus() & ~((1ull << 2) | (1ull << 9) | (1ull << 10) | (1ull << 19));
    // A pass takes 250 ms, so 240 phases are one minute and the first 16 are a four-second window
    // in which the default-settings blink owns the panel. Phase 485 gives 5 and is inside; phase
    // 500 gives 20 and is outside.
    bool default_window = !simple && Active(LED_PAT_DEFAULT_CFG) && m_phase[index_of(LED_PAT_DEFAULT_CFG)] % 240 < 16;
    SetPattern(LED_PAT_BOOT, alert(2) && others == 0 && !default_window);

    if (alert(3)) {
        // A one-shot alarm still sounding keeps the boot-complete chime for a later pass.
        if (!(SYS.usr_cfg.audio_out_enable && OneShotSounded())) {
            LOG_D("LED02_INIT!!!!\n");
            // The alert is consumed here, and the return leaves the other patterns as the previous
            // pass set them; their rows are worked out again in the next pass.
            st->SetLedAlert(3, 0);
            SetPattern(LED_PAT_BOOT_DONE, true);
            return;
        }
    }

    const unsigned fmt = LED_PAT_ALARM | LED_PAT_FORMAT;
    // On simple-LED models a card problem does not hold back the network patterns; on the others
    // it does.
    const unsigned net_simple_extra = simple ? 0u : (unsigned)(LED_PAT_CARD_ERROR | LED_PAT_NO_CARD);
    // The order of the rows is their priority, because each row tests m_pat as the rows before it
    // left it. With alerts 14 and 15 both set, NO_CARD goes on first and CARD_ERROR is then
    // refused; in the opposite order both would be active for one pass.
    row(11, LED_PAT_ALARM, 0);
    row(12, LED_PAT_FORMAT, 0);
    row(6, LED_PAT_PARKING, fmt);
    row(15, LED_PAT_NO_CARD, fmt);
    row(14, LED_PAT_CARD_ERROR, fmt | LED_PAT_NO_CARD);
    row(16, LED_PAT_NET_DEVICE, fmt | net_simple_extra);
    row(17, LED_PAT_NET_ERROR, fmt | LED_PAT_NET_DEVICE | net_simple_extra);
    row(18, LED_PAT_NET_DATA, fmt | LED_PAT_NET_DEVICE | LED_PAT_NET_ERROR | net_simple_extra);
    // Speed warnings: an alert is taken (cleared) when its pattern starts; a blocked one waits.
    const unsigned speed_block =
        fmt | LED_PAT_CARD_ERROR | LED_PAT_NO_CARD | LED_PAT_NET_DEVICE | LED_PAT_NET_ERROR;
    const struct {
        int n;
        unsigned pattern;
        int* hold;
    } speeds[] = {{9, LED_PAT_SPEED1, &m_hold9}, {10, LED_PAT_SPEED2, &m_hold10}};
    for (const auto& s : speeds) {
        if (!alert(s.n)) continue;
        if (m_pat & speed_block) {
            SetPattern(s.pattern, false);
            continue;
        }
        st->SetLedAlert(s.n, 0);
        // SetPattern ignores a pattern that is already on, so it is switched off first to make a
        // repeated warning start afresh. The hold of 20 passes, about five seconds, is counted
        // down in Outputs.
        SetPattern(s.pattern, false);
        SetPattern(s.pattern, true);
        *s.hold = 20;
    }
    row(13, LED_PAT_CAM_LOSS, fmt | LED_PAT_NO_CARD);
    const unsigned net_block = fmt | LED_PAT_NET_DEVICE | LED_PAT_NET_ERROR | (simple ? 0u : (unsigned)LED_PAT_NO_CARD);
    row(8, LED_PAT_NET8, net_block);
    row(7, LED_PAT_NET7, net_block | LED_PAT_NET8);
    const unsigned rec_block = fmt | LED_PAT_CARD_ERROR | LED_PAT_NO_CARD;
    row(20, LED_PAT_EVENT_STANDBY, rec_block | LED_PAT_EVENT_REC);
    row(5, LED_PAT_EVENT_REC, rec_block);
    // With alert 4 clear the pattern is left as it is, because Outputs clears that alert itself to
    // find out whether the writer is still setting it, and ends the pattern there.
    if (alert(4)) row(4, LED_PAT_NORMAL_REC, rec_block | LED_PAT_EVENT_REC);
    if (!simple) {
        // The old state is kept so that the pass that starts the pattern, at phase 0, does not yet
        // push out the others. Patterns dropped during the window start again from phase 0
        // afterwards, with their sounded marks reset.
        bool was = Active(LED_PAT_DEFAULT_CFG);
        row(19, LED_PAT_DEFAULT_CFG,
            fmt | LED_PAT_NET7 | LED_PAT_NET8 | LED_PAT_CAM_LOSS | LED_PAT_NO_CARD | LED_PAT_NET_DEVICE |
                LED_PAT_NET_ERROR);
        // Its lit window takes the panel from the activity and card-error pictures.
        if (was && Active(LED_PAT_DEFAULT_CFG) && m_phase[index_of(LED_PAT_DEFAULT_CFG)] % 240 < 16) {
            for (unsigned p : {LED_PAT_NORMAL_REC, LED_PAT_EVENT_REC, LED_PAT_PARKING, LED_PAT_NET7, LED_PAT_NET8,
                               LED_PAT_CARD_ERROR})
                SetPattern(p, false);
        }
    } else {
        SetPattern(LED_PAT_DEFAULT_CFG, false);
    }
}

void CLedMachine::Outputs(int tick) {
    const bool simple = IsSupportSimpleLED() != 0;
    auto ph = [this](unsigned p) -> int& { return m_phase[index_of(p)]; };
    auto advance = [&](unsigned p, int wrap) {
        int& v = ph(p);
        v = (v + 1) % wrap;
    };
    // 60000 is a multiple of the blink periods used with it (2, 4, 8, 16 and 240 passes), so the
    // wrap causes no visible jump. A new period should divide it too.
    const int kWrap = 60000;
    m_default_lit = false;

    if (Active(LED_PAT_BOOT)) LedType(1, 2, tick);
    if (Active(LED_PAT_BOOT_DONE)) {
        int i = index_of(LED_PAT_BOOT_DONE);
        // The simple model waits for boot-done, shows the picture for four passes with the chime
        // on the first, and ends on the fifth. The other models show it for a single pass, and
        // only when no card problem is active.
        if (simple) {
            if (m_boot_done) {
                if (m_boot_done_passes < 4) {
                    LedType(1, 3, 0);
                    if (m_boot_done_passes == 0 && !m_sounded[i]) {
                        m_sounded[i] = 1;
                        sound_play_soundID(2);
                    }
                    m_boot_done_passes++;
                } else {
                    LedType(0, 3, 0);
                    SetPattern(LED_PAT_BOOT_DONE, false);
                }
            }
        } else {
            if (!Active(LED_PAT_CARD_ERROR | LED_PAT_NO_CARD)) {
                LedType(1, 3, 0);
                if (m_boot_done) sound_play_soundID(2);
            }
            SetPattern(LED_PAT_BOOT_DONE, false);
        }
    }
    if (Active(LED_PAT_NORMAL_REC)) {
        int p = ph(LED_PAT_NORMAL_REC);
        bool lit = p % 8 < 4;
        LedType(lit, 4, p);
        // The writer keeps alert 4 set; it is cleared every 4 s so a stopped writer shows.
        if (p % 16 == 15) set_alert(4, 0);
        advance(LED_PAT_NORMAL_REC, kWrap);
        if (lit && !GetGlobalStatus()->GetLedAlert(4)) SetPattern(LED_PAT_NORMAL_REC, false);
    }
    if (Active(LED_PAT_EVENT_STANDBY)) {
        int p = ph(LED_PAT_EVENT_STANDBY);
        LedType(simple ? 1 : p % 16 < 8, 20, p);
        advance(LED_PAT_EVENT_STANDBY, kWrap);
    }
    if (Active(LED_PAT_EVENT_REC)) {
        int p = ph(LED_PAT_EVENT_REC);
        LedType(p % 2 == 0, 5, p);
        advance(LED_PAT_EVENT_REC, kWrap);
    }
    if (Active(LED_PAT_PARKING)) {
        int p = ph(LED_PAT_PARKING);
        LedType(p % 8 < 4, 6, p);
        advance(LED_PAT_PARKING, kWrap);
    }
    if (Active(LED_PAT_NET7)) LedType(1, 7, 0);
    if (Active(LED_PAT_NET8)) {
        int p = ph(LED_PAT_NET8);
        LedType(simple ? 1 : p % 2 == 0, 8, p);
        advance(LED_PAT_NET8, kWrap);
    }
    if (Active(LED_PAT_SPEED1) && --m_hold9 <= 0) SetPattern(LED_PAT_SPEED1, false);
    if (Active(LED_PAT_SPEED2) && --m_hold10 <= 0) SetPattern(LED_PAT_SPEED2, false);
    if (Active(LED_PAT_ALARM)) {
        int i = index_of(LED_PAT_ALARM);
        int p = ph(LED_PAT_ALARM);
        // Phases 0 and 1 pass 0 and light rec, phases 2 and 3 pass 1 and light comm, so the two
        // LEDs swap every half second.
        LedType(1, 11, (p / 2) % 2);
        // Sounds also before boot-done.
        if (!m_sounded[i]) {
            m_sounded[i] = 1;
            sound_play_soundID(5);
        }
        advance(LED_PAT_ALARM, kWrap);
    }
    if (Active(LED_PAT_FORMAT)) {
        int p = ph(LED_PAT_FORMAT);
        LedType(p % 4 < 2, 12, p);
        if (p % 2 == 0) sound_play_soundID(6);
        advance(LED_PAT_FORMAT, kWrap);
    }
    if (Active(LED_PAT_CAM_LOSS)) LedType(1, 13, 0);
    if (Active(LED_PAT_CARD_ERROR)) {
        int p = ph(LED_PAT_CARD_ERROR);
        // The longer form has a period of 32 passes, or eight seconds: lit at phases 0-3, 8-11 and
        // 16-19, then dark through 31 where a fourth blink would fall. The wrap at 7200 is a
        // multiple of 32 and keeps this rhythm.
        bool lit = simple ? p % 8 < 4 : (p % 32 < 24 && p % 8 < 4);
        LedType(lit, 14, p);
        OneShot(index_of(LED_PAT_CARD_ERROR), 7);
        advance(LED_PAT_CARD_ERROR, 7200);
    }
    if (Active(LED_PAT_NO_CARD)) {
        int p = ph(LED_PAT_NO_CARD);
        LedType(p % 8 < 4, 15, p);
        if (m_boot_done) {
            int chime = SYS.usr_cfg.audio_out_enable;
            // A setting outside 0 to 2 is treated as 0 and so gets the single sound, not the
            // endless reminder.
            if (chime < 0 || chime > 2) chime = 0;
            if (chime == 2) {
                // Endless reminder every second until the record key acknowledges it; once
                // acknowledged it never sounds again in this run.
                if (GetInfiniteNorifyState() == 0) SetInfiniteNorifyState(1);
                if (GetInfiniteNorifyState() == 1 && p % 4 == 0) sound_play_soundID(8);
            } else {
                OneShot(index_of(LED_PAT_NO_CARD), 8);
            }
        }
        advance(LED_PAT_NO_CARD, kWrap);
    }
    const struct {
        unsigned pattern;
        int type;
        int sound;
    } nets[] = {{LED_PAT_NET_DEVICE, 16, 9}, {LED_PAT_NET_ERROR, 17, 10}, {LED_PAT_NET_DATA, 18, 10}};
    // On models without simple LEDs, types 16 and 18 add no LED bits, so the sound is the only
    // sign of those two patterns. Simple models get the blink on comm and no sound.
    for (const auto& n : nets) {
        if (!Active(n.pattern)) continue;
        int p = ph(n.pattern);
        LedType(p % 8 < 4, n.type, p);
        if (!simple) OneShot(index_of(n.pattern), n.sound);
        advance(n.pattern, kWrap);
    }
    if (Active(LED_PAT_DEFAULT_CFG)) {
        int p = ph(LED_PAT_DEFAULT_CFG);
        // Each window holds four blinks of half a second dark and half a second lit; for the rest
        // of the minute this pattern adds nothing.
        if (p % 240 < 16) {
            m_default_lit = true;
            LedType(p % 4 >= 2, 19, p);
        }
        advance(LED_PAT_DEFAULT_CFG, kWrap);
    }
}

void CLedMachine::Pass(int tick, time_t now) {
    GlobalRegister* reg = GetGlobalRegister();
    // Latched: once boot has completed, a later change of boot_status does not take the machine
    // back.
    if (reg->boot_status == 2) m_boot_done = true;
    if (tick % 20 == 0) {
        CameraCheck();
        CarefulDriving();
    }
    NormalRecEvent(now);
    AlertsToPatterns();
    // Idle picture: nothing else to show after boot.
    const unsigned busy = LED_PAT_BOOT | LED_PAT_BOOT_DONE | LED_PAT_NORMAL_REC | LED_PAT_EVENT_REC |
                          LED_PAT_ALARM | LED_PAT_FORMAT | LED_PAT_CARD_ERROR | LED_PAT_NO_CARD;
    bool default_window = Active(LED_PAT_DEFAULT_CFG) && m_phase[index_of(LED_PAT_DEFAULT_CFG)] % 240 < 16;
    // Runs after the alerts were mapped, so alert 20 set here becomes a pattern only in the next
    // pass, while the steady rec light joins the current picture at once. Three models must also
    // report a record status before standby is shown.
    if (!(m_pat & busy) && !default_window && m_boot_done) {
        if (reg->record_type == 2) {
            bool needs_rec = model_check_kl6100() || model_check_rz5() || model_check_mw4200d();
            if (!needs_rec || GetGlobalSystem()->GetRecordStatus()) set_alert(20, 1);
        } else {
            LedType(1, 1, 0);
        }
    }
    Outputs(tick);
    LedRun((unsigned char)(g_led_status & 0xFF));
    // The next picture is built from nothing. Bits left here would keep an LED lit after its
    // pattern had ended.
    g_led_status = 0;
}

void* LedThread(void* arg) {
    (void)arg;
    LOG_D("LedThread() start\n");
    if (!thread_life_enter(THREAD_ID_LED)) return nullptr;
    CLedMachine machine;
    machine.Start();
    // Starting at -1 makes the first round tick 0, which runs a pass and the once-a-second checks.
    // The wrap at 10000 is a multiple of 5 and 20, so both rhythms continue evenly across it.
    int tick = -1;
    for (;;) {
        thread_wdt_update(THREAD_ID_LED);
        usleep(50 * 1000);
        // During a quit no more passes run, but the loop goes on updating the watchdog until the
        // shutdown value reaches this thread's id. Only then does it clear the buzzer and LED
        // state, wait for its end and return.
        if (thread_life_quit_requested()) {
            if (thread_life_quit_ready(THREAD_ID_LED)) LedProcess(LED_P_TERMINATE);
            if (GetGlobalStatus()->GetShutdown() >= THREAD_ID_LED) {
                GetGlobalStatus()->ClearBuzLed();
                thread_life_wait_end(THREAD_ID_LED);
                return nullptr;
            }
            usleep(100 * 1000);
            continue;
        }
        tick = (tick + 1) % 10000;
        if (tick % 5 == 0) machine.Pass(tick, time(nullptr));
    }
}
