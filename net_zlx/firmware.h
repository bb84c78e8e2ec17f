// Firmware download of the fleet client: the image a server offered is fetched over HTTP(S) into
// a partial file in the network folder, resumed where an earlier attempt stopped, checked by
// size and MD5, renamed to the offered name and handed to the recorder, which installs it.
#pragma once

#include <atomic>

#include "firmware_fetch.h"
#include "rpc_call.h"
#include "pelinor_records.h"

class INetAppNotify;

// What the download needs of the uploader thread that runs it.
class IFirmwareHost {
public:
    virtual ~IFirmwareHost() = default;
    // A whole answer of the image host. Its failures are never reported: they are the offer's
    // business, and the fleet server's own calls keep the link's retry and health-check rules.
    virtual void NetworkSuccess() = 0;
    // Confirms a server command (code 1 for the firmware); 0 when the server took it, RPC_CUT
    // when our own stop cut the call (no verdict on the link: nothing to report).
    virtual int CommandComplete(pelinor_cmd_e code) = 0;
};

// 0: the image is complete and handed over; 1: the transfer broke off, the partial file is kept
// and the same offer is tried again later; -1: the offer is dropped (partial file deleted).
// `timeout` is the network time-out in seconds; `abort` (optional) ends a transfer under way as a
// broken one. `tries` (optional) is the offer's state across its tries: FIRMWARE_TRIES_WITHOUT_PROGRESS
// tries in a row that stored nothing new while the fleet server answered drop the offer. A partial
// file of another image is discarded before the request; when the partial's identity cannot be
// read the try is skipped (1, nothing requested, nothing counted), a few times in a row at most
// (firmware_claim_for_try). No failure of the image's host counts against the fleet link.
int DownloadFirmware(pelinor_firmware* fw, IFirmwareHost* host, INetAppNotify* notify, int timeout,
                     std::atomic<int>* abort = nullptr, firmware_offer_tries* tries = nullptr);
