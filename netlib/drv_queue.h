// The recorder's one-second drive records of a network program, packed one after another in one
// growable buffer until the owner writes them out as a drive file. Main thread only.
#pragma once

#include <errno.h>

#include "dr_log.h"
#include "net_records.h"

class CDrvQueue {
public:
    static constexpr int kFullCount = 3720;
    static constexpr int kInitialSize = kFullCount * 2614;  // 9,724,080 bytes
    static constexpr int kExtraMax = DRV_EXTRA_MAX;

    CDrvQueue();
    ~CDrvQueue();
    CDrvQueue(const CDrvQueue&) = delete;
    CDrvQueue& operator=(const CDrvQueue&) = delete;

    // (Re)allocates the buffer at its initial size and empties the queue; the argument is unused.
    void Init(int unused = 0);
    // Start of the packed records, or null when empty.
    const unsigned char* Head() const;
    // Empties the queue and keeps the buffer.
    void Reset();
    // Appends a 127-byte record. 0, or -1 (logged) when it could not be stored.
    int AddTail(const st_DRV_FRAME_INFO* record);
    // Appends the 96-byte head and its extra block (length at head offset 82, 0..4096).
    int AddTail(const st_DRV_FRAME_INFO_EX_V2* record);
    // Drops the oldest record (the queue's bound while nothing may be written out); 0, or -1
    // when empty.
    int RemoveHead();
    // Appends either record, told apart by its struct id; as AddTail.
    int AddRecord(const void* record);
    // Drops the oldest record when the queue is full; true when one was dropped.
    bool DropOldestIfFull() { return IsFull() && RemoveHead() == 0; }
    int GetCount() const { return m_count; }
    int GetSize() const { return m_used; }
    int GetCapacity() const { return m_capacity; }
    bool IsFull() const { return m_count >= kFullCount; }
    // Time of the last record added, or -1 when empty.
    long GetLastTime() const;
    // Time of the first record, or -1 when empty or its struct id is neither drive record's.
    long GetFirstTime() const;

private:
    static int RecordSize(const unsigned char* record);
    int Append(const void* record, int size);

    int m_capacity;
    int m_used;
    unsigned char* m_buffer;
    int m_count;
    long m_last_time;
};

// The cut rules of live drive batches, shared by the fleet clients. A drive batch is written out
// before the given record is queued when this says so: a closing call (no record, `t` -1) with
// records queued; a full queue; at a minute change with more than 59 records queued, once
// `interval` records are queued (interval > 0, `*at_interval` set) or, without an interval, once
// more than 3599 are; or at the first record at or after the force-break time (cleared then,
// and ignored while the queue is empty). `*last_time` becomes the record's time. 1 to cut, 0 not.
int drv_batch_cut(const CDrvQueue& queue, bool has_record, long t, int interval, long* last_time,
                  long* force_break, int* at_interval);

// The errno of a failed file call, EIO when the call left none.
inline int drv_failure_errno() {
    return errno ? errno : EIO;
}

// The pace of drive batch writes once a try failed (a card that refuses writes, a full card, a
// folder that is gone): the records stay queued, bounded by dropping the oldest, and a cut that
// the queue's size or an interval asks for is tried again only once the records' time is in
// another minute than the failed try's, never on every record of a full queue. A closing call
// (a new drive, the ignition off, the exit) and the recorder's own cut are always tried. The
// writers' failure lines and the dropped records are logged through the repeating-line facility,
// each with a closing line once writes go through again. Main thread only.
class CDrvBatchPace {
public:
    static constexpr int kLogInterval = 1800;  // seconds between the repeated lines of a failure

    // Whether a cut asked for at the record of time `t` (-1 for a closing call) is tried now;
    // `forced` when the recorder's cut fired.
    bool MayTry(long t, bool forced) const;
    // The outcome of a try at the record of time `t` (at a closing call: the last queued time).
    void Tried(bool written, long t);
    bool Failing() const { return m_failed; }

    // The writer's lines, repeated at most once per interval with their counts; `err` the
    // failure's errno.
    void CreateFailed(const char* path);
    void WriteFailed();
    void Kept(const char* stem, int err);
    // A batch written whole: the failure lines get their closing line.
    void Written();
    // A record queued, after the oldest was dropped (`dropped`) or not.
    void Queued(bool dropped);
    // A cut that cannot be made yet (no card, no work folder bound): logged with `text`.
    void NotReady(const char* text);

private:
    bool m_failed = false;
    long m_fail_minute = 0;
    CLogRepeat m_create_log{kLogInterval};
    CLogRepeat m_write_log{kLogInterval};
    CLogRepeat m_kept_log{kLogInterval};
    CLogRepeat m_drop_log{kLogInterval};
    CLogRepeat m_wait_log{kLogInterval};
};
