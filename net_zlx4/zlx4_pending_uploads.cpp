// TODO(build-order): the notices, event clip and drive-data uploads in the least form the thread
// core needs: each follows the common pattern of a call; the files' contents come later.
#include <stdlib.h>
#include <string.h>

#include "dr_log.h"
#include "file_utils.h"
#include "ipc_msg.h"
#include "zlx4_calls.h"
#include "zlx4_thread.h"

using namespace zlx4;

// ---- notices --------------------------------------------------------------------------------------

// TODO(build-order): the notice's G values and the insurer edition's milliseconds.
int CZlx4Thread::CallEventNotify(long time, long ms, int type, int gps_status, double latitude, double longitude,
                                 short speed, short gx, short gy, short gz) {
    event_notify_data d{};
    d.time = static_cast<int32_t>(time);
    d.msec = static_cast<int32_t>(ms);
    d.type = static_cast<uint32_t>(type);
    d.gps_status = static_cast<uint8_t>(gps_status);
    d.latitude = latitude;
    d.longitude = longitude;
    d.speed = speed;
    d.x = gx;
    d.y = gy;
    d.z = gz;
    mNotifyQueue->AddTail(d);
    return 0;
}

// TODO(build-order): the notice's flags and G values.
int CZlx4Thread::UploadNotify(event_notify_data& notice) {
    UploadNotifyRequest req;
    UploadNotifyResponse resp;
    UploadNotifyRequest_initialize(&req);
    UploadNotifyResponse_initialize(&resp);
    CommonFill(&req.common);
    LocalDateTime(notice.time, &req.notify_time);
    req.event_flags = notice.type;
    Report(IPC_LOG_NETWORK_ACTIVE);
    const int status = RemoteUploadNotify(mCurl, mUrl, &req, &resp, mNetworkTimeout, &mCommCancel, ZLX4_COMPRESS_NONE);
    const int r = JudgeStatus(status, &resp.command);
    UploadNotifyRequest_destroy(&req);
    UploadNotifyResponse_destroy(&resp);
    return r;
}

int CZlx4Thread::FlushNotifyEvent() {
    while (CEventNotifyItem* item = mNotifyQueue->Get()) delete item;
    return 0;
}

// ---- event clips ----------------------------------------------------------------------------------

int CZlx4Thread::EventTrigger() {
    if (mUploadEvent) ListWork(".event", &mEventList);
    mListIndex = 0;
    mState = (mUploadEvent && !mEventList.empty()) ? UPLOADER_EVENT_DATA : UPLOADER_IDLE;
    return 0;
}

int CZlx4Thread::EventData() {
    if (mListIndex >= static_cast<int>(mEventList.size())) {
        mEventList.clear();
        mListIndex = 0;
        mState = UPLOADER_IDLE;
        return 0;
    }
    const std::string path = mEventList[mListIndex];
    const int r = UploadEventData(path.c_str());
    if (r < 0) return -1;
    if (r == 0) file_unlink(path.c_str());
    ++mListIndex;
    return 0;
}

// TODO(build-order): the clip's time, flags and pictures; only the common part is sent.
int CZlx4Thread::UploadEventData(const char* path) {
    if (!file_exists(path)) return 1;
    UploadEventRequest req;
    UploadEventResponse resp;
    UploadEventRequest_initialize(&req);
    UploadEventResponse_initialize(&resp);
    CommonFill(&req.common);
    req.event_time = req.common.datetime;
    Report(IPC_LOG_NETWORK_ACTIVE);
    const int status = RemoteUploadEvent(mCurl, mUrl, &req, &resp, mNetworkTimeout, &mCommCancel, ZLX4_COMPRESS_NONE);
    const int r = JudgeStatus(status, &resp.command);
    UploadEventRequest_destroy(&req);
    UploadEventResponse_destroy(&resp);
    return r;
}

// ---- drive data -----------------------------------------------------------------------------------

// TODO(build-order): the card drive files since the offline start; the list is empty until then.
int CZlx4Thread::OfflineDriveData() {
    if (mListIndex < static_cast<int>(mOfflineList.size())) {
        if (UploadDriveData(mOfflineList[mListIndex].c_str()) != 0) return -1;
        ++mListIndex;
        return 0;
    }
    mOfflineList.clear();
    mListIndex = 0;
    mState = mEventList.empty() ? UPLOADER_IDLE : UPLOADER_EVENT_DATA;
    return 0;
}

int CZlx4Thread::DrvTrigger() {
    if (mUploadDrv) ListWork(".drv", &mDrvList);
    mListIndex = 0;
    mState = (mUploadDrv && !mDrvList.empty()) ? UPLOADER_DRIVE_DATA : UPLOADER_IDLE;
    return 0;
}

int CZlx4Thread::DriveData() {
    if (mListIndex < static_cast<int>(mDrvList.size())) {
        const std::string path = mDrvList[mListIndex];
        if (UploadDriveData(path.c_str()) != 0) return -1;
        file_unlink(path.c_str());
        ++mListIndex;
        return 0;
    }
    mDrvList.clear();
    mListIndex = 0;
    mState = mEventList.empty() ? UPLOADER_IDLE : UPLOADER_EVENT_DATA;
    return 0;
}

// TODO(build-order): the drive records of the file, thinned and compressed; only the name is sent.
int CZlx4Thread::UploadDriveData(const char* path) {
    UploadDriveDataRequest req;
    UploadDriveDataResponse resp;
    UploadDriveDataRequest_initialize(&req);
    UploadDriveDataResponse_initialize(&resp);
    CommonFill(&req.common);
    const char* slash = strrchr(path, '/');
    req.file_name = strdup(slash ? slash + 1 : path);
    Report(IPC_LOG_NETWORK_ACTIVE);
    const int status =
        RemoteUploadDriveData(mCurl, mUrl, &req, &resp, mNetworkTimeout, &mCommCancel, ZLX4_COMPRESS_NONE);
    const int r = JudgeStatus(status, &resp.command);
    UploadDriveDataRequest_destroy(&req);
    UploadDriveDataResponse_destroy(&resp);
    return r;
}
