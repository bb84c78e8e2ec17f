// Event notices and event clip uploads of the v4 fleet client, the parts that need no server:
// the e-call notice queue and its filling, the UploadNotify request's notice fields, the clip
// file reader that builds an UploadEvent request, and the listing and naming of clip files.
// The uploader thread wraps these in its calls.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "event_notify_queue.h"
#include "zlx4_records.h"

class IUsbModem;

namespace zlx4 {

// A notice queue of this maximum holds at most one less.
constexpr int ZLX4_NOTIFY_QUEUE_MAX = 128;
// ReadEventClip: the file could not be opened and was left for later (neither sent nor failed).
constexpr int ZLX4_CLIP_SKIPPED = 1;
// ReadEventClip: the file is gone; it counts as sent, no call.
constexpr int ZLX4_CLIP_GONE = 2;
// ReadEventClip: the file holds no event (empty, or no whole header with a time); it can never be
// sent and is done with, no call.
constexpr int ZLX4_CLIP_NO_EVENT = 3;

// The uploader's notice queue: e-calls ahead of other notices, the first e-call kept when full.
CEventNotifyQueue* CreateNotifyQueue();

// Queues a notice from the recorder when notices are to be sent and it is an e-call (type bit
// 0x80); asks the link for a fast recovery first. Returns 1 when queued, 0 when not.
int QueueEventNotify(CEventNotifyQueue* queue, int upload_notify, IUsbModem* modem, long time, long ms, int type,
                     int gps_status, double latitude, double longitude, short speed, short gx, short gy, short gz);

// The notice fields of an UploadNotify request (everything but `common`); 0, or -1 when memory
// for the G values could not be had.
int FillNotifyRequest(const event_notify_data& notice, UploadNotifyRequest* request);

// The event fields of an uploaded clip from its first trigger word.
void ClipEventFlags(unsigned long long word, long long* event_flags, short* alarm_in, unsigned char* signals);

// Reads a clip file into a request whose `common` is already filled: the event fields from the
// clip header, the vehicle and driver ids from the header, one picture per frame chunk (its
// payload offset set to 117). A damaged chunk ends the reading and the frames read before it
// are kept; every count and length is bounded by the bytes the file really holds. Returns 0,
// ZLX4_CLIP_GONE when the file no longer exists, ZLX4_CLIP_SKIPPED when it could not be opened
// for any other reason or a read failed (an I/O error, not the file's end), or ZLX4_CLIP_NO_EVENT
// when it gives no event time.
int ReadEventClip(const char* path, UploadEventRequest* request);

// The finished clips of the work folder ("*.event"), oldest (name order) first; their count.
int ListEventFiles(std::vector<std::string>* out);
// The local time that a clip's name begins with (YYYYMMDD_HHMMSS after the last '/'); 0, or -1
// when the name does not begin so or gives no valid time.
int ClipNameTime(const char* path, long* time);

// Sorts the clips listed at the initialise call, in list order: a clip whose name gives no
// time, or whose status cannot be read, is deleted and leaves the list; a clip from before
// `engine_on` stays for upload; a newer one leaves the list but stays in the folder for a later
// trigger. An ignition off sets `cancel` first; once `cancel` is set the sorting stops and the
// entries not reached stay as they are. Returns the total size in bytes of the clips kept.
long long FilterEventFiles(std::vector<std::string>* list, long engine_on, int ignition_off, std::atomic<int>* cancel);

}  // namespace zlx4
