// Snapshots and live track: the newest picture of each channel held by reference, sent at the
// recorder's request or for the server's UPLOADSNAPSHOT command, and the periodic position report.
#include <stdlib.h>
#include <string.h>

#include "dr_log.h"
#include "ipc_msg.h"
#include "zlx4_calls.h"
#include "zlx4_thread.h"

using namespace zlx4;

namespace {

void drop_picture(GstBuffer*& picture) {
    if (picture) gst_buffer_unref(picture);
    picture = nullptr;
}

// The blob of one picture: its frame record, made to describe the blob itself (the picture's
// bytes right after the record), followed by the picture.
bool fill_image(ZLX_IMAGE* out, const st_FRAME_INFO_V4& info, const GstBuffer* picture) {
    const int size = picture->size > 0 ? picture->size : 0;
    char* blob = static_cast<char*>(malloc(sizeof info + static_cast<size_t>(size)));
    if (!blob) return false;
    st_FRAME_INFO_V4 record = info;
    record.dwPayloadOffset = sizeof record;
    record.dwPayloadLength = static_cast<uint32_t>(size);
    memcpy(blob, &record, sizeof record);
    if (size) memcpy(blob + sizeof record, picture->data, static_cast<size_t>(size));
    out->image = blob;
    out->image_len = static_cast<int>(sizeof record) + size;
    return true;
}

}  // namespace

// ---- the held pictures (main thread offers, uploader takes) ---------------------------------------

int CZlx4Thread::UpdateVideo(st_FRAME_INFO_V4* info, GstBuffer* buffer) {
    if (!info) return 0;
    const int ch = info->byChannel;
    if (ch < 0 || ch >= ZLX4_PICTURE_CHANNELS) {
        LOG_E("invalid channel %d\n", ch);
        return 0;
    }
    mVideoLock.Lock();
    drop_picture(mCmdImage[ch]);
    drop_picture(mLastImage[ch]);
    if (buffer) {
        gst_buffer_ref(buffer);
        mCmdImage[ch] = buffer;
        gst_buffer_ref(buffer);
        mLastImage[ch] = buffer;
    }
    mCmdImageInfo[ch] = *info;
    mLastImageInfo[ch] = *info;
    mVideoLock.Unlock();
    return 0;
}

int CZlx4Thread::ReleaseHeldPictures() {
    mVideoLock.Lock();
    for (int ch = 0; ch < ZLX4_PICTURE_CHANNELS; ++ch) {
        drop_picture(mLastImage[ch]);
        drop_picture(mCmdImage[ch]);
        drop_picture(mSnapImage[ch]);
    }
    mVideoLock.Unlock();
    return 0;
}

int CZlx4Thread::HeldPictureCount() {
    int n = 0;
    mVideoLock.Lock();
    for (int ch = 0; ch < ZLX4_PICTURE_CHANNELS; ++ch)
        n += (mLastImage[ch] != nullptr) + (mCmdImage[ch] != nullptr) + (mSnapImage[ch] != nullptr);
    mVideoLock.Unlock();
    return n;
}

// ---- snapshots ------------------------------------------------------------------------------------

int CZlx4Thread::SnapshotTrigger() {
    // The pictures are frozen now, when the trigger is served, not when it was raised.
    mVideoLock.Lock();
    for (int ch = 0; ch < ZLX4_PICTURE_CHANNELS; ++ch) {
        drop_picture(mSnapImage[ch]);
        if (mLastImage[ch]) {
            gst_buffer_ref(mLastImage[ch]);
            mSnapImage[ch] = mLastImage[ch];
        }
        mSnapImageInfo[ch] = mLastImageInfo[ch];
    }
    mVideoLock.Unlock();
    mState = UPLOADER_SNAPSHOT_DATA;
    return 0;
}

int CZlx4Thread::SnapshotData() {
    const int r = UploadSnapshotData();
    LOG_T("return val(%d)\n", r);
    if (r == 0 || mHealthCheck) {
        mVideoLock.Lock();
        for (int ch = 0; ch < ZLX4_PICTURE_CHANNELS; ++ch) drop_picture(mSnapImage[ch]);
        mVideoLock.Unlock();
        mState = UPLOADER_IDLE;
        mStateTime = Mono();
    }
    // Otherwise the same frozen pictures go again after the pause of the failure accounting.
    return 0;
}

int CZlx4Thread::UploadSnapshotData() {
    // The frozen pictures stay held until accepted: the upload takes references of its own.
    GstBuffer* images[ZLX4_PICTURE_CHANNELS] = {};
    st_FRAME_INFO_V4 infos[ZLX4_PICTURE_CHANNELS];
    int count = 0;
    mVideoLock.Lock();
    for (int ch = 0; ch < ZLX4_PICTURE_CHANNELS; ++ch) {
        if (!mSnapImage[ch]) continue;
        gst_buffer_ref(mSnapImage[ch]);
        images[count] = mSnapImage[ch];
        infos[count] = mSnapImageInfo[ch];
        ++count;
    }
    mVideoLock.Unlock();
    return SendPictures(ZLX_SNAPSHOT_OWN_SEQ, images, infos, count);
}

int CZlx4Thread::UploadSnapshot(int seq, int channel_mask) {
    if (channel_mask == 0) channel_mask = 3;
    GstBuffer* images[ZLX4_PICTURE_CHANNELS] = {};
    st_FRAME_INFO_V4 infos[ZLX4_PICTURE_CHANNELS];
    int count = 0;
    // Moved out: the same command again finds only the pictures that arrived in between.
    mVideoLock.Lock();
    for (int ch = 0; ch < ZLX4_PICTURE_CHANNELS; ++ch) {
        if (!(channel_mask & (1 << ch)) || !mCmdImage[ch]) continue;
        images[count] = mCmdImage[ch];
        infos[count] = mCmdImageInfo[ch];
        mCmdImage[ch] = nullptr;
        ++count;
    }
    mVideoLock.Unlock();
    return SendPictures(seq, images, infos, count);
}

int CZlx4Thread::SendPictures(int seq, GstBuffer** images, st_FRAME_INFO_V4* infos, int count) {
    UploadSnapshotRequest req;
    UploadSnapshotResponse resp;
    UploadSnapshotRequest_initialize(&req);
    UploadSnapshotResponse_initialize(&resp);
    CommonFill(&req.common);
    req.cmdSeq = seq;
    LOG_I("Info(%s) snapshot image %d ea\n", mRecorderId, count);
    if (count > 0) req.images = static_cast<ZLX_IMAGE*>(calloc(static_cast<size_t>(count), sizeof(ZLX_IMAGE)));
    for (int i = 0; i < count; ++i) {
        // The blobs are built outside the lock: these references belong to this upload alone.
        if (req.images && fill_image(&req.images[req.image_count], infos[i], images[i])) {
            LOG_I("Info(%s) Attach %d, ch=%d, raw %d byte\n", mRecorderId, req.image_count, infos[i].byChannel,
                  images[i]->size);
            ++req.image_count;
        } else {
            LOG_E("no memory for snapshot image %d\n", i);
        }
        gst_buffer_unref(images[i]);
    }
    return Exchange(RemoteUploadSnapshot, &req, &resp, UploadSnapshotRequest_destroy,
                    UploadSnapshotResponse_destroy, mNetworkTimeout);
}

// ---- live track -----------------------------------------------------------------------------------

int CZlx4Thread::UpdateLiveTracking() {
    switch (mLiveTrackType.load()) {
        case 0:
            return UpdateLiveTrack2();
        case 1:
            return UpdateLiveTrack3();
        default:
            LOG_T("unknown live tracking type(%d)\n", mLiveTrackType.load());
            return 0;
    }
}

int CZlx4Thread::UpdateLiveTrack2() {
    LiveTrack2Request req;
    LiveTrack2Response resp;
    LiveTrack2Request_initialize(&req);
    LiveTrack2Response_initialize(&resp);
    CommonFill(&req.common);
    unsigned char rec[sizeof(st_DRV_FRAME_INFO)];
    mLock.Lock();
    memcpy(rec, &mCurrentDrv, sizeof rec);
    mLock.Unlock();
    // The one-second G values of the latest drive record.
    static_assert(sizeof rec >= 63, "drive record holds the G values");
    memcpy(&req.gsensor.x, rec + 57, sizeof req.gsensor.x);
    memcpy(&req.gsensor.y, rec + 59, sizeof req.gsensor.y);
    memcpy(&req.gsensor.z, rec + 61, sizeof req.gsensor.z);
    return Exchange(RemoteLiveTrack2, &req, &resp, LiveTrack2Request_destroy, LiveTrack2Response_destroy,
                    mNetworkTimeout);
}

int CZlx4Thread::UpdateLiveTrack3() {
    LiveTrack3Request req;
    LiveTrack3Response resp;
    LiveTrack3Request_initialize(&req);
    LiveTrack3Response_initialize(&resp);
    // No common part: the report's own time marks the last request.
    mLastRequest = Mono();
    req.recorder_id = strdup(mRecorderId ? mRecorderId : "");
    return Exchange(RemoteLiveTrack3, &req, &resp, LiveTrack3Request_destroy, LiveTrack3Response_destroy,
                    mNetworkTimeout);
}
