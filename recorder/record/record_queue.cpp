/*
 * Holds video, audio, sensor and driving items in fixed-size memory rings until a consumer takes
 * them. init_record_queue turns seconds of data into ring sizes and allocates the rings; producers
 * then append by copying, and the consumer looks at the oldest item, uses it and removes it. Video
 * rings carry just a GstBuffer pointer per item, so dropping such an item also means releasing its
 * buffer, while the other rings hold their bytes whole. The fill-rate checks read the same rings
 * and reuse their answer within a second. Cleanup destroys the ring locks, so users must have
 * stopped before it runs.
 */
#include "record_queue.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <initializer_list>
#include <mutex>

#include "board.h"
#include "boot_mgr.h"
#include "dr_log.h"
#include "global_data.h"
#include "model.h"
#include "system_config.h"

// A null tail is the test for an empty ring, so head and tail must become null together. Each item
// lies unbroken in the space; the next links carry the order across the jump from the end of the
// space back to its start.
struct _CORE_QUEUE {
    pthread_mutex_t lock;  // held for every operation, never with another lock
    char* name;
    _REC_ITEM* head;  // oldest item, null when empty
    _REC_ITEM* tail;  // newest item, null when empty
    int count;
    int capacity;  // bytes of item space
    // Part of the same allocation as this struct, so it must not be freed on its own.
    uint8_t* space;
};

namespace {

// Items are placed at multiples of 8 from the start of the space.
constexpr size_t QUEUE_HEAD_BYTES = (sizeof(_CORE_QUEUE) + 15) & ~size_t(15);

// One shared second for the queue-full line of every queue.
std::atomic<time_t> s_full_log_sec{0};

// Null where the model or the channel count has no such queue, which the functions here accept as
// an empty one. No lock guards the table itself: init fills it and cleanup clears it.
_CORE_QUEUE* s_video[REC_VIDEO_CHANNELS][REC_DIR_COUNT];
_CORE_QUEUE* s_sensor[REC_Q_SENSOR_COUNT];

// The slot size covers the whole place an item takes in the ring, so this is also where the next
// item goes when it is appended without wrapping.
uint8_t* item_end(_REC_ITEM* item) {
    return reinterpret_cast<uint8_t*>(item) + item->slot_size;
}

// Scope guard: the early returns of the queue functions release the mutex through the destructor.
struct queue_lock {
    explicit queue_lock(_CORE_QUEUE* q) : m_q(q) { pthread_mutex_lock(&m_q->lock); }
    ~queue_lock() { pthread_mutex_unlock(&m_q->lock); }
    _CORE_QUEUE* m_q;
};

// Needs the queue lock held. Counts the span from the head to the end of the tail, including bytes
// skipped at the end of the space when the ring wrapped. With capacity 1000, head at 600 and the
// tail ending at 200, the result is 1000 + (200 - 600) = 600.
int used_bytes(_CORE_QUEUE* q) {
    if (!q->tail || !q->head) return 0;
    uint8_t* head = reinterpret_cast<uint8_t*>(q->head);
    uint8_t* end = item_end(q->tail);
    if (reinterpret_cast<uint8_t*>(q->tail) < head) return (int)(q->capacity + (end - head));
    return (int)(end - head);
}

}  // namespace

// ---- core queue ------------------------------------------------------------------------------

_CORE_QUEUE* core_queue_alloc(const char* name, int capacity) {
    // A ring of capacity 0 is still a valid queue: it refuses items and reports a fill rate of 0.
    if (capacity < 0) capacity = 0;
    // One block holds the struct and the ring. The struct size is rounded up to 16, so the ring
    // keeps the alignment of the block to that boundary.
    void* block = malloc(QUEUE_HEAD_BYTES + (size_t)capacity);
    char* dup = strdup(name ? name : "");
    if (!block || !dup) {
        // Either allocation may have succeeded alone; free accepts null, so both are released
        // without asking which one failed.
        free(block);
        free(dup);
        LOG_D("queue alloc fail!\n");
        return nullptr;
    }
    _CORE_QUEUE* q = static_cast<_CORE_QUEUE*>(block);
    pthread_mutex_init(&q->lock, nullptr);
    q->name = dup;
    q->head = q->tail = nullptr;
    q->count = 0;
    q->capacity = capacity;
    q->space = static_cast<uint8_t*>(block) + QUEUE_HEAD_BYTES;
    return q;
}

// Frees the ring with whatever is left in it. Leftover video items would lose their buffer
// references, so a video queue has to go through rec_queue_flush_video first.
void core_queue_free(_CORE_QUEUE* queue) {
    if (!queue) return;
    if (queue->count > 0) LOG_D("%s queue remain data %d ea\n", queue->name, queue->count);
    pthread_mutex_destroy(&queue->lock);
    free(queue->name);
    free(queue);
}

// Peeks without removing. The item stays intact after the lock is released, because appending does
// not reuse space between head and tail; it holds until the item is removed.
_REC_ITEM* core_queue_first(_CORE_QUEUE* queue) {
    if (!queue) return nullptr;
    queue_lock l(queue);
    return queue->head;
}

// Copies both parts back to back into one new item, or returns null and leaves the queue unchanged
// when no unbroken gap is large enough. Older items are not dropped to make room, so the caller
// has to deal with the refusal.
_REC_ITEM* core_queue_add_tail(_CORE_QUEUE* queue, const void* part1, int length1, const void* part2,
                               int length2) {
    if (!queue) return nullptr;
    if (length1 < 0) length1 = 0;
    if (length2 < 0) length2 = 0;
    // Summed in 64 bits, so two large int lengths cannot overflow before the capacity check.
    const long long payload = (long long)length1 + length2;
    const long long slot = rec_item_slot(payload);
    uint8_t* const start = queue->space;
    uint8_t* place = nullptr;
    long long free_bytes = 0;

    queue_lock l(queue);
    if (!queue->tail) {
        free_bytes = queue->capacity;
        if (slot <= queue->capacity) place = start;
    } else {
        uint8_t* head = reinterpret_cast<uint8_t*>(queue->head);
        uint8_t* tail = reinterpret_cast<uint8_t*>(queue->tail);
        uint8_t* end = item_end(queue->tail);
        if (tail < head) {
            // The gap may shrink to 0, with the tail ending exactly at the head. That full ring
            // still differs from an empty one, whose tail is null.
            free_bytes = head - end;  // wrapped: only the gap up to the head is free
            if (free_bytes >= slot) place = end;
        } else if ((end - start) + slot <= queue->capacity) {
            place = end;
        } else {
            // The bytes after the tail stay unused until the head passes them.
            free_bytes = head - start;
            // With capacity 1000, head at 304, tail ending at 904 and a slot of 200, 904 + 200
            // exceeds 1000, so the item goes to offset 0 and leaves 104 bytes before the head.
            if (free_bytes >= slot) place = start;
        }
    }
    if (!place) {
        const time_t now = time(nullptr);
        // The exchange lets one thread through per second, so a stalled consumer does not flood
        // the log with a line for each refused item.
        if (s_full_log_sec.exchange(now) != now)
            LOG_D("%s queue buffer full, total = %d byte, remain %d, requre %d, stream count=%d\n",
                  queue->name, queue->capacity, (int)free_bytes, (int)slot, queue->count);
        return nullptr;
    }
    _REC_ITEM* item = reinterpret_cast<_REC_ITEM*>(place);
    item->slot_size = (uint32_t)slot;
    item->payload_length = (uint32_t)payload;
    item->next = nullptr;
    uint8_t* p = rec_item_payload(item);
    // A null part with a positive length still counts in the payload length, but its bytes keep
    // whatever the ring held before.
    if (part1 && length1 > 0) memcpy(p, part1, (size_t)length1);
    if (part2 && length2 > 0) memcpy(p + length1, part2, (size_t)length2);
    if (queue->tail)
        queue->tail->next = item;
    else
        queue->head = item;
    queue->tail = item;
    queue->count++;
    return item;
}

// The returned item still lies in the ring, but its space is free from here on and a later append
// may overwrite it. Read what is needed before removing, as rec_queue_flush_video does.
_REC_ITEM* core_queue_remove_head(_CORE_QUEUE* queue) {
    if (!queue) return nullptr;
    queue_lock l(queue);
    _REC_ITEM* item = queue->head;
    if (!item) {
        LOG_D("%s queue empty\n", queue->name);
        return nullptr;
    }
    queue->head = item->next;
    // Without this the tail would keep pointing at the removed item, and the next append would
    // link behind it while the head stayed null.
    if (!queue->head) queue->tail = nullptr;
    queue->count--;
    if (queue->count < 0) LOG_D("%s queue count wrong %d\n", queue->name, queue->count);
    return item;
}

// Whole percent, rounded down. Multiplying in 64 bits keeps large rings from overflowing: 600 used
// of 1000 gives 60.
int core_queue_buffer_use_rate(_CORE_QUEUE* queue) {
    if (!queue || queue->capacity <= 0) return 0;
    queue_lock l(queue);
    return (int)((long long)used_bytes(queue) * 100 / queue->capacity);
}

int core_queue_count(_CORE_QUEUE* queue) {
    if (!queue) return 0;
    queue_lock l(queue);
    return queue->count;
}

// Read without the lock, since the capacity does not change after allocation.
int core_queue_capacity(_CORE_QUEUE* queue) {
    return queue ? queue->capacity : 0;
}

const char* core_queue_name(_CORE_QUEUE* queue) {
    return queue ? queue->name : "";
}

// ---- record queues ---------------------------------------------------------------------------

_REC_ITEM* rec_queue_first(_CORE_QUEUE* queue) {
    return queue ? core_queue_first(queue) : nullptr;
}

_REC_ITEM* rec_queue_remove_head(_CORE_QUEUE* queue) {
    return queue ? core_queue_remove_head(queue) : nullptr;
}

int rec_queue_buffer_use_rate(_CORE_QUEUE* queue) {
    return queue ? core_queue_buffer_use_rate(queue) : 0;
}

// Stores the frame record first and the data behind it, the layout that rec_item_get_rawSize and
// get_video_rawBuffer rely on. For video the data is the GstBuffer pointer itself, not the picture
// bytes; when null comes back the queue has not taken over the reference.
_REC_ITEM* rec_queue_add_tail(_CORE_QUEUE* queue, const st_FRAME_INFO_V4* frame, const void* data, int len) {
    if (!queue) return nullptr;
    return core_queue_add_tail(queue, frame, MDT_FRAME_INFO_SIZE, data, len);
}

// Holds for items added with a frame record in front. Driving packets are stored without one, so
// the result means nothing for them.
int rec_item_get_rawSize(_REC_ITEM* item) {
    if (!item) return 0;
    return (int)item->payload_length - MDT_FRAME_INFO_SIZE;
}

// Returns the pointer stored in the item without taking a reference, so the buffer is still owned
// through the queue item.
GstBuffer* get_video_rawBuffer(_REC_ITEM* item) {
    if (!item) {
        LOG_D("frame item is NULL\n");
        return nullptr;
    }
    const int raw = rec_item_get_rawSize(item);
    // The size check keeps an item with other contents from being read as a pointer.
    if (raw != (int)sizeof(GstBuffer*)) {
        LOG_D("invalid queue raw-data size %d, GstBuffer* size(%d)\n", raw, (int)sizeof(GstBuffer*));
        return nullptr;
    }
    GstBuffer* buffer;
    memcpy(&buffer, rec_item_raw(item), sizeof(buffer));
    if (!buffer) return nullptr;
    uint32_t length;
    memcpy(&length, rec_item_frame(item) + offsetof(st_FRAME_INFO_V4, dwPayloadLength), sizeof(length));
    // A length mismatch is only logged; the buffer is still returned, so that its reference can be
    // released.
    if ((long long)length != (long long)buffer->size)
        LOG_D("invalid stream header size (%d), GST_BUFFER_SIZE(%d)\n", (int)length, buffer->size);
    return buffer;
}

// Drops items without looking inside, so it suits queues that hold plain bytes. Peeking before
// each removal also avoids the log line that removing from an empty queue would print.
void rec_queue_flush(_CORE_QUEUE* queue) {
    if (!queue) return;
    while (core_queue_first(queue)) core_queue_remove_head(queue);
    LOG_D("%s flush..\n", queue->name);
}

// Peek and removal take the lock separately, so no other thread may remove items meanwhile.
// Otherwise a buffer could be released twice or a different item dropped.
void rec_queue_flush_video(_CORE_QUEUE* queue) {
    if (!queue) return;
    while (_REC_ITEM* item = core_queue_first(queue)) {
        GstBuffer* buffer = get_video_rawBuffer(item);
        if (!buffer)
            dr_log_printf("%s,%d,raw buffer assert, buffer is NULL\n", __func__, __LINE__);
        else
            gst_buffer_unref(buffer);
        // Removed only after the pointer has been read, because a producer may reuse the space at
        // once. An item without a usable buffer is removed too, or the loop would not end.
        core_queue_remove_head(queue);
    }
    LOG_D("%s flush..\n", queue->name);
}

_REC_ITEM* drv_queue_first(_CORE_QUEUE* queue) {
    return rec_queue_first(queue);
}

_REC_ITEM* drv_queue_remove_head(_CORE_QUEUE* queue) {
    return rec_queue_remove_head(queue);
}

void drv_queue_flush(_CORE_QUEUE* queue) {
    rec_queue_flush(queue);
}

// The packet is the whole payload, with no frame record in front of it.
_REC_ITEM* drv_queue_add_tail(_CORE_QUEUE* queue, const st_DRV_FRAME_INFO_PACKET_A2* packet) {
    if (!queue || !packet) return nullptr;
    return core_queue_add_tail(queue, packet, DRV_PACKET_SIZE, nullptr, 0);
}

// ---- the queue set ---------------------------------------------------------------------------

_CORE_QUEUE* rec_video_queue(int channel, int direction) {
    if (channel < 0 || channel >= REC_VIDEO_CHANNELS || direction < 0 || direction >= REC_DIR_COUNT)
        return nullptr;
    return s_video[channel][direction];
}

_CORE_QUEUE* rec_sensor_queue(int which) {
    if (which < 0 || which >= REC_Q_SENSOR_COUNT) return nullptr;
    return s_sensor[which];
}

// Turns seconds of buffering into bytes; a setting of 0 selects the defaults of 110 s for video
// and 130 s for the other streams. Channel 0's frame rate counts only on record type 1, otherwise
// 30 is used. With the defaults and a 136-byte slot, video gets 30 * 110 * 136 = 448800 bytes.
void record_queue_compute_sizes(int video_setting, int meta_setting, int record_type, int ch0_fps,
                                st_REC_QUEUE_SIZES* out) {
    const long long tv = video_setting != 0 ? video_setting : 110;
    const long long tm = meta_setting != 0 ? meta_setting : 130;
    const long long f = (record_type == 1 && ch0_fps != 0) ? ch0_fps : 30;
    // A negative setting ends as size 0 and an oversized one as INT_MAX, instead of wrapping in
    // the conversion to int.
    auto clamp = [](long long v) { return (int)(v < 0 ? 0 : v > INT_MAX ? INT_MAX : v); };
    out->video_time = (int)tv;
    out->meta_time = (int)tm;
    out->fps = (int)f;
    // The video factor is the real ring slot of a video item (136 bytes with 32-bit pointers);
    // the driving item and the one spare item head of the meta queues follow the real head too.
    out->video = clamp(f * tv * REC_VIDEO_SLOT);
    out->driving = clamp(tm * (DRV_PACKET_SIZE + REC_ITEM_HEAD));
    out->gsnr = clamp(tm * 1770 + REC_ITEM_HEAD);
    out->gyro = clamp(tm * 1770 + REC_ITEM_HEAD);
    out->audio = clamp(tm * 9170 + REC_ITEM_HEAD);
}

// Returns 0 even when an allocation failed; that queue is then null and appends to it are refused.
// Existing queues are overwritten, not freed, so cleanup_record_queue has to come before a second
// call.
int init_record_queue() {
    GlobalRegister* reg = gbl ? GetGlobalRegister() : nullptr;
    // Before the global register exists the type counts as 0, which gives the 30 fps sizing.
    const int record_type = reg ? reg->record_type.load() : 0;
    st_REC_QUEUE_SIZES s;
    record_queue_compute_sizes(SYS.usr_cfg.dbg_dev_max_rec_queue_video,
                               SYS.usr_cfg.dbg_dev_max_rec_queue_meta, record_type,
                               SYS.usr_cfg.record_channel[0].normal_fps, &s);
    LOG_D(">>>>>> max_queue_time_video(%dsec),max_queue_time_meta(%dsec)\n", s.video_time, s.meta_time);
    LOG_D(
        ">>>>>> max_video_queue_size(%d),max_driving_queue_size(%d), max_gsnr_queue_size(%d), "
        "max_gyro_queue_size(%d), max_audio_queue_size(%d) \n",
        s.video, s.driving, s.gsnr, s.gyro, s.audio);

    const bool mw4200t = model_check_mw4200t() != 0;
    const bool two_channels = IsSupportMultiChannelVideo() != 0;
    s_video[0][REC_DIR_NORMAL] = core_queue_alloc("front_normal", s.video);
    s_video[0][REC_DIR_EVENT] = core_queue_alloc("front_event", s.video);
    s_video[0][REC_DIR_NETWORK] = mw4200t ? nullptr : core_queue_alloc("front_network", s.video);
    if (two_channels) {
        s_video[1][REC_DIR_NORMAL] = core_queue_alloc("rear_normal", s.video);
        s_video[1][REC_DIR_EVENT] = core_queue_alloc("rear_event", s.video);
        s_video[1][REC_DIR_NETWORK] = mw4200t ? nullptr : core_queue_alloc("rear_network", s.video);
    } else {
        for (int d = 0; d < REC_DIR_COUNT; ++d) s_video[1][d] = nullptr;
        LOG_D(">>>>>> Second Video queue(normal, event, network) Set NULL\n");
    }
    if (IsSupportAudioRecord()) {
        s_sensor[REC_Q_AUDIO_NORMAL] = core_queue_alloc("audio_normal", s.audio);
        s_sensor[REC_Q_AUDIO_EVENT] = core_queue_alloc("audio_event", s.audio);
    } else {
        s_sensor[REC_Q_AUDIO_NORMAL] = s_sensor[REC_Q_AUDIO_EVENT] = nullptr;
    }
    s_sensor[REC_Q_GSNR_NORMAL] = core_queue_alloc("gsnr_normal", s.gsnr);
    s_sensor[REC_Q_GSNR_EVENT] = core_queue_alloc("gsnr_event", s.gsnr);
    s_sensor[REC_Q_GSNR_NET] = mw4200t ? nullptr : core_queue_alloc("gsnr_net", s.gsnr);
    s_sensor[REC_Q_GYRO_NORMAL] = core_queue_alloc("gyro_normal", s.gyro);
    s_sensor[REC_Q_GYRO_EVENT] = core_queue_alloc("gyro_event", s.gyro);
    s_sensor[REC_Q_GYRO_NET] = mw4200t ? nullptr : core_queue_alloc("gyro_net", s.gyro);
    s_sensor[REC_Q_DRIVING] = core_queue_alloc("drv_normal", s.driving);
    if (!s_sensor[REC_Q_GYRO_EVENT]) LOG_D_RED("GYRO Event Queue alloc fail!!");
    return 0;
}

void cleanup_record_queue() {
    LOG_D("start queue clean-up!\n");
    for (int ch = 0; ch < REC_VIDEO_CHANNELS; ++ch) {
        for (int d = 0; d < REC_DIR_COUNT; ++d) {
            // Releases the buffer references first, because core_queue_free knows nothing of what
            // the items point to.
            rec_queue_flush_video(s_video[ch][d]);
            core_queue_free(s_video[ch][d]);
            s_video[ch][d] = nullptr;
        }
    }
    for (int i = 0; i < REC_Q_SENSOR_COUNT; ++i) {
        // Sensor, audio and driving items own nothing outside the ring, so they need no flush;
        // leftovers are just logged.
        core_queue_free(s_sensor[i]);
        s_sensor[i] = nullptr;
    }
    LOG_D("end queue clean-up!\n");
}

// Empties the queues but keeps them allocated for further use. They are flushed one after another,
// each under its own lock, so producers still running can refill one while the next is being
// emptied.
void queue_flush_all() {
    for (int ch = 0; ch < REC_VIDEO_CHANNELS; ++ch)
        for (int d = 0; d < REC_DIR_COUNT; ++d) rec_queue_flush_video(s_video[ch][d]);
    rec_queue_flush(s_sensor[REC_Q_AUDIO_NORMAL]);
    rec_queue_flush(s_sensor[REC_Q_AUDIO_EVENT]);
    rec_queue_flush(s_sensor[REC_Q_GSNR_NORMAL]);
    rec_queue_flush(s_sensor[REC_Q_GSNR_EVENT]);
    rec_queue_flush(s_sensor[REC_Q_GSNR_NET]);
    drv_queue_flush(s_sensor[REC_Q_DRIVING]);
    rec_queue_flush(s_sensor[REC_Q_GYRO_NORMAL]);
    rec_queue_flush(s_sensor[REC_Q_GYRO_EVENT]);
    rec_queue_flush(s_sensor[REC_Q_GYRO_NET]);
}

// ---- fill-rate checks ------------------------------------------------------------------------

namespace {

struct rates_t {
    int gsnr[3], gyro[3], v0[3], audio[2], drv;
};

// Each rate is taken under its own queue's lock, so the set is not a snapshot of one instant.
// Queues that do not exist read as 0, and the second video channel is not included.
rates_t read_rates() {
    rates_t r;
    r.gsnr[0] = rec_queue_buffer_use_rate(s_sensor[REC_Q_GSNR_NORMAL]);
    r.gsnr[1] = rec_queue_buffer_use_rate(s_sensor[REC_Q_GSNR_EVENT]);
    r.gsnr[2] = rec_queue_buffer_use_rate(s_sensor[REC_Q_GSNR_NET]);
    r.gyro[0] = rec_queue_buffer_use_rate(s_sensor[REC_Q_GYRO_NORMAL]);
    r.gyro[1] = rec_queue_buffer_use_rate(s_sensor[REC_Q_GYRO_EVENT]);
    r.gyro[2] = rec_queue_buffer_use_rate(s_sensor[REC_Q_GYRO_NET]);
    for (int d = 0; d < REC_DIR_COUNT; ++d) r.v0[d] = rec_queue_buffer_use_rate(s_video[0][d]);
    r.audio[0] = rec_queue_buffer_use_rate(s_sensor[REC_Q_AUDIO_NORMAL]);
    r.audio[1] = rec_queue_buffer_use_rate(s_sensor[REC_Q_AUDIO_EVENT]);
    r.drv = rec_queue_buffer_use_rate(s_sensor[REC_Q_DRIVING]);
    return r;
}

// Answer cached for one wall-clock second, and the power-on second of the last log line.
struct rate_cache_t {
    std::mutex lock;
    // -1 marks an empty cache, since the current time does not take that value.
    time_t second = -1;
    int answer = 0;
    int logged_on_sec = -1;
};
rate_cache_t s_over_cache, s_under_cache;
std::atomic<int> s_rate_log_on_sec{-1};

}  // namespace

// Over as soon as one gsnr, gyro, audio or first-channel video queue is strictly above the limit;
// the driving rate is only logged. The limit is not part of the cache key, so later calls in the
// same second get the answer worked out for the first caller's limit.
int check_record_queue_rate_over_at(int limit, time_t now, int on_sec) {
    std::lock_guard<std::mutex> g(s_over_cache.lock);
    if (s_over_cache.second == now) return s_over_cache.answer;
    s_over_cache.second = now;
    const rates_t r = read_rates();
    int over = 0;
    for (int i = 0; i < 3; ++i)
        if (r.gsnr[i] > limit || r.gyro[i] > limit || r.v0[i] > limit) over = 1;
    if (r.audio[0] > limit || r.audio[1] > limit) over = 1;
    s_over_cache.answer = over;
    // The line is logged once per power-on second, while the answer itself is cached by wall-clock
    // second.
    if (over && s_over_cache.logged_on_sec != on_sec) {
        s_over_cache.logged_on_sec = on_sec;
        LOG_I("[%d] BUF RATE OVER[%d] gsnr(%d,%d,%d), gyro(%d,%d,%d), v0(%d,%d,%d), audio(%d,%d), drv(%d)\n",
              on_sec, limit, r.gsnr[0], r.gsnr[1], r.gsnr[2], r.gyro[0], r.gyro[1], r.gyro[2], r.v0[0],
              r.v0[1], r.v0[2], r.audio[0], r.audio[1], r.drv);
    }
    return over;
}

// Under only when every gsnr and gyro queue and the first two video directions are strictly below
// the limit; audio, driving and the third direction do not count. This is not the opposite of the
// over check: at a rate of exactly 70 and a limit of 70, neither holds.
int check_record_queue_rate_under_at(int limit, time_t now, int on_sec) {
    std::lock_guard<std::mutex> g(s_under_cache.lock);
    if (s_under_cache.second == now) return s_under_cache.answer;
    s_under_cache.second = now;
    const rates_t r = read_rates();
    int under = r.v0[0] < limit && r.v0[1] < limit;
    for (int i = 0; i < 3; ++i)
        if (r.gsnr[i] >= limit || r.gyro[i] >= limit) under = 0;
    s_under_cache.answer = under;
    if (under && s_under_cache.logged_on_sec != on_sec) {
        s_under_cache.logged_on_sec = on_sec;
        LOG_I("[%d] BUF RATE UNDER[%d] gsnr(%d,%d,%d), gyro(%d,%d,%d), v0(%d,%d,%d), drv(%d)\n", on_sec,
              limit, r.gsnr[0], r.gsnr[1], r.gsnr[2], r.gyro[0], r.gyro[1], r.gyro[2], r.v0[0], r.v0[1],
              r.v0[2], r.drv);
    }
    return under;
}

int check_record_queue_rate_over(int limit) {
    return check_record_queue_rate_over_at(limit, time(nullptr), boot_mgr_get_on_time());
}

int check_record_queue_rate_under(int limit) {
    return check_record_queue_rate_under_at(limit, time(nullptr), boot_mgr_get_on_time());
}

// Makes the next checks read the queues again and log again, even within the same second.
void check_record_queue_rate_reset() {
    for (rate_cache_t* c : {&s_over_cache, &s_under_cache}) {
        std::lock_guard<std::mutex> g(c->lock);
        c->second = -1;
        c->answer = 0;
        c->logged_on_sec = -1;
    }
    s_rate_log_on_sec = -1;
}

void check_record_queue_rate() {
    if (SYS.usr_cfg.dbg_dev_print_performance == 0) return;
    const int on_sec = boot_mgr_get_on_time();
    // The exchange both tests and claims the second, so of several calling threads just one
    // prints.
    if (s_rate_log_on_sec.exchange(on_sec) == on_sec) return;
    const rates_t r = read_rates();
    LOG_I("[%d] BUF RATE gsnr(%d,%d,%d), gyro(%d,%d,%d), v0(%d,%d,%d),audio(%d,%d), drv(%d)\n", on_sec,
          r.gsnr[0], r.gsnr[1], r.gsnr[2], r.gyro[0], r.gyro[1], r.gyro[2], r.v0[0], r.v0[1], 0, r.audio[0],
          r.audio[1], r.drv);
}

// ---- write utility ---------------------------------------------------------------------------

int write_timeout(int fd, const void* data, int size, int timeout_ms) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    int written = 0;
    int err = EIO;
    while (written < size) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        const int r = bsp_poll(&pfd, 1, timeout_ms);
        if (r <= 0) {
            // An interrupted wait is repeated with the full timeout.
            if (r < 0 && errno == EINTR) continue;
            // Kept aside because the logging that follows may change errno; it is put back before
            // returning.
            err = r < 0 ? errno : ETIMEDOUT;
            LOG_D("write timeout %d msec, %d byte writed\n", timeout_ms, written);
            break;
        }
        // Tested before the error bits, so when both are reported the write is tried and its own
        // error is the one kept.
        if (pfd.revents & POLLOUT) {
            // A write may take only part of the data. If 60 of 100 bytes went out, the next round
            // waits again and sends the remaining 40 from offset 60.
            const ssize_t n = bsp_write(fd, p + written, (size_t)(size - written));
            if (n <= 0) {
                err = n < 0 ? errno : EIO;
                LOG_D("write fail\n");
                break;
            }
            written += (int)n;
        } else if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            // A broken descriptor never becomes writable: polling it again would spin.
            err = EIO;
            LOG_D("write fail\n");
            break;
        } else {
            LOG_D("unknonw event\n");
        }
    }
    if (written < size) errno = err;
    return written;
}
