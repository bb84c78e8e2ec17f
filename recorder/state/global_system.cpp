/*
 * Holds state that different callers set and read back, with small helpers carrying the rules
 * several setters share: bounding sequence numbers, flooring counts and treating channel -1 as a
 * whole mask. Driving-data sizes feed a free-space figure, which is worked out again from the
 * configured limit whenever a size changes. The shutdown mode also lives in a /proc entry, written
 * when the mode rises and read back into memory by its getter. Locking is per call, so a value
 * read by one call may be out of date by the next.
 */
#include "global_system.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "board.h"
#include "dr_log.h"
#include "global_status.h"
#include "system_config.h"

namespace {

// Used for both writing and reading the mode. The open-failure message in ShutDown_GetMode spells
// the path out again, so change the two together.
const char kShutdownModePath[] = "/proc/shutdown_mode";

// Channel -1 works in one direction only: with on == 0 it clears the whole mask, while with on set
// it logs an error naming the kind and leaves the mask as it was. The caller must hold the lock,
// since the mask is a member passed by pointer.
void set_close(unsigned* mask, int ch, int on, const char* kind) {
    if (ch == -1) {
        if (on)
            dr_log_printf("error %s Set close bit\n", kind);
        else
            *mask = 0;
        return;
    }
    gbl_mask_set(mask, static_cast<unsigned>(ch), on);
}

// For channel -1 the result is the mask itself, cut to its low 24 bits, so a request on bits 24-31
// does not show there. With bits 0 and 2 set it returns 5. For other channels it is the answer for
// that one bit.
int get_close(unsigned mask, int ch) {
    if (ch == -1) return static_cast<int>(mask & 0xFFFFFF);
    return gbl_mask_get(mask, static_cast<unsigned>(ch));
}

// The maximum itself is still valid: 2000000000 is kept, 2000000001 becomes 1. Zero also becomes
// 1, so a stored number is never 0 once a setter has run.
unsigned long long bound_file_seq(unsigned long long v) {
    return (v == 0 || v > FILE_SEQ_MAX) ? 1 : v;
}

// The subtraction is done in 64 bits so that it cannot overflow before the floor is applied. A
// count of 3 less 5 gives -2, which is stored as 0.
void sub_floor(int* count, int n) {
    long long r = static_cast<long long>(*count) - n;
    *count = r < 0 ? 0 : static_cast<int>(r);
}

// Reboot has no word here and gives nullptr, just like an unknown number. ShutDown_SetMode relies
// on nullptr to refuse a mode it cannot write.
const char* shutdown_word(int mode) {
    switch (mode) {
        case SHUTDOWN_GSENSOR:
            return "gsensor";
        case SHUTDOWN_POWEROFF:
            return "poweroff";
        case SHUTDOWN_HIGHTEMP:
            return "hightemp";
        default:
            return nullptr;
    }
}

}  // namespace

CGlobalSystem::CGlobalSystem() {}

// Declares a local guard, so the lock lasts to the end of the enclosing block. Use it once per
// block and as a statement of its own; as the body of an unbraced if it would be released at once.
#define LOCKED CAutoLock guard(&m_lock)

// The plain setters from here on store what they are given without a range check. Reading,
// changing and writing back through a getter and a setter takes two locks, and another thread can
// get in between; such a change needs one locked method, as the Add and Sub calls have.
void CGlobalSystem::SetVideoSTD(unsigned v) {
    LOCKED;
    m_videoStd = v;
}
unsigned CGlobalSystem::GetVideoSTD() {
    LOCKED;
    return m_videoStd;
}
void CGlobalSystem::SetSDFormat(int v) {
    LOCKED;
    m_sdFormat = v;
}
int CGlobalSystem::GetSDFormat() {
    LOCKED;
    return m_sdFormat;
}
void CGlobalSystem::SetBTNSDFormatTimeOut(int v) {
    LOCKED;
    m_btnSdFormatTimeout = v;
}
int CGlobalSystem::GetBTNSDFormatTimeOut() {
    LOCKED;
    return m_btnSdFormatTimeout;
}
void CGlobalSystem::SetForceSDFormat(int v) {
    LOCKED;
    m_forceSdFormat = v;
}
int CGlobalSystem::GetForceSDFormat() {
    LOCKED;
    return m_forceSdFormat;
}
void CGlobalSystem::SetFrameSeq(int v) {
    LOCKED;
    m_frameSeq = v;
}
int CGlobalSystem::GetFrameSeq() {
    LOCKED;
    return m_frameSeq;
}
void CGlobalSystem::SetFrameOffset_N(int v) {
    LOCKED;
    m_frameOffsetN = v;
}
int CGlobalSystem::GetFrameOffset_N() {
    LOCKED;
    return m_frameOffsetN;
}
void CGlobalSystem::SetFrameOffset_E(int v) {
    LOCKED;
    m_frameOffsetE = v;
}
int CGlobalSystem::GetFrameOffset_E() {
    LOCKED;
    return m_frameOffsetE;
}
void CGlobalSystem::SetFrameOffset_NET(int v) {
    LOCKED;
    m_frameOffsetNet = v;
}
int CGlobalSystem::GetFrameOffset_NET() {
    LOCKED;
    return m_frameOffsetNet;
}
void CGlobalSystem::SetRecordStatus(int v) {
    LOCKED;
    m_recordStatus = v;
}
int CGlobalSystem::GetRecordStatus() {
    LOCKED;
    return m_recordStatus;
}
void CGlobalSystem::SetSyncTime(int v) {
    LOCKED;
    m_syncTime = v;
}
int CGlobalSystem::GetSyncTime() {
    LOCKED;
    return m_syncTime;
}
void CGlobalSystem::SetEncPassword(int v) {
    LOCKED;
    m_encPassword = v;
}
int CGlobalSystem::GetEncPassword() {
    LOCKED;
    return m_encPassword;
}
void CGlobalSystem::SetSensorEnable(int v) {
    LOCKED;
    m_sensorEnable = v;
}
int CGlobalSystem::GetSensorEnable() {
    LOCKED;
    return m_sensorEnable;
}
void CGlobalSystem::SetWakeupSensorEnable(int v) {
    LOCKED;
    m_wakeupSensorEnable = v;
}
int CGlobalSystem::GetWakeupSensorEnable() {
    LOCKED;
    return m_wakeupSensorEnable;
}
void CGlobalSystem::SetSensorMode(int v) {
    LOCKED;
    m_sensorMode = v;
}
int CGlobalSystem::GetSensorMode() {
    LOCKED;
    return m_sensorMode;
}

// Texts are copied whole; a shorter source is zero-padded and the field always ends in NUL.
static void copy_text(char* dst, const char* src, size_t size) {
    // Clearing first makes a null source mean an empty text. It also supplies the final NUL,
    // because the copy below stops one byte short: a 60-byte field keeps at most 59 characters.
    memset(dst, 0, size);
    if (src) strncpy(dst, src, size - 1);
}
// Identity strings are 30 16-bit characters (zero-terminated only when shorter): whole field.
static void copy_id(unsigned char* dst, const unsigned char* src) {
    // Reads all 60 bytes whatever the text length, so the source buffer must be at least that
    // large even for a short ID.
    memcpy(dst, src, ID_TEXT_LEN);
}

// A null path empties the stored one.
void CGlobalSystem::SetLoadConfigPath(const char* path) {
    LOCKED;
    copy_text(m_loadConfigPath, path, sizeof m_loadConfigPath);
}
void CGlobalSystem::GetLoadConfigPath(char* out) {
    LOCKED;
    memcpy(out, m_loadConfigPath, sizeof m_loadConfigPath);
}
void CGlobalSystem::SetVehicleID(const unsigned char* id) {
    LOCKED;
    // Null keeps the previous vehicle ID, unlike SetDriverID, where null clears the field.
    if (id) copy_id(m_vehicleId, id);
}
void CGlobalSystem::GetVehicleID(unsigned char* out) {
    LOCKED;
    memcpy(out, m_vehicleId, ID_TEXT_LEN);
}
void CGlobalSystem::SetDriverID(const unsigned char* id) {
    LOCKED;
    // Runs before the null test, so passing null is the way to remove the current driver.
    memset(m_driverId, 0, ID_TEXT_LEN);
    if (id) copy_id(m_driverId, id);
}
void CGlobalSystem::GetDriverID(unsigned char* out) {
    LOCKED;
    memcpy(out, m_driverId, ID_TEXT_LEN);
}
void CGlobalSystem::SetVersion(const unsigned char* v) {
    LOCKED;
    // Null keeps the old version here, although copy_text alone would have cleared it.
    if (v) copy_text(reinterpret_cast<char*>(m_version), reinterpret_cast<const char*>(v), ID_TEXT_LEN);
}
void CGlobalSystem::GetVersion(unsigned char* out) {
    LOCKED;
    memcpy(out, m_version, ID_TEXT_LEN);
}
void CGlobalSystem::SetDRID(const unsigned char* id) {
    LOCKED;
    // The recorder ID is two 30-character parts: all 60 characters fill the field, without a NUL.
    if (!id) return;
    // Removes the tail of a longer earlier ID: after a 60-character ID, a 10-character one must
    // leave 50 zero bytes behind it.
    memset(m_drid, 0, ID_TEXT_LEN);
    // The length search stops at 60, so a source that fills the field needs no terminator and a
    // shorter one is not read past its NUL.
    memcpy(m_drid, id, strnlen(reinterpret_cast<const char*>(id), ID_TEXT_LEN));
}
void CGlobalSystem::GetDRID(unsigned char* out) {
    LOCKED;
    memcpy(out, m_drid, ID_TEXT_LEN);
}
void CGlobalSystem::SetPowerMicomVersion(const char* v) {
    LOCKED;
    copy_text(m_powerMicomVersion, v, sizeof m_powerMicomVersion);
}
void CGlobalSystem::GetPowerMicomVersion(char* out) {
    LOCKED;
    memcpy(out, m_powerMicomVersion, sizeof m_powerMicomVersion);
}
void CGlobalSystem::SetMicomVersion(const char* v) {
    LOCKED;
    copy_text(m_micomVersion, v, sizeof m_micomVersion);
}
// Copies 32 bytes, not the 60 of the power version above, so the two output buffers differ in
// size.
void CGlobalSystem::GetMicomVersion(char* out) {
    LOCKED;
    memcpy(out, m_micomVersion, sizeof m_micomVersion);
}
void CGlobalSystem::SetMacAddressEx(const unsigned char* mac) {
    LOCKED;
    // The address is raw bytes and may contain zeros, hence a fixed-length copy rather than a text
    // copy. Null keeps the old address.
    if (mac) memcpy(m_mac, mac, sizeof m_mac);
}
void CGlobalSystem::GetMacAddressEx(unsigned char* out) {
    LOCKED;
    memcpy(out, m_mac, sizeof m_mac);
}

// The board ID is read without the lock, so it is stored as an atomic word.
void CGlobalSystem::SetBoardID(int v) {
    LOCKED;
    // Relaxed order protects only this word. A reader that sees the new ID may not assume that
    // other fields written before it are visible too.
    __atomic_store_n(&m_boardId, v, __ATOMIC_RELAXED);
}
// Does not wait, even while another thread holds the lock during the shutdown file access.
int CGlobalSystem::GetBoardID() {
    return __atomic_load_n(&m_boardId, __ATOMIC_RELAXED);
}
void CGlobalSystem::SetValidHDD(int v) {
    LOCKED;
    m_validHdd = v;
}
int CGlobalSystem::GetValidHDD() {
    return 1;
}
void CGlobalSystem::SetValidSD(int v) {
    LOCKED;
    m_validSd = v;
}
int CGlobalSystem::GetValidSD() {
    LOCKED;
    return m_validSd;
}
void CGlobalSystem::SetSystemStatus(int v) {
    LOCKED;
    // Only the low byte survives: 0x1FF is read back as 0xFF, so the getter's range is 0 to 255.
    m_micomShutdownLog = static_cast<unsigned char>(v);
}
int CGlobalSystem::GetSystemStatus() {
    LOCKED;
    return m_micomShutdownLog;
}
void CGlobalSystem::SetMicomBootFlag(int v) {
    LOCKED;
    m_micomBootFlag = v;
}
int CGlobalSystem::GetMicomBootFlag() {
    LOCKED;
    return m_micomBootFlag;
}
void CGlobalSystem::SetTimeSyncOnOff(int v) {
    LOCKED;
    m_timeSyncOnOff = v;
}
int CGlobalSystem::GetTimeSyncOnOff() {
    LOCKED;
    return m_timeSyncOnOff;
}
void CGlobalSystem::SetDrivingInfo(char write_sd, char cycle, int size) {
    LOCKED;
    // Going through unsigned char makes the getters return 0 to 255 even where char is signed: -1
    // is read back as 255. The three values change under one lock hold, but each getter locks
    // separately.
    m_drvWriteSd = static_cast<unsigned char>(write_sd);
    m_drvWriteCycle = static_cast<unsigned char>(cycle);
    m_drvWriteSize = size;
}
int CGlobalSystem::GetDrivingWriteSD() {
    LOCKED;
    return m_drvWriteSd;
}
int CGlobalSystem::GetDrivingWriteCycle() {
    LOCKED;
    return m_drvWriteCycle;
}
// The whole size: a low byte would read 280 MiB as 24.
int CGlobalSystem::GetDrivingWriteSize() {
    LOCKED;
    return m_drvWriteSize;
}
void CGlobalSystem::SetWatchdogStart(int v) {
    LOCKED;
    m_watchdogStart = v;
}
int CGlobalSystem::GetWatchdogStart() {
    LOCKED;
    return m_watchdogStart;
}

void CGlobalSystem::SetSD_count(int v) {
    LOCKED;
    m_sdCount = v;
}
int CGlobalSystem::GetSD_count() {
    LOCKED;
    return m_sdCount;
}
void CGlobalSystem::SetSD_P1_idx(int v) {
    LOCKED;
    m_sdP1 = v;
}
int CGlobalSystem::GetSD_P1_idx() {
    LOCKED;
    return m_sdP1;
}
void CGlobalSystem::SetSD_P2_idx(int v) {
    LOCKED;
    m_sdP2 = v;
}
int CGlobalSystem::GetSD_P2_idx() {
    LOCKED;
    return m_sdP2;
}
void CGlobalSystem::SetSD_normal_idx(int v) {
    LOCKED;
    m_sdNormal = v;
}
int CGlobalSystem::GetSD_normal_idx() {
    LOCKED;
    return m_sdNormal;
}
void CGlobalSystem::SetSD_event_idx(int v) {
    LOCKED;
    m_sdEvent = v;
}
int CGlobalSystem::GetSD_event_idx() {
    LOCKED;
    return m_sdEvent;
}
// Sets both roles in one lock hold, so no other locked call can run between the two writes.
void CGlobalSystem::SetSdUpdateIdx(int normal, int event) {
    LOCKED;
    m_sdNormal = normal;
    m_sdEvent = event;
}
int CGlobalSystem::GetSD_Priority_idx(int priority) {
    LOCKED;
    if (priority == 1) return m_sdP1;
    if (priority == 2) return m_sdP2;
    return -1;
}
void CGlobalSystem::AddSDWriteFail(int n, int slot) {
    LOCKED;
    // The test keeps the index inside the two-element array.
    if (slot == 0 || slot == 1) m_sdWriteFail[slot] += n;
}
int CGlobalSystem::GetSDWriteFail(int slot) {
    LOCKED;
    if (slot == 0 || slot == 1) return m_sdWriteFail[slot];
    return -1;
}
unsigned CGlobalSystem::GetSDError() {
    LOCKED;
    return m_sdError;
}
void CGlobalSystem::SetSDError(unsigned bits) {
    LOCKED;
    // Bits pile up until ClearSDError: setting 0x1 and then 0x4 reads as 0x5. Passing 0 therefore
    // clears nothing.
    m_sdError |= bits;
}
void CGlobalSystem::ClearSDError() {
    LOCKED;
    m_sdError = 0;
}

// The plain, P1 and P2 counters are independent, so adding to one card's counter does not move the
// plain one and the caller must update each that applies. The floor at 0 belongs to the Sub calls;
// the Add calls do a plain addition.
void CGlobalSystem::AddNormalFileCount(int n) {
    LOCKED;
    m_normalFileCount += n;
}
void CGlobalSystem::AddEventFileCount(int n) {
    LOCKED;
    m_eventFileCount += n;
}
void CGlobalSystem::AddNormalFileCount_P1(int n) {
    LOCKED;
    m_normalFileCountP1 += n;
}
void CGlobalSystem::AddEventFileCount_P1(int n) {
    LOCKED;
    m_eventFileCountP1 += n;
}
void CGlobalSystem::AddNormalFileCount_P2(int n) {
    LOCKED;
    m_normalFileCountP2 += n;
}
void CGlobalSystem::AddEventFileCount_P2(int n) {
    LOCKED;
    m_eventFileCountP2 += n;
}
void CGlobalSystem::SubNormalFileCount(int n) {
    LOCKED;
    sub_floor(&m_normalFileCount, n);
}
void CGlobalSystem::SubEventFileCount(int n) {
    LOCKED;
    sub_floor(&m_eventFileCount, n);
}
void CGlobalSystem::SubNormalFileCount_P1(int n) {
    LOCKED;
    sub_floor(&m_normalFileCountP1, n);
}
void CGlobalSystem::SubEventFileCount_P1(int n) {
    LOCKED;
    sub_floor(&m_eventFileCountP1, n);
}
void CGlobalSystem::SubNormalFileCount_P2(int n) {
    LOCKED;
    sub_floor(&m_normalFileCountP2, n);
}
void CGlobalSystem::SubEventFileCount_P2(int n) {
    LOCKED;
    sub_floor(&m_eventFileCountP2, n);
}
int CGlobalSystem::GetNormalFileCount() {
    LOCKED;
    return m_normalFileCount;
}
int CGlobalSystem::GetEventFileCount() {
    LOCKED;
    return m_eventFileCount;
}
int CGlobalSystem::GetNormalFileCount_P1() {
    LOCKED;
    return m_normalFileCountP1;
}
int CGlobalSystem::GetEventFileCount_P1() {
    LOCKED;
    return m_eventFileCountP1;
}
int CGlobalSystem::GetNormalFileCount_P2() {
    LOCKED;
    return m_normalFileCountP2;
}
int CGlobalSystem::GetEventFileCount_P2() {
    LOCKED;
    return m_eventFileCountP2;
}

void CGlobalSystem::SetNormalFileSeqNum(unsigned long long v) {
    LOCKED;
    m_normalFileSeq = bound_file_seq(v);
}
// Reads 0 until a number has been set, since the member starts at 0 and the setter never stores 0.
unsigned long long CGlobalSystem::GetNormalFileSeqNum() {
    LOCKED;
    return m_normalFileSeq;
}
void CGlobalSystem::SetEventFileSeqNum(unsigned long long v) {
    LOCKED;
    m_eventFileSeq = bound_file_seq(v);
}
unsigned long long CGlobalSystem::GetEventFileSeqNum() {
    LOCKED;
    return m_eventFileSeq;
}
void CGlobalSystem::SetEcallFileSeqNum(unsigned long long v) {
    LOCKED;
    m_ecallFileSeq = bound_file_seq(v);
}
unsigned long long CGlobalSystem::GetEcallFileSeqNum() {
    LOCKED;
    return m_ecallFileSeq;
}
void CGlobalSystem::SetDrvFileSeqNum(unsigned long long v) {
    LOCKED;
    // The bound differs from the other sequences: here the limit itself already wraps, so
    // 9999999999 is the largest number kept.
    m_drvFileSeq = (v == 0 || v >= DRV_SEQ_LIMIT) ? 1 : v;
}
unsigned long long CGlobalSystem::GetDrvFileSeqNum() {
    LOCKED;
    return m_drvFileSeq;
}
void CGlobalSystem::AddDrvFileSeqNum(int n) {
    // Needs no lock, as it looks only at the argument. A negative n must stop here, because the
    // unsigned conversion below would turn it into a huge step.
    if (n <= 0) return;
    LOCKED;
    unsigned long long sum = m_drvFileSeq + static_cast<unsigned long long>(n);
    // Wrapping restarts at 1 and drops any overshoot: 9999999998 plus 5 gives 1, not a remainder.
    // The sum stays far below the 64-bit range.
    m_drvFileSeq = sum >= DRV_SEQ_LIMIT ? 1 : sum;
}

void CGlobalSystem::SetKeyFrameBit_n(unsigned ch, int on) {
    LOCKED;
    gbl_mask_set(&m_keyFrameN, ch, on);
}
void CGlobalSystem::SetKeyFrameBit_e(unsigned ch, int on) {
    LOCKED;
    gbl_mask_set(&m_keyFrameE, ch, on);
}
void CGlobalSystem::SetKeyFrameBit_net(unsigned ch, int on) {
    LOCKED;
    gbl_mask_set(&m_keyFrameNet, ch, on);
}
int CGlobalSystem::GetKeyFrameBit_n(unsigned ch) {
    LOCKED;
    return gbl_mask_get(m_keyFrameN, ch);
}
int CGlobalSystem::GetKeyFrameBit_e(unsigned ch) {
    LOCKED;
    return gbl_mask_get(m_keyFrameE, ch);
}
int CGlobalSystem::GetKeyFrameBit_net(unsigned ch) {
    LOCKED;
    return gbl_mask_get(m_keyFrameNet, ch);
}

void CGlobalSystem::SetCloseBit_n(int ch, int on) {
    LOCKED;
    set_close(&m_closeN, ch, on, "normal");
}
void CGlobalSystem::SetCloseBit_e(int ch, int on) {
    LOCKED;
    set_close(&m_closeE, ch, on, "event");
}
void CGlobalSystem::SetCloseBit_net(int ch, int on) {
    LOCKED;
    set_close(&m_closeNet, ch, on, "net");
}
// The unnamed second parameter has no effect on the result; the same holds for the event and net
// versions.
int CGlobalSystem::GetCloseBit_n(int ch, int) {
    LOCKED;
    return get_close(m_closeN, ch);
}
int CGlobalSystem::GetCloseBit_e(int ch, int) {
    LOCKED;
    return get_close(m_closeE, ch);
}
int CGlobalSystem::GetCloseBit_net(int ch, int) {
    LOCKED;
    return get_close(m_closeNet, ch);
}

// Space allowed for driving data: the configured size plus 11 MiB of headroom.
unsigned long long CGlobalSystem::DrvLimitBytes() {
    // Widened before the addition so that a large setting cannot overflow int. A setting of 100
    // gives 111 MiB, or 116391936 bytes.
    long long mib = static_cast<long long>(SYS.usr_cfg.sd_driving_maxsize) + 11;
    // A setting below -11 would otherwise become an enormous limit when converted to unsigned.
    if (mib < 0) mib = 0;
    return static_cast<unsigned long long>(mib) * 1024ULL * 1024ULL;
}
// Takes no lock itself, so call it with the lock held. The limit is read afresh each time, but a
// changed setting reaches the stored figure only at the next size update.
void CGlobalSystem::UpdateFreeSD() {
    unsigned long long limit = DrvLimitBytes();
    // Compared before subtracting because the values are unsigned: 120 MiB used against a limit of
    // 111 MiB must give 0, not a wrapped value.
    m_drvFreeSd = m_drvSizeSd > limit ? 0 : limit - m_drvSizeSd;
}
void CGlobalSystem::UpdateFreeHDD() {
    unsigned long long limit = DrvLimitBytes();
    m_drvFreeHdd = m_drvSizeHdd > limit ? 0 : limit - m_drvSizeHdd;
}

void CGlobalSystem::SetDRVFileInfo_SD(unsigned long long size, int count) {
    LOCKED;
    m_drvSizeSd = size;
    // A negative count means keep the present one; the size is replaced either way.
    if (count >= 0) m_drvCountSd = count;
    UpdateFreeSD();
}
void CGlobalSystem::AddDRVFileSize_SD(unsigned n) {
    LOCKED;
    m_drvSizeSd += n;
    UpdateFreeSD();
}
// Separate from the size call, so a reader can see a file's bytes before the file is counted. Free
// space depends on size alone and needs no update here.
void CGlobalSystem::AddDRVFileCount_SD() {
    LOCKED;
    m_drvCountSd++;
}
void CGlobalSystem::SubDRVFileInfo_SD(unsigned long long size, int count) {
    LOCKED;
    // Unsigned again, so the test comes first: taking 12 from a total of 10 stores 0.
    m_drvSizeSd = size > m_drvSizeSd ? 0 : m_drvSizeSd - size;
    m_drvCountSd = count > m_drvCountSd ? 0 : m_drvCountSd - count;
    UpdateFreeSD();
}
// Either pointer may be null when only one value is wanted. Asking for both in one call gives a
// size and count from the same moment.
int CGlobalSystem::GetDRVFileInfo_SD(unsigned long long* size, int* count) {
    LOCKED;
    if (size) *size = m_drvSizeSd;
    if (count) *count = m_drvCountSd;
    return 1;
}
// The figure starts at 0 and stays there until a size update or SetDRVFreeSize_SD, so an early 0
// does not mean a full card.
int CGlobalSystem::GetDRVFreeSize_SD(unsigned long long* free_size) {
    LOCKED;
    if (free_size) *free_size = m_drvFreeSd;
    return 1;
}
// Holds only until the next size change on the card, when UpdateFreeSD overwrites it with the
// computed figure.
void CGlobalSystem::SetDRVFreeSize_SD(unsigned long long free_size) {
    LOCKED;
    m_drvFreeSd = free_size;
}
// Hard-disk totals have their own size, count and free figure but share the card's configured
// limit. No call here lowers them.
void CGlobalSystem::AddDRVFileSize(unsigned n) {
    LOCKED;
    m_drvSizeHdd += n;
    UpdateFreeHDD();
}
void CGlobalSystem::AddDRVFileCount() {
    LOCKED;
    m_drvCountHdd++;
}
int CGlobalSystem::GetDRVFileInfo_HDD(unsigned long long* size, int* count) {
    LOCKED;
    if (size) *size = m_drvSizeHdd;
    if (count) *count = m_drvCountHdd;
    return 1;
}
int CGlobalSystem::GetDRVFreeSize(unsigned long long* free_size) {
    LOCKED;
    if (free_size) *free_size = m_drvFreeHdd;
    return 1;
}
void CGlobalSystem::SetDRVFreeSize(unsigned long long free_size) {
    LOCKED;
    m_drvFreeHdd = free_size;
}

void CGlobalSystem::SetTemperatue_3g(const st_Temperature_Value* v) {
    LOCKED;
    // The structure is replaced as a whole under the lock, so a reader does not get half of an
    // older sample. Null keeps the last one.
    if (v) m_temperature = *v;
}
void CGlobalSystem::GetTemperatue_3g(st_Temperature_Value* out) {
    LOCKED;
    if (out) *out = m_temperature;
}
void CGlobalSystem::SetTemperatue_3g_off(int v) {
    LOCKED;
    m_temp3gOff = v;
}
int CGlobalSystem::GetTemperatue_3g_off() {
    LOCKED;
    return m_temp3gOff;
}
void CGlobalSystem::SetTemperatue_ap_off(int v) {
    LOCKED;
    m_tempApOff = v;
}
int CGlobalSystem::GetTemperatue_ap_off() {
    LOCKED;
    return m_tempApOff;
}

unsigned CGlobalSystem::GetSDAccessThread() {
    LOCKED;
    return m_sdAccessThread;
}
// Keeps one bit per thread number, not a count: after registering the same number twice, a single
// UnRegSDAccessThread clears it.
void CGlobalSystem::RegSDAccessThread(int n) {
    LOCKED;
    gbl_mask_set(&m_sdAccessThread, static_cast<unsigned>(n), 1);
}
void CGlobalSystem::UnRegSDAccessThread(int n) {
    LOCKED;
    gbl_mask_set(&m_sdAccessThread, static_cast<unsigned>(n), 0);
}

// The mode only rises: reboot < gsensor < poweroff < hightemp. The board keeps the last word
// written to its shutdown-mode entry and acts on it when the power goes.
void CGlobalSystem::ShutDown_SetMode(en_ShutdownType mode) {
    // Held through the file write as well, so two callers cannot store modes in one order and
    // write words in the other. Other locked calls wait meanwhile.
    LOCKED;
    int m = static_cast<int>(mode);
    // Strictly greater: with gsensor (1) stored, poweroff (2) passes, and a later gsensor is
    // rejected. Reboot is 0, the starting value, so it never gets in here.
    if (m > static_cast<int>(m_shutdownMode)) {
        const char* word = shutdown_word(m);
        // Leaves before anything is changed, so an unknown number above the current mode alters
        // neither memory nor the file.
        if (!word) {
            LOG_E("unknown mode(%d) received\n", m);
            return;
        }
        // Stored before the file is opened, so the new mode counts in memory even if the open
        // fails.
        m_shutdownMode = mode;
        FILE* f = bsp_fopen(kShutdownModePath, "w");
        if (f) {
            fprintf(f, "%s\n", word);
            fclose(f);
        }
        LOG_D("shutdown_mode Set %s\n", word);
    } else if (m == static_cast<int>(m_shutdownMode)) {
        LOG_D("New ShutdownType(%d) already setted. skip\n", m);
    } else {
        LOG_D("New ShutdownType(%d) priority low than OldType(%d). reject\n", m,
              static_cast<int>(m_shutdownMode));
    }
}

// Not a pure getter: a recognised word from the file replaces the stored mode, without the ranking
// test of ShutDown_SetMode. If the file cannot be opened, is empty or holds another word, the mode
// in memory stays and is returned.
en_ShutdownType CGlobalSystem::ShutDown_GetMode() {
    LOCKED;
    char word[64] = {};
    FILE* f = bsp_fopen(kShutdownModePath, "r");
    if (!f) {
        LOG_D("FILE OPEN ERROR(/proc/shutdown_mode)\n");
    } else {
        // After a failed read the buffer is not to be relied on, so it is made an empty text,
        // which matches no mode below.
        if (!fgets(word, sizeof word, f)) word[0] = 0;
        fclose(f);
        // Cuts the line ending that ShutDown_SetMode writes after the word, so it does not break
        // up the log lines.
        word[strcspn(word, "\r\n")] = 0;
        // Compares the beginning of the word without regard to case, so "PowerOff" matches too, as
        // does a longer word that starts the same way.
        if (strncasecmp(word, "poweroff", 8) == 0)
            m_shutdownMode = SHUTDOWN_POWEROFF;
        else if (strncasecmp(word, "gsensor", 7) == 0)
            m_shutdownMode = SHUTDOWN_GSENSOR;
        else if (strncasecmp(word, "reboot", 6) == 0)
            m_shutdownMode = SHUTDOWN_REBOOT;
        else if (strncasecmp(word, "hightemp", 6) == 0)
            m_shutdownMode = SHUTDOWN_HIGHTEMP;
        else
            LOG_D("Unknown shutdown type %s\n", word);
    }
    LOG_D("current SHUTDOWN ACTION : %d(%s)\n", static_cast<int>(m_shutdownMode), word);
    return m_shutdownMode;
}
