// TODO(build-order): snapshots, live tracking, the held pictures and the partial recording
// upload in the least form the thread core needs.
#include <stdlib.h>
#include <string.h>

#include "dr_log.h"
#include "file_utils.h"
#include "ipc_msg.h"
#include "zlx4_calls.h"
#include "zlx4_thread.h"

using namespace zlx4;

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

// TODO(build-order): the UPLOADSNAPSHOT command's pictures; refused until built.
int CZlx4Thread::UploadSnapshot(int seq, int channel_mask) {
    LOG_E("snapshot command (seq %d, channels %d) not served\n", seq, channel_mask);
    return -1;
}
