#include "firmware.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "ipc_msg.h"
#include "net_app.h"

namespace {

constexpr int FIRMWARE_PATH_MAX = 1024;  // the final path is built in a buffer of this size

void drop_partial(int fd) {
    bsp_close(fd);
    firmware_drop_partial();
}

}  // namespace

int DownloadFirmware(pelinor_firmware* fw, IFirmwareHost* host, INetAppNotify* notify, int timeout,
                     std::atomic<int>* abort, firmware_offer_tries* tries) {
    if (!fw || !firmware_name_ok(fw->name)) {
        LOG_E("invalid firmware name, offer dropped\n");
        return -1;
    }
    if (!firmware_size_ok(fw->size)) {
        // The offered size is the only bound on what the download writes to the card.
        LOG_E("invalid firmware size %d, offer dropped\n", fw->size);
        return -1;
    }
    // Images come over http or https only: any other scheme (or none) would reach local files
    // or other services, and trying it again would never succeed.
    if (!firmware_url_ok(fw->url)) {
        LOG_E("firmware address is not http(s), offer dropped\n");
        return -1;
    }
    char final_path[FIRMWARE_PATH_MAX];
    if (snprintf(final_path, sizeof final_path, "%s%s", FIRMWARE_FOLDER, fw->name) >= (int)sizeof final_path) {
        LOG_E("firmware name too long, offer dropped\n");
        return -1;
    }
    // Never through a link planted in the card's folder, and only into a regular file.
    int fd = firmware_open_partial();
    if (fd < 0) {
        LOG_E("can't open %s (%d)\n", FIRMWARE_PARTIAL_PATH, errno);
        return -1;
    }

    // Only a partial of this very image is resumed.
    char md5_hex[33] = "";
    if (fw->md5 && fw->md5_length == 16)
        firmware_md5_hex(reinterpret_cast<const unsigned char*>(fw->md5), md5_hex);
    const int claim = firmware_claim_for_try(fd, fw->name, fw->size, md5_hex, tries);
    if (claim == FIRMWARE_CLAIM_UNKNOWN) {
        bsp_close(fd);
        return 1;
    }
    const bool ours = claim == FIRMWARE_CLAIM_RESUME;
    const long had = firmware_file_length(fd);
    firmware_transfer t;
    // A host that ignores ranges is asked from byte 0, and its 206 from there is the image.
    firmware_transfer_init(&t, fd, firmware_try_start(tries, ours, had), fw->size, tries && tries->from_zero);

    LOG_I("fwurl = %s, size %d, fp=%d, %d \n", fw->url ? fw->url : "", fw->size, fd, fw->md5_length);
    if (notify) notify->OnSystemLog(IPC_LOG_NETWORK_ACTIVE, 0);
    firmware_fetch_result r;
    if (!firmware_fetch(fw->url, timeout, abort, &t, &r)) {
        bsp_close(fd);
        return -1;
    }
    // A 200 from byte 0 without a length that was not the image's size: an error answer.
    const bool unsized_wrong = firmware_unsized_answer_wrong(&t, &r);
    firmware_range_ignored(&t, tries);
    const long length = r.length;

    if (t.oversize && !unsized_wrong) {
        if (host) host->NetworkSuccess();
        dr_syslog_info("download fw size is big. %ld > %d", t.position, fw->size);
        drop_partial(fd);
        return -1;
    }
    if (t.write_failed) {
        // The card, not the network: another try would not store it either.
        LOG_E("can't write %s, offer dropped\n", FIRMWARE_PARTIAL_PATH);
        drop_partial(fd);
        return -1;
    }
    // An error answer (a 503, a proxy's page, a 206 to a plain request) stored nothing: it is a
    // try without progress, as a transfer that failed before the body is; the partial stays.
    // (One whose long body the transfer ended is one as well.)
    const bool error_answer =
        unsized_wrong || ((r.rc == CURLE_OK || t.dropped_cut) && !firmware_answer_stored(&t, r.status));
    if (error_answer) dr_syslog_info("invalid response code %ld", r.status);
    if (r.rc != CURLE_OK || error_answer) {
        bsp_close(fd);
        switch (firmware_failed_try(had, length, r.cut, error_answer ? CURLE_OK : r.rc, tries)) {
            case FIRMWARE_TRY_DROP:
                return -1;
            default:
                // The image host's failures are the offer's business, never counted against the
                // fleet server's link: its own calls keep the link and health-check rules.
                return 1;
        }
    }
    if (host) host->NetworkSuccess();
    if (length > fw->size) {
        dr_syslog_info("download fw size is big. %ld > %d", length, fw->size);
        drop_partial(fd);
        return -1;
    }
    if (firmware_answer_is_piece(&t, &r)) {
        // The host serves the range in pieces: the next try resumes after this one.
        LOG_I("partial answer ends at %ld of %d bytes\n", length, fw->size);
        bsp_close(fd);
        return firmware_failed_try(had, length, false, CURLE_OK, tries) == FIRMWARE_TRY_DROP ? -1 : 1;
    }
    if (length != fw->size) {
        dr_syslog_info("download fw size is diff. %ld != %d", length, fw->size);
        drop_partial(fd);
        return -1;
    }
    unsigned char digest[16];
    const bool digest_ok =
        firmware_file_md5(fd, digest) && fw->md5 && fw->md5_length == 16 && memcmp(digest, fw->md5, 16) == 0;
    if (!digest_ok) {
        LOG_E("invalid crc error\n");
        drop_partial(fd);
        return -1;
    }
    // The image is on the card before it takes its final name, and the name (with the partial's
    // identity gone) before it is confirmed and handed over: a cut must not bring the partial
    // back, whole, to be fetched, confirmed and installed a second time. A folder that could not
    // be flushed is logged; the image is whole under its name and goes on.
    const bool synced = bsp_fsync(fd) == 0;
    bsp_close(fd);
    if (synced) firmware_partial_done();
    if (!synced || file_rename_durable(FIRMWARE_PARTIAL_PATH, final_path) < 0) {
        LOG_E("can't keep %s as %s (%d)\n", FIRMWARE_PARTIAL_PATH, final_path, errno);
        firmware_drop_partial();
        return -1;
    }
    LOG_I("new firmware %s\n", final_path);
    const int confirmed = host ? host->CommandComplete(PELINOR_CMD_FIRMWARE) : -1;
    if (confirmed != 0 && confirmed != RPC_CUT) {
        if (notify) notify->OnSystemLog(IPC_LOG_NETWORK_ERROR, 0);
    }
    // The recorder installs the image whether or not the server heard the confirmation.
    if (notify) notify->OnFWUpgrade(final_path);
    return 0;
}
