#include "zlx4_firmware.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "firmware_fetch.h"
#include "ipc_msg.h"
#include "net_app.h"

namespace zlx4 {

namespace {

// Closes and deletes the partial file.
void drop_partial(int fd) {
    bsp_close(fd);
    firmware_drop_partial();
}

int complete(IFirmwareHost* host, int seq, int result, const char* message) {
    return host ? host->CommandComplete(DOWNLOADFW, seq, result, message) : -1;
}

}  // namespace

int DownloadFirmware(const CMDDATA_DOWNLOADFW& fw, int seq, int network_timeout, int timeout_mdt,
                     IFirmwareHost* host, INetAppNotify* notify, std::atomic<int>* cancel,
                     firmware_offer_tries* tries) {
    // Ordinary notices queued meanwhile give way to the download; emergency calls stay queued.
    if (host) host->DropOrdinaryNotices();

    char final_path[FIRMWARE_FINAL_PATH_MAX];
    if (!firmware_name_ok(fw.name) ||
        snprintf(final_path, sizeof final_path, "%s%s", FIRMWARE_FOLDER, fw.name) >= (int)sizeof final_path) {
        LOG_E("invalid firmware name, offer refused\n");
        complete(host, seq, CMD_RESULT_INVALID_ARGUMENT, "invalid argument");
        return -1;
    }
    // Images come over http or https only: any other scheme would reach local files or other
    // services, and retrying it would never succeed.
    if (!firmware_url_ok(fw.url)) {
        LOG_E("firmware address is not http(s), offer refused\n");
        complete(host, seq, CMD_RESULT_INVALID_ARGUMENT, "invalid argument");
        return -1;
    }

    // The offered size is the only bound on what the download writes to the card, and an image
    // of no bytes is no image.
    if (!firmware_size_ok(fw.size)) {
        LOG_E("invalid firmware size %d, offer refused\n", fw.size);
        complete(host, seq, CMD_RESULT_INVALID_ARGUMENT, "invalid argument");
        return -1;
    }

    // Never through a link planted in the card's folder, and only into a regular file.
    int fd = firmware_open_partial();
    if (fd < 0) {
        LOG_E("can't open %s (%d)\n", FIRMWARE_PARTIAL_PATH, errno);
        complete(host, seq, CMD_RESULT_CARD_ERROR, "File open fail");
        return -1;
    }

    // Only a partial of this very image is resumed.
    const int claim = firmware_claim_for_try(fd, fw.name, fw.size, fw.md5, tries);
    if (claim == FIRMWARE_CLAIM_UNKNOWN) {
        bsp_close(fd);
        return 1;
    }
    const bool ours = claim == FIRMWARE_CLAIM_RESUME;
    // A leftover longer than the new image is not a part of it.
    long have = firmware_file_length(fd);
    if (have > fw.size) {
        LOG_E("fw size %d, previous downloaded size : %ld, invalid data. truncate zero.\n", fw.size, have);
        bsp_ftruncate(fd, 0);
        have = 0;
        LOG_I("prev file size %ld\n", firmware_file_length(fd));
    }
    firmware_transfer t;
    // A host that ignores ranges is asked from byte 0.
    firmware_transfer_init(&t, fd, firmware_try_start(tries, ours, have), fw.size, true);

    LOG_I("fwurl = %s, size %d, %s\n", fw.url, fw.size, fw.md5 ? fw.md5 : "");
    if (notify) notify->OnSystemLog(IPC_LOG_NETWORK_ACTIVE, 0);
    const int timeout = timeout_mdt >= 1 ? timeout_mdt : network_timeout;
    LOG_I("DownloadFirmware : UserTimeOut %d Sec (Server %d Sec, Storage %d Sec)\n", timeout, network_timeout,
          timeout_mdt);
    firmware_fetch_result r;
    if (!firmware_fetch(fw.url, timeout, cancel, &t, &r)) {
        bsp_close(fd);
        return -1;
    }

    if (t.write_failed) {
        // The card, not the network: another try would not store it either.
        LOG_E("can't write %s, offer dropped\n", FIRMWARE_PARTIAL_PATH);
        drop_partial(fd);
        complete(host, seq, CMD_RESULT_CARD_ERROR, "File write fail");
        return -1;
    }
    // A 200 from byte 0 without a length that was not the image's size: an error answer.
    const bool unsized_wrong = firmware_unsized_answer_wrong(&t, &r);
    firmware_range_ignored(&t, tries);
    // The body outgrew the offered size: the length check fails.
    const bool size_broken = t.oversize && !unsized_wrong;
    // An error answer (a 503, a proxy's page) stored nothing: it is a try without progress, as a
    // transfer that failed before the body is; the partial stays.
    // (One whose long body the transfer ended is one as well.)
    const bool error_answer =
        unsized_wrong || ((r.rc == CURLE_OK || t.dropped_cut) && !firmware_answer_stored(&t, r.status));
    if (error_answer) dr_syslog_info("invalid response code(%ld)", r.status);
    if ((r.rc != CURLE_OK && !size_broken) || error_answer) {
        bsp_close(fd);
        switch (firmware_failed_try(have, r.length, r.cut, error_answer ? CURLE_OK : r.rc, tries)) {
            case FIRMWARE_TRY_DROP:
                complete(host, seq, CMD_RESULT_CARD_ERROR, "Download fail");
                return -1;
            default:
                // The image host's failures are the offer's business, never counted against the
                // fleet server's link: its own calls keep the link and health-check rules.
                return 1;
        }
    }
    if (host) host->NetworkSuccess();

    if (!size_broken && firmware_answer_is_piece(&t, &r)) {
        // The host serves the range in pieces: the next try resumes after this one.
        LOG_I("partial answer ends at %ld of %d bytes\n", r.length, fw.size);
        bsp_close(fd);
        if (firmware_failed_try(have, r.length, false, CURLE_OK, tries) != FIRMWARE_TRY_DROP) return 1;
        complete(host, seq, CMD_RESULT_CARD_ERROR, "Download fail");
        return -1;
    }
    const long length = t.oversize ? t.position : r.length;
    if (size_broken || length != fw.size) {
        if (length > fw.size)
            dr_syslog_info("download fw size is big. %ld > %d", length, fw.size);
        else
            dr_syslog_info("download fw size is diff. %ld != %d", length, fw.size);
        drop_partial(fd);
        complete(host, seq, CMD_RESULT_CARD_ERROR, "Size invalid");
        return -1;
    }

    unsigned char digest[16];
    char computed[33] = "";
    if (firmware_file_md5(fd, digest)) firmware_md5_hex(digest, computed);
    if (!computed[0] || !fw.md5 || strcasecmp(computed, fw.md5) != 0) {
        dr_syslog_info("invalid crc error src(%s), download(%s)", fw.md5 ? fw.md5 : "", computed);
        drop_partial(fd);
        complete(host, seq, CMD_RESULT_CARD_ERROR, "MD5 diff");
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
        complete(host, seq, CMD_RESULT_CARD_ERROR, "File rename fail");
        return -1;
    }
    LOG_I("new firmware %s\n", final_path);
    complete(host, seq, CMD_RESULT_OK, "OK");
    if (notify) notify->OnFWUpgrade(final_path);
    return 0;
}

}  // namespace zlx4
