/*
 * Clears, releases, writes and reads the protocol's records, names the command codes and breaks a
 * time into local date fields. Two macros generate the record functions from the lists in the
 * header, and destroy, write and read each run the record's visit() with their own visitor, so
 * writing and reading follow the same field order. A record must be initialized before it is
 * filled or read into, and destroyed afterwards to release its heap copies. The functions keep no
 * state between calls.
 */
#include "zlx4_records.h"

#include <string.h>
#include <time.h>

#include <type_traits>

#include "wire_visit.h"
#include "zlx4_fields.h"

// One description of each record's fields (zlx4_fields.h) serves its four operations through
// the fleet protocols' shared visitors (wire_visit.h).

namespace zlx4 {

// Returns string literals, which the caller must not free. Code 0 and the undefined 15 and 16 fall
// to the default.
const char* SERVER_COMMAND_name(int cmd) {
    switch (cmd) {
    case UPLOADSNAPSHOT: return "UPLOADSNAPSHOT";
    case UPLOADSYSTEMLOG: return "UPLOADSYSTEMLOG";
    case ALARMOUTCTRL: return "ALARMOUTCTRL";
    case DOWNLOADSETTING: return "DOWNLOADSETTING";
    case DOWNLOADFW: return "DOWNLOADFW";
    case MANUALBACKUP: return "MANUALBACKUP";
    case UPLOADSETTING: return "UPLOADSETTING";
    case SERVERNOTITXT: return "SERVERNOTITXT";
    case SERVERNOTIWAV: return "SERVERNOTIWAV";
    case MAKEEVENT: return "MAKEEVENT";
    case DEVICEREBOOT: return "DEVICEREBOOT";
    case GSENSORCALIBRATION: return "GSENSORCALIBRATION";
    case UPDATENETCONFIG: return "UPDATENETCONFIG";
    case MEDIAFORMAT: return "MEDIAFORMAT";
    case GOTOVIDEO: return "GOTOVIDEO";
    case MANUALBACKUP2: return "MANUALBACKUP2";
    default: return "UNKNOWN";
    }
}

// Zeroing is the whole initialize: every record is plain data (numbers and owned pointers).
#define ZLX4_RECORD_DEFS(T)                                                         \
    static_assert(std::is_trivially_copyable<T>::value, #T " must stay plain data"); \
    void T##_initialize(T* record) {                                                \
        memset(record, 0, sizeof *record);                                          \
    }                                                                               \
    void T##_destroy(T* record) {                                                   \
        wire::DestroyVisitor v;                                                     \
        visit(v, *record);                                                          \
    }                                                                               \
    int T##_to_buffer(char* dst, int room, const T* record) {                       \
        wire::WriteVisitor v{dst, room};                                            \
        visit(v, const_cast<T&>(*record));                                          \
        return v.result();                                                          \
    }                                                                               \
    int T##_from_buffer(const char* src, int avail, T* record) {                    \
        wire::ReadVisitor v{src, avail};                                            \
        visit(v, *record);                                                          \
        return v.result();                                                          \
    }

// Pastes both suffixes onto a call's name: LiveTrack2 yields the four functions of
// LiveTrack2Request and the four of LiveTrack2Response.
#define ZLX4_CALL_RECORD_DEFS(OP) ZLX4_RECORD_DEFS(OP##Request) ZLX4_RECORD_DEFS(OP##Response)

// The same lists declare these functions in the header, so a record added there is defined here
// too, and it then needs a visit() to compile.
ZLX4_FOR_EACH_VALUE_RECORD(ZLX4_RECORD_DEFS)
ZLX4_FOR_EACH_CALL(ZLX4_CALL_RECORD_DEFS)

void LocalDateTime(long time, ZLX_DATETIME* out) {
    const time_t tt = static_cast<time_t>(time);
    struct tm tm;
    // localtime_r can fail for a year out of range and its result is not checked; zeroing first
    // keeps the fields from being stack garbage.
    memset(&tm, 0, sizeof tm);
    localtime_r(&tt, &tm);
    // tm_year counts from 1900, so 124 becomes 2024; tm_mon below counts from 0, so January
    // becomes 1.
    out->year = static_cast<short>(tm.tm_year + 1900);
    out->month = static_cast<unsigned char>(tm.tm_mon + 1);
    out->day = static_cast<unsigned char>(tm.tm_mday);
    out->hour = static_cast<unsigned char>(tm.tm_hour);
    out->minute = static_cast<unsigned char>(tm.tm_min);
    out->second = static_cast<unsigned char>(tm.tm_sec);
    // tm_isdst is negative when unknown, which is stored as 0 like standard time.
    out->dst = tm.tm_isdst > 0 ? 1 : 0;
    // tm_gmtoff is in seconds and already includes any daylight hour: 19800 gives 330, and -12600
    // gives -210.
    out->gmt_offset = static_cast<short>(tm.tm_gmtoff / 60);
}

}  // namespace zlx4
