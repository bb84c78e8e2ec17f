#include "zlx4_clip.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "zlx4_app.h"

namespace {

void copy_env_id(char* dst, const char* name) {
    memset(dst, 0, CLIP_ID_SIZE);
    const char* v = getenv(name);
    if (v) strncpy(dst, v, CLIP_ID_SIZE - 1);
}

// Tries "<base><suffix>.tevent" with suffixes "", "_1", "_2", ... so that a second clip of the
// same local second (the hour repeated when daylight saving ends) never overwrites an unsent
// one. The stream, or null; `path` and `final_path` receive the names taken.
FILE* open_new_clip(const char* base, char* path, size_t path_size, char* final_path, size_t final_size) {
    for (int n = 0; n < 100; ++n) {
        char suffix[16] = "";
        if (n) snprintf(suffix, sizeof suffix, "_%d", n);
        // A cut name would be another file's name.
        if ((size_t)snprintf(path, path_size, "%s%s.tevent", base, suffix) >= path_size ||
            (size_t)snprintf(final_path, final_size, "%s%s.event", base, suffix) >= final_size)
            return nullptr;
        if (file_exists(final_path)) continue;
        const int fd = bsp_open(path, O_RDWR | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        FILE* f = bsp_fdopen(fd, "w+");
        if (!f) bsp_close(fd);
        return f;
    }
    return nullptr;
}

}  // namespace

CEventFile::CEventFile() = default;

CEventFile::~CEventFile() {
    if (mFile) {
        // A clip still open at the end (its close at the stop ran out of time) is removed at the
        // next boot-on: what it still buffers is dropped rather than written to a slow card.
        __fpurge(mFile);
        fclose(mFile);
    }
}

void CEventFile::Init(int pre, int post) {
    mPre = pre;
    mPost = post;
}

int CEventFile::WriteClipChunk(FILE* f, const char* tag, const void* head, int head_len, const void* data,
                               int data_len) {
    if (!head || head_len <= 0) head = nullptr, head_len = 0;
    if (!data || data_len <= 0) data = nullptr, data_len = 0;
    const uint32_t length = static_cast<uint32_t>(head_len) + static_cast<uint32_t>(data_len);
    fwrite(tag, 1, 4, f);
    fwrite(&length, 4, 1, f);
    if (head) fwrite(head, 1, static_cast<size_t>(head_len), f);
    if (data) fwrite(data, 1, static_cast<size_t>(data_len), f);
    return CLIP_CHUNK_HEAD + head_len + data_len;
}

int CEventFile::EventTrigger(long time, long long word) {
    if (mFile) {
        mWord |= static_cast<unsigned long long>(word);
        mHeader.or_word |= static_cast<unsigned long long>(word);
        return 0;
    }
    LOG_I("========= NEW Event[Pre-%d/Post-%d] %ld=================\n", mPre, mPost, time);
    if (mBeforeOpen) mBeforeOpen();
    const time_t tt = static_cast<time_t>(time);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    localtime_r(&tt, &tm);
    char base[sizeof mPath - 16];
    snprintf(base, sizeof base, "%s/%04d%02d%02d_%02d%02d%02d", ZLX4_WORK_DIR, tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    mFile = open_new_clip(base, mPath, sizeof mPath, mFinalPath, sizeof mFinalPath);
    if (!mFile) {
        LOG_E("file open error %s\n", mPath);
        mPath[0] = 0;
        return -1;
    }
    mEventTime = time;
    mPreEventTaken = false;
    mWord = static_cast<unsigned long long>(word);
    memset(&mHeader, 0, sizeof mHeader);
    mHeader.event_time = static_cast<int32_t>(time);
    mHeader.first_word = mWord;
    mHeader.or_word = mWord;
    copy_env_id(mHeader.vehicle_id, "VEHICLE_ID");
    copy_env_id(mHeader.driver_id, "DRIVER_ID");
    WriteClipChunk(mFile, CLIP_TAG_HEADER, &mHeader, sizeof mHeader, nullptr, 0);
    return 1;
}

int CEventFile::WriteVideo(const st_FRAME_INFO_V4* info, const GstBuffer* buffer) {
    if (!mFile) return 0;
    const long t = static_cast<long>(info->dwTime);
    if (t <= mEventTime - mPre) {
        // Frames of a second reach us a little after its status word: only a frame far older
        // than the window, once the rings' old frames are gone, says the clock went back. Waiting
        // for the window's end would keep the clip open (and every event merged into it) for as
        // long as the clock was set back.
        if (mPreEventTaken && t < mEventTime - mPre - CLIP_LATE_FRAME_SECONDS) return -2;
        return 0;
    }
    if (t > mEventTime + mPost) return -1;
    switch (info->byRecordType) {
        case CLIP_RECORD_PICTURE: mHeader.images++; break;
        case CLIP_RECORD_GSENSOR: mHeader.gsensors++; break;
        case CLIP_RECORD_GYRO: mHeader.gyros++; break;
        default: break;
    }
    mHeader.frames++;
    // The record's length always names the bytes that follow it in the chunk.
    st_FRAME_INFO_V4 record = *info;
    const int length = buffer ? buffer->size : 0;
    record.dwPayloadLength = static_cast<uint32_t>(length);
    WriteClipChunk(mFile, CLIP_TAG_FRAME, &record, sizeof record, buffer ? buffer->data : nullptr, length);
    return 0;
}

int CEventFile::Close() {
    if (!mFile) return 0;
    // On the card before it is handed over under its final name: a clip whose bytes or sync
    // failed is removed, never renamed over data the card may not hold.
    bool written = fseek(mFile, CLIP_CHUNK_HEAD, SEEK_SET) == 0 && fwrite(&mHeader, sizeof mHeader, 1, mFile) == 1;
    written = written && fflush(mFile) == 0 && !ferror(mFile) && bsp_fsync_stream(mFile) == 0;
    int err = errno;
    if (fclose(mFile) != 0 && written) written = false, err = errno;
    mFile = nullptr;
    if (!written) {
        LOG_E("event file %s write fail %d, removed\n", mPath, err);
        file_unlink(mPath);
        mEventTime = 0;
        mPath[0] = 0;
        return -1;
    }
    // Without its final name the clip is never uploaded: the caller must not announce it.
    // Never over a file of the same name: one that appeared since the open, or one whose name
    // could not be looked at then (a failing card), stays as it is.
    // Kept on the card before it is announced (a folder not flushed is logged, the clip still goes).
    const int renamed = file_rename_durable(mPath, mFinalPath, FILE_RENAME_NOREPLACE) >= 0;
    if (renamed)
        LOG_I("event file is %s\n", mFinalPath);
    else
        LOG_E("rename %s fail %d\n", mPath, errno);
    mEventTime = 0;
    mPath[0] = 0;
    LOG_I("========= End Event %d frames(image %d, gsnr %d, gyro %d =================\n", mHeader.frames,
          mHeader.images, mHeader.gsensors, mHeader.gyros);
    return renamed ? 1 : -1;
}
