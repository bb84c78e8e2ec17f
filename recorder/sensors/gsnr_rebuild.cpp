#include "gsnr_rebuild.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "global_register.h"
#include "global_system.h"
#include "gsnr_trigger.h"
#include "model.h"
#include "record_ctrl.h"
#include "system_config.h"

namespace {
constexpr int kParkingDefaultGValue = 50;  // mg, the setting's default
// Samples stored since the last second change (diagnostic only).
int g_rebuildCount = 0;

void min_sec(uint32_t s, int* m, int* sec) {
    time_t t = (time_t)s;
    struct tm tm;
    localtime_r(&t, &tm);
    *m = tm.tm_min;
    *sec = tm.tm_sec;
}

void push(st_GsnrGroupQueue* q, const st_GsnrData10Hz_5P& g) {
    if (q->count == GSNR_GROUP_QUEUE) {
        // Only a caller that stopped draining gets here: the oldest group goes.
        LOG_E("G-Sensor group queue full, oldest group dropped\n");
        q->head = (q->head + 1) % GSNR_GROUP_QUEUE;
        q->count--;
    }
    q->group[(q->head + q->count) % GSNR_GROUP_QUEUE] = g;
    q->count++;
}

// The previous group is complete now that slots 0 and 1 hold the next one's first two samples.
// Before the first group of the stream there is nothing to give out.
int hand_out(st_GData10Hz_5P_Buf* b, st_GsnrGroupQueue* q) {
    const bool had_group = b->headTs[0].sec != 0;
    st_GsnrData10Hz_5P out;
    for (int i = 0; i < 2; ++i) {
        out.ts[i] = b->headTs[i];
        out.X[i] = b->headX[i];
        out.Y[i] = b->headY[i];
        out.Z[i] = b->headZ[i];
    }
    for (int i = 2; i < 10; ++i) {
        out.ts[i] = b->ts[i];
        out.X[i] = b->X[i];
        out.Y[i] = b->Y[i];
        out.Z[i] = b->Z[i];
    }
    for (int i = 0; i < 2; ++i) {
        out.prevX[i] = b->preX[i];
        out.prevY[i] = b->preY[i];
        out.prevZ[i] = b->preZ[i];
        out.nextX[i] = b->X[i];
        out.nextY[i] = b->Y[i];
        out.nextZ[i] = b->Z[i];
    }
    for (int i = 0; i < 2; ++i) {
        b->preX[i] = b->X[8 + i];
        b->preY[i] = b->Y[8 + i];
        b->preZ[i] = b->Z[8 + i];
        b->headTs[i] = b->ts[i];
        b->headX[i] = b->X[i];
        b->headY[i] = b->Y[i];
        b->headZ[i] = b->Z[i];
    }
    if (!had_group) return 0;
    push(q, out);
    return 1;
}

// Stores one sample in the current group; gives out the previous group once two samples of the
// current one are stored. The number of groups given out (0 or 1).
int store(st_GData10Hz_5P_Buf* b, st_GsnrTime ts, int16_t x, int16_t y, int16_t z, st_GsnrGroupQueue* q) {
    int c = b->buff_cnt;
    b->ts[c] = ts;
    b->X[c] = x;
    b->Y[c] = y;
    b->Z[c] = z;
    b->buff_cnt++;
    if (b->buff_cnt > 9) b->buff_cnt = 0;
    return b->buff_cnt == 2 ? hand_out(b, q) : 0;
}
}  // namespace

int gdata_rebuild(GsnrData10Hz* in, st_GData10Hz_5P_Buf* b, st_GsnrGroupQueue* q) {
    if (!in || !b || !q) return 0;
    int done = 0;
    for (int k = 0; k < 10; ++k) {
        uint32_t s = in->ts[k].sec;
        if (s != b->ts[0].sec) {
            if (g_rebuildCount != 100) {
                int m, sec;
                min_sec(s, &m, &sec);
                fprintf(stderr, "[cnt %d]time change : %02d:%02d, ", g_rebuildCount, m, sec);
            }
            g_rebuildCount = 0;
        }
        if (b->buff_cnt > 0 && s != b->ts[0].sec) {
            // A second ends inside an unfinished group: pad it with its last sample. The copies
            // go through the normal store, so a group still waiting for its next two samples
            // (a second ending one sample into a group) is given out before it is overwritten.
            int m, sec;
            min_sec(b->ts[0].sec, &m, &sec);
            fprintf(stderr, "/ %02d:%02d \n", m, sec);
            LOG_D("Rebuilding G-Sensor[%d] %02d:%02d %d\n", k, m, sec, b->buff_cnt);
            LOG_D("g_data__buffer->buff_cnt = %d\n", b->buff_cnt);
            const int last = b->buff_cnt - 1;
            const st_GsnrTime ts = b->ts[last];
            const int16_t x = b->X[last], y = b->Y[last], z = b->Z[last];
            while (b->buff_cnt != 0) done += store(b, ts, x, y, z, q);
        }
        done += store(b, in->ts[k], in->X[k], in->Y[k], in->Z[k], q);
        g_rebuildCount++;
    }
    return done;
}

int gdata_rebuild_take(st_GsnrGroupQueue* q, st_GsnrData10Hz_5P* out) {
    if (!q || !out || q->count <= 0) return 0;
    *out = q->group[q->head];
    q->head = (q->head + 1) % GSNR_GROUP_QUEUE;
    q->count--;
    return 1;
}

// ---- parking mode ---------------------------------------------------------------------------

CParkingMode::CParkingMode() {
    const User_Config& cfg = SYS.usr_cfg;
    m_limit = cfg.gsnr_parking_detect_duration * 6000;
    m_gValue = cfg.gsnr_parking_detect_gvalue;
    // 0 is in the setting's range but arms no trigger axis, so every vehicle would count as
    // parked (and the parking-shutdown models would power off while driving).
    if (m_gValue <= 0) m_gValue = kParkingDefaultGValue;
    LOG_I("PARKING DETECT DURATION/G-Value(%d min/ %dmg), count(%d)\n", cfg.gsnr_parking_detect_duration, m_gValue,
          m_limit);
    m_actionType = IsSupporParkingShutdown() || cfg.dbg_dev_parking_shutdown_enable == 1 ? PARKING_ACTION_SHUTDOWN
                                                                                          : PARKING_ACTION_RECORD_MODE;
    m_parkTrig = new CGSnrTrig("PARKING EVENT", 1, 1);
    m_driveTrig = new CGSnrTrig("DRIVING EVENT", 2, 2);
    for (int axis = 0; axis < 3; ++axis) {
        m_parkTrig->AddEvent(axis, m_gValue, 1, 1);
        m_driveTrig->AddEvent(axis, m_gValue, 5, 5);
    }
    if (m_actionType == PARKING_ACTION_SHUTDOWN && m_limit > 0) ProgramWakeUp();
}

CParkingMode::~CParkingMode() {
    delete m_parkTrig;
    delete m_driveTrig;
}

namespace {
// One value into a sysfs file of the G-sensor's input device, written directly (no shell).
void write_sysfs(const char* name, const char* text) {
    char path[96];
    snprintf(path, sizeof path, "/sys/devices/virtual/input/input1/%s", name);
    int fd = bsp_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;  // not checked, as the board's echo was not
    (void)bsp_write(fd, text, strlen(text));
    bsp_close(fd);
}
void write_sysfs_int(const char* name, int v) {
    char text[24];
    snprintf(text, sizeof text, "%d\n", v);
    write_sysfs(name, text);
}
}  // namespace

void CParkingMode::ProgramWakeUp() {
    const User_Config& cfg = SYS.usr_cfg;
    LOG_I("slope interrupt\n");
    LOG_I("\t enable : %d\n", cfg.gsnr_wakeup_slope_enable);
    LOG_I("\t slope_duration : %d (%d ms)\n", cfg.gsnr_wakeup_slope_dur, cfg.gsnr_wakeup_slope_dur);
    LOG_I("\t slope_threshold : %d (%.1f mg)\n", cfg.gsnr_wakeup_slope_th, cfg.gsnr_wakeup_slope_th * 7.81);
    LOG_I("tap sensing\n");
    LOG_I("\t enable : %d\n", cfg.gsnr_wakeup_tap_enable);
    LOG_I("\t tap_quiet : %d (%d ms)\n", cfg.gsnr_wakeup_tap_quiet, cfg.gsnr_wakeup_tap_quiet ? 20 : 30);
    LOG_I("\t tap_shock : %d (%d ms)\n", cfg.gsnr_wakeup_tap_shock, cfg.gsnr_wakeup_tap_shock ? 75 : 50);
    LOG_I("\t tap_threshold : %d (%d mg)\n", cfg.gsnr_wakeup_tap_th, cfg.gsnr_wakeup_tap_th * 125);

    char text[24];
    int e = cfg.gsnr_wakeup_slope_enable ? 1 : 0;
    for (int irq = 5; irq <= 7; ++irq) {
        snprintf(text, sizeof text, "%d %d\n", irq, e);
        write_sysfs("enable_int", text);
    }
    if (e) {
        write_sysfs_int("slope_duration", cfg.gsnr_wakeup_slope_dur);
        write_sysfs_int("slope_threshold", cfg.gsnr_wakeup_slope_th);
    }
    int t = cfg.gsnr_wakeup_tap_enable ? 1 : 0;
    snprintf(text, sizeof text, "8 %d\n", t);
    write_sysfs("enable_int", text);
    if (t) {
        write_sysfs_int("tap_quiet", cfg.gsnr_wakeup_tap_quiet);
        write_sysfs_int("tap_shock", cfg.gsnr_wakeup_tap_shock);
        write_sysfs_int("tap_threshold", cfg.gsnr_wakeup_tap_th);
    }
}

int CParkingMode::Process(st_GsnrData10Hz_5P* group) {
    if (m_limit == 0 || GetGlobalRegister()->boot_status != 2) return 0;
    GlobalRegister* reg = GetGlobalRegister();
    if (model_check_mw4200t() && reg->vantile_apmode == 1 &&
        (reg->vantile_access_mode == VANTILE_SP_ACCESS || reg->vantile_access_mode == VANTILE_SP_READ)) {
        m_quiet = 0;  // a phone is reading the card: not parked
        return 0;
    }
    Update(group);
    if (m_mode != m_prevMode) {
        Action();
        m_prevMode = m_mode;
    }
    return 0;
}

void CParkingMode::Update(st_GsnrData10Hz_5P* g) {
    for (int i = 0; i < 10; ++i) {
        timeval tv = {(time_t)g->ts[i].sec, (suseconds_t)g->ts[i].usec};
        if (m_mode == 0) {
            int r = m_parkTrig->Calc(tv, g->X[i], g->Y[i], g->Z[i]);
            if (r & 0x2)
                m_quiet = 0;
            else
                m_quiet++;
            if (m_quiet >= m_limit) {
                LOG_T("PARKING_EVENT Value(%d, %d, %d)\n", g->X[i], g->Y[i], g->Z[i]);
                m_mode = 1;
                m_quiet = 0;
            }
        } else {
            int r = m_driveTrig->Calc(tv, g->X[i], g->Y[i], g->Z[i]);
            if (r & 0x4) {
                LOG_T("DRIVING_EVENT Value(%d, %d, %d)\n", g->X[i], g->Y[i], g->Z[i]);
                m_mode = 0;
            }
        }
    }
}

void CParkingMode::Action() {
    if (m_actionType == PARKING_ACTION_SHUTDOWN) {
        LOG_D("GSNR SHUTDOWN DETECT!!\n");
        m_shutdown = 1;
        // The mode is raised whatever stop is under way: it has its own ranking, and with a
        // reboot under way it is what makes the board power off instead.
        GetGlobalSystem()->ShutDown_SetMode(SHUTDOWN_GSENSOR);
        if (!reg_request_stop(6, STOP_REQ_POWER_OFF)) reg_log_stop_refused("parking power-off");
        return;
    }
    if (!SYS.usr_cfg.parking_mode_enable) return;
    LOG_D("REC_MODE: [%s] -> [%s]\n", m_prevMode ? "PARKING_MODE" : "DRIVING_MODE",
          m_mode ? "PARKING_MODE" : "DRIVING_MODE");
    record_notify_parking_detect(m_mode);
}
