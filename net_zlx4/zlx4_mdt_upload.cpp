/*
 * Fills the requests that carry logs, settings, recordings and preview pictures, and drives the
 * streamed upload of a recording window. The fill functions expect an initialised request and
 * leave its common part to the caller. For a stream, UploadMdt2Units starts the reader, which
 * hands units to the backup object; that object passes them to TransferPartialMdt, which wraps
 * each one in a request for the sender. Filled blobs and pictures belong to their request, but a
 * streamed unit is merely borrowed.
 */
#include "zlx4_mdt_upload.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "dr_log.h"
#include "mdt_reader.h"
#include "recording_format.h"
#include "upload_content.h"

namespace zlx4 {

namespace {

// The command's folder byte as the recording reader takes it: 0 asks for both, as 3 does.
int folders_of(int folder) {
    // Values 1 to 3 pass unchanged; others, such as 0 or 7, select both folders, so the selection
    // is never empty.
    return folder >= 1 && folder <= 3 ? folder : MDT_FOLDER_NORMAL | MDT_FOLDER_EVENT;
}

std::string read_whole(const char* path, const char* label) {
    std::string content = upload_read_file(path);
    printf("%s %d\n", label, (int)content.size());
    return content;
}

}  // namespace

void FillUploadSystemLog(UploadSystemLogRequest* req, int seq) {
    req->cmdSeq = seq;
    wire_fill_blob(read_whole(ZLX4_SYSTEM_LOG, "systemlog file size"), &req->system_log_len, &req->system_log);
    wire_fill_blob(read_whole(ZLX4_ERROR_LOG, "errorlog file size"), &req->error_log_len, &req->error_log);
}

void FillUploadSettingFile(UploadSettingFileRequest* req, int seq) {
    req->cmdSeq = seq;
    wire_fill_blob(read_whole(ZLX4_SETTING_FILE, "file size"), &req->setting_len, &req->setting);
}

void FillUploadMdt(UploadMdtRequest* req, int seq, int folder, long from, long to) {
    req->cmdSeq = seq;
    // The call needs this buffer for a name, which is not used afterwards.
    char name[256];
    // Full video: not key frames only.
    const std::string content = upload_mdt_window(ZLX4_MDT_ROOT, from, (int)(to - from), folders_of(folder), 0, name);
    wire_fill_blob(content, &req->mdt_len, &req->mdt);
}

void FillSendGotoVideo(SendGotoVideoRequest* req, int seq, long time, int window, int video_mask, int reserved) {
    LOG_T("todo %d, %lx, %d, %x, %d\n", seq, time, window, video_mask, reserved);
    req->cmdSeq = seq;
    LocalDateTime(time, &req->DateTime);
    // The slots start as null, so those the preview builder leaves alone are skipped below.
    st_FRAME_INFO_V4* slots[ZLX4_PREVIEW_SLOTS] = {};
    BuildMdtPreView(ZLX4_MDT_ROOT, slots, time, window ? 60 : 1, video_mask);
    int filled = 0;
    for (st_FRAME_INFO_V4* s : slots)
        if (s) filled++;
    // With no pictures nothing is allocated: images stays as initialised and the count becomes 0.
    if (filled > 0) req->images = static_cast<ZLX_IMAGE*>(calloc((size_t)filled, sizeof(ZLX_IMAGE)));
    int n = 0;
    // The loop variable is a reference to the pointer, so clearing it empties the slot itself once
    // its block has been handed over or freed.
    for (st_FRAME_INFO_V4*& s : slots) {
        if (!s) continue;
        if (req->images) {
            // The request takes the slot's block: the frame record followed by the picture.
            uint32_t payload = 0;
            // The length is copied out bytewise, which needs no alignment. A payload of 5000 gives
            // an image_len of 5000 plus FRAME_INFO_V4_SIZE.
            memcpy(&payload, reinterpret_cast<const char*>(s) + FRAME_OFF_LENGTH, sizeof payload);
            req->images[n].image = reinterpret_cast<char*>(s);
            req->images[n].image_len = (int)payload + FRAME_INFO_V4_SIZE;
            n++;
        } else {
            // Without an array no request can own the block, so it is freed here.
            free(s);
        }
        s = nullptr;
    }
    // The count is n and not filled: if three pictures were found but the array could not be
    // allocated, it is 0.
    req->image_count = n;
}

int TransferPartialMdt(int seq, long long offset, int data_seq, int last, char* data, int length,
                       const std::atomic<int>* ignition_off, IMdt2UnitSender* sender) {
    if (ignition_off && ignition_off->load()) {
        LOG_I("tranfser cancel for engine off\n");
        return -1;
    }
    UploadMdt2Request req;
    UploadMdt2Request_initialize(&req);
    req.cmdSeq = seq;
    req.dataSeq = (short)data_seq;
    req.lastMark = (short)last;
    req.offset = offset;
    // A unit without data is still sent, with its sequence number and last mark; the closing unit
    // of UploadMdt2Units relies on this.
    if (length > 0 && data) {
        req.data = data;
        req.data_len = length;
    }
    LOG_I("OnTransferPartialMdt : cmdSeq(%d), dataSeq(%d), lastMark(%d), offset(%lld)\n", seq, data_seq, last,
          offset);
    const int verdict = sender ? sender->SendMdt2Unit(req) : MDT2_UNIT_REFUSED;
    // The unit belongs to the recording reader: only borrowed for the call.
    req.data = nullptr;
    req.data_len = 0;
    UploadMdt2Request_destroy(&req);
    if (verdict == MDT2_UNIT_ACCEPTED) return 0;
    if (verdict == MDT2_UNIT_NEW_COMMAND) {
        // After the last unit there is nothing left to break off, so a new command is no failure.
        // On an earlier unit it gives -1.
        if (last) return 0;
        LOG_I("New command received\n");
    }
    return -1;
}

int UploadMdt2Units(int seq, int folder, long from, long to, int video_mask, int audio_mask, IMdtBackup* backup) {
    if (BuildMdtFile2(ZLX4_MDT_ROOT, from, (int)(to - from), video_mask, audio_mask, seq, folders_of(folder), backup) <
        0) {
        LOG_I("not found mdt files\n");
        // The server still gets an end mark: unit 0 at offset 0, marked last and without data. Its
        // result is not used, and the function returns 0 either way.
        if (backup) backup->OnTransferPartialMdt(seq, 0, 0, 1, nullptr, 0);
    }
    return 0;
}

}  // namespace zlx4
