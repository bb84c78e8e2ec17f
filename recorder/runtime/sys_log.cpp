#include "sys_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "board.h"
#include "card_unmount.h"
#include "card_write_fail.h"
#include "crc.h"
#include "dr_log.h"
#include "global_data.h"
#include "log_records.h"
#include "sd_card.h"
#include "thread_table.h"

sem_t sem_gbl_log;

namespace {

const char* const kLogDirName = "log";
const char* const kLogFileName[2] = {"system.log", "error.log"};

// Records made before the log is ready, one buffer per file. Guarded by sem_gbl_log.
struct LogTempBuffer {
    SYSTEM_LOG records[LOG_TEMP_MAX];
    int count;
};
LogTempBuffer g_temp[2];

std::atomic<bool> g_sem_ready{false};
std::atomic<void (*)()> g_folder_step_hook{nullptr};
time_t (*g_clock)() = nullptr;

ssize_t log_pread(int fd, void* buf, size_t len, off_t off) {
    return pread(fd, buf, len, off);
}

uint16_t header_crc(const SYSTEM_LOG_HEADER& h) {
    return CRC_CalcCRC16(reinterpret_cast<const unsigned char*>(&h), 62);
}
uint16_t record_crc(const SYSTEM_LOG& r) {
    return CRC_CalcCRC16(reinterpret_cast<const unsigned char*>(&r), 62);
}

// A newest-record offset that can be trusted: 0 (empty) or a slot inside the file.
bool offset_valid(uint32_t off) {
    return off == 0 || (off % LOG_SLOT_SIZE == 0 && off >= LOG_FIRST_SLOT && off <= LOG_LAST_SLOT);
}

void make_header(SYSTEM_LOG_HEADER* h, en_LOG_FILE file) {
    memset(h, 0, sizeof(*h));
    h->magic = LOG_HEADER_MAGIC;
    h->version = LOG_FORMAT_VERSION;
    h->kind = file == LOG_FILE_ERROR ? LOG_KIND_ERROR : LOG_KIND_SYSTEM;
    h->crc = header_crc(*h);
}

// Folder and file of one log file on one card.
struct LogPaths {
    char dir[32];
    char file[48];
};
LogPaths log_paths(int card, en_LOG_FILE file) {
    LogPaths p;
    snprintf(p.dir, sizeof(p.dir), "/mnt/mmc%d/%s", card, kLogDirName);
    log_file_path(card, file, p.file, sizeof(p.file));
    return p;
}

bool is_dir(const char* path) {
    struct stat st;
    return bsp_stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const char* path) {
    struct stat st;
    return bsp_stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

off_t fd_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Makes the log folder when it is missing; true when it exists afterwards.
bool ensure_dir(const char* dir) {
    if (!is_dir(dir)) bsp_mkdir(dir, 0777);
    if (is_dir(dir)) return true;
    dr_log_printf("cannot make directory : %s\n", dir);
    return false;
}

uint32_t error_code_of(const SYSTEM_LOG& r) {
    uint32_t code;
    memcpy(&code, r.data, sizeof(code));
    return code;
}

int valid_sd() {
    return GetGlobalSystem()->GetValidSD();
}
int p1_card() {
    return GetGlobalSystem()->GetSD_P1_idx();
}

void print_mac(const char* what, int device, const uint8_t* m) {
    dr_log_printf("%s[%d]: %02X-%02X-%02X-%02X-%02X-%02X\n", what, device, m[0], m[1], m[2], m[3], m[4],
                  m[5]);
}
void print_mac_only(const char* head, const char* tail, const uint8_t* m) {
    dr_log_printf("%s%02X-%02X-%02X-%02X-%02X-%02X%s\n", head, m[0], m[1], m[2], m[3], m[4], m[5], tail);
}

// Writes a new empty file (header and 1000 zero slots) on `card`. 1 or -1.
int create_log_file(int card, en_LOG_FILE file) {
    char path[64];
    log_file_path(card, file, path, sizeof(path));
    SYSTEM_LOG_HEADER h;
    make_header(&h, file);
    // Truncating as well: a file that is created must come out exactly LOG_FILE_SIZE long.
    const int fd = bsp_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        dr_log_printf("file open error: %s\n", path);
        return -1;
    }
    ssize_t ret = bsp_pwrite(fd, &h, sizeof(h), 0);
    if (ret != static_cast<ssize_t>(sizeof(h))) {
        const int err = ret < 0 ? errno : EIO;
        dr_log_printf("CreateLogFile: write error , ret = %d, log size = %d\n", static_cast<int>(ret),
                      static_cast<int>(sizeof(h)));
        if (file == LOG_FILE_SYSTEM && valid_sd()) sd_write_failed(card, err);
        bsp_close(fd);
        return -1;
    }
    // The empty slots in one write: the main loop makes the file, and on a slow card a thousand
    // calls held it (and a stop asked meanwhile) for as many times the card's delay.
    const std::vector<uint8_t> zero(static_cast<size_t>(LOG_SLOT_COUNT) * LOG_SLOT_SIZE, 0);
    ret = bsp_pwrite(fd, zero.data(), zero.size(), LOG_FIRST_SLOT);
    if (ret != static_cast<ssize_t>(zero.size())) {
        dr_log_printf("CreateLogFile: write dummy error , ret = %d\n", static_cast<int>(ret));
        bsp_close(fd);
        return -1;
    }
    dr_log_printf("file size = 0x%lX\n", static_cast<unsigned long>(fd_size(fd)));
    // On the card before it is used: a cut must not take back a file that records went into.
    const int synced = bsp_fsync(fd);
    bsp_close(fd);
    return synced == 0 ? 1 : -1;
}

// CreateLogFile / CreateErrorLogFile: only the card is supported.
int create_on_p1(int device, en_LOG_FILE file) {
    if (device == LOG_DEVICE_HDD) return -1;
    if (device != LOG_DEVICE_SD) {
        dr_log_printf("CreateLogFile: Device Error !![%d]\n", device);
        return -1;
    }
    if (card_taken_off(p1_card())) return -1;  // its mount point is the root file system's
    return create_log_file(p1_card(), file);
}

// Rewrites an open file in which no record is left as a new empty file.
int reformat_log_fd(int fd, en_LOG_FILE file) {
    std::vector<uint8_t> image(LOG_FILE_SIZE, 0);
    SYSTEM_LOG_HEADER h;
    make_header(&h, file);
    memcpy(image.data(), &h, sizeof(h));
    if (bsp_pwrite(fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size())) return -1;
    if (bsp_ftruncate(fd, LOG_FILE_SIZE) != 0) return -1;
    return bsp_fsync(fd);
}

bool record_intact(const SYSTEM_LOG& r) {
    return r.magic == LOG_RECORD_MAGIC && r.crc == record_crc(r);
}

// Offset of the newest intact record of a ring whose header cannot be trusted, 0 when no slot
// holds one. Records are written slot after slot with consecutive indexes, so the newest is the
// end of a run: an intact record whose next slot does not hold the next index. Damage can leave
// more than one run end; the latest by time wins, then the later slot.
uint32_t find_newest_intact(int fd) {
    std::vector<SYSTEM_LOG> slots(LOG_SLOT_COUNT);  // zeroed
    // A file cut short reads as empty slots past its end.
    if (log_pread(fd, slots.data(), slots.size() * sizeof(SYSTEM_LOG), LOG_FIRST_SLOT) < 0) return 0;
    int best = -1;
    for (int i = 0; i < LOG_SLOT_COUNT; ++i) {
        const SYSTEM_LOG& r = slots[i];
        if (!record_intact(r)) continue;
        const SYSTEM_LOG& next = slots[(i + 1) % LOG_SLOT_COUNT];
        const uint32_t want = r.index >= LOG_MAX_INDEX ? 0 : r.index + 1;
        if (record_intact(next) && next.index == want) continue;
        if (best < 0 || r.time >= slots[best].time) best = i;
    }
    return best < 0 ? 0 : static_cast<uint32_t>(LOG_FIRST_SLOT + best * LOG_SLOT_SIZE);
}

// Rebuilds a log file whose header is damaged, cut short or points outside the ring: a new
// header names the newest intact record and the file gets its fixed size again. Without any
// intact record the file is made empty when `reformat`, else left for the caller to remove.
// Returns the newest offset (0: none) or -1 when the card refused the writes.
int rebuild_log_fd(int fd, en_LOG_FILE file, uint32_t old_offset, bool reformat) {
    const uint32_t newest = find_newest_intact(fd);
    if (newest == 0) {
        if (!reformat) return 0;
        return reformat_log_fd(fd, file) == 0 ? 0 : -1;
    }
    SYSTEM_LOG_HEADER h;
    make_header(&h, file);
    h.offset = newest;
    h.crc = header_crc(h);
    dr_log_printf("************* log rebuild completed  !: new_offset = 0x%X, offset = 0x%X\n", newest,
                  old_offset);
    const ssize_t ret = bsp_pwrite(fd, &h, sizeof(h), 0);
    if (ret != static_cast<ssize_t>(sizeof(h))) {
        dr_log_printf("write log_ex error: 0x%X\n", static_cast<unsigned>(ret));
        return -1;
    }
    if (fd_size(fd) != LOG_FILE_SIZE && bsp_ftruncate(fd, LOG_FILE_SIZE) != 0) return -1;
    if (bsp_fsync(fd) != 0) return -1;
    dr_log_printf("update log_ex offset(0x%X -> 0x%0x)\n", old_offset, newest);
    return static_cast<int>(newest);
}

// Appends one record to an open log file on `card`. 0 or -1.
int write_log(SYSTEM_LOG* rec, int fd, en_LOG_FILE file, int valid, int card) {
    if (rec->time == 0) log_stamp_time(rec, sys_log_now());
    rec->magic = LOG_RECORD_MAGIC;

    SYSTEM_LOG_HEADER h;
    memset(&h, 0, sizeof(h));
    const bool whole = log_pread(fd, &h, sizeof(h), 0) == static_cast<ssize_t>(sizeof(h));
    if (!whole) dr_log_printf("log read: extra log read error\n");
    // The header decides where the record lands: one that is cut short or damaged, points
    // outside the ring or belongs to a file of the wrong size is not followed. The file is
    // rebuilt from its newest intact record, and started again only when none is left.
    const off_t size = fd_size(fd);
    if (!whole || h.magic != LOG_HEADER_MAGIC || h.crc != header_crc(h) || !offset_valid(h.offset) ||
        size != LOG_FILE_SIZE) {
        dr_log_printf("log file damaged (magic 0x%08X, offset 0x%X, size %ld), rebuild it\n", h.magic,
                      h.offset, static_cast<long>(size));
        if (rebuild_log_fd(fd, file, h.offset, true) < 0 ||
            log_pread(fd, &h, sizeof(h), 0) != static_cast<ssize_t>(sizeof(h))) {
            dr_log_printf("write log_ex error: 0x%X\n", 0u);
            return -1;
        }
    }

    uint32_t new_offset;
    if (h.offset == 0) {
        rec->index = 0;
        new_offset = LOG_FIRST_SLOT;
    } else {
        SYSTEM_LOG last;
        memset(&last, 0, sizeof(last));
        if (log_pread(fd, &last, sizeof(last), h.offset) != static_cast<ssize_t>(sizeof(last)))
            dr_log_printf("log read: last log read error\n");
        uint32_t index = last.index + 1;
        if (last.index >= LOG_MAX_INDEX) {
            dr_log_printf("MAX log index[%u] !, set log index 0\n", index);
            index = 0;
        }
        rec->index = index;
        new_offset = h.offset + LOG_SLOT_SIZE;
        if (new_offset >= LOG_FILE_SIZE) {
            dr_log_printf("Log file size[%u] is over MAX SIZE[%d]\n", new_offset, LOG_FILE_SIZE);
            new_offset = LOG_FIRST_SLOT;
        }
    }

    rec->crc = record_crc(*rec);
    ssize_t ret = bsp_pwrite(fd, rec, sizeof(*rec), new_offset);
    if (ret != static_cast<ssize_t>(sizeof(*rec))) {
        dr_log_printf("write new log error: 0x%X\n", static_cast<unsigned>(ret));
        return -1;
    }
    // The record is on the card before the header names it: a cut in between leaves the header
    // on the previous record and the slot is simply written again.
    h.offset = new_offset;
    h.crc = header_crc(h);
    ret = bsp_pwrite(fd, &h, sizeof(h), 0);
    if (ret == -1 && valid) sd_write_failed(card, errno);
    if (ret != static_cast<ssize_t>(sizeof(h))) {
        dr_log_printf("write log_ex error: 0x%X\n", static_cast<unsigned>(ret));
        return -1;
    }
    // The cards run without synchronous writes: a record is kept only once it is synced.
    if (bsp_fsync(fd) != 0) {
        dr_log_printf("write log_ex error: 0x%X\n", 0u);
        return -1;
    }
    return 0;
}

// The common write path of WriteLog and WriteErrorLog.
int write_log_file(en_LOG_FILE file, const void* record64, int device) {
    if (!record64 || !gbl) return -1;
    SYSTEM_LOG rec;
    memcpy(&rec, record64, sizeof(rec));
    const bool is_error = file == LOG_FILE_ERROR;

    if (GetGlobalStatus()->GetDC_PowerLoss()) {
        LOG_D("power-loss state, skip!\n");
        return 0;
    }
    if (GetGlobalStatus()->GetSDCardPowerOff()) {
        LOG_T("[LOG] SD Card Power Off state. skip!\n");
        return 0;
    }

    if (GetGlobalRegister()->log_ready.load() == 0) {
        LogTempBuffer& buf = g_temp[file];
        if (buf.count >= LOG_TEMP_MAX) {
            if (is_error)
                LOG_D("error : error log list full\n");
            else
                LOG_D("error : system log list full\n");
            return -1;
        }
        if (is_error || rec.time == 0) log_stamp_time(&rec, sys_log_now());
        buf.records[buf.count++] = rec;
        if (is_error)
            LOG_D("[log_error_init_cnt : %d]!!(%s)\n", buf.count, log_error_code_name(error_code_of(rec)));
        else
            LOG_D("[log_sys_init_cnt : %d]!!(%s)\n", buf.count, log_type_name(rec.type));
        return -1;
    }

    if (device == LOG_DEVICE_HDD) {
        LOG_D("log: hdd-device is not support!!\n");
        return 0;
    }
    if (device != LOG_DEVICE_SD) return -1;

    const int valid = valid_sd();
    int card = p1_card();
    // A card taken off (forced unmount, the Wi-Fi card's hand-over, the shutdown) is no card: its
    // mount point is a folder of the root file system, and what went there would hide under the
    // next mount. The record is dropped.
    if (valid && card_taken_off(card)) {
        LOG_D("SD%d unmounted, %s log record type 0x%04X dropped\n", card, is_error ? "error" : "system",
              rec.type);
        return -1;
    }
    if (!valid) {
        LOG_D("SD invalid, but try force mode error log write\n");
        // A card being given up is still the primary until its files are closed: its writes
        // fail, so the record (the failure's own) goes to a usable card, which takes over. With
        // no other usable card, the failing one is still tried: the record is the only word of
        // why recording stopped, and a failed write there is not counted. A card that holds no
        // role (given up earlier, write-protected, too small) comes last: it is written only when
        // no card is usable or being given up.
        auto mounted = [](int c) { return SD_get_IsMounted(c) && !card_taken_off(c); };
        auto usable = [&](int c) { return mounted(c) && SD_slot_valid(c) && !SD_give_up_is_pending(c); };
        auto failing = [&](int c) { return mounted(c) && SD_give_up_is_pending(c); };
        const int order[3] = {card, 0, 1};
        int chosen = -1;
        for (int tier = 0; tier < 3 && chosen < 0; tier++)
            for (int i = 0; i < 3 && chosen < 0; i++) {
                const int c = order[i];
                if (tier == 0 ? usable(c) : tier == 1 ? failing(c) : mounted(c)) chosen = c;
            }
        if (chosen < 0) {
            if (is_error)
                LOG_D("SD NONE, SKIP error log write\n");
            else
                LOG_D("SD NONE, SKIP system log write\n");
            return -1;
        }
        card = chosen;
    }

    const LogPaths p = log_paths(card, file);
    dr_log_printf("logDir : %s\n", p.dir);
    dr_log_printf("logFile : %s\n", p.file);
    if (rec.type == LOG_TYPE_ERROR) {
        LOG_D("[%d-%d]system log type \t= 0x%04X, log : error,%s\n", device, valid, rec.type,
              log_error_code_name(error_code_of(rec)));
    } else {
        LOG_D("[%d-%d]system log type \t= 0x%04X, %s\n", device, valid, rec.type, log_type_name(rec.type));
    }

    // The card may be taken off while a lookup here waits on it (the unmount waits a bounded time
    // for this write, then detaches lazily): asked again before anything is made or opened by
    // name, so nothing lands under the bare mount point.
    auto still_on = [&](const char* step) {
        if (!card_taken_off(card)) return true;
        LOG_D("SD%d unmounted before the %s, %s log record type 0x%04X dropped\n", card, step,
              is_error ? "error" : "system", rec.type);
        return false;
    };
    if (void (*hook)() = g_folder_step_hook.load()) hook();
    if (!is_dir(p.dir)) {
        dr_log_printf("No Log Directory : %s\n", p.dir);
        if (!still_on("folder") || !ensure_dir(p.dir)) return -1;
    }
    if (!is_file(p.file)) {
        dr_log_printf("No Log File : %s\n", p.file);
        if (!still_on("file")) return -1;
        // Made on the card that is written, which is the P1 card unless that is not usable.
        if (create_log_file(card, file) < 0) {
            dr_log_printf("cannot create log file\n");
            return -1;
        }
    }

    if (!still_on("open")) return -1;
    const int fd = bsp_open(p.file, O_RDWR);
    if (fd < 0) {
        if (!is_error && valid) sd_write_failed(card, errno);
        dr_log_printf("file open error: %s\n", p.file);
        return -1;
    }
    const int ret = write_log(&rec, fd, file, valid, card);
    bsp_close(fd);
    if (ret < 0) {
        dr_log_printf("write_log error = %d\n", ret);
        return -1;
    }
    return 1;
}

// Deletes a log file and reports the outcome with the caller's message prefix.
bool delete_and_report(en_LOG_FILE file, const char* prefix) {
    const bool ok = DeleteLogFile(LOG_DEVICE_SD, file) == 0;
    if (ok)
        dr_log_printf("%slog delete completed!\n", prefix);
    else
        dr_log_printf("%sdelete log file error, change operation mode to Idle!\n", prefix);
    return ok;
}

// The start-up check of one file.
int check_one_file(en_LOG_FILE file) {
    const int r = CheckLogFile(LOG_DEVICE_SD, file);
    if (r == LOG_OPEN_FAIL || r == LOG_READ_ERROR) {
        dr_log_printf(r == LOG_OPEN_FAIL ? "check log file error: LOG_OPEN_FAIL !\n"
                                         : "check log file error: LOG_READ_ERROR !\n");
        if (!delete_and_report(file, "")) return r == LOG_OPEN_FAIL ? LOG_INIT_OPEN_FAIL : LOG_INIT_READ_FAIL;
        return LOG_INIT_DONE;
    }
    if (r == LOG_WRITE_ERROR) {
        dr_log_printf("check log file error: LOG_WRITE_ERROR !\n");
        return delete_and_report(file, "1.") ? LOG_INIT_DONE : LOG_INIT_WRITE_DELETE_FAIL;
    }
    const int v = CheckLogValidity(LOG_DEVICE_SD, file);
    if (v == LOG_CHECK_OK) {
        dr_log_printf("Check Log Validity : OK !!\n");
        return LOG_INIT_DONE;
    }
    if (v == LOG_REBUILT) {
        dr_log_printf("Check Log Validity : Rebuild Log File !!\n");
        return LOG_INIT_DONE;
    }
    dr_log_printf("Check Log Validity : Error !!, remove log file !!\n");
    return delete_and_report(file, "2.") ? LOG_INIT_DONE : LOG_INIT_VALIDITY_DELETE_FAIL;
}

}  // namespace

// ---- semaphore -----------------------------------------------------------------------------

int sys_log_sem_init() {
    bool expected = false;
    if (!g_sem_ready.compare_exchange_strong(expected, true)) return 0;
    if (sem_init(&sem_gbl_log, 0, 1) != 0) {
        g_sem_ready = false;
        return -1;
    }
    return 0;
}

CLogSemHolder::CLogSemHolder() {
    while (sem_wait(&sem_gbl_log) != 0 && errno == EINTR) {
    }
}
CLogSemHolder::~CLogSemHolder() {
    sem_post(&sem_gbl_log);
}

// ---- time ----------------------------------------------------------------------------------

void sys_log_set_clock(time_t (*now)()) {
    g_clock = now;
}
time_t sys_log_now() {
    return g_clock ? g_clock() : time(nullptr);
}

void log_stamp_time(SYSTEM_LOG* record, time_t t) {
    struct tm lt;
    memset(&lt, 0, sizeof(lt));
    localtime_r(&t, &lt);
    record->time = static_cast<uint32_t>(t);
    // Integer division truncates toward zero, as the field is defined.
    record->utc_offset = static_cast<uint16_t>(static_cast<int16_t>(lt.tm_gmtoff / 60));
    record->dst = lt.tm_isdst > 0 ? 1 : 0;
}

// ---- paths ---------------------------------------------------------------------------------

void log_file_path(int card, en_LOG_FILE file, char* out, int size) {
    snprintf(out, size, "/mnt/mmc%d/%s/%s", card, kLogDirName, kLogFileName[file == LOG_FILE_ERROR ? 1 : 0]);
}

// ---- writing -------------------------------------------------------------------------------

int WriteLog(const void* record64, int device) {
    return write_log_file(LOG_FILE_SYSTEM, record64, device);
}

int WriteErrorLog(const void* record64, int device) {
    return write_log_file(LOG_FILE_ERROR, record64, device);
}

namespace {
thread_local bool t_defer = false;
}  // namespace

void sys_log_defer_this_thread(bool on) {
    t_defer = on;
}
bool sys_log_thread_defers() {
    return t_defer;
}

int WriteErrorLogEx(int code, int data1, int data2, bool keep) {
    SYSTEM_LOG rec;
    memset(&rec, 0, sizeof(rec));
    rec.type = LOG_TYPE_ERROR;
    const int32_t v[3] = {code, data1, data2};
    memcpy(rec.data, v, sizeof(v));
    int result = 0;
    if (t_defer) {
        result = WriteLogDeferred(&rec, LOG_FILE_ERROR, keep);
    } else {
        CLogSemHolder hold;
        WriteErrorLog(&rec, LOG_DEVICE_SD);
    }
    dr_log_printf("@@@@@@@@@ WriteErrorLogEx... code:%d, data1:%d, data2:%d\n", code, data1, data2);
    return result;
}

// ---- deferred writes -------------------------------------------------------------------------
// Threads that must never wait for the card (the micro-controller link, the watchdogs) hand a
// record to the log's own writer thread: a worn or stalled card may hold sem_gbl_log for as long
// as a write and an fsync take, and those threads have acted (stop bit, reboot request) first.

namespace {
constexpr int kDeferredMax = 16;

struct DeferredLog {
    std::mutex lock;
    std::condition_variable cv;
    SYSTEM_LOG records[kDeferredMax];
    en_LOG_FILE files[kDeferredMax];
    bool kept[kDeferredMax];  // a record that takes the room of an ordinary one when full
    int head = 0;
    int count = 0;
    bool busy = false;  // the writer holds a record taken from the queue
    bool started = false;
};

// Never destroyed: the writer may still be waiting when the process ends.
DeferredLog& deferred() {
    static DeferredLog* d = new DeferredLog;
    return *d;
}

// The power failure and the watchdog's reboot: a full queue must not lose them to the shutdown's
// record that follows them.
bool kept_kind(const SYSTEM_LOG& rec) {
    return rec.type == LOG_TYPE_MICOM_PFD || rec.type == LOG_TYPE_WATCHDOG || rec.type == LOG_TYPE_SHUTDOWN ||
           rec.type == LOG_TYPE_SHUTDOWN_FLAG;
}

void* deferred_writer(void*) {
    DeferredLog& d = deferred();
    std::unique_lock<std::mutex> lock(d.lock);
    for (;;) {
        d.cv.wait(lock, [&] { return d.count > 0; });
        SYSTEM_LOG rec = d.records[d.head];
        en_LOG_FILE file = d.files[d.head];
        d.head = (d.head + 1) % kDeferredMax;
        d.count--;
        d.busy = true;
        lock.unlock();
        {
            CLogSemHolder hold;
            write_log_file(file, &rec, LOG_DEVICE_SD);
        }
        lock.lock();
        d.busy = false;
        d.cv.notify_all();
    }
    return nullptr;
}
}  // namespace

int WriteLogDeferred(const void* record64, en_LOG_FILE file, bool keep) {
    if (!record64) return -1;
    SYSTEM_LOG rec;
    memcpy(&rec, record64, sizeof(rec));
    // Stamped now: the record tells when it happened, not when the card took it.
    if (rec.time == 0) log_stamp_time(&rec, sys_log_now());
    DeferredLog& d = deferred();
    static CLogRepeat full_rep;
    {
        std::lock_guard<std::mutex> lock(d.lock);
        if (!d.started) {
            pthread_t th;
            if (recorder_thread_create(&th, deferred_writer, nullptr, "qm:log_writer", true) != 0) {
                LOG_E("log writer thread could not be started\n");
                return -1;
            }
            d.started = true;
        }
        // The records that say why the recorder stopped keep their room whoever made them.
        keep = keep || kept_kind(rec);
        if (d.count >= kDeferredMax && keep) {
            // The oldest ordinary record gives its room; the ones behind it move up a place.
            int i = 0;
            while (i < d.count && d.kept[(d.head + i) % kDeferredMax]) i++;
            if (i < d.count) {
                LOG_E("log writer queue full, record type 0x%X dropped for type 0x%X\n",
                      d.records[(d.head + i) % kDeferredMax].type, rec.type);
                for (; i + 1 < d.count; i++) {
                    const int to = (d.head + i) % kDeferredMax, from = (d.head + i + 1) % kDeferredMax;
                    d.records[to] = d.records[from];
                    d.files[to] = d.files[from];
                    d.kept[to] = d.kept[from];
                }
                d.count--;
            }
        }
        if (d.count >= kDeferredMax) {
            LOG_REPEAT(full_rep, LOG_E, "log writer queue full, record type 0x%X dropped\n", rec.type);
            return -1;
        }
        LOG_REPEAT_END(full_rep, LOG_I, "log writer queue takes records again\n");
        const int at = (d.head + d.count) % kDeferredMax;
        d.records[at] = rec;
        d.files[at] = file;
        d.kept[at] = keep;
        d.count++;
    }
    d.cv.notify_all();
    return 0;
}

void sys_log_set_folder_step_hook(void (*hook)()) {
    g_folder_step_hook = hook;
}

int sys_log_deferred_flush(int limit_ms) {
    DeferredLog& d = deferred();
    std::unique_lock<std::mutex> lock(d.lock);
    const bool done = d.cv.wait_for(lock, std::chrono::milliseconds(limit_ms < 0 ? 0 : limit_ms),
                                    [&] { return d.count == 0 && !d.busy; });
    return done ? 0 : -1;
}

void clear_log_temp_buffer() {
    memset(g_temp, 0, sizeof(g_temp));
}

void WriteLog_sysinit() {
    {
        CLogSemHolder hold;
        for (int i = 0; i < g_temp[LOG_FILE_SYSTEM].count; ++i)
            WriteLog(&g_temp[LOG_FILE_SYSTEM].records[i], LOG_DEVICE_SD);
        g_temp[LOG_FILE_SYSTEM].count = 0;
    }
    {
        CLogSemHolder hold;
        for (int i = 0; i < g_temp[LOG_FILE_ERROR].count; ++i)
            WriteErrorLog(&g_temp[LOG_FILE_ERROR].records[i], LOG_DEVICE_SD);
        g_temp[LOG_FILE_ERROR].count = 0;
    }
    if (is_file(UPGRADE_LOG_PATH)) _remove(UPGRADE_LOG_PATH);
}

void log_init() {
    if (GetGlobalRegister()->log_ready.load() != 0) return;
    log_check_init(LOG_DEVICE_SD);
    GetGlobalRegister()->log_ready = 1;
    WriteLog_sysinit();
}

// ---- start-up check ------------------------------------------------------------------------

int log_check_init(int device) {
    if (device != LOG_DEVICE_SD || !valid_sd()) return 0;
    const int r = check_one_file(LOG_FILE_SYSTEM);
    // An existing error.log gets the same check: a damaged header or newest record there would
    // otherwise decide where its next records land. A missing one is made when first needed.
    char path[64];
    log_file_path(p1_card(), LOG_FILE_ERROR, path, sizeof(path));
    if (is_file(path)) check_one_file(LOG_FILE_ERROR);
    return r;
}

int CheckLogFile(int device, en_LOG_FILE file) {
    if (device != LOG_DEVICE_SD || !valid_sd() || card_taken_off(p1_card())) return LOG_CHECK_NO_DEVICE;
    const LogPaths p = log_paths(p1_card(), file);
    if (!ensure_dir(p.dir)) return LOG_MKDIR_FAIL;
    if (!is_file(p.file) && create_log_file(p1_card(), file) < 0) {
        dr_log_printf("cannot create log file\n");
        return LOG_CREATE_FAIL;
    }
    const int fd = bsp_open(p.file, O_RDWR);
    if (fd < 0) {
        dr_log_printf("file open error: %s\n", p.file);
        return LOG_OPEN_FAIL;
    }
    int result = LOG_CHECK_OK;
    SYSTEM_LOG_HEADER saved, back;
    memset(&saved, 0, sizeof(saved));
    memset(&back, 0, sizeof(back));
    if (log_pread(fd, &saved, sizeof(saved), 0) != static_cast<ssize_t>(sizeof(saved)) ||
        saved.magic != LOG_HEADER_MAGIC) {
        dr_log_printf("log read log_ex: read error, magic = 0x%08X\n", saved.magic);
        // A header torn by a power cut: the records behind it are still there. Only a file
        // without any intact record is removed (and made again by the next write).
        if (rebuild_log_fd(fd, file, saved.offset, false) <= 0 ||
            log_pread(fd, &saved, sizeof(saved), 0) != static_cast<ssize_t>(sizeof(saved))) {
            bsp_close(fd);
            return LOG_READ_ERROR;
        }
    }
    print_mac("mac addres in log file", device, saved.mac);

    // Does the card keep what is written? A test pattern, read back, then the header again.
    uint8_t pattern[64];
    memset(pattern, 0xFF, sizeof(pattern));
    ssize_t ret = bsp_pwrite(fd, pattern, sizeof(pattern), 0);
    if (ret != static_cast<ssize_t>(sizeof(pattern))) {
        dr_log_printf("write log_ex_f error: 0x%X\n", static_cast<unsigned>(ret));
        result = LOG_WRITE_ERROR;
    } else if (log_pread(fd, &back, sizeof(back), 0) != static_cast<ssize_t>(sizeof(back))) {
        result = LOG_READ_ERROR;
    } else if (back.magic != 0xFFFFFFFFu) {
        dr_log_printf("log read log_ex_r: write error, magic = 0x%08X\n", back.magic);
        result = LOG_WRITE_ERROR;
    } else if ((ret = bsp_pwrite(fd, &saved, sizeof(saved), 0)) != static_cast<ssize_t>(sizeof(saved))) {
        dr_log_printf("write log_ex error: 0x%X\n", static_cast<unsigned>(ret));
        result = LOG_WRITE_ERROR;
    } else if (log_pread(fd, &back, sizeof(back), 0) != static_cast<ssize_t>(sizeof(back))) {
        result = LOG_READ_ERROR;
    } else if (memcmp(&back, &saved, sizeof(saved)) != 0) {
        print_mac_only("read error(mac addres): ", "", back.mac);
        result = LOG_WRITE_ERROR;
    } else if (bsp_fsync(fd) != 0) {
        dr_log_printf("write log_ex error: 0x%X\n", 0u);
        result = LOG_WRITE_ERROR;
    }
    bsp_close(fd);
    if (result == LOG_CHECK_OK) dr_log_printf("Check Log File : OK !\n");
    return result;
}

int CheckLogOffset(const SYSTEM_LOG* record) {
    if (record->magic != LOG_RECORD_MAGIC) {
        dr_log_printf("log offset magic code error ,log.magic= 0x%08X\n", record->magic);
        return LOG_RECORD_MAGIC_ERROR;
    }
    dr_log_printf("//////////// log offset magic ok !!////////////\n");
    const uint16_t crc = record_crc(*record);
    if (crc != record->crc) {
        dr_log_printf("//////////// log offset calc crc = 0x%04X, log_ex.crc = 0x%04X ////////////\n", crc,
                      record->crc);
        return LOG_RECORD_CRC_ERROR;
    }
    dr_log_printf("//////////// log offset crc ok !!, crc= 0x%04X ////////////\n", crc);
    return LOG_CHECK_OK;
}

int CheckLogValidity(int device, en_LOG_FILE file) {
    if (device != LOG_DEVICE_SD || !valid_sd()) return LOG_CHECK_NO_DEVICE;
    const LogPaths p = log_paths(p1_card(), file);
    if (!is_dir(p.dir)) {
        dr_log_printf("No Log Directory : %s\n", p.dir);
        return LOG_NO_DIR;
    }
    if (!is_file(p.file)) {
        dr_log_printf("No Log File : %s\n", p.file);
        return LOG_NO_FILE;
    }
    const int fd = bsp_open(p.file, O_RDWR);
    if (fd < 0) {
        dr_log_printf("file open error: %s\n", p.file);
        return LOG_OPEN_FAIL;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { bsp_close(fd); }
    } closer{fd};

    SYSTEM_LOG_HEADER h;
    if (log_pread(fd, &h, sizeof(h), 0) != static_cast<ssize_t>(sizeof(h))) return LOG_READ_ERROR;
    // A damaged header or an impossible newest offset: rebuilt from the newest intact record;
    // the error stands (and the file is removed) only when no record is intact.
    int header_error = LOG_CHECK_OK;
    const uint16_t hcrc = header_crc(h);
    if (h.magic != LOG_HEADER_MAGIC) {
        dr_log_printf("log read log_ex: read error, magic = 0x%08X\n", h.magic);
        header_error = LOG_HEADER_MAGIC_ERROR;
    } else if (hcrc != h.crc) {
        print_mac_only("crc error:mac addres[", "]", h.mac);
        dr_log_printf("//////////// log_ex calc crc = 0x%04X, log_ex.crc = 0x%04X ////////////\n", hcrc,
                      h.crc);
        header_error = LOG_HEADER_CRC_ERROR;
    } else if (h.offset % LOG_SLOT_SIZE != 0) {
        dr_log_printf("offset modular error ! offset = 0x%08X\n", h.offset);
        header_error = LOG_OFFSET_ERROR;
    } else if (!offset_valid(h.offset)) {
        dr_log_printf("offset range error ! offset = 0x%08X\n", h.offset);
        header_error = LOG_OFFSET_ERROR;
    }
    if (header_error != LOG_CHECK_OK) {
        const int r = rebuild_log_fd(fd, file, h.offset, false);
        if (r < 0) return LOG_WRITE_ERROR;
        if (r == 0) {
            dr_log_printf("No valid log offset !, cnt = %d\n", LOG_SLOT_COUNT);
            return header_error;
        }
        return LOG_REBUILT;
    }
    // A file cut short (or grown) is brought back to its fixed size: missing slots read as
    // empty, and the walk below finds the newest record that survived.
    const off_t size = fd_size(fd);
    if (size != LOG_FILE_SIZE) {
        dr_log_printf("log file size %ld is not %d, resized\n", static_cast<long>(size), LOG_FILE_SIZE);
        if (bsp_ftruncate(fd, LOG_FILE_SIZE) != 0) return LOG_WRITE_ERROR;
    }
    if (h.offset == 0) {
        dr_log_printf("No log data ! \n");
        return LOG_CHECK_OK;
    }

    SYSTEM_LOG rec;
    if (log_pread(fd, &rec, sizeof(rec), h.offset) != static_cast<ssize_t>(sizeof(rec))) {
        dr_log_printf(" log validity check: read error\n");
        return LOG_READ_ERROR;
    }
    bool intact = true;
    if (rec.magic != LOG_RECORD_MAGIC) {
        dr_log_printf("log_last magic code error ,log_last.magic= 0x%08X\n", rec.magic);
        intact = false;
    } else {
        const uint16_t rcrc = record_crc(rec);
        if (rcrc != rec.crc) {
            dr_log_printf("//////////// log_last calc crc = 0x%04X, log_ex.crc = 0x%04X ////////////\n", rcrc,
                          rec.crc);
            intact = false;
        }
    }
    if (intact) return LOG_CHECK_OK;

    // Walk back to the newest intact record; the header's place (offset 0) stands for the last slot.
    uint32_t off = h.offset - LOG_SLOT_SIZE;
    for (int cnt = 0; cnt < LOG_SLOT_COUNT; ++cnt) {
        if (off == 0) off = LOG_LAST_SLOT;
        if (log_pread(fd, &rec, sizeof(rec), off) != static_cast<ssize_t>(sizeof(rec))) {
            dr_log_printf(" log rebuild check: read error(offset = 0x%X)\n", off);
            return LOG_READ_ERROR;
        }
        if (CheckLogOffset(&rec) == LOG_CHECK_OK) {
            dr_log_printf("************* log rebuild completed  !: new_offset = 0x%X, offset = 0x%X\n", off,
                          h.offset);
            const uint32_t old = h.offset;
            h.offset = off;
            h.crc = header_crc(h);
            const ssize_t ret = bsp_pwrite(fd, &h, sizeof(h), 0);
            if (ret != static_cast<ssize_t>(sizeof(h)) || bsp_fsync(fd) != 0) {
                dr_log_printf("write log_ex error: 0x%X\n", static_cast<unsigned>(ret));
                return LOG_WRITE_ERROR;
            }
            dr_log_printf("update log_ex offset(0x%X -> 0x%0x)\n", old, off);
            return LOG_REBUILT;
        }
        off -= LOG_SLOT_SIZE;
    }
    dr_log_printf("No valid log offset !, cnt = %d\n", LOG_SLOT_COUNT);
    return LOG_NO_VALID_RECORD;
}

int DeleteLogFile(int device, en_LOG_FILE file) {
    if (device == LOG_DEVICE_HDD) return LOG_CHECK_OK;
    if (device != LOG_DEVICE_SD) return LOG_DELETE_FAIL;
    char path[64];
    log_file_path(p1_card(), file, path, sizeof(path));
    dr_log_printf("delete log file: %s\n", path);
    return _remove(path) == 0 ? LOG_CHECK_OK : LOG_DELETE_FAIL;
}

int CreateLogFile(int device) {
    return create_on_p1(device, LOG_FILE_SYSTEM);
}

int CreateErrorLogFile(int device) {
    return create_on_p1(device, LOG_FILE_ERROR);
}

int WriteLog_MAC(const unsigned char mac[6], int device) {
    if (device != LOG_DEVICE_SD || !mac) return -1;
    char path[64];
    log_file_path(p1_card(), LOG_FILE_SYSTEM, path, sizeof(path));
    if (!is_file(path)) {
        dr_log_printf("No Log File : %s\n", path);
        dr_log_printf("cannot find log file\n");
        return -1;
    }
    const int fd = bsp_open(path, O_RDWR);
    if (fd < 0) {
        dr_log_printf("file open error: %s\n", path);
        return -1;
    }
    SYSTEM_LOG_HEADER h;
    int result = 0;
    if (log_pread(fd, &h, sizeof(h), 0) != static_cast<ssize_t>(sizeof(h))) {
        dr_log_printf("log read: extra log read error\n");
        result = -1;
    } else if (memcmp(h.mac, mac, 6) != 0) {
        print_mac("change mac addres in log file", device, h.mac);
        dr_log_printf("==>  %02X-%02X-%02X-%02X-%02X-%02X\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        memcpy(h.mac, mac, 6);
        h.crc = header_crc(h);
        const ssize_t ret = bsp_pwrite(fd, &h, sizeof(h), 0);
        if (ret != static_cast<ssize_t>(sizeof(h)) || bsp_fsync(fd) != 0) {
            dr_log_printf("write log_ex error: 0x%X\n", static_cast<unsigned>(ret));
            result = -1;
        }
    }
    bsp_close(fd);
    return result;
}
