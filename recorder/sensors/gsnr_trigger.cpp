/*
 * Turns a stream of acceleration samples into event codes. A trigger compares each sample with the
 * mean of its window, counts per axis how long the deviation lasts, and fires when that run meets
 * the axis limits; the ECall variant tests the sample itself. A firing shows up twice: as a bit in
 * the result of Calc, and as a pending record that GetTrigInfo hands out once. The Orva detector
 * feeds each sample to all its triggers, merges their bits and owns the triggers. Nothing here
 * locks, so callers must serialise access to an object.
 */
#include "gsnr_trigger.h"

#include <stdlib.h>
#include <string.h>

#include "dr_log.h"

int IGsnrEventDetect::Calc(void* second) {
    (void)second;
    return 0;
}
int IGsnrEventDetect::Calc(timeval time, short x, short y, short z) {
    (void)time, (void)x, (void)y, (void)z;
    return 0;
}
int IGsnrEventDetect::AddEvent(CGSnrTrig* trig) {
    (void)trig;
    return 0;
}
int IGsnrEventDetect::GetTrigInfo(timeval& time, short& x, short& y, short& z) {
    (void)time, (void)x, (void)y, (void)z;
    return 0;
}
int IGsnrEventDetect::ClearTrigInfo() {
    return 0;
}

// ---- CGSnrTrig ------------------------------------------------------------------------------

CGSnrTrig::CGSnrTrig(const char* name, int posCode, int negCode) : m_posCode(posCode), m_negCode(negCode) {
    if (name) m_name = strdup(name);
}

CGSnrTrig::~CGSnrTrig() {
    free(m_name);
    free(m_parent);
}

int CGSnrTrig::SetParent(const char* parent) {
    if (!parent) return 0;
    free(m_parent);
    m_parent = strdup(parent);
    return 0;
}

// One setting per axis: a second call for the same axis replaces the first. Both limits count
// samples in a row.
int CGSnrTrig::AddEvent(int axis, int threshold, int minCount, int maxCount) {
    if (axis < 0 || axis > 2) return -1;
    m_threshold[axis] = threshold;
    m_minCount[axis] = minCount;
    m_maxCount[axis] = maxCount;
    return 0;
}

void CGSnrTrig::Put(short x, short y, short z) {
    m_samples[0][m_writeIndex] = x;
    m_samples[1][m_writeIndex] = y;
    // Takes 1000 mg of gravity off Z, so a reading of 1000 is stored as 0; Calc shifts its Z the
    // same way before comparing.
    m_samples[2][m_writeIndex] = (int)z - 1000;
    if (++m_writeIndex >= m_windowSize) {
        m_writeIndex = 0;
        m_windowFull = 1;
    }
    if (!m_windowFull) return;
    for (int a = 0; a < 3; ++a) {
        int sum = 0;
        for (int i = 0; i < m_windowSize; ++i) sum += m_samples[a][i];
        m_sum[a] = sum;
        m_mean[a] = (int16_t)(sum / m_windowSize);
    }
}

void CGSnrTrig::LogFiring(int axis, int deviation, timeval time) const {
    if (!m_parent) return;
    static const char kAxis[3] = {'X', 'Y', 'Z'};
    LOG_T("[%s] %s-%c[%c] Count:%d Th:%d Min:%d Max:%d, %lu.%03lu\n", m_parent, Name(), kAxis[axis],
          deviation < 0 ? '-' : '+', m_count[axis], m_threshold[axis], m_minCount[axis], m_maxCount[axis],
          (unsigned long)time.tv_sec, (unsigned long)(time.tv_usec / 1000));
}

// There is a single slot, so a new firing overwrites one that was not fetched yet.
void CGSnrTrig::SetPending(int code, timeval time, short x, short y, short z) {
    m_pendingCode = code;
    m_pendingTime = time;
    m_pendingSample[0] = x;
    m_pendingSample[1] = y;
    m_pendingSample[2] = z;
}

int CGSnrTrig::Calc(timeval time, short x, short y, short z) {
    int code = 0;
    if (m_windowFull) {
        const int v[3] = {x, y, (int16_t)(z - 1000)};
        for (int a = 0; a < 3; ++a) {
            if (!AxisUsed(a)) continue;
            int deviation = Diff(v[a], m_mean[a]);
            if (abs(deviation) >= abs(m_threshold[a])) {
                ++m_count[a];
                m_runSign[a] = deviation < 0 ? -1 : 1;
                // Equal limits fire on the sample that reaches the count, without waiting for the
                // run to end: 5 and 5 fire on the fifth.
                if (m_minCount[a] == m_maxCount[a] && m_count[a] == m_minCount[a]) {
                    code = deviation < 0 ? m_negCode : m_posCode;
                    LogFiring(a, deviation, time);
                }
            } else {
                // A run that ended fires with the direction of the run itself: the sample back
                // inside lies on the other side of a mean that the run has pulled along.
                if (m_minCount[a] <= m_count[a] && m_count[a] <= m_maxCount[a]) {
                    code = m_runSign[a] > 0 ? m_posCode : m_negCode;
                    LogFiring(a, m_runSign[a], time);
                }
                // With limits 2 and 5, a run of 3 has just fired, while runs of 1 or 6 end here
                // silently.
                m_count[a] = 0;
            }
        }
    }
    // Stored only after the comparison, so a sample never shifts the mean it is measured against.
    Put(x, y, z);
    if (!code) return 0;
    SetPending(code, time, x, y, z);
    // The window starts again: the trigger is blind until 100 new samples refilled it.
    m_windowFull = 0;
    m_writeIndex = 0;
    m_count[0] = m_count[1] = m_count[2] = 0;
    // Code 1 gives 0x2 and code 2 gives 0x4, the bits CParkingMode::Update tests; code 0 is
    // reserved for no firing.
    return 1 << code;
}

// Returns the plain code, not the bit from Calc, and empties the slot; with nothing pending the
// arguments stay untouched.
int CGSnrTrig::GetTrigInfo(timeval& time, short& x, short& y, short& z) {
    int code = m_pendingCode;
    if (!code) return 0;
    time = m_pendingTime;
    x = m_pendingSample[0];
    y = m_pendingSample[1];
    z = m_pendingSample[2];
    m_pendingCode = 0;
    m_pendingTime = {};
    m_pendingSample[0] = m_pendingSample[1] = m_pendingSample[2] = 0;
    return code;
}

int CGSnrTrig::PrintInfo() {
    LOG_T("%s X(%d,%d,%d), Y(%d,%d,%d), Z(%d,%d,%d)\n", Name(), m_threshold[0], m_minCount[0], m_maxCount[0],
          m_threshold[1], m_minCount[1], m_maxCount[1], m_threshold[2], m_minCount[2], m_maxCount[2]);
    return 0;
}

// Needs no filled window and ignores the count limits, so it can fire on each sample; if several
// axes exceed, the last one sets the code.
int CGSnrTrigECall::Calc(timeval time, short x, short y, short z) {
    const int v[3] = {x, y, (int16_t)(z - 1000)};
    int code = 0;
    for (int a = 0; a < 3; ++a) {
        if (!AxisUsed(a)) continue;
        if (abs(v[a]) >= abs(m_threshold[a])) code = v[a] < 0 ? m_negCode : m_posCode;
    }
    if (!code) return 0;
    SetPending(code, time, x, y, z);
    return 1 << code;
}

// ---- CGsnrEventDetectOrva -------------------------------------------------------------------

CGsnrEventDetectOrva::CGsnrEventDetectOrva(const char* name) {
    if (name) m_name = strdup(name);
}

CGsnrEventDetectOrva::~CGsnrEventDetectOrva() {
    free(m_name);
    for (int i = 0; i < m_count; ++i) delete m_trig[i];
}

int CGsnrEventDetectOrva::Calc(timeval time, short x, short y, short z) {
    int bits = 0;
    // No early exit: each trigger must see every sample to keep its window and counts current.
    for (int i = 0; i < m_count; ++i) bits |= m_trig[i]->Calc(time, x, y, z);
    return bits;
}

int CGsnrEventDetectOrva::AddEvent(CGSnrTrig* trig) {
    if (!trig) return -1;
    trig->PrintInfo();
    if (m_count >= GSNR_DETECT_MAX_TRIG) {
        LOG_E("Trigger setting table is full (%d)\n", m_count);
        return -1;
    }
    trig->SetParent(m_name);
    // Ownership passes only here; after a -1 the caller still has to free the trigger.
    m_trig[m_count++] = trig;
    return 0;
}

int CGsnrEventDetectOrva::GetTrigInfo(timeval& time, short& x, short& y, short& z) {
    for (int i = 0; i < m_count; ++i) {
        int code = m_trig[i]->GetTrigInfo(time, x, y, z);
        if (code) return code;
    }
    return 0;
}

int CGsnrEventDetectOrva::ClearTrigInfo() {
    timeval t;
    short x, y, z;
    // Ends because each successful pass empties one trigger's slot.
    while (GetTrigInfo(t, x, y, z) != 0) {
    }
    return 0;
}
