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
    // Drops every queued event notice: none is sent while the image downloads.
    virtual void FlushNotifyEvent() = 0;
    // Outcome of the transfer for the uploader's retry and health-check rules.
    virtual void NetworkSuccess() = 0;
    virtual void NetworkError() = 0;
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
// failure completion. A partial file of another image is discarded before the request. Only a transfer
// that broke off after storing more of the image counts as a network failure: the image's host
// is not the fleet server, and a card that cannot be written is no network failure at all.
int DownloadFirmware(const CMDDATA_DOWNLOADFW& fw, int seq, int network_timeout, int timeout_mdt,
                     IFirmwareHost* host, INetAppNotify* notify, std::atomic<int>* cancel = nullptr,
                     firmware_offer_tries* tries = nullptr);

}  // namespace zlx4
