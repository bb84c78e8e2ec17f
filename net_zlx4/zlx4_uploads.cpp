// The uploader's notices, event clip uploads and drive-data uploads: each wraps the contents
// built elsewhere (zlx4_event_upload.h, zlx4_drive_data.h) in the common pattern of a call and
// walks its file list one file per pass, so commands, notices and live tracking are served
// between two files.
#include <string.h>

#include "dr_log.h"
#include "file_utils.h"
#include "ipc_msg.h"
#include "zlx4_calls.h"
#include "zlx4_drive_data.h"
#include "zlx4_event_upload.h"
#include "zlx4_thread.h"

using namespace zlx4;

// ---- notices --------------------------------------------------------------------------------------

CEventNotifyQueue* CZlx4Thread::CreateEventNotifyQueue() { return CreateNotifyQueue(); }

int CZlx4Thread::CallEventNotify(long time, long ms, int type, int gps_status, double latitude, double longitude,
                                 short speed, short gx, short gy, short gz) {
    QueueEventNotify(mNotifyQueue, mUploadNotify, mModem, time, ms, type, gps_status, latitude, longitude, speed, gx,
                     gy, gz);
    return 0;
}

int CZlx4Thread::UploadNotify(event_notify_data& notice) {
    UploadNotifyRequest req;
    UploadNotifyResponse resp;
    UploadNotifyRequest_initialize(&req);
    UploadNotifyResponse_initialize(&resp);
    int r = -1;
    mNotifyStatus = 0;
    CommonFill(&req.common);
    if (FillNotifyRequest(notice, &req) != 0) {
        LOG_E("notice request not filled\n");
    } else {
        Report(IPC_LOG_NETWORK_ACTIVE);
        const int status =
            RemoteUploadNotify(mCurl, mUrl, &req, &resp, mNetworkTimeout, &mCommCancel, ZLX4_COMPRESS_NONE);
        mNotifyStatus = status;
        r = JudgeStatus(status, &resp.command);
    }
    UploadNotifyRequest_destroy(&req);
    UploadNotifyResponse_destroy(&resp);
    return r;
}

void CZlx4Thread::NoticeFailed(event_notify_data& notice, int status) {
    const CNoticeRefusals::Verdict v = mNoticeRefusals.Failed(notice, status, "notice", mNotify);
    mNoticeYield = v.yield;
    if (!v.drop) mNotifyQueue->AddHead(notice);
}

int CZlx4Thread::FlushNotifyEvent() {
    dr_syslog_info("Flushing NotifyEventQueue\n");
    while (CEventNotifyItem* item = mNotifyQueue->Get()) {
        notify_report_lost(mNotify, item->data);
        delete item;
    }
    return 0;
}

int CZlx4Thread::DropOrdinaryNotices() {
    const int dropped = mNotifyQueue->DropOrdinary();
    if (dropped > 0) dr_syslog_info("Flushing NotifyEventQueue: %d ordinary notices\n", dropped);
    return dropped;
}

// ---- event clips ----------------------------------------------------------------------------------

int CZlx4Thread::EventTrigger() {
    if (mUploadEvent)
        ListEventFiles(&mEventList);
    else
        mEventList.clear();
    mListIndex = 0;
    mState = mEventList.empty() ? UPLOADER_IDLE : UPLOADER_EVENT_DATA;
    return 0;
}

int CZlx4Thread::EventData() {
    if (!mUploadEvent || mListIndex >= static_cast<int>(mEventList.size())) {
        mEventList.clear();
        mListIndex = 0;
        mState = UPLOADER_IDLE;
        mStateTime = Mono();
        return 0;
    }
    const std::string path = mEventList[mListIndex];
    if (!path.empty()) {
        LOG_I("transfer event %s\n", path.c_str());
        const int r = UploadEventData(path.c_str());
        if (r < 0) {
            // The same clip again at a later pass, after the pause the failure set.
            LOG_E("Upload fail %s\n", path.c_str());
            return -1;
        }
        if (r == 0) file_unlink(path.c_str());
    }
    ++mListIndex;
    return 0;
}

int CZlx4Thread::UploadEventData(const char* path) {
    UploadEventRequest req;
    UploadEventResponse resp;
    UploadEventRequest_initialize(&req);
    UploadEventResponse_initialize(&resp);
    CommonFill(&req.common);
    int r = ReadEventClip(path, &req);
    if (r == ZLX4_CLIP_GONE || r == ZLX4_CLIP_NO_EVENT) {
        r = 0;  // done with, no call
    } else if (r == 0) {
        Report(IPC_LOG_NETWORK_ACTIVE);
        const int timeout = mTimeoutMdt > 0 ? mTimeoutMdt : mNetworkTimeout;
        LOG_I("UploadEvent : UserTimeOut %d Sec (Server %d Sec, Storage %d Sec)\n", timeout, mNetworkTimeout,
              mTimeoutMdt);
        const int status = RemoteUploadEvent(mCurl, mUrl, &req, &resp, timeout, &mCommCancel, ZLX4_COMPRESS_NONE);
        r = JudgeStatus(status, &resp.command);
    }
    UploadEventRequest_destroy(&req);
    UploadEventResponse_destroy(&resp);
    return r;
}

// ---- drive data -----------------------------------------------------------------------------------

// Ends a drive list: the clips listed meanwhile come next, else the uploader goes idle.
void CZlx4Thread::DriveListDone(std::vector<std::string>* list) {
    list->clear();
    mListIndex = 0;
    if (!mEventList.empty()) {
        mState = UPLOADER_EVENT_DATA;
    } else {
        mState = UPLOADER_IDLE;
        mStateTime = Mono();
    }
}

int CZlx4Thread::OfflineDriveData() {
    const int n = static_cast<int>(mOfflineList.size());
    while (mListIndex < n && mOfflineList[mListIndex].empty()) ++mListIndex;
    if (mListIndex >= n) {
        DriveListDone(&mOfflineList);
        return 0;
    }
    std::string& name = mOfflineList[mListIndex];
    LOG_I("transfer %s\n", name.c_str());
    const int r = TryOfflineFile(name);
    if (r != 0) {
        // The card files go in time order: one that cannot be read now holds the walk and is
        // tried again after the pause.
        if (r > 0 && mPause == 0) Pause(mRetryInterval);
        LOG_E("Upload fail %s\n", name.c_str());
        return -1;
    }
    // A card file is never deleted: it only leaves the list.
    name.clear();
    return 0;
}

int CZlx4Thread::TryOfflineFile(const std::string& path) {
    const int r = UploadOfflineDriveData(path.c_str(), mOfflineFrom);
    if (r <= 0) {
        mOfflineHold.Clear();
        return r;
    }
    return mOfflineHold.Failed(path) ? r : 0;
}

int CZlx4Thread::DrvTrigger() {
    if (mUploadDrv)
        ListWork(".drv", &mDrvList);
    else
        mDrvList.clear();
    mListIndex = 0;
    mState = mDrvList.empty() ? UPLOADER_IDLE : UPLOADER_DRIVE_DATA;
    return 0;
}

int CZlx4Thread::DriveData() {
    if (mListIndex >= static_cast<int>(mDrvList.size())) {
        DriveListDone(&mDrvList);
        return 0;
    }
    const std::string name = mDrvList[mListIndex];
    LOG_I("transfer %s[%dHz]\n", name.c_str(), mDrvRate.load());
    const int r = UploadDriveData(name.c_str());
    if (r < 0) {
        LOG_E("Upload fail %s\n", name.c_str());
        return -1;
    }
    if (r == 0) file_unlink(name.c_str());  // else it could not be opened or read: kept for a later pass
    ++mListIndex;
    return 0;
}

int CZlx4Thread::BuildDriveRequest(const char* path, const zlx4_drive_opts_t& opts,
                                   UploadDriveDataRequest* req) {
    return zlx4_drive_request(path, opts, req);
}

int CZlx4Thread::UploadDriveData(const char* path) { return SendDriveFile(path, false, 0); }

int CZlx4Thread::UploadOfflineDriveData(const char* path, long since) { return SendDriveFile(path, true, since); }

int CZlx4Thread::SendDriveFile(const char* path, bool offline, long since) {
    if (!path || !*path) return 0;  // an entry already sent
    zlx4_drive_opts_t opts;
    opts.offline = offline;
    opts.since = since;
    opts.first_mdt = mFirstMdtTime;
    opts.rate = mDrvRate;
    opts.cancelled = [this] { return mCommCancel.load() != 0; };
    UploadDriveDataRequest req;
    UploadDriveDataResponse resp;
    UploadDriveDataRequest_initialize(&req);
    UploadDriveDataResponse_initialize(&resp);
    CommonFill(&req.common);
    int r;
    switch (BuildDriveRequest(path, opts, &req)) {
        case ZLX4_DRV_READY: {
            Report(IPC_LOG_NETWORK_ACTIVE);
            // The data is gzip already: the request itself goes uncompressed.
            const int status =
                RemoteUploadDriveData(mCurl, mUrl, &req, &resp, mNetworkTimeout, &mCommCancel, ZLX4_COMPRESS_NONE);
            r = JudgeStatus(status, &resp.command);
            break;
        }
        case ZLX4_DRV_SKIPPED:  // gone before its turn: done, no call
            r = 0;
            break;
        case ZLX4_DRV_KEPT:  // could not be opened or read: no call, the file stays for a later pass
            r = 1;
            break;
        case ZLX4_DRV_FAILED:
            // Not compressed (memory is short): the file stays, tried again after the retry
            // interval, not at once (each try reads the whole file again).
            if (mPause == 0) Pause(mRetryInterval);
            r = -1;
            break;
        default:  // cancelled or not built: no call, the file stays in its list
            r = -1;
            break;
    }
    UploadDriveDataRequest_destroy(&req);
    UploadDriveDataResponse_destroy(&resp);
    return r;
}
