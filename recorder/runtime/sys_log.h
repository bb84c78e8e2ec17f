// System and error log files on the first-priority card: "system.log" and "error.log", each a
// ring of 1000 fixed 64-byte records behind a 64-byte header that points at the newest record.
// Records made before the card may be written are held in memory and written by log_init().
//
// Locking: these functions take no lock; every caller holds sem_gbl_log around one call.
#pragma once

#include <semaphore.h>
#include <stdint.h>
#include <time.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "log records are stored little-endian as laid out");

#pragma pack(push, 1)
struct SYSTEM_LOG_HEADER {
    uint32_t magic;    // LOG_HEADER_MAGIC
    uint32_t offset;   // file offset of the newest record; 0 while the file holds none
    uint8_t mac[6];    // zeros as created
    uint16_t version;  // LOG_FORMAT_VERSION
    uint16_t kind;     // LOG_KIND_SYSTEM or LOG_KIND_ERROR
    uint8_t reserved[44];
    uint16_t crc;  // CRC-16/X-25 over bytes 0-61
};
static_assert(sizeof(SYSTEM_LOG_HEADER) == 64, "log header is 64 bytes");

struct SYSTEM_LOG {
    uint32_t magic;       // LOG_RECORD_MAGIC
    uint32_t index;       // 0 for a file's first record, then +1, back to 0 after 65535
    uint32_t type;        // 1-45 system events, LOG_TYPE_ERROR for an error record
    uint32_t time;        // seconds since 1970 UTC
    uint16_t utc_offset;  // local offset from UTC in minutes, kept in 16 bits
    uint8_t dst;          // daylight-saving flag of the local time
    uint8_t reserved;
    uint8_t data[42];  // bytes 20-61: type-specific
    uint16_t crc;      // CRC-16/X-25 over bytes 0-61
};
static_assert(sizeof(SYSTEM_LOG) == 64, "log record is 64 bytes");
#pragma pack(pop)

enum : uint32_t {
    LOG_HEADER_MAGIC = 0xFEFEFEFEu,
    LOG_RECORD_MAGIC = 0x4343434Bu,  // "KCCC"
    LOG_TYPE_ERROR = 0x1000,
};
enum {
    LOG_FORMAT_VERSION = 2,
    LOG_KIND_SYSTEM = 0,
    LOG_KIND_ERROR = 0x0100,
    LOG_SLOT_SIZE = 64,
    LOG_SLOT_COUNT = 1000,
    LOG_FIRST_SLOT = 64,
    LOG_LAST_SLOT = 64000,
    LOG_FILE_SIZE = 64064,
    LOG_MAX_INDEX = 65535,
    LOG_TEMP_MAX = 20,  // records held per file before the log is ready
};

// Storage selectors.
enum { LOG_DEVICE_HDD = 0, LOG_DEVICE_SD = 1 };
// Which of the two files a check step works on.
enum en_LOG_FILE { LOG_FILE_SYSTEM = 0, LOG_FILE_ERROR = 1 };

// Result codes of the check steps.
enum {
    LOG_CHECK_OK = 0,
    LOG_CHECK_NO_DEVICE = -1,
    LOG_OPEN_FAIL = 1,
    LOG_MKDIR_FAIL = 2,
    LOG_CREATE_FAIL = 3,
    LOG_READ_ERROR = 4,
    LOG_WRITE_ERROR = 5,
    LOG_DELETE_FAIL = 6,
    LOG_NO_DIR = 7,
    LOG_NO_FILE = 8,
    LOG_RECORD_MAGIC_ERROR = 9,
    LOG_HEADER_MAGIC_ERROR = 10,
    LOG_RECORD_CRC_ERROR = 11,
    LOG_HEADER_CRC_ERROR = 12,
    LOG_OFFSET_ERROR = 13,
    LOG_NO_VALID_RECORD = 14,
    LOG_REBUILT = 15,
};
// Results of log_check_init.
enum {
    LOG_INIT_DONE = 41,
    LOG_INIT_OPEN_FAIL = 51,
    LOG_INIT_READ_FAIL = 52,
    LOG_INIT_WRITE_DELETE_FAIL = 53,
    LOG_INIT_VALIDITY_DELETE_FAIL = 54,
};

// The log semaphore (initial value 1) that every writer of the two files holds.
extern sem_t sem_gbl_log;
// Creates sem_gbl_log; called once by the start-up sequence (later calls do nothing). 0 or -1.
int sys_log_sem_init();

// Holds sem_gbl_log for one scope.
class CLogSemHolder {
public:
    CLogSemHolder();
    ~CLogSemHolder();
    CLogSemHolder(const CLogSemHolder&) = delete;
    CLogSemHolder& operator=(const CLogSemHolder&) = delete;
};

// Appends one record to system.log (error.log). 1 written, 0 skipped (power loss, card power
// off, hard disk), -1 failed or only buffered.
int WriteLog(const void* record64, int device);
int WriteErrorLog(const void* record64, int device);
// For threads that must never wait for the card: the record (stamped with the current time when
// its time is 0) goes to a small queue that the log's writer thread writes under sem_gbl_log.
// 0 queued, -1 when the queue is full (the record is dropped with a log line). A `keep` record
// (a card-error transition, and always the shutdown's, the power failure's and the watchdog's)
// takes the room of the oldest ordinary one.
int WriteLogDeferred(const void* record64, en_LOG_FILE file, bool keep = false);
// Waits at most `limit_ms` until every deferred record is written. 0 done, -1 on time-out.
int sys_log_deferred_flush(int limit_ms);
// Test side: `hook` (nullptr: none) runs in each record write just before its folder lookup, as a
// lookup that a stalled card holds.
void sys_log_set_folder_step_hook(void (*hook)());
// Error record (code, data1, data2) into error.log under sem_gbl_log (through the log's writer
// on a thread that defers, `keep` as for WriteLogDeferred); 0, or -1 when the writer's queue
// refused the record.
int WriteErrorLogEx(int code, int data1, int data2, bool keep = false);
// From now on every record this thread writes goes to the log's writer thread: the supervision
// loop and the shutdown must act on a power loss or a watchdog trip while the card stalls.
void sys_log_defer_this_thread(bool on);
bool sys_log_thread_defers();

// Start-up check, then ready, then flush of the buffered records; once per run.
void log_init();
void WriteLog_sysinit();
void clear_log_temp_buffer();
// Start-up check of the log files (LOG_INIT_* results; 0 without a valid card).
int log_check_init(int device);

// Check and creation steps; `file` picks system.log (the default) or error.log.
int CheckLogFile(int device, en_LOG_FILE file = LOG_FILE_SYSTEM);
int CheckLogValidity(int device, en_LOG_FILE file = LOG_FILE_SYSTEM);
int CheckLogOffset(const SYSTEM_LOG* record);
int DeleteLogFile(int device, en_LOG_FILE file = LOG_FILE_SYSTEM);
int CreateLogFile(int device);
int CreateErrorLogFile(int device);
int WriteLog_MAC(const unsigned char mac[6], int device);

// Logical path of a log file on card `card` ("/mnt/mmc%d/log/system.log").
void log_file_path(int card, en_LOG_FILE file, char* out, int size);
// Stamps `t` into a record: time, UTC offset in minutes and the DST flag of the local time.
void log_stamp_time(SYSTEM_LOG* record, time_t t);
// Clock of the log (time(nullptr) unless a test sets another; nullptr restores it).
void sys_log_set_clock(time_t (*now)());
time_t sys_log_now();
