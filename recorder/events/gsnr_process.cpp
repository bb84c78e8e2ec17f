/*
 * Turns raw G-sensor blocks into angle-corrected seconds and acts on them. OnNewGsnr feeds a
 * rebuild buffer and takes finished groups into m_cur one at a time; OnGroup corrects m_cur in
 * place and passes it to the value, parking, report, event and recording steps in turn. Those
 * steps share m_cur, so their order matters. The event table ties a detector's result bits to
 * event ids, trigger bits and log names. Initialize has to run before this class can detect
 * events, because its detector is created there and not in the constructor.
 */
#include "gsnr_process.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "board.h"
#include "boot_mgr.h"
#include "dr_log.h"
#include "event.h"
#include "global_data.h"
#include "global_register.h"
#include "global_status.h"
#include "global_system.h"
#include "gsnr_enque.h"
#include "rec_enque.h"
#include "gsnr_window.h"
#include "ipc.h"
#include "model.h"
#include "sound.h"
#include "system_config.h"

// ---- G-sensor events ------------------------------------------------------------------------

namespace {
// Index = trigger code; the trigger-word bits are the network event bits of the same events.
const st_GSNR_EVENT kEvents[8] = {
    {0, -1, 0, nullptr},
    {1, -1, 0, nullptr},
    {2, 21, 0x0010, "DEVENT_GS_ACCEL"},
    {3, 22, 0x0020, "DEVENT_GS_BRAKE"},
    {4, 20, 0x4000, "DEVENT_GS_TURN_RIGHT"},
    {5, 34, 0x0008, "DEVENT_GS_TURN_LEFT"},
    {6, 23, 0x0040, "DEVENT_GS_SHOCK"},
    {7, 24, 0x0080, "DEVENT_GS_ECALL"},
};
}  // namespace

const st_GSNR_EVENT* gsnr_event_of_code(int code) {
    // Codes 0 and 1 have table rows without a name or event id, so they are refused like numbers
    // outside the table.
    if (code < 2 || code > 7) return nullptr;
    return &kEvents[code];
}

int gsnr_sound_event_id(int bits) {
    // The array order is the priority. Bits 0x44 hold codes 2 and 6: 7 is not set, 6 is, so the
    // result is 23, the shock event, and the acceleration sound is not chosen.
    static const int kOrder[] = {7, 6, 2, 3, 4, 5};
    for (int code : kOrder)
        if (bits & (1 << code)) return kEvents[code].event_id;
    return -1;
}

// ---- CRepresentativeValue -------------------------------------------------------------------

CRepresentativeValue::CRepresentativeValue(int period) : m_period(period == 100 ? 100 : 1000) {
    char path[64];
    snprintf(path, sizeof path, "/mnt/mmc0/save_g_value_%dmsec.txt", m_period);
    struct stat st;
    // A trace is switched on by placing an empty file of that name on the card.
    if (bsp_stat(path, &st) == 0) m_log = bsp_fopen(path, "w");
}

CRepresentativeValue::~CRepresentativeValue() {
    if (m_log) fclose(m_log);
}

int CRepresentativeValue::GetValue(st_GsnrData10Hz_5P& second, st_GSNR_Value& out) {
    return m_period == 1000 ? Make1000ms(second, out) : Make100ms(second, out);
}

// Picks for each axis the sample farthest from m_mean, which still holds the mean of the window
// before. With a mean of 100, samples 130, 60 and 120 deviate by 30, 40 and 20, so 60 becomes the
// representative value. The comparison is strict, so the earlier of two equally distant samples
// stays.
void CRepresentativeValue::AddSample(int16_t x, int16_t y, int16_t z) {
    const int16_t v[3] = {x, y, z};
    for (int a = 0; a < 3; ++a) {
        m_sum[a] = (int16_t)(m_sum[a] + v[a]);
        int16_t dev = (int16_t)abs((int)m_mean[a] - (int)v[a]);
        if (dev > m_dev[a]) {
            m_rep[a] = v[a];
            m_dev[a] = dev;
        }
    }
}

void CRepresentativeValue::WriteLog(const st_GsnrData10Hz_5P& second) {
    if (!m_log) return;
    fprintf(m_log, "%lu.%lu, %d, %d, %d, %d, %d, %d\n", (unsigned long)second.ts[0].sec,
            (unsigned long)second.ts[0].usec, m_mean[0], m_mean[1], m_mean[2], m_rep[0], m_rep[1], m_rep[2]);
}

int CRepresentativeValue::Make100ms(st_GsnrData10Hz_5P& second, st_GSNR_Value& out) {
    for (int a = 0; a < 3; ++a) m_sum[a] = m_rep[a] = m_dev[a] = 0;
    for (int i = 0; i < 10; ++i) AddSample(second.X[i], second.Y[i], second.Z[i]);
    // The mean is replaced only after the samples are added, because AddSample measures them
    // against the previous group's mean.
    for (int a = 0; a < 3; ++a) m_mean[a] = (int16_t)(m_sum[a] / 10);
    out.x = m_rep[0];
    out.y = m_rep[1];
    out.z = m_rep[2];
    WriteLog(second);
    return 1;
}

int CRepresentativeValue::Make1000ms(st_GsnrData10Hz_5P& second, st_GSNR_Value& out) {
    if (m_windowSecond == 0) m_windowSecond = second.ts[0].sec;
    int result = 0;
    for (int i = 0; i < 10; ++i) {
        // The window closes on the first sample of another second, so the values given out belong
        // to the second before it. The m_count test keeps an empty window from being closed, which
        // would divide by zero below. When no window closes, the method returns 0 and leaves out
        // untouched.
        if (second.ts[i].sec != m_windowSecond && m_count != 0) {
            out.x = m_rep[0];
            out.y = m_rep[1];
            out.z = m_rep[2];
            WriteLog(second);
            for (int a = 0; a < 3; ++a) {
                m_mean[a] = (int16_t)(m_sum[a] / m_count);
                m_sum[a] = 0;
                m_dev[a] = 0;
            }
            m_count = 0;
            m_windowSecond = second.ts[i].sec;
            result = 1;
        }
        AddSample(second.X[i], second.Y[i], second.Z[i]);
        ++m_count;
    }
    return result;
}

// ---- CGsnrProc5P ----------------------------------------------------------------------------

CGsnrProc5P::CGsnrProc5P() {
    // Read once here, as is the network setting below; a later change of either does not reach
    // this object.
    m_drivingEnable = SYS.usr_cfg.sd_driving_enable;
    m_rep100 = new CRepresentativeValue(100);
    m_rep1000 = new CRepresentativeValue(1000);
    m_netCheck = GetGlobalRegister()->net_service_type > 0 ? 1 : 0;
    LOG_D("GSNR network check : %s\n", m_netCheck ? "[On]" : "[Off]");
    LOG_I("Entering G-Sensor main loop.\n");
    LOG_D("==== G-Sensor processing start ====\n");
    timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm lt;
    time_t now = tv.tv_sec;
    localtime_r(&now, &lt);
    printf("gsnr msg start: %04d.%02d.%02d.%02d.%02d.%02d[%ld]\n", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
           lt.tm_hour, lt.tm_min, lt.tm_sec, (long)(tv.tv_usec / 1000));
    m_angle.Init();
}

CGsnrProc5P::~CGsnrProc5P() {
    delete m_detect;
    delete m_rep100;
    delete m_rep1000;
}

int CGsnrProc5P::Initialize() {
    delete m_detect;
    m_detect = new CGsnrEventDetectTESK(&SYS.usr_cfg);
    return 0;
}

int CGsnrProc5P::CheckDeviceInfoAngleInfoUpdate() {
    return m_angle.CheckDeviceInfoAngleInfoUpdate();
}

int CGsnrProc5P::OnNewGsnr(GsnrData10Hz* block) {
    if (!block) return 0;
    // Blocks of the first second restart the rebuild: the device may deliver it in pieces.
    if (m_firstSecond == 0 || block->ts[0].sec == m_firstSecond) {
        if (m_firstSecond == 0) m_firstSecond = block->ts[0].sec;
        memset(&m_rebuild, 0, sizeof m_rebuild);
        memset(&m_groups, 0, sizeof m_groups);
        gdata_rebuild(block, &m_rebuild, &m_groups);
        // Groups queued during the first second are dropped, so a second that may have begun
        // before the first block never reaches OnGroup.
        memset(&m_groups, 0, sizeof m_groups);
        return 0;
    }
    // A second change can finish two groups in one block: each goes through the whole pipeline.
    gdata_rebuild(block, &m_rebuild, &m_groups);
    while (gdata_rebuild_take(&m_groups, &m_cur)) OnGroup();
    return 0;
}

void CGsnrProc5P::OnGroup() {
    // Calibration comes first because it needs the samples as measured; the loops below overwrite
    // m_cur with corrected ones, including the two neighbours on each side.
    m_angle.CheckGsnrCalibration(&m_cur);
    auto adjust = [this](int16_t* x, int16_t* y, int16_t* z) {
        GValue_t in = {*x, *y, *z};
        GValue_t out = in;
        m_angle.AdjCamAngle(&in, &out);
        *x = out.X;
        *y = out.Y;
        *z = out.Z;
    };
    for (int i = 0; i < 10; ++i) adjust(&m_cur.X[i], &m_cur.Y[i], &m_cur.Z[i]);
    for (int i = 0; i < 2; ++i) adjust(&m_cur.prevX[i], &m_cur.prevY[i], &m_cur.prevZ[i]);
    for (int i = 0; i < 2; ++i) adjust(&m_cur.nextX[i], &m_cur.nextY[i], &m_cur.nextZ[i]);

    st_GSNR_Value value;
    m_rep100->GetValue(m_cur, value);
    GetGlobalCurData()->SetGSNRValue(&value);
    // On a return of 0 value still holds the 100 msec result, so it may be stored as the
    // one-second value only on 1.
    if (m_rep1000->GetValue(m_cur, value) == 1) GetGlobalCurData()->SetGSNRValue_1sec(&value);

    m_parking.Process(&m_cur);
    NetworkReport();
    OnGsnrEvent();
    short v = gsnr_enque(0, &m_cur);
    if (m_drivingEnable) driving_process(&m_cur, v);
}

int CGsnrProc5P::OnGsnrEvent() {
    if (!m_detect) return 0;
    int result = m_detect->Calc(static_cast<void*>(&m_cur));
    // An undecided result leaves the trigger word as it was. A decided one resets it first, even
    // when no event follows.
    if (result & GSNR_RESULT_UNDECIDED) return 0;
    CGlobalCurData* cur = GetGlobalCurData();
    cur->SetGSNRTrig(0);
    if (result & GSNR_RESULT_NONE) return 0;
    for (int code = 2; code <= 7; ++code) {
        if (!(result & (1 << code))) continue;
        const st_GSNR_EVENT* ev = gsnr_event_of_code(code);
        LOG_I("GSNR EVENT OCCURE!!, %s\n", ev->name);
        gblSetEventStatus_ex2(ev->event_id);
        cur->SetGSNRTrig((int)ev->trig_bit);
    }
    int sound = gsnr_sound_event_id(result);
    if (sound >= 0) sound_play_eventID(sound);
    return 0;
}

int CGsnrProc5P::NetworkReport() {
    return NetworkReportAt((long)time(nullptr), boot_mgr_get_write_ongoing_time());
}

int CGsnrProc5P::NetworkReportAt(long now, int writeOngoingSec) {
    if (!m_netCheck) return 0;
    GlobalRegister* reg = GetGlobalRegister();
    CGlobalStatus* status = GetGlobalStatus();
    CGlobalSystem* sys = GetGlobalSystem();
    CGlobalCurData* cur = GetGlobalCurData();
    uint32_t lo = 0, hi = 0;

    lo |= (uint32_t)status->GetSDErrorInfo();
    // The bit needs the card not to be force-unmounted. The ACC state counts only on models that
    // support the ACC change; on others it is ignored.
    if (!status->GetForceUnmount() && (!IsSupportNetworkByAccChange() || status->GetACCStatus())) lo |= 0x08000000;
    st_GPS gps;
    cur->GetGPSValue(&gps);
    if (gps.byStatus == 1) lo |= 0x10000000;
    if (sys->GetRecordStatus()) {
        int type = reg->record_type;
        if (type == 1)
            lo |= 0x80000000u;
        else if (type >= 2 && type <= 4)
            lo |= 0x40000000;
    }
    if (cur->GetVideoLoss() & 0xFFFF) {
        lo |= 0x200;
        hi |= 0x20;
    }

    const bool writePhase = reg->boot_status == 2;
    const int delay = SYS.usr_cfg.dbg_dev_net_delay_time;
    // With no delay the bit simply follows the write phase. Otherwise m_bootOn latches it: with a
    // delay of 60 it is still clear at 60 seconds, set at 61, and then stays set until the write
    // phase ends.
    if (delay == 0) {
        if (writePhase) hi |= 0x40;
    } else {
        if (!writePhase) {
            m_bootOn = 0;
        } else if (!m_bootOn && writeOngoingSec > delay) {
            m_bootOn = 1;
            LOG_D("delay %d sec : IPC_EVENT_BOOTON_1MIN\n", delay);
        }
        if (m_bootOn) hi |= 0x40;
    }

    if (status->GetDC_PowerLoss() == 1) hi |= 0x80;
    if (sys->GetTemperatue_3g_off() == 1 && writePhase) hi |= 0x200;
    if (reg->vantile_apmode == 1) hi |= 0x800;

    m_status = (uint64_t)hi << 32 | lo;
    // An unchanged word goes out at most once per second, while a changed one goes out at once.
    // Both values are stored before the send, so an unchanged word whose send failed waits for
    // another second.
    if (m_status == m_lastSentWord && now == m_lastSentSecond) return 0;
    m_lastSentWord = m_status;
    m_lastSentSecond = now;
    uint32_t when = (uint32_t)now;
    uint8_t data[8];
    // The word is sent low byte first whatever the CPU's byte order. With hi 0x40 and lo
    // 0x10000000 the bytes are 00 00 00 10 40 00 00 00.
    for (int i = 0; i < 8; ++i) data[i] = (uint8_t)(m_status >> (8 * i));
    static CLogRepeat send_rep;
    if (ipc_send(ipc_new_event, &when, sizeof when, data, sizeof data) < 0)
        LOG_REPEAT(send_rep, LOG_E, "gsnr IPC send error\n");
    else
        LOG_REPEAT_END(send_rep, LOG_D, "gsnr IPC send ok again\n");
    return 0;
}
