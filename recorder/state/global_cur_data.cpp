/*
 * Holds the latest vehicle, sensor and trigger values behind one lock, so that threads can write
 * and read them independently. Plain setters and getters copy a value under the lock. Pulse
 * reports go further: SetCarPulse and SetRPMfromMicom keep recent samples in rings, turn them into
 * speed or engine revolutions using the user configuration, and store the result through the
 * ordinary setters. GetEventSumAt packs motion, alarm, car signals and triggers into one 64-bit
 * word per second. The pulse protocol version comes from a registered function, and without one
 * pulse reports are dropped.
 */
#include "global_cur_data.h"

#include <string.h>
#include <time.h>

#include <atomic>

#include "system_config.h"

namespace {

std::atomic<CGlobalCurData::ProtocolVersionFn> g_protocolVersion{nullptr};

int protocol_version() {
    // The pointer is loaded once, so the null test and the call see the same function even if
    // another thread replaces it in between.
    CGlobalCurData::ProtocolVersionFn fn = g_protocolVersion.load();
    return fn ? fn() : -1;
}

// Divisor of the pulse speed when no standard value is configured.
double pulse_divisor(int pulseStandard) {
    if (pulseStandard == 2) return 1400;
    if (pulseStandard >= 3 && pulseStandard <= 5) return 621;
    return 637;
}

// Ring entries in use, bounded by the ring itself whatever the setting says.
int pulse_interval() {
    // The setting can change at run time, so the clamp to 0 up to CAR_PULSE_RING is applied at
    // each use; the summing loop and the ring index both rely on it.
    int n = sys_cfg_load(SYS.usr_cfg.car_signal_pulse_interval);
    if (n < 0) return 0;
    return n > CAR_PULSE_RING ? CAR_PULSE_RING : n;
}

}  // namespace

// Declares a guard object in the enclosing scope, so it has to stand as a statement of its own in
// the method body, before the first member access. Some methods call other locking methods while
// holding it, so m_lock must allow the same thread to enter again.
#define LOCKED CAutoLock guard(&m_lock)

CGlobalCurData::CGlobalCurData() {}

// A null fn removes the source; the version then reads as -1 and SetCarPulse ignores reports.
void CGlobalCurData::SetProtocolVersionSource(ProtocolVersionFn fn) {
    g_protocolVersion.store(fn);
}

void CGlobalCurData::SetCarSignal(char s1, char s2, char s3, char s4, char accOff) {
    LOCKED;
    // Any nonzero argument counts as set: s1, s3 and accOff give 0x01 | 0x04 | 0x10 = 0x15. The
    // event summary uses only the low four bits, so accOff does not reach it.
    m_carSignal = static_cast<unsigned char>((s1 ? 0x01 : 0) | (s2 ? 0x02 : 0) | (s3 ? 0x04 : 0) |
                                             (s4 ? 0x08 : 0) | (accOff ? 0x10 : 0));
}
unsigned char CGlobalCurData::GetCarSignal() {
    LOCKED;
    return m_carSignal;
}
void CGlobalCurData::SetCarSpeed(short v) {
    LOCKED;
    m_carSpeed = v;
}
short CGlobalCurData::GetCarSpeed() {
    LOCKED;
    return m_carSpeed;
}
void CGlobalCurData::SetAlarmIn(short v) {
    LOCKED;
    m_alarmIn = static_cast<unsigned short>(v);
}
unsigned char CGlobalCurData::GetAlarmIn() {
    LOCKED;
    // The full 16 bits are stored but only the low byte is handed out; the output and speed-over
    // getters do the same.
    return static_cast<unsigned char>(m_alarmIn & 0xFF);
}
void CGlobalCurData::SetAlarmOut(short v) {
    LOCKED;
    m_alarmOut = static_cast<unsigned short>(v);
}
unsigned char CGlobalCurData::GetAlarmOut() {
    LOCKED;
    return static_cast<unsigned char>(m_alarmOut & 0xFF);
}
short CGlobalCurData::GetGPSSpeed() {
    LOCKED;
    return m_gps.wSpeed;
}
void CGlobalCurData::SetGSNRValue(const st_GSNR_Value* v) {
    LOCKED;
    // A null pointer leaves the stored value alone, and a null out in the getter is ignored; the
    // other sensor pairs follow this rule.
    if (v) m_gsnr = *v;
}
void CGlobalCurData::GetGSNRValue(st_GSNR_Value* out) {
    LOCKED;
    if (out) *out = m_gsnr;
}
void CGlobalCurData::SetGSNRValue_1sec(const st_GSNR_Value* v) {
    LOCKED;
    if (v) m_gsnr1s = *v;
}
void CGlobalCurData::GetGSNRValue_1sec(st_GSNR_Value* out) {
    LOCKED;
    if (out) *out = m_gsnr1s;
}
void CGlobalCurData::SetGYROValue(const st_GYRO_Value* v) {
    LOCKED;
    if (v) m_gyro = *v;
}
void CGlobalCurData::GetGYROValue(st_GYRO_Value* out) {
    LOCKED;
    if (out) *out = m_gyro;
}
void CGlobalCurData::SetGYROValue_1sec(const st_GYRO_Value* v) {
    LOCKED;
    if (v) m_gyro1s = *v;
}
void CGlobalCurData::GetGYROValue_1sec(st_GYRO_Value* out) {
    LOCKED;
    if (out) *out = m_gyro1s;
}
void CGlobalCurData::SetVideoLoss(short v) {
    LOCKED;
    m_videoLoss = v;
}
short CGlobalCurData::GetVideoLoss() {
    LOCKED;
    return m_videoLoss;
}
void CGlobalCurData::SetMotionChannel(short v) {
    LOCKED;
    m_motionChannel = v;
}
short CGlobalCurData::GetMotionChannel() {
    LOCKED;
    return m_motionChannel;
}
void CGlobalCurData::SetRPM(short v) {
    LOCKED;
    m_rpm = v;
}
short CGlobalCurData::GetRPM() {
    LOCKED;
    return m_rpm;
}
void CGlobalCurData::SetRPMCount(short v) {
    LOCKED;
    m_rpmCount = v;
}
short CGlobalCurData::GetRPMCount() {
    LOCKED;
    return m_rpmCount;
}
short CGlobalCurData::GetRPMCountRaw() {
    LOCKED;
    // The latest single report, whereas GetRPMCount returns the sum formed over the ring.
    return m_rpmRaw;
}
void CGlobalCurData::SetSpeedOver1(short v) {
    LOCKED;
    m_speedOver1 = static_cast<unsigned short>(v);
}
unsigned char CGlobalCurData::GetSpeedOver1() {
    LOCKED;
    return static_cast<unsigned char>(m_speedOver1 & 0xFF);
}
void CGlobalCurData::SetSpeedOver2(short v) {
    LOCKED;
    m_speedOver2 = static_cast<unsigned short>(v);
}
unsigned char CGlobalCurData::GetSpeedOver2() {
    LOCKED;
    return static_cast<unsigned char>(m_speedOver2 & 0xFF);
}
void CGlobalCurData::SetParkingMode(unsigned v) {
    LOCKED;
    m_parkingMode = v;
}
unsigned CGlobalCurData::GetParkingMode() {
    LOCKED;
    return m_parkingMode;
}
void CGlobalCurData::SetRecordAudioFilterTime(long t) {
    LOCKED;
    m_audioFilterTime = t;
}
long CGlobalCurData::GetRecordAudioFilterTime() {
    LOCKED;
    return m_audioFilterTime;
}

// Triggers accumulate: nonzero bits are added to those already set, and only a call with 0 clears
// them, all at once. Setting 0x10 and then 0x20 leaves 0x30. The panic and continuous-driving
// triggers work the same way.
void CGlobalCurData::SetGSNRTrig(int bits) {
    LOCKED;
    if (bits)
        m_gsnrTrig |= static_cast<unsigned>(bits);
    else
        m_gsnrTrig = 0;
}
unsigned CGlobalCurData::GetGSNRTrig() {
    LOCKED;
    return m_gsnrTrig;
}
void CGlobalCurData::SetPanicBTNTrig(int bits) {
    LOCKED;
    if (bits)
        m_panicTrig = static_cast<short>(m_panicTrig | bits);
    else
        m_panicTrig = 0;
}
short CGlobalCurData::GetPanicBTNTrig() {
    LOCKED;
    return m_panicTrig;
}
void CGlobalCurData::SetContDrvTrig(int bits) {
    LOCKED;
    if (bits)
        m_contDrvTrig = static_cast<short>(m_contDrvTrig | bits);
    else
        m_contDrvTrig = 0;
}
short CGlobalCurData::GetContDrvTrig() {
    LOCKED;
    return m_contDrvTrig;
}

// Pulse total as a wrapping 16-bit value: the ring's sum on the protocol that reports every
// pulse sample, the multiplied report on the one that reports a count.
int CGlobalCurData::PulseTotal(int version, int pulse) {
    int sum = 0;
    if (version == 0) {
        int used = pulse_interval();
        for (int i = 0; i < used; i++) sum += m_pulseRing[i];
    } else if (version == 1) {
        sum = pulse * sys_cfg_load(SYS.usr_cfg.car_pulse_multiplier);
    }
    return static_cast<short>(sum);
}

// Also runs under the caller's lock. A nonzero standardValue takes the place of the table divisor.
// With a total of 20, 4 pulses per turn and divisor 637, e is 20 * 60 / 4 = 300 and the speed 300
// * 60 / 637 = 28.26, cut to 28.
int CGlobalCurData::SpeedFromPulse(int version, int pulse, int pulsesPerTurn, int pulseStandard,
                                   double standardValue) {
    if (pulse < 0) return 0;
    if (pulsesPerTurn == 0) return 0;  // speed settings not loaded on this model
    int n = PulseTotal(version, pulse);
    double e = n * 60.0 / pulsesPerTurn;
    double divisor = standardValue != 0 ? standardValue : pulse_divisor(pulseStandard);
    return static_cast<int>(e * 60 / divisor);
}

// Calculates from the caller's settings and stores nothing. On version 0 the total comes from the
// ring, so the pulse argument then matters only for its sign.
int CGlobalCurData::GetCarSpeedFromPulse(int pulse, int pulsesPerTurn, int pulseStandard,
                                         double standardValue) {
    int version = protocol_version();
    LOCKED;
    return SpeedFromPulse(version, pulse, pulsesPerTurn, pulseStandard, standardValue);
}

void CGlobalCurData::SetCarPulse(short pulse) {
    int version = protocol_version();  // asked before the lock: the link has its own
    if (version < 0) return;
    LOCKED;
    if (version == 0) {
        // The index wraps at the configured interval, so with an interval of 4 the slots run 0, 1,
        // 2, 3, 0 and the newest sample replaces the oldest. The sample is stored before the speed
        // is worked out so that it is part of the sum.
        if (m_pulseIdx >= pulse_interval()) m_pulseIdx = 0;
        if (m_pulseIdx >= CAR_PULSE_RING) m_pulseIdx = 0;
        m_pulseRing[m_pulseIdx++] = pulse;
    }
    const User_Config& u = SYS.usr_cfg;
    int speed =
        SpeedFromPulse(version, pulse, u.carpulsetype, u.carpulsestd, static_cast<double>(u.carpulsestdval));
    SetCarSpeed(static_cast<short>(speed));
}

void CGlobalCurData::SetRPMfromMicom(short pulses) {
    LOCKED;
    m_rpmRaw = pulses;
    if (m_rpmIdx > RPM_PULSE_RING - 1) m_rpmIdx = 0;
    m_rpmRing[m_rpmIdx++] = pulses;
    // Adds slots 0 and 1 by name, so a change of RPM_PULSE_RING needs a change here too. Reports
    // of 10 and 12 with a pulse type of 2 give 22 * 60 / 2 = 660 revolutions and a count of 22. A
    // type of 0 would divide by zero and gives 0 revolutions instead.
    double sum = static_cast<double>(m_rpmRing[0]) + static_cast<double>(m_rpmRing[1]);
    int type = SYS.usr_cfg.rpmpulsetype;
    short rpm = type ? static_cast<short>(static_cast<int>(sum * 60 / type)) : 0;
    if (rpm != m_rpm) SetRPM(rpm);
    SetRPMCount(static_cast<short>(static_cast<int>(sum)));
}

int CGlobalCurData::SetGPSValue(const st_GPS* gps) {
    LOCKED;
    if (gps) {
        m_gps = *gps;
        m_gps.wDayOfWeek = 0;     // bytes 27-28
        m_gps.wMilliseconds = 0;  // bytes 37-38
    }
    // The counter rises even for a null gps, which leaves the stored fix as it was. GetGPSValue
    // returns the same counter, so a reader can compare it with its last one to see whether this
    // method has run since.
    return ++m_gpsCount;
}

int CGlobalCurData::GetGPSValue(st_GPS* out) {
    LOCKED;
    if (out) *out = m_gps;
    return m_gpsCount;
}

unsigned long long CGlobalCurData::GetEventSum(long& second) {
    return GetEventSumAt(static_cast<long>(time(nullptr)), second);
}

// One summary a second: the first call in a new second rebuilds it and returns the previous
// one; later calls in the same second return the rebuilt one with `second` 0.
unsigned long long CGlobalCurData::GetEventSumAt(long now, long& second) {
    LOCKED;
    // m_sumSecond is shared by all callers, so only the first one in a second gets a nonzero
    // second. A caller at 100 receives the summary built earlier, with second 100; the one built
    // at 100 goes out with second 101 if the next call comes then.
    if (now == m_sumSecond) {
        second = 0;
        return m_eventSum;
    }
    second = now;
    m_sumSecond = now;
    unsigned long long old = m_eventSum;
    unsigned long long s = 0;
    unsigned g = m_gsnrTrig;
    // Motion fills bits 0-7, alarm inputs 8-15 and car signals 16-19: motion 0x01, alarm 0x02 and
    // signals 0x15 give 0x050201. The triggers are read here but not cleared, so they show up in
    // each summary until their setter is called with 0.
    s |= static_cast<unsigned long long>(static_cast<unsigned short>(m_motionChannel) & 0xFFu);
    s |= static_cast<unsigned long long>(m_alarmIn & 0xFFu) << 8;
    s |= static_cast<unsigned long long>(m_carSignal & 0x0Fu) << 16;
    if (g & (1u << 14)) s |= 1ULL << 20;
    if (g & (1u << 4)) s |= 1ULL << 21;
    if (g & (1u << 5)) s |= 1ULL << 22;
    if (g & (1u << 6)) s |= 1ULL << 24;
    if (m_speedOver1) s |= 1ULL << 26;
    if (m_panicTrig) s |= 1ULL << 28;
    if (m_speedOver2) s |= 1ULL << 30;
    // Bits 3 and 7 share one summary bit. The constant has to be 1ULL, because bit 34 does not fit
    // a 32-bit shift.
    if (g & ((1u << 3) | (1u << 7))) s |= 1ULL << 34;
    m_eventSum = s;
    return old;
}
