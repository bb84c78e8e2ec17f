// Record queues of the recording engine: the core queue (a locked ring of variable-size items
// inside one allocation), the record items (a frame record followed by its data), the set of
// named queues made at start-up, and their fill-rate checks.
//
// Queues never grow and never block: an item is copied into the ring or refused at once. Video
// items carry one GstBuffer reference (a pointer of the host's size), never the picture itself.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "gst_buffer.h"
#include "mdt_format.h"

struct st_DRV_FRAME_INFO_PACKET_A2;  // the driving packet (driving-packet builder)
constexpr int DRV_PACKET_SIZE = 1344;

// One item of a ring; the payload follows the head directly.
struct _REC_ITEM {
    uint32_t slot_size;       // ring bytes of this item: head + payload rounded up to 8
    _REC_ITEM* next;          // next newer item, null for the tail
    uint32_t payload_length;  // payload bytes
};
// Head bytes ahead of the payload: 12 with 32-bit pointers, 20 with 64-bit ones.
constexpr int REC_ITEM_HEAD = (int)(offsetof(_REC_ITEM, payload_length) + sizeof(uint32_t));
inline uint8_t* rec_item_payload(_REC_ITEM* item) {
    return reinterpret_cast<uint8_t*>(item) + REC_ITEM_HEAD;
}
// Ring bytes taken by an item with `payload` bytes.
constexpr long long rec_item_slot(long long payload) {
    return (payload + REC_ITEM_HEAD + 7) & ~7LL;
}
// Ring slot of one video item: frame record plus one buffer pointer.
constexpr int REC_VIDEO_SLOT = (int)rec_item_slot(MDT_FRAME_INFO_SIZE + (int)sizeof(GstBuffer*));

struct _CORE_QUEUE;

// ---- core queue ------------------------------------------------------------------------------
// One allocation of the control head and `capacity` bytes of item space; null on failure.
_CORE_QUEUE* core_queue_alloc(const char* name, int capacity);
// Frees the queue (null does nothing); reports items left. Video references must be released
// by a flush first.
void core_queue_free(_CORE_QUEUE* queue);
// Oldest item (stays queued) or null.
_REC_ITEM* core_queue_first(_CORE_QUEUE* queue);
// Copies part1 then part2 into a new tail item; null when there is no room.
_REC_ITEM* core_queue_add_tail(_CORE_QUEUE* queue, const void* part1, int length1, const void* part2,
                               int length2);
// Unlinks the head and returns it (its bytes are free for the next add at once), or null.
_REC_ITEM* core_queue_remove_head(_CORE_QUEUE* queue);
// Fill percentage 0..100 (0 for null).
int core_queue_buffer_use_rate(_CORE_QUEUE* queue);
// Items held (0 for null).
int core_queue_count(_CORE_QUEUE* queue);
// Item space in bytes (0 for null).
int core_queue_capacity(_CORE_QUEUE* queue);
const char* core_queue_name(_CORE_QUEUE* queue);

// ---- record queues (a null queue does nothing) -----------------------------------------------
_REC_ITEM* rec_queue_first(_CORE_QUEUE* queue);
_REC_ITEM* rec_queue_remove_head(_CORE_QUEUE* queue);
int rec_queue_buffer_use_rate(_CORE_QUEUE* queue);
// Item whose payload is the 117-byte frame record followed by len bytes of data. For video the
// caller passes the address of its GstBuffer pointer and sizeof(GstBuffer*).
_REC_ITEM* rec_queue_add_tail(_CORE_QUEUE* queue, const st_FRAME_INFO_V4* frame, const void* data, int len);
// Payload length minus the frame record; 0 for null.
int rec_item_get_rawSize(_REC_ITEM* item);
// The frame record at payload offset 0 (unaligned; copy it out to read fields).
inline const uint8_t* rec_item_frame(_REC_ITEM* item) {
    return rec_item_payload(item);
}
// The data after the frame record.
inline uint8_t* rec_item_raw(_REC_ITEM* item) {
    return rec_item_payload(item) + MDT_FRAME_INFO_SIZE;
}
// The GstBuffer of a video item, or null (logged) when the item is not a sound video item.
GstBuffer* get_video_rawBuffer(_REC_ITEM* item);
// Removes every item (queues whose items hold no references).
void rec_queue_flush(_CORE_QUEUE* queue);
// Releases each item's buffer reference and removes it.
void rec_queue_flush_video(_CORE_QUEUE* queue);

_REC_ITEM* drv_queue_first(_CORE_QUEUE* queue);
_REC_ITEM* drv_queue_remove_head(_CORE_QUEUE* queue);
void drv_queue_flush(_CORE_QUEUE* queue);
// Copies the 1344-byte packet as the whole payload.
_REC_ITEM* drv_queue_add_tail(_CORE_QUEUE* queue, const st_DRV_FRAME_INFO_PACKET_A2* packet);

// ---- the queue set ---------------------------------------------------------------------------
enum en_REC_DIRECTION { REC_DIR_NORMAL = 0, REC_DIR_EVENT = 1, REC_DIR_NETWORK = 2, REC_DIR_COUNT = 3 };
constexpr int REC_VIDEO_CHANNELS = 2;
enum en_REC_SENSOR_QUEUE {
    REC_Q_AUDIO_NORMAL = 0,
    REC_Q_AUDIO_EVENT,
    REC_Q_GSNR_NORMAL,
    REC_Q_GSNR_EVENT,
    REC_Q_GSNR_NET,
    REC_Q_GYRO_NORMAL,
    REC_Q_GYRO_EVENT,
    REC_Q_GYRO_NET,
    REC_Q_DRIVING,
    REC_Q_SENSOR_COUNT
};

// The set's queue of a video channel (0 front, 1 rear) and direction; null when the model has
// none (or for a channel or direction out of range).
_CORE_QUEUE* rec_video_queue(int channel, int direction);
_CORE_QUEUE* rec_sensor_queue(int which);

// Capacities in bytes.
struct st_REC_QUEUE_SIZES {
    int video_time;  // Tv, seconds
    int meta_time;   // Tm, seconds
    int fps;         // F
    int video;
    int driving;
    int gsnr;
    int gyro;
    int audio;
};
// Capacities from the two queue-time settings (0 gives the default), the register's record type
// and channel 0's normal frame rate setting.
void record_queue_compute_sizes(int video_setting, int meta_setting, int record_type, int ch0_fps,
                                st_REC_QUEUE_SIZES* out);

// Creates every queue of the model (start-up, before producers and consumers run); 0.
int init_record_queue();
// Flushes and frees every queue (exit, after the threads stopped).
void cleanup_record_queue();
// Empties every queue, releasing video references (card format, with dequeuing stopped).
void queue_flush_all();

// ---- fill-rate checks ------------------------------------------------------------------------
// 1 when a G-sensor, gyro, front video or audio queue is filled above `limit` percent. Computed
// at most once per wall-clock second.
int check_record_queue_rate_over(int limit);
// 1 when the front normal and event video queues and every G-sensor and gyro queue are below
// `limit` percent. Computed at most once per wall-clock second.
int check_record_queue_rate_under(int limit);
// Logs every rate once per power-on second when performance printing is on.
void check_record_queue_rate();
// The same checks at a given wall-clock second and power-on second (tests).
int check_record_queue_rate_over_at(int limit, time_t now, int on_sec);
int check_record_queue_rate_under_at(int limit, time_t now, int on_sec);
// Forgets the cached answers and the power-on seconds last logged, as at the program's start
// (tests: the checks keep them for the whole process).
void check_record_queue_rate_reset();

// ---- write utility ---------------------------------------------------------------------------
// Writes `size` bytes, waiting up to `timeout_ms` each time for the descriptor to take more;
// returns the bytes written (fewer: errno holds the cause, ETIMEDOUT for a wait that ran out).
int write_timeout(int fd, const void* data, int size, int timeout_ms);
