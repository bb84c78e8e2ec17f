/*
 * Packs drive records back to back in one heap buffer, decides when a batch must be cut, and paces
 * the writes after a failure. Init must come first, since appends fail without a buffer. Records
 * vary in size, so the front one is measured from its own header, and removing it shifts the rest
 * down. The cut decision only reads the queue and updates the caller's times; writing and emptying
 * are left to the caller. After a failed try, an ordinary cut is held back while the records stay
 * in the minute of that failure.
 */
#include "drv_queue.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dr_log.h"

CDrvQueue::CDrvQueue() : m_capacity(0), m_used(0), m_buffer(nullptr), m_count(0), m_last_time(0) {}

CDrvQueue::~CDrvQueue() {
    free(m_buffer);
}

void CDrvQueue::Init(int) {
    free(m_buffer);
    m_buffer = static_cast<unsigned char*>(malloc(kInitialSize));
    m_capacity = m_buffer ? kInitialSize : 0;
    if (!m_buffer) LOG_E("DrvQueue: no memory for %d bytes\n", kInitialSize);
    Reset();
}

const unsigned char* CDrvQueue::Head() const {
    return m_count > 0 ? m_buffer : nullptr;
}

void CDrvQueue::Reset() {
    m_used = 0;
    m_count = 0;
    m_last_time = 0;
}

int CDrvQueue::Append(const void* record, int size) {
    if (!m_buffer) return -1;
    // One doubling is enough: the capacity is at least kInitialSize, over nine million bytes,
    // while a record is at most 96 + 4096 bytes.
    if (m_used + size > m_capacity) {
        LOG_I("DrvQueue buffer is small(%d). realloc\n", m_capacity);
        // A buffer that cannot double keeps what it holds; the new record is the one lost.
        unsigned char* p = m_capacity <= 0x3FFFFFFF
                               ? static_cast<unsigned char*>(realloc(m_buffer, (size_t)m_capacity * 2))
                               : nullptr;
        if (!p) {
            LOG_E("DrvQueue: no memory to grow past %d bytes, record dropped\n", m_capacity);
            return -1;
        }
        // Stored only after success: a failed realloc leaves the old block allocated, and m_buffer
        // must still own it.
        m_buffer = p;
        m_capacity *= 2;
    }
    memcpy(m_buffer + m_used, record, (size_t)size);
    m_used += size;
    m_last_time = (long)rec_u32(record, DRV_OFF_TIME);
    m_count++;
    return 0;
}

int CDrvQueue::AddTail(const st_DRV_FRAME_INFO* record) {
    if (!record) return -1;
    return Append(record, DRV_FRAME_INFO_SIZE);
}

int CDrvQueue::AddTail(const st_DRV_FRAME_INFO_EX_V2* record) {
    if (!record) return -1;
    // The signed cast makes lengths from 32768 up negative, so 0xFFFF reads as -1 and is refused.
    // RecordSize reads the field the same way and relies on this check.
    const int extra = (int16_t)rec_u16(record, DRV_EX_OFF_EXTRA_LEN);
    if (extra < 0 || extra > kExtraMax) {
        LOG_E("DrvQueue: extra length %d refused\n", extra);
        return -1;
    }
    return Append(record, DRV_FRAME_INFO_EX_HEAD_SIZE + extra);
}

int CDrvQueue::AddRecord(const void* record) {
    if (!record) return -1;
    if (rec_u32(record, 0) == STRUCT_ID_DRV_FRAME_INFO)
        return AddTail(static_cast<const st_DRV_FRAME_INFO*>(record));
    return AddTail(static_cast<const st_DRV_FRAME_INFO_EX_V2*>(record));
}

long CDrvQueue::GetLastTime() const {
    return m_count > 0 ? m_last_time : -1;
}

long CDrvQueue::GetFirstTime() const {
    if (m_count == 0) return -1;
    const uint32_t sid = rec_u32(m_buffer, 0);
    if (sid == STRUCT_ID_DRV_FRAME_INFO || sid == STRUCT_ID_DRV_FRAME_INFO_EX_V2)
        return (long)rec_u32(m_buffer, DRV_OFF_TIME);
    LOG_E("unsupport struct id\n");
    return -1;
}

int CDrvQueue::RecordSize(const unsigned char* record) {
    if (rec_u32(record, 0) == STRUCT_ID_DRV_FRAME_INFO_EX_V2)
        return DRV_FRAME_INFO_EX_HEAD_SIZE + (int16_t)rec_u16(record, DRV_EX_OFF_EXTRA_LEN);
    return DRV_FRAME_INFO_SIZE;
}

int CDrvQueue::RemoveHead() {
    if (m_count == 0) return -1;
    const int size = RecordSize(m_buffer);
    // The two ranges can overlap, hence memmove. With 323 bytes used and a 127-byte head record,
    // 196 bytes move to the front.
    memmove(m_buffer, m_buffer + size, (size_t)(m_used - size));
    m_used -= size;
    m_count--;
    return 0;
}

int drv_batch_cut(const CDrvQueue& queue, bool has_record, long t, int interval, long* last_time,
                  long* force_break, int* at_interval) {
    const int count = queue.GetCount();
    int cut = 0;
    *at_interval = 0;
    if (!has_record && count > 0) {
        cut = 1;
    } else if (queue.IsFull()) {
        cut = 1;
    } else if (has_record && count > 59 && *last_time / 60 != t / 60) {
        // Times 119 and 120 lie in minutes 1 and 2, so a cut is considered. With interval 300, 299
        // queued records wait for a later minute change; 300 are cut.
        if (interval > 0) {
            if (count >= interval) {
                LOG_I("trigger interval %d min\n", interval / 60);
                cut = 1;
                *at_interval = 1;
            }
        } else if (count > 3599) {
            LOG_I("trigger interval 60 min. it's default\n");
            cut = 1;
        }
    }
    // Checked apart from the rules above, so a due break is cleared even when another rule already
    // asked for the cut; left set, it would cut again at the next record.
    if (has_record && *force_break > 0) {
        if (count > 0) {
            if (t >= *force_break) {
                LOG_I("Force Break Drv File\n");
                cut = 1;
                *force_break = 0;
            }
            const time_t last = (time_t)queue.GetLastTime();
            struct tm lt;
            localtime_r(&last, &lt);
            LOG_I("%d Last Drv time %04d/%02d/%02d %02d:%02d:%02d\n", count, lt.tm_year + 1900, lt.tm_mon + 1,
                  lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
        } else {
            LOG_T("------- some problem -------\n");
            *force_break = 0;
        }
    }
    if (has_record) *last_time = t;
    return cut;
}

namespace {
// Negative times need a value of their own, because -1 / 60 truncates to 0, the minute of times 0
// to 59.
long minute_of(long t) {
    return t >= 0 ? t / 60 : -1;
}
}  // namespace

// After a failure at time 125 (minute 2), an unforced cut at 179 is held back and one at 180 is
// tried. A clock set back to another minute also allows a try.
bool CDrvBatchPace::MayTry(long t, bool forced) const {
    return !m_failed || t < 0 || forced || minute_of(t) != m_fail_minute;
}

// A try, whatever its outcome, ends the run of not-ready messages without logging a line for it.
void CDrvBatchPace::Tried(bool written, long t) {
    m_failed = !written;
    m_fail_minute = minute_of(t);
    char quiet[96];
    m_wait_log.End(quiet, sizeof quiet);
}

void CDrvBatchPace::Written() {
    char quiet[96];
    LOG_REPEAT_END(m_create_log, LOG_I, "Live drv data files created again\n");
    m_write_log.End(quiet, sizeof quiet);  // closed by the line below
    LOG_REPEAT_END(m_kept_log, LOG_I, "Live drv data written again\n");
}

void CDrvBatchPace::CreateFailed(const char* path) {
    LOG_REPEAT(m_create_log, LOG_E, "Can't create file %s\n", path);
}

void CDrvBatchPace::WriteFailed() {
    LOG_REPEAT(m_write_log, LOG_E, "Write error\n");
}

void CDrvBatchPace::Kept(const char* stem, int err) {
    LOG_REPEAT(m_kept_log, LOG_E, "Can't write file %s.drv (%s), records kept\n", stem, strerror(err));
}

void CDrvBatchPace::Queued(bool dropped) {
    if (dropped)
        LOG_REPEAT(m_drop_log, LOG_E, "drive queue full: oldest record dropped\n");
    else
        LOG_REPEAT_END(m_drop_log, LOG_I, "drive queue: no record dropped any more\n");
}

void CDrvBatchPace::NotReady(const char* text) {
    LOG_REPEAT(m_wait_log, LOG_E, "%s\n", text);
}
