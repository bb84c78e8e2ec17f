// Firmware download of the v4 fleet client: the image a DOWNLOADFW command offers is fetched
// over HTTP(S) into the network folder's partial file, resumed with a byte range after a broken
// transfer, checked by length and MD5, given its final name and handed to the recorder, which
// installs it. It runs on the uploader thread with an HTTP handle of its own; the uploader's
// command runner only calls it.
#pragma once

#include <atomic>

#include "firmware_fetch.h"
#include "zlx4_records.h"

class INetAppNotify;

namespace zlx4 {

// What the download needs of the uploader thread that runs it.
class IFirmwareHost {
public:
    virtual ~IFirmwareHost() = default;
    // Drops the queued ordinary event notices (they give way to the download); emergency calls
    // stay queued.
    virtual void DropOrdinaryNotices() = 0;
    // A whole answer of the image host. Its failures are never reported: they are the offer's
    // business, and the fleet server's own calls keep the link's retry and health-check rules.
    virtual void NetworkSuccess() = 0;
    // Reports a command's result to the server; 0 when the server took it.
    virtual int CommandComplete(int cmd, int seq, int result, const char* message) = 0;
};

// Final image paths are built in a buffer of this size.
constexpr int FIRMWARE_FINAL_PATH_MAX = 1000;

// Downloads the image `fw` offers (command sequence `seq`). The timeout is `timeout_mdt` when
// it is at least 1, else `network_timeout` (seconds). `cancel` (optional) ends a transfer under
// way as a broken one. Returns 0 when the image was accepted and handed over; 1 when the
// transfer broke off (the partial file is kept and the command is to be run again, resuming
// it); -1 when the offer was refused or failed for good. Completions of DOWNLOADFW are sent
// from here. `tries` (optional) is the command's state across its tries: FIRMWARE_TRIES_WITHOUT_PROGRESS
// tries in a row that stored nothing new while the fleet server answered drop the offer with a
// failure completion. A partial file of another image is discarded before the request; when the
// partial's identity cannot be read the try is skipped (1, nothing requested, nothing counted), a
// few times in a row at most (firmware_claim_for_try). No failure of the image's host counts
// against the fleet server's link.
int DownloadFirmware(const CMDDATA_DOWNLOADFW& fw, int seq, int network_timeout, int timeout_mdt,
                     IFirmwareHost* host, INetAppNotify* notify, std::atomic<int>* cancel = nullptr,
                     firmware_offer_tries* tries = nullptr);

}  // namespace zlx4
