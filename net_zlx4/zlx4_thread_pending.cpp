// TODO(build-order): the work of the uploader's states, in the least form the thread core needs:
// the Initialize call and the server commands, the event, drive-data and snapshot uploads, live
// tracking, the notices and the held pictures. Each follows the common pattern of a call so that
// the pass, its states and its failure accounting run against a server; the uploads of the
// files' contents come with their own modules.
#include <stdlib.h>
#include <string.h>

#include "dr_log.h"
#include "file_utils.h"
#include "ipc_msg.h"
#include "zlx4_calls.h"
#include "zlx4_thread.h"

using namespace zlx4;

// ---- Initialize and server commands ---------------------------------------------------------------

// TODO(build-order): the recorder info, the offline start time and the card drive list, the
// filters of the lists.
int CZlx4Thread::Initialize() {
    InitializeRequest req;
    InitializeResponse resp;
    InitializeRequest_initialize(&req);
    InitializeResponse_initialize(&resp);
    CommonFill(&req.common);
    req.info.model = ZLX_MODEL;
    req.info.fw_version = strdup(mFwVersion);
    req.info.camera_mask = static_cast<short>(mCameraMask);
    req.das_key = strdup(mDasKey);
    Report(IPC_LOG_NETWORK_ACTIVE);
    const int status = RemoteInitialize(mCurl, mUrl, &req, &resp, mNetworkTimeout, &mCommCancel, ZLX4_COMPRESS_NONE);
    const int r = JudgeStatus(status, nullptr);
    if (status == 200) {
        const ZLX_NETCONFIG& n = resp.netconfig;
        const int live = (n.live_track_interval >= 1 && n.live_track_interval <= 3599) ? n.live_track_interval : 60;
        const int drv = (n.drv_interval >= 60 && n.drv_interval <= 3600) ? n.drv_interval : 300;
        SaveCommand(&resp.command);
        CheckConfig(live, drv, n.network_timeout, n.retry_count, n.health_interval, n.health_retry_interval);
    }
    if (r == 0) {
        if (mUploadEvent || status == 202) ListWork(".event", &mEventList);
        mStateTime = Now();
        mState = (mUploadDrv || mUploadEvent) ? UPLOADER_OFFLINE_DRIVE_DATA : UPLOADER_IDLE;
        mListIndex = 0;
        LOG_I("offline mode\n");
    }
    InitializeRequest_destroy(&req);
    InitializeResponse_destroy(&resp);
    return r;
}

int CZlx4Thread::SaveCommand(ZLX_SERVERCOMMAND* command) {
    if (!command || command->cmd == 0) return 0;
    if (mCmd.cmd) {
        LOG_E("server cmd(%d) already saved\n", mCmd.cmd);
    } else {
        LOG_I("New Server Command %s[%d]\n", SERVER_COMMAND_name(command->cmd), command->cmd);
        mCmd.cmd = command->cmd;
        mCmd.seq = command->seq;
        mCmd.data = command->data;
        mCmd.arg = command->arg;
        mCmd.arg_len = command->arg_len;
        command->arg = nullptr;
        command->arg_len = 0;
    }
    command->cmd = 0;
    return 0;
}

// TODO(build-order): the command table; the command is taken and dropped.
int CZlx4Thread::RunCommand() {
    if (!mCmd.cmd) {
        LOG_E("No server command\n");
        return 0;
    }
    LOG_I("Server cmd %d , seq=%d, data=%08x, arg %p, arg_len = %d\n", mCmd.cmd, mCmd.seq, mCmd.data,
          static_cast<void*>(mCmd.arg), mCmd.arg_len);
    free(mCmd.arg);
    mCmd = zlx4_cmd_t();
    return 0;
}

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

// ---- snapshots, live track, pictures --------------------------------------------------------------

int CZlx4Thread::SnapshotTrigger() {
    mState = UPLOADER_SNAPSHOT_DATA;
    return 0;
}

// TODO(build-order): the held pictures; a snapshot without pictures is sent.
int CZlx4Thread::SnapshotData() {
    UploadSnapshotRequest req;
    UploadSnapshotResponse resp;
    UploadSnapshotRequest_initialize(&req);
    UploadSnapshotResponse_initialize(&resp);
    CommonFill(&req.common);
    req.cmdSeq = ZLX_SNAPSHOT_OWN_SEQ;
    Report(IPC_LOG_NETWORK_ACTIVE);
    const int status =
        RemoteUploadSnapshot(mCurl, mUrl, &req, &resp, mNetworkTimeout, &mCommCancel, ZLX4_COMPRESS_NONE);
    const int r = JudgeStatus(status, &resp.command);
    if (r == 0 || mHealthCheck) mState = UPLOADER_IDLE;
    UploadSnapshotRequest_destroy(&req);
    UploadSnapshotResponse_destroy(&resp);
    return r;
}

// TODO(build-order): the G values of the LiveTrack2 report.
int CZlx4Thread::UpdateLiveTracking() {
    int status;
    if (mLiveTrackType == 1) {
        LiveTrack3Request req;
        LiveTrack3Response resp;
        LiveTrack3Request_initialize(&req);
        LiveTrack3Response_initialize(&resp);
        req.recorder_id = strdup(mRecorderId);
        // No common part: the report's own time marks the last request.
        mLastRequest = Now();
        Report(IPC_LOG_NETWORK_ACTIVE);
        status = RemoteLiveTrack3(mCurl, mUrl, &req, &resp, mNetworkTimeout, &mCommCancel, ZLX4_COMPRESS_NONE);
        const int r = JudgeStatus(status, &resp.command);
        LiveTrack3Request_destroy(&req);
        LiveTrack3Response_destroy(&resp);
        return r;
    }
    LiveTrack2Request req;
    LiveTrack2Response resp;
    LiveTrack2Request_initialize(&req);
    LiveTrack2Response_initialize(&resp);
    CommonFill(&req.common);
    Report(IPC_LOG_NETWORK_ACTIVE);
    status = RemoteLiveTrack2(mCurl, mUrl, &req, &resp, mNetworkTimeout, &mCommCancel, ZLX4_COMPRESS_NONE);
    const int r = JudgeStatus(status, &resp.command);
    LiveTrack2Request_destroy(&req);
    LiveTrack2Response_destroy(&resp);
    return r;
}

// TODO(build-order): the pictures are not held yet.
int CZlx4Thread::UpdateVideo(st_FRAME_INFO_V4* info, GstBuffer* buffer) {
    (void)info;
    (void)buffer;
    return 0;
}

int CZlx4Thread::ReleaseHeldPictures() { return 0; }

// ---- partial recording uploads --------------------------------------------------------------------

// TODO(build-order): the 2 MiB units of a partial recording upload; refused until built.
int CZlx4Thread::OnTransferPartialMdt(int id, long long offset, int index, int last, char* data, int length) {
    (void)id;
    (void)offset;
    (void)index;
    (void)last;
    (void)data;
    (void)length;
    return -1;
}
