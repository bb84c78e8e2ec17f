/*
 * Reduces seconds of ten G-sensor samples to windows of 100 and decides events from each full
 * window. Calc passes each sample to GsnrDetectCalc, which smooths and accumulates it, then has
 * GsnrDecideCalc compare the full window with the thresholds before ClearDetectCalc empties it.
 * Run counters and the last event time carry over between windows, so samples must arrive in time
 * order. The e-call subclass hooks into the same path through virtual methods and works on the raw
 * samples.
 */
#include "gsnr_window.h"

#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "global_status.h"

// ---- CDebugText -----------------------------------------------------------------------------

CDebugText::CDebugText(const char* path) {
    // Opening with "w" would create the file, so its presence is tested first. An existing log is
    // emptied each time a detector is built.
    struct stat st;
    if (path && bsp_stat(path, &st) == 0) m_file = bsp_fopen(path, "w");
}

CDebugText::~CDebugText() {
    if (m_file) fclose(m_file);
}

int CDebugText::Write(int echo, const char* fmt, ...) {
    if (!echo && !m_file) return 0;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (echo) fputs(text, stdout);
    if (m_file) fputs(text, m_file);
    return 0;
}

// ---- CGsnrEventDetectTESK -------------------------------------------------------------------

namespace {
long minute_of(long t) {
    return (t / 60) - (t / 3600) * 60;
}
long second_of(long t) {
    return t % 60;
}
}  // namespace

CGsnrEventDetectTESK::CGsnrEventDetectTESK(const User_Config* cfg) {
    m_dataType = cfg->gsensor_t_data_type;
    m_shockLogic = cfg->gsensor_t_shock_logic;
    m_shockAxes = cfg->gsensor_t_shock_param;
    // The setting is a mask of three bits; 0 or a value outside 1 to 6 selects all three.
    if (m_shockAxes < 1 || m_shockAxes > 6) m_shockAxes = 7;
    m_accelThreshold = cfg->gsensor_t_accel;
    m_brakeThreshold = cfg->gsensor_t_brake;
    m_rightThreshold = cfg->gsensor_t_steering_right;
    m_leftThreshold = cfg->gsensor_t_steering_left;
    m_shockThreshold = cfg->gsensor_t_shock;
    m_trigOffTime = cfg->gsensor_event.trig_off_time;
    m_buzzerOffTime = cfg->gsensor_event.buzzer_off_time;
    // The first window starts as every later one does: minima and maxima at their far ends, so
    // a window of positive values does not keep a minimum of 0.
    for (int a = 0; a < 3; ++a) {
        m_min[a] = 8000;
        m_max[a] = -8000;
    }
    m_enabled = 1;
    m_log = new CDebugText("/mnt/mmc0/save_g_detect.txt");
}

CGsnrEventDetectTESK::~CGsnrEventDetectTESK() {
    delete m_log;
}

void CGsnrEventDetectTESK::UpdateEcall(short x, short y, short z) {
    (void)x, (void)y, (void)z;
}
int CGsnrEventDetectTESK::DecideEcall(long t) {
    (void)t;
    return 0;
}
void CGsnrEventDetectTESK::ClearEcall() {}

void CGsnrEventDetectTESK::Clear() {
    m_enabled = 0;
    m_dataType = 0;
}

void CGsnrEventDetectTESK::ClearCounters() {
    m_accelRun = m_accelHits = 0;
    m_rightRun = m_rightHits = 0;
    m_leftRun = m_leftHits = 0;
}

// The limits start crossed over so that the first sample between them replaces both. Run counters
// are left alone because they span windows.
void CGsnrEventDetectTESK::ClearDetectCalc() {
    m_index = 0;
    for (int a = 0; a < 3; ++a) {
        m_extreme[a] = 0;
        m_min[a] = 8000;
        m_max[a] = -8000;
        m_sum[a] = 0;
        m_mean[a] = 0;
    }
    m_count = 0;
    ClearEcall();
}

// Gives a decision only in the second in which a window fills. With ten samples a call, at most
// one window can fill per call.
int CGsnrEventDetectTESK::Calc(void* data) {
    if (!m_enabled || !data) return GSNR_RESULT_UNDECIDED;
    const st_GsnrData10Hz_5P* second = static_cast<const st_GsnrData10Hz_5P*>(data);
    int result = GSNR_RESULT_UNDECIDED;
    for (int i = 0; i < 10; ++i) {
        long t = (long)second->ts[i].sec;
        // The window spans ten consecutive seconds: a gap or a step back starts it again.
        if (m_index > 0 && t != m_curSecond && t != m_curSecond + 1) {
            LOG_I("[%02ld:%02ld][%d]check time : [%d/100]-> clear detect_calc\n", minute_of(m_curSecond),
                  second_of(m_curSecond), i, m_index);
            ClearDetectCalc();
            // After a step back in time, the old event time would lie in the future and hold off
            // detection until the clock caught up.
            m_lastEventTime = 0;
            ClearCounters();
        }
        m_curSecond = t;
        GsnrDetectCalc(i, second);
        if (m_index >= GSNR_WINDOW_SAMPLES) {
            if (i != 9)
                dr_log_red("[%02ld:%02ld][%d]1.detect : [%d/100]", minute_of(t), second_of(t), i, m_index);
            result = GsnrDecideCalc(t);
            ClearDetectCalc();
        }
    }
    return result;
}

int CGsnrEventDetectTESK::GsnrDetectCalc(int i, const st_GsnrData10Hz_5P* s) {
    if (i < 0 || i > 9 || m_index >= GSNR_WINDOW_SAMPLES) return 0;
    // Two samples before the second, its ten, two after: the five around sample i.
    const int16_t* rows[3][3] = {{s->prevX, s->X, s->nextX}, {s->prevY, s->Y, s->nextY},
                                 {s->prevZ, s->Z, s->nextZ}};
    int smooth[3];
    for (int a = 0; a < 3; ++a) {
        int line[14];
        for (int k = 0; k < 2; ++k) line[k] = rows[a][0][k];
        for (int k = 0; k < 10; ++k) line[2 + k] = rows[a][1][k];
        for (int k = 0; k < 2; ++k) line[12 + k] = rows[a][2][k];
        int sum = 0;
        // Sample i sits at line[i + 2], so the sum takes two neighbours on each side; for i = 0
        // these are prev[0], prev[1] and samples 1 and 2. The division cuts towards zero: a sum of
        // -7 gives -1.
        for (int k = i; k < i + 5; ++k) sum += line[k];
        smooth[a] = sum / 5;
    }
    m_raw[0][m_index] = s->X[i];
    m_raw[1][m_index] = s->Y[i];
    m_raw[2][m_index] = s->Z[i];
    UpdateEcall(s->X[i], s->Y[i], s->Z[i]);
    GsnrDetectCalcVaule(m_index, smooth[0], smooth[1], smooth[2]);
    if (m_index >= GSNR_WINDOW_SAMPLES - 1) {
        for (int a = 0; a < 3; ++a) {
            m_mean[a] = m_count ? m_sum[a] / m_count : 0;
            m_sum[a] = 0;
        }
        m_count = 0;
    }
    ++m_index;
    return 0;
}

// m_extreme keeps the sign of the value furthest from zero: 300 followed by -450 leaves -450. On a
// tie the earlier value stays.
void CGsnrEventDetectTESK::GsnrDetectCalcVaule(int index, int x, int y, int z) {
    const int v[3] = {x, y, z};
    for (int a = 0; a < 3; ++a) {
        short value = (short)v[a];
        m_smooth[a][index] = value;
        if (abs(value) > abs(m_extreme[a])) m_extreme[a] = value;
        m_sum[a] += value;
        if (value > m_max[a]) m_max[a] = value;
        if (value < m_min[a]) m_min[a] = value;
    }
    ++m_count;
}

// Must run before ClearDetectCalc, whose values it reads. X, Y and Z are judged by the window mean
// with data type 1, otherwise by the signed extreme.
int CGsnrEventDetectTESK::GsnrDecideCalc(long t) {
    const short a = (short)(m_dataType == 1 ? m_mean[0] : m_extreme[0]);
    const short b = (short)(m_dataType == 1 ? m_mean[1] : m_extreme[1]);
    const short c = (short)(m_dataType == 1 ? m_mean[2] : m_extreme[2]);
    const int mm = (int)minute_of(t), ss = (int)second_of(t);
    if (m_log->IsOpen()) {
        for (int k = 0; k < GSNR_WINDOW_SAMPLES; ++k)
            m_log->Write(0, "[%d] %5d, %5d, %5d [%5d, %5d, %5d]\n", k, m_raw[0][k], m_raw[1][k], m_raw[2][k],
                         m_smooth[0][k], m_smooth[1][k], m_smooth[2][k]);
        m_log->Write(0, "[%02d:%02d] AVG 5AVG X:%d,Y:%d,Z:%d\n", mm, ss, m_mean[0], m_mean[1], m_mean[2]);
        m_log->Write(0, "[%02d:%02d] ABS MAX X:%d,Y:%d,Z:%d\n", mm, ss, m_extreme[0], m_extreme[1], m_extreme[2]);
        m_log->Write(0, "[%02d:%02d]detect data type [%d] Representative Value X:%d,Y:%d,Z:%d\n", mm, ss,
                     m_dataType, a, b, c);
    }
    // The e-call test stands outside the hold-off below, so it can report soon after another
    // event. Its bit also starts a new hold-off.
    int result = DecideEcall(t) ? 0x80 : 0;

    // After an event at second 100 with m_trigOffTime 30, windows ending up to 130 are passed over
    // and 131 is tested. Run counters stand still meanwhile.
    if (m_lastEventTime + m_trigOffTime < t) {
        const int T = m_shockThreshold;
        bool shock = false;
        if (m_shockLogic == 0) {
            // 64-bit squares: two extreme axes would overflow a 32-bit sum.
            const int64_t ax = a, by = b, cz = c - 1000;
            // Each mask bit picks a plane: 1 for XY, 2 for XZ, 4 for YZ. Gravity is already off Z,
            // so a = 300, b = 400, c = 1000 gives 500, 300 and 400.
            double xy = sqrt((double)(ax * ax + by * by));
            double xz = sqrt((double)(ax * ax + cz * cz));
            double yz = sqrt((double)(by * by + cz * cz));
            shock = ((m_shockAxes & 1) && xy >= T) || ((m_shockAxes & 2) && xz >= T) || ((m_shockAxes & 4) && yz >= T);
            if (shock) {
                printf("[%02ld:%02ld]Event Detect[T%d] : DEVENT_GS_SHOCK[L%d,P%d]\n", minute_of(t), second_of(t),
                       m_dataType, m_shockLogic, m_shockAxes);
                m_log->Write(1, "[%02d:%02d]Event Detect[T%d] : DEVENT_GS_SHOCK[L%d,P%d],%.1f,%.1f,%.1f [%d]\n", mm,
                             ss, m_dataType, m_shockLogic, m_shockAxes, xy, xz, yz, T);
                m_log->Write(1, "[%02d:%02d]Event Detect[T%d] : DEVENT_GS_SHOCK[L%d,P%d],%d,%d,%d\n", mm, ss,
                             m_dataType, m_shockLogic, m_shockAxes, a, b, c);
            }
        } else if (m_shockLogic == 1) {
            // Here the mask bits pick the axes X, Y and Z. Measuring from the window mean takes
            // out gravity and a steady tilt: a Z mean of 1000 with maximum 1100 and minimum 600
            // gives distances 100 and 400.
            int dist[6];
            for (int k = 0; k < 3; ++k) {
                dist[2 * k] = abs(m_max[k] - m_mean[k]);
                dist[2 * k + 1] = abs(m_min[k] - m_mean[k]);
                if ((m_shockAxes & (1 << k)) && (dist[2 * k] >= T || dist[2 * k + 1] >= T)) shock = true;
            }
            if (shock) {
                printf("[%02ld:%02ld]Event Detect[T%d] : DEVENT_GS_SHOCK[L%d,P%d]\n", minute_of(t), second_of(t),
                       m_dataType, m_shockLogic, m_shockAxes);
                m_log->Write(1, "[%02d:%02d]Event Detect[T%d] : DEVENT_GS_SHOCK[L%d,P%d],%d,%d,%d,%d,%d,%d [%d]\n",
                             mm, ss, m_dataType, m_shockLogic, m_shockAxes, dist[0], dist[1], dist[2], dist[3],
                             dist[4], dist[5], T);
                m_log->Write(1, "[%02d:%02d]Event Detect[T%d] : DEVENT_GS_SHOCK[L%d,P%d],%d(%d,%d),%d(%d,%d),%d(%d,%d)\n",
                             mm, ss, m_dataType, m_shockLogic, m_shockAxes, m_mean[0], m_min[0], m_max[0], m_mean[1],
                             m_min[1], m_max[1], m_mean[2], m_min[2], m_max[2]);
            }
        }
        if (shock) result |= 0x40;

        // Acceleration needs m_accelRunMin windows in a row at or above the floor, with at least
        // one reaching the threshold. With a floor of 50 and a threshold of 200, windows of 80 and
        // 250 give run 2 and hits 1 and fire; a window of 40 between them starts the count again.
        if (a < m_accelFloor) {
            m_accelRun = m_accelHits = 0;
        } else {
            ++m_accelRun;
        }
        if (a >= m_accelThreshold) ++m_accelHits;
        if (m_accelRun >= m_accelRunMin && m_accelHits > 0) {
            m_log->Write(1, "[%02d:%02d]Event Detect[T%d] : DEVENT_GS_ACCEL[%d/%d]\n", mm, ss, m_dataType, a,
                         m_accelThreshold);
            result |= 0x04;
        }

        // Braking has no run counter: a single window at or below the threshold is enough.
        if (a <= m_brakeThreshold) {
            m_log->Write(1, "[%02d:%02d]Event Detect[T%d] : DEVENT_GS_BRAKE[%d/%d]\n", mm, ss, m_dataType, a,
                         m_brakeThreshold);
            result |= 0x08;
        }

        // Right turns lie on the negative side, so the comparisons are mirrored. With a threshold
        // of -300, windows of -150 and -320 fire; one above -100 resets the run.
        if (b > m_rightCeiling) {
            m_rightRun = m_rightHits = 0;
        } else {
            ++m_rightRun;
        }
        if (b <= m_rightThreshold) ++m_rightHits;
        if (m_rightRun >= m_rightRunMin && m_rightHits > 0) {
            m_log->Write(1, "[%02d:%02d]Event Detect[T%d] : DEVENT_GS_TURN_RIGHT[%d/%d]\n", mm, ss, m_dataType, b,
                         m_rightThreshold);
            result |= 0x10;
        }

        if (b < m_leftFloor) {
            m_leftRun = m_leftHits = 0;
        } else {
            ++m_leftRun;
        }
        if (b >= m_leftThreshold) ++m_leftHits;
        if (m_leftRun >= m_leftRunMin && m_leftHits > 0) {
            m_log->Write(1, "[%02d:%02d]Event Detect[T%d] : DEVENT_GS_TURN_LEFT[%d/%d]\n", mm, ss, m_dataType, b,
                         m_leftThreshold);
            result |= 0x20;
        }
    }

    if (m_buzzerOffStart + m_buzzerOffTime >= t) GetGlobalStatus()->SetGSNR_Buzzer_off_state(1);
    if (result == 0) return GSNR_RESULT_NONE;
    // Only an event after the buzzer-off period has run out sets the state to 0 and opens a new
    // period; events within it do not prolong it.
    if (m_buzzerOffStart + m_buzzerOffTime < t) {
        GetGlobalStatus()->SetGSNR_Buzzer_off_state(0);
        m_buzzerOffStart = m_curSecond;
    }
    m_lastEventTime = m_curSecond;
    ClearCounters();
    return result;
}

// ---- CGsnrEventDetectVelmor -----------------------------------------------------------------

CGsnrEventDetectVelmor::CGsnrEventDetectVelmor(const User_Config* cfg) : CGsnrEventDetectTESK(cfg) {
    m_ecall[0] = cfg->gsensor_t_ecall_x;
    m_ecall[1] = cfg->gsensor_t_ecall_y;
    m_ecall[2] = cfg->gsensor_t_ecall_z;
}

// Takes unsmoothed samples because the five-point average flattens short peaks: a single 5000
// among zeros would come out as 1000.
void CGsnrEventDetectVelmor::UpdateEcall(short x, short y, short z) {
    const short v[3] = {x, y, z};
    for (int a = 0; a < 3; ++a) {
        if (v[a] < m_rawMin[a]) m_rawMin[a] = v[a];
        if (v[a] > m_rawMax[a]) m_rawMax[a] = v[a];
    }
}

// A value equal to the threshold does not fire. Z is measured from 1000 to leave out gravity: with
// a threshold of 2000, a raw maximum of 3100 leaves 2100 and fires.
int CGsnrEventDetectVelmor::DecideEcall(long t) {
    const bool x = abs(m_rawMin[0]) > m_ecall[0] || abs(m_rawMax[0]) > m_ecall[0];
    const bool y = abs(m_rawMin[1]) > m_ecall[1] || abs(m_rawMax[1]) > m_ecall[1];
    const bool z = abs(m_rawMin[2] - 1000) > m_ecall[2] || abs(m_rawMax[2] - 1000) > m_ecall[2];
    if (!(x || y || z)) return 0;
    Log()->Write(1, "[%02d:%02d]Event Detect : DEVENT_GS_ECALL[X[%d]%d,%d,Y[%d]%d,%d,Z[%d]%d,%d]\n",
                 (int)minute_of(t), (int)second_of(t), m_ecall[0], m_rawMin[0], m_rawMax[0], m_ecall[1], m_rawMin[1],
                 m_rawMax[1], m_ecall[2], m_rawMin[2], m_rawMax[2]);
    return 1;
}

void CGsnrEventDetectVelmor::ClearEcall() {
    for (int a = 0; a < 3; ++a) {
        m_rawMin[a] = 8000;
        m_rawMax[a] = -8000;
    }
}
