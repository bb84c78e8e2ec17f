// Contents of the v4 uploads a server command asks for: the system and error logs, the settings
// file in use, the recordings of a window (whole, or streamed in memory units) and preview
// pictures of a given time. The uploader fills the requests' common head, makes the calls and
// keeps the accounting; everything taken from the card is chosen here.
#pragma once

#include <atomic>

#include "file_writer.h"
#include "zlx4_records.h"

namespace zlx4 {

// Links the start-up script makes to the recorder's logs, and the settings file in use.
constexpr const char* ZLX4_SYSTEM_LOG = "/tmp/system.log";
constexpr const char* ZLX4_ERROR_LOG = "/tmp/error.log";
constexpr const char* ZLX4_SETTING_FILE = "/tmp/system/loading_info/setting.ini";
// Recordings are taken from the first card only.
constexpr const char* ZLX4_MDT_ROOT = "/mnt/mmc0";
// Preview picture slots, one per channel.
constexpr int ZLX4_PREVIEW_SLOTS = 16;

// Timeout of the recording transfers: their own when set, else the calls' one (seconds).
inline int MdtTimeout(int timeout_mdt, int network_timeout) {
    return timeout_mdt > 0 ? timeout_mdt : network_timeout;
}

// The whole system log and error log (an empty blob for a missing file).
void FillUploadSystemLog(UploadSystemLogRequest* req, int seq);
// The whole settings file in use.
void FillUploadSettingFile(UploadSettingFileRequest* req, int seq);
// The upload MDT file of the window `from` .. `to` (epoch seconds) from the first card;
// `folder`: bit 0 normal, bit 1 event recordings, 0 both. Empty when nothing was found.
void FillUploadMdt(UploadMdtRequest* req, int seq, int folder, long from, long to);
// At most one key-frame picture per channel of `video_mask` from the second at `time` (the
// minute from it when `window` is non-zero), in channel order; `DateTime` is `time` as local
// time.
void FillSendGotoVideo(SendGotoVideoRequest* req, int seq, long time, int window, int video_mask, int reserved);

// How the server took one unit of a streamed recording upload.
enum en_MDT2_UNIT {
    MDT2_UNIT_REFUSED = -1,     // not 200 or 202 (the accounting is the sender's)
    MDT2_UNIT_ACCEPTED = 0,     // 200 or 202 without a command
    MDT2_UNIT_NEW_COMMAND = 1,  // 200 or 202 carrying a command (kept by the sender)
};

// Sends one unit request (its common head still to fill) and reports how it was taken.
class IMdt2UnitSender {
public:
    virtual ~IMdt2UnitSender() = default;
    virtual int SendMdt2Unit(UploadMdt2Request& req) = 0;
};

// One unit of a streamed recording upload: stops without a call once the ignition is off;
// else fills the unit request (borrowing `data`), has `sender` send it and returns 0 when the
// transfer may go on, -1 when it stops (refused, or a command came with a unit other than the
// last, which is to run next).
int TransferPartialMdt(int seq, long long offset, int data_seq, int last, char* data, int length,
                       const std::atomic<int>* ignition_off, IMdt2UnitSender* sender);

// Streams the window's recordings from the first card to `backup` in units of at most 2 MiB;
// without any recording one empty last unit is handed to it. Always 0: the units carry the
// outcome.
int UploadMdt2Units(int seq, int folder, long from, long to, int video_mask, int audio_mask, IMdtBackup* backup);

}  // namespace zlx4
