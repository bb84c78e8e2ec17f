/*
 * Measures the recorder's mounting angle from one G-sensor sample, stores it and turns later
 * samples by it. Init reads the stored angle unless it finds a clear request, which
 * CheckDeviceInfoAngleInfoUpdate then carries out by removing the files. CheckGsnrCalibration has
 * to be called repeatedly while a request is pending, and sets and writes a new angle once two
 * seconds have passed. AdjCamAngle works from the values SetAngle left in memory, so it changes
 * nothing until a file was read or a calibration completed.
 */
#include "mount_angle.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "board.h"
#include "config_paths.h"
#include "dbg.h"
#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"
#include "global_register.h"
#include "global_system.h"
#include "identity_files.h"
#include "ipc.h"
#include "sound.h"

namespace {
constexpr double kDegToRad = 0.017453292519943295;
constexpr int kCalibrationSound = 14;

int clamp_angle(int angle) {
    if (angle > 45) return 45;
    if (angle < -45) return -45;
    return angle;
}

// Values beyond 16 bits wrap, so 40000 becomes -25536. A NaN fails the range test and gives 0.
int16_t to_short(float v) {
    // Out-of-range floats are undefined for a direct conversion; the 16-bit wrap is wanted.
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return 0;
    return (int16_t)(int32_t)v;
}
}  // namespace

// The one place that switches the correction on. Sine and cosine are computed here so that
// AdjCamAngle need not do it for each sample.
void CAngleInfo::SetAngle(int angle, int x, int y, int z) {
    m_angle = angle;
    m_refX = x;
    m_refY = y;
    m_refZ = z;
    m_cosTheta = (float)cos(angle * kDegToRad);
    m_sinTheta = (float)sin(angle * kDegToRad);
    m_adjCalcAngle = 1;
}

int CAngleInfo::Init() {
    m_clearInfo = 0;
    char path[128];
    // A clear request is only noted here, and the stored angle is skipped, so the correction stays
    // off for this start unless a calibration follows.
    if (find_ini_file("config/clearInfo", path, sizeof path)) {
        m_clearInfo = 1;
        m_clearInfoPath = path;
        LOG_I("G-Sensor CALIBRATION: clearInfo check\t\t\t[YES]\n");
        LOG_I("G-Sensor CALIBRATION: angleInfo check\t\t\t[Skip]\n");
        return 0;
    }
    LOG_I("G-Sensor CALIBRATION: clearInfo check\t\t\t[No]\n");
    if (ReadAngleInfo() == -1)
        LOG_I("G-Sensor CALIBRATION: angleInfo check\t\t\t[No]\n");
    else
        LOG_I("G-Sensor CALIBRATION: angleInfo check\t\t\t[Yes]\n");
    return 0;
}

int CAngleInfo::ReadAngleInfo() {
    char nand[128];
    get_path_angleInfo(INI_NAME_TYPE_NAND, nand, sizeof nand);
    if (!file_exists(nand)) return -1;
    FILE* f = bsp_fopen(nand, "r");
    if (!f) {
        LOG_E("@@@@ failed to open(%s)\n", nand);
        return -1;
    }
    int angle = 0, x = 0, y = 0, z = 0;
    if (fscanf(f, "%d, %d, %d, %d", &angle, &x, &y, &z) < 0) angle = x = y = z = 0;
    LOG_I("@@@ [angleInfo.ini], angle:%d, refX:%d, refY:%d, refZ:%d\n", angle, x, y, z);
    fclose(f);
    if (angle < -45 || angle > 45) angle = 45;
    // A reference out of range rejects the file before SetAngle, so the values in memory stay as
    // they were.
    for (int r : {x, y, z})
        if (r < -2000 || r > 2000) return -1;
    SetAngle(angle, x, y, z);
    char ldi[128];
    get_path_angleInfo(INI_NAME_TYPE_LDI, ldi, sizeof ldi);
    config_backup_fileToSystem(nand, ldi);
    return 0;
}

int CAngleInfo::WriteAngleInfo() {
    char line[64];
    int n = snprintf(line, sizeof line, "%d, %d, %d, %d", m_angle, m_refX, m_refY, m_refZ);
    char nand[128];
    get_path_angleInfo(INI_NAME_TYPE_NAND, nand, sizeof nand);
    // The network program reads the file too: it is replaced whole, never seen half written.
    if (file_write_atomic(nand, line, (size_t)n, 0644) != 0) return -1;
    // The start-up copy is what later goes to a card: it must follow the new angles.
    char ldi[128];
    get_path_angleInfo(INI_NAME_TYPE_LDI, ldi, sizeof ldi);
    config_backup_fileToSystem(nand, ldi);
    char card[128];
    get_path_angleInfo(INI_NAME_TYPE_DEVICEINFO, card, sizeof card);
    if (card[0]) file_write_atomic(card, line, (size_t)n, 0644);
    return 0;
}

int CAngleInfo::CheckGsnrCalibration(st_GsnrData10Hz_5P* second) {
    timeval now;
    gettimeofday(&now, nullptr);
    return CheckGsnrCalibrationAt(second, now);
}

// Works in steps over several calls: the first with a request records m_start, those less than
// 2000 ms later return -1, and the next one calibrates. Request 1 needs selfadj.ini, which is
// looked up at every call, and a missing file cancels the request. Higher values need no file.
int CAngleInfo::CheckGsnrCalibrationAt(st_GsnrData10Hz_5P* second, const timeval& now) {
    GlobalRegister* reg = GetGlobalRegister();
    int request = reg->remote_calibration;
    if (request <= 0 || !second) return -1;
    if (request == 1) {
        char path[128];
        m_selfadj = find_ini_file("config/selfadj.ini", path, sizeof path) ? 1 : 0;
    } else {
        LOG_I("remote calibration detected..\n");
        m_selfadj = 1;
    }
    if (!m_selfadj) {
        LOG_I("G-Sensor CALIBRATION: selfadj.ini check\t\t\t[No]\n");
        reg->remote_calibration = 0;
        LOG_I("G-Sensor CALIBRATION       [SKIP], selfadj(%d)\n", m_selfadj);
        m_start = {};
        return -1;
    }
    LOG_I("G-Sensor CALIBRATION: selfadj.ini check\t\t\t[Yes]\n");
    if (m_start.tv_sec == 0 && m_start.tv_usec == 0) {
        LOG_I("G-Sensor CALIBRATION       [START]\n");
        m_start = now;
        if (m_clearInfo) LOG_I("G-Sensor CALIBRATION       [Error], <clearInfo action timing>\n");
    }
    // With a start at 10.9 s and now at 12.1 s this is 2000 + 100 - 900 = 1200 ms, so the call
    // still waits.
    long delay = (long)(now.tv_sec - m_start.tv_sec) * 1000 + now.tv_usec / 1000 - m_start.tv_usec / 1000;
    LOG_I("G-Sensor CALIBRATION       [DELAY] ts(%lu.%lu), delay_ts(%ld)\n", (unsigned long)now.tv_sec,
          (unsigned long)now.tv_usec, delay);
    if (delay <= 1999) return -1;

    LOG_I("G-Sensor CALIBRATION       [UPDATE]\n");
    // The angle is cut to whole degrees and limited to 45 either way, while the reference keeps
    // the sample as measured. X = 500 and Z = 866 give 30.
    float deg = CalcAngle(second->X[0], second->Z[0]);
    SetAngle(clamp_angle((int)deg), second->X[0], second->Y[0], second->Z[0]);
    LOG_I("@@@@@@@@ NEW angle:%d, refX:%d, refY:%d, refZ:%d, cosTheta:%f, sinTheta:%f, adjCalcAngle:%d\n", m_angle,
          m_refX, m_refY, m_refZ, m_cosTheta, m_sinTheta, m_adjCalcAngle);
    if (WriteAngleInfo() == -1) LOG_E("failed WriteAngleInfo()\n");
    if (request == 1) {
        if (reg->net_service_type == 4) {
            LOG_I("dr_app send ipc_command_snapshot\n");
            ipc_send(ipc_command_snapshot, nullptr, 0, nullptr, 0);
        } else {
            LOG_I("dr_app skip ipc_command_snapshot\n");
        }
    }
    LOG_I("G-Sensor CALIBRATION       [END]\n");
    sound_play_soundID(kCalibrationSound);
    // A request left set would start another run, and an old start time would let the next request
    // skip its wait.
    m_start = {};
    reg->remote_calibration = 0;
    m_selfadj = 0;
    return 0;
}

// Turns X and Z by the angle and subtracts the turned reference, so the reference sample itself
// gives (0, 0, 1000). With angle 0 and reference (20, -10, 990), an input of (120, 0, 1010) gives
// (100, 10, 1020). While the correction is off, the return is 0 as well and out is untouched, so
// the caller must fill it beforehand.
int CAngleInfo::AdjCamAngle(const GValue_t* in, GValue_t* out) {
    if (!m_adjCalcAngle || !in || !out) return 0;
    const float c = m_cosTheta, s = m_sinTheta;
    const float x = in->X, z = in->Z;
    const float rx = (float)m_refX, rz = (float)m_refZ;
    out->X = to_short((c * x - s * z) - (c * rx - s * rz));
    out->Y = (int16_t)(in->Y - m_refY);
    out->Z = to_short((s * x + c * z) - ((s * rx + c * rz) - 1000.0f));
    return 0;
}

int CAngleInfo::CheckDeviceInfoAngleInfoUpdate() {
    if (!m_clearInfo) return 1;
    LOG_I("G-Sensor CALIBRATION: Clear angleInfo Action\t[YES]\n");
    char path[128];
    auto remove_one = [](const char* p) {
        if (!p[0] || !file_exists(p)) return;
        LOG_I("%s detect. remove it\n", p);
        file_unlink(p);
    };
    get_path_angleInfo(INI_NAME_TYPE_NAND, path, sizeof path);
    remove_one(path);
    get_path_angleInfo(INI_NAME_TYPE_DEVICEINFO, path, sizeof path);
    remove_one(path);
    char card[64];
    get_deviceInfo_path(card, sizeof card);
    if (card[0]) {
        snprintf(path, sizeof path, "%s/config/clearInfo", card);
        remove_one(path);
    }
    // The request may have come from the other card: it would clear again at every start.
    if (!m_clearInfoPath.empty()) remove_one(m_clearInfoPath.c_str());
    m_clearInfo = 0;
    return 0;
}

float CAngleInfo::CalcScalar(const vector_t* v) {
    int sq = (int)v->h * v->h + (int)v->v * v->v;
    return (float)sqrt((double)sq);
}

float CAngleInfo::CalcInnerProduct(const vector_t* a, const vector_t* b) {
    return (float)((int)a->h * b->h + (int)a->v * b->v);
}

// Takes the angle between (x, z) and the upright (0, 1000). The arc cosine gives 0 to 180 without
// a side, so the sign of x supplies it: (-500, 866) gives about -30. A zero vector has no
// direction and yields 0 instead of a division by zero.
float CAngleInfo::CalcAngle(short x, short z) {
    vector_t v = {x, z};
    vector_t r = {0, 1000};
    float lv = CalcScalar(&v);
    float lr = CalcScalar(&r);
    float degrees = 0;
    if (lv * lr == 0) {
        LOG_I("###### zero\n");
    } else {
        float ratio = CalcInnerProduct(&v, &r) / (lv * lr);
        // Rounding can take the ratio just past 1; acos would give no number.
        if (ratio > 1.0f) ratio = 1.0f;
        if (ratio < -1.0f) ratio = -1.0f;
        float angle = acosf(ratio);
        degrees = (float)(angle / 3.141592653589793 * 180);
    }
    if (x < 0) degrees = -degrees;
    return degrees;
}
