/*
 * Makes MP4 clips from H.264 or JPEG pictures with libavformat, written to an unlinked temporary
 * file that a custom AVIOContext reaches through its descriptor. For H.264 the decoder
 * configuration must be set first through UpdateExtraData, because Initialize refuses to start
 * without it and copies it into the stream. AddVideoFrame then turns each frame into one packet,
 * and Detach writes the index and hands the clip over as a descriptor or a heap block. mPacket
 * marks the phase: it exists only between a written header and Finish, so Close knows whether an
 * index is still due.
 */
#include "mp4_clip_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "board.h"
#include "dr_log.h"

// ---- H.264 helpers ------------------------------------------------------------------------

namespace {
// The type is in the low five bits of the first byte: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS). -1
// for an empty unit, whose first byte must not be read.
int nal_type(const uint8_t* frame, const st_H264_NAL& nal) {
    return nal.length > 0 ? frame[nal.offset] & 0x1F : -1;
}
uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
// Length-prefixed units from the start while their prefix begins below `limit`; stops at a
// prefix that runs past the frame (returns false then).
bool length_prefixed_units(const uint8_t* frame, int length, int limit, std::vector<st_H264_NAL>* units) {
    int off = 0;
    while (off < limit && off + 4 <= length) {
        uint32_t n = be32(frame + off);
        // The loop condition keeps length - off - 4 from going negative, so the unsigned
        // comparison holds and also refuses a prefix too large for the int cast below.
        if (n == 0 || n > (uint32_t)(length - off - 4)) return false;
        units->push_back({off + 4, (int)n});
        off += 4 + (int)n;
    }
    return true;
}
}  // namespace

bool h264_is_byte_stream(const uint8_t* frame, int length) {
    return length >= 4 && frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 1;
}

// Splits at each 00 00 01. `code_offsets`, when given, gets the place of each unit's start code,
// one preceding zero byte included, and stays parallel to the units. For 00 00 00 01 67 AA 00 00
// 01 68 BB the units are {4, 2} and {9, 2}, the code offsets 0 and 6.
std::vector<st_H264_NAL> h264_byte_stream_units(const uint8_t* frame, int length,
                                                std::vector<int>* code_offsets) {
    std::vector<st_H264_NAL> units;
    int unit_start = -1;
    auto finish = [&](int end) {
        // Zero bytes before a start code (or at the end) are trailing zeros, not unit data.
        while (end > unit_start && frame[end - 1] == 0) --end;
        if (end > unit_start) {
            units.push_back({unit_start, end - unit_start});
        } else if (code_offsets && !code_offsets->empty()) {
            // The unit was empty, so the offset of its start code goes too; otherwise the later
            // offsets would belong to the wrong units. finish runs before the next code is pushed,
            // so the last entry is the right one.
            code_offsets->pop_back();
        }
    };
    for (int i = 0; i + 3 <= length; ++i) {
        if (frame[i] != 0 || frame[i + 1] != 0 || frame[i + 2] != 1) continue;
        if (unit_start >= 0) finish(i);
        if (code_offsets) code_offsets->push_back(i > 0 && frame[i - 1] == 0 ? i - 1 : i);
        unit_start = i + 3;
        i += 2;
    }
    if (unit_start >= 0) finish(length);
    return units;
}

// Takes the first SPS and the first PPS that begin within H264_PARAM_SEARCH_BYTES, in either
// framing. The results are offsets into `frame`; on -1 one of them may still be set.
int h264_find_parameter_sets(const uint8_t* frame, int length, st_H264_NAL* sps, st_H264_NAL* pps) {
    *sps = {0, 0};
    *pps = {0, 0};
    std::vector<st_H264_NAL> units;
    if (h264_is_byte_stream(frame, length)) {
        std::vector<int> codes;
        std::vector<st_H264_NAL> all = h264_byte_stream_units(frame, length, &codes);
        for (size_t i = 0; i < all.size(); ++i)
            if (codes[i] < H264_PARAM_SEARCH_BYTES) units.push_back(all[i]);
    } else if (frame && length > 0) {
        length_prefixed_units(frame, length, H264_PARAM_SEARCH_BYTES, &units);
    }
    for (const st_H264_NAL& u : units) {
        int type = nal_type(frame, u);
        if (type == H264_NAL_SPS && sps->length == 0) *sps = u;
        if (type == H264_NAL_PPS && pps->length == 0) *pps = u;
    }
    // The PPS ends at its last non-zero byte.
    while (pps->length > 0 && frame[pps->offset + pps->length - 1] == 0) --pps->length;
    if (sps->length == 0 || pps->length == 0) {
        LOG_E("Can't found sps(%p) pps(%p)\n", sps->length ? (const void*)(frame + sps->offset) : nullptr,
              pps->length ? (const void*)(frame + pps->offset) : nullptr);
        return -1;
    }
    return 0;
}

// Builds the avcC record of an MP4 video track: 11 fixed bytes plus both sets, so an SPS of 22 and
// a PPS of 4 bytes give 37. The sets come without start code or length prefix. A second call fails
// and leaves the first record in place.
int avc_config_set(std::vector<uint8_t>* record, const uint8_t* sps, int sps_length,
                   const uint8_t* pps, int pps_length) {
    if (!record->empty()) {
        LOG_E("Already set extra data\n");
        return -1;
    }
    // The record takes profile, compatibility and level from the three bytes after the SPS
    // header, and 16-bit lengths.
    if (!sps || !pps || sps_length < 4 || pps_length < 1 || sps_length > 0xFFFF || pps_length > 0xFFFF) {
        LOG_E("invalid sps(%d) pps(%d) length\n", sps_length, pps_length);
        return -1;
    }
    std::vector<uint8_t>& r = *record;
    r.reserve(11 + sps_length + pps_length);
    r.push_back(1);  // configuration version
    r.insert(r.end(), sps + 1, sps + 4);
    // The low two bits hold the length size minus one, so this must match the four-byte prefixes
    // AddVideoFrame puts before the units.
    r.push_back(0xFF);  // 4-byte NAL lengths
    r.push_back(0xE1);  // one SPS
    r.push_back((uint8_t)(sps_length >> 8));
    r.push_back((uint8_t)sps_length);
    r.insert(r.end(), sps, sps + sps_length);
    r.push_back(1);  // one PPS
    r.push_back((uint8_t)(pps_length >> 8));
    r.push_back((uint8_t)pps_length);
    r.insert(r.end(), pps, pps + pps_length);

    std::string hex;
    char b[4];
    for (uint8_t c : r) {
        if (hex.size() + 3 > 4096) break;
        snprintf(b, sizeof b, "%02X ", c);
        hex += b;
    }
    LOG_I("h264 extra data : %s\n", hex.c_str());
    return 0;
}

// ---- temporary-file protocol ----------------------------------------------------------------

int register_tmp_file_protocol() {
    return 0;
}

// Creates a file from a template ending in XXXXXX and returns its open descriptor, or a negative
// errno. Only a name already taken is tried again, up to 100 times; O_EXCL makes sure that an
// existing file or link is never opened.
int file_open(const char* path_template) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = path_template ? path_template : "";
    if (name.size() < 6 || name.compare(name.size() - 6, 6, "XXXXXX") != 0) return -EINVAL;
    int fd = -1;
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        uint8_t rnd[6];
        if (getrandom(rnd, sizeof rnd, 0) != (ssize_t)sizeof rnd) return -EIO;
        for (int i = 0; i < 6; ++i) name[name.size() - 6 + i] = kChars[rnd[i] % (sizeof kChars - 1)];
        fd = bsp_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        err = fd < 0 ? errno : 0;
    }
    LOG_T("%s/%s : %d\n", path_template, name.c_str(), fd);
    if (fd < 0) return -err;
    // Unlinked at once: the clip lives only as long as its descriptors, so /tmp (RAM) never
    // fills with clips already mailed or left by a crash.
    if (bsp_unlink(name.c_str()) != 0) LOG_E("unlink %s errno %d\n", name.c_str(), errno);
    return fd;
}

void mp4_log_callback(void* context, int level, const char* format, va_list arguments) {
    (void)context;
    if (level > av_log_get_level()) return;
    char line[8192];
    int n = vsnprintf(line, sizeof line, format, arguments);
    if (n < 0) return;
    size_t len = strlen(line);
    while (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    LOG_I("av log : %s\n", line);
}

// ---- output over our descriptor ---------------------------------------------------------------

namespace {
constexpr int kIoBufferSize = 64 * 1024;

// avio expects the whole buffer written or an error, so a short write goes on where it stopped. A
// write of 0 bytes counts as EIO, since trying again could loop forever.
int io_write(void* opaque, uint8_t* buf, int size) {
    int fd = *static_cast<int*>(opaque);
    int done = 0;
    while (done < size) {
        ssize_t n = bsp_write(fd, buf + done, (size_t)(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
        done += (int)n;
    }
    return done;
}

int io_read(void* opaque, uint8_t* buf, int size) {
    int fd = *static_cast<int*>(opaque);
    ssize_t n = bsp_read(fd, buf, (size_t)size);
    if (n < 0) return AVERROR(errno);
    return n == 0 ? AVERROR_EOF : (int)n;
}

int64_t io_seek(void* opaque, int64_t offset, int whence) {
    int fd = *static_cast<int*>(opaque);
    // This asks for the file size and must not move the position. AVSEEK_FORCE is only a hint and
    // is masked out before lseek sees the value.
    if (whence & AVSEEK_SIZE) {
        struct stat st;
        return fstat(fd, &st) == 0 ? (int64_t)st.st_size : AVERROR(errno);
    }
    off_t r = lseek(fd, (off_t)offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : (int64_t)r;
}

std::once_flag g_log_once;
}  // namespace

// ---- CMP4File -----------------------------------------------------------------------------

CMP4File::CMP4File() {
    // Process-wide settings of the library: set once, so two threads making clips never race.
    std::call_once(g_log_once, [] {
        av_log_set_level(99);
        av_log_set_callback(mp4_log_callback);
    });
}

CMP4File::~CMP4File() {
    Close();
}

int CMP4File::UpdateExtraData(const char* frame, int length) {
    st_H264_NAL sps, pps;
    const uint8_t* f = reinterpret_cast<const uint8_t*>(frame);
    if (!f || length <= 0 || h264_find_parameter_sets(f, length, &sps, &pps) != 0) return -1;
    return avc_config_set(&mExtraData, f + sps.offset, sps.length, f + pps.offset, pps.length);
}

int CMP4File::UpdateExtraData(const char* sps, int sps_length, const char* pps, int pps_length) {
    return avc_config_set(&mExtraData, reinterpret_cast<const uint8_t*>(sps), sps_length,
                          reinterpret_cast<const uint8_t*>(pps), pps_length);
}

const uint8_t* CMP4File::GetExtraData(int* length) const {
    if (length) *length = (int)mExtraData.size();
    return mExtraData.empty() ? nullptr : mExtraData.data();
}

int CMP4File::SetVideoStream(int width, int height, int fps) {
    mStream = avformat_new_stream(mFormat, nullptr);
    if (!mStream) {
        LOG_E("video stream null\n");
        return -1;
    }
    AVCodecParameters* par = mStream->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = mJpeg ? AV_CODEC_ID_MJPEG : AV_CODEC_ID_H264;
    par->width = width;
    par->height = height;
    par->format = mJpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    par->color_range = mJpeg ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    mStream->time_base = AVRational{1, fps};
    if (!mExtraData.empty()) {
        // Must come from the av_malloc family because the codec parameters free it, and needs
        // zeroed padding, since libav readers may run past the end.
        par->extradata = static_cast<uint8_t*>(av_mallocz(mExtraData.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata) return -1;
        memcpy(par->extradata, mExtraData.data(), mExtraData.size());
        par->extradata_size = (int)mExtraData.size();
    }
    return 0;
}

// Close cleans up after a partial start: it releases whatever is set and writes an index only when
// mPacket exists. The packet is therefore allocated last, once the header is written.
int CMP4File::Initialize(int width, int height, int fps) {
    if (mFormat) {
        LOG_E("already initialized\n");
        return -1;
    }
    if (width <= 0 || height <= 0 || fps <= 0) {
        LOG_E("invalid size %dx%d fps %d\n", width, height, fps);
        return -1;
    }
    if (mExtraData.empty() && !mJpeg) {
        // Without the decoder configuration no player can decode the clip.
        LOG_E("no h264 extra data\n");
        return -1;
    }
    const AVOutputFormat* fmt = av_guess_format("mp4", nullptr, nullptr);
    if (!fmt || avformat_alloc_output_context2(&mFormat, fmt, nullptr, nullptr) < 0 || !mFormat) {
        LOG_E("mp4 format context fail\n");
        mFormat = nullptr;
        return -1;
    }
    mFps = fps;
    mFrames = 0;
    if (SetVideoStream(width, height, fps) != 0) {
        Close();
        return -1;
    }
    if (fmt->flags & AVFMT_NOFILE) {
        LOG_I("FMT NO FILE\n");
    } else {
        int fd = file_open(MP4_TMP_TEMPLATE);
        uint8_t* buffer = fd >= 0 ? static_cast<uint8_t*>(av_malloc(kIoBufferSize)) : nullptr;
        // Set before avio_alloc_context, whose callbacks read the descriptor through &mFd; this
        // object must therefore not move while mIo exists.
        if (fd >= 0) mFd = fd;
        if (buffer) mIo = avio_alloc_context(buffer, kIoBufferSize, 1, &mFd, io_read, io_write, io_seek);
        if (!mIo) {
            // The buffer belongs to mIo only once that exists, so here it is still ours to free;
            // av_free accepts null.
            av_free(buffer);
            LOG_E("file open error\n");
            Close();
            return -1;
        }
        mFormat->pb = mIo;
        mFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    int r = avformat_write_header(mFormat, nullptr);
    if (r < 0) {
        LOG_E("Write header fail %d\n", r);
        Close();
        return -1;
    }
    mPacket = av_packet_alloc();
    if (!mPacket) {
        Close();
        return -1;
    }
    return 0;
}

int CMP4File::InitializeJpeg(int width, int height, int fps) {
    if (mFormat) {
        LOG_E("already initialized\n");
        return -1;
    }
    // Set first: Initialize reads it to go without H.264 extra data, and SetVideoStream to choose
    // the codec. A failure takes it back.
    mJpeg = true;
    int r = Initialize(width, height, fps);
    if (r != 0) mJpeg = false;
    return r;
}

int CMP4File::AddVideoFrame(const void* data, int length, int key) {
    if (!mFormat || !mPacket) {
        LOG_E("not initialized\n");
        return -1;
    }
    const uint8_t* f = static_cast<const uint8_t*>(data);
    if (!f || length <= 0) return -1;
    if (mJpeg) key = 1;  // every JPEG picture stands alone
    // A decoder cannot start on a frame that refers to earlier ones. Such frames return 0 and are
    // not counted, so the clip's time starts at the key frame.
    if (mFrames == 0 && !key) {
        LOG_I("skip frame before the first key frame\n");
        return 0;
    }

    mPacketData.clear();
    int skipped = 0;
    if (mJpeg) {
        // A JPEG picture goes in whole.
        if (length < 2 || f[0] != 0xFF || f[1] != 0xD8) {
            LOG_E("no jpeg picture in frame of %d byte\n", length);
            return -1;
        }
        mPacketData.assign(f, f + length);
    } else if (h264_is_byte_stream(f, length)) {
        // Every start code becomes its unit's big-endian length, so that start codes never
        // stay inside a unit (the decoder would then lose the units after them).
        std::vector<int> codes;
        std::vector<st_H264_NAL> units = h264_byte_stream_units(f, length, &codes);
        bool leading = true;
        for (size_t i = 0; i < units.size(); ++i) {
            const st_H264_NAL& u = units[i];
            int type = nal_type(f, u);
            // The stream's extra data already holds the sets, so those at the front are left out;
            // behind the first other unit they are kept. Of the units 67, 68 and 65 only the last
            // goes into the packet, as its length and its bytes.
            if (leading && (type == H264_NAL_SPS || type == H264_NAL_PPS)) {
                skipped = i + 1 < units.size() ? codes[i + 1] : length;
                continue;
            }
            leading = false;
            LOG_I("update nal %2d, size %d\n", u.offset, u.length);
            size_t at = mPacketData.size();
            mPacketData.resize(at + 4 + u.length);
            put_be32(&mPacketData[at], (uint32_t)u.length);
            memcpy(&mPacketData[at + 4], f + u.offset, (size_t)u.length);
        }
    } else {
        // The frame already has the wanted form, so leading SPS and PPS are passed over and the
        // rest is copied unchanged.
        int off = 0;
        while (off + 4 <= length) {
            uint32_t n = be32(f + off);
            if (n == 0 || n > (uint32_t)(length - off - 4)) break;
            int type = f[off + 4] & 0x1F;
            if (type != H264_NAL_SPS && type != H264_NAL_PPS) break;
            off += 4 + (int)n;
        }
        skipped = off;
        mPacketData.assign(f + off, f + length);
    }
    LOG_I("skip sps or pps %d byte\n", skipped);
    if (mPacketData.empty()) {
        LOG_E("no picture data in frame of %d byte\n", length);
        return -1;
    }
    mPacketData.resize(mPacketData.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);

    av_packet_unref(mPacket);
    mPacket->data = mPacketData.data();
    mPacket->size = (int)mPacketData.size() - AV_INPUT_BUFFER_PADDING_SIZE;
    mPacket->stream_index = mStream->index;
    mPacket->flags = key ? AV_PKT_FLAG_KEY : 0;
    // Frame n is shown at n / fps: the muxer needs time stamps to place the samples.
    mPacket->pts = mPacket->dts = mFrames;
    mPacket->duration = 1;
    // The header may have set another time base than 1/fps. With 1/15360, frame 3 at 30 fps goes
    // from 3 to 1536, both 0.1 s.
    av_packet_rescale_ts(mPacket, AVRational{1, mFps}, mStream->time_base);
    int r = av_write_frame(mFormat, mPacket);
    // The packet only borrows mPacketData, which the next frame overwrites, so no pointer to it
    // may stay behind.
    mPacket->data = nullptr;
    mPacket->size = 0;
    if (r < 0) {
        LOG_E("write frame fail %d\n", r);
        return -1;
    }
    ++mFrames;
    return 0;
}

// Runs once per clip: with mPacket gone, Close does not call it again and AddVideoFrame refuses
// frames, even when the trailer failed.
int CMP4File::Finish() {
    av_packet_free(&mPacket);  // also marks the clip finished
    int r = av_write_trailer(mFormat);
    if (r < 0) {
        LOG_E("write trailer fail %d\n", r);
        return -1;
    }
    if (mIo) {
        // The last bytes may still be in the avio buffer and must reach the file before it is read
        // or handed out. The stored error also shows a write that failed earlier.
        avio_flush(mIo);
        if (mIo->error < 0) {
            LOG_E("write fail %d\n", mIo->error);
            return -1;
        }
    }
    return 0;
}

// The caller owns the returned descriptor. It is a duplicate, so the unlinked file outlives Close,
// and it shares the file position, which is not rewound here. On failure the clip is gone too.
int CMP4File::Detach() {
    if (!mFormat || mFd < 0) return -1;
    // Close-on-exec: programs the service runs never inherit a clip.
    int fd = Finish() == 0 ? fcntl(mFd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) LOG_E("detach fail\n");
    Close();
    return fd;
}

// The caller releases the block with free(). Null on failure, with `size` left at 0; a started
// clip is closed either way.
char* CMP4File::Detach(int* size) {
    if (size) *size = 0;
    if (!mFormat || mFd < 0) return nullptr;
    char* block = nullptr;
    if (Finish() == 0) {
        struct stat st;
        off_t total = fstat(mFd, &st) == 0 ? st.st_size : -1;
        LOG_I("stream size %d byte\n", (int)total);
        if (total >= 0 && total < INT32_MAX && lseek(mFd, 0, SEEK_SET) == 0) {
            // malloc(0) may return null, which means failure here, so at least one byte is asked
            // for.
            block = static_cast<char*>(malloc(total > 0 ? (size_t)total : 1));
            off_t done = 0;
            while (block && done < total) {
                ssize_t n = bsp_read(mFd, block + done, (size_t)(total - done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += n;
            }
            if (block && done != total) {
                free(block);
                block = nullptr;
            }
        }
        if (block && size) *size = (int)total;
    }
    if (!block) LOG_E("detach fail\n");
    Close();
    return block;
}

// Can be called at any stage and more than once, since each member is cleared as it is released.
// The index is written while mIo and mFd are still there.
void CMP4File::Close() {
    if (mFormat && mPacket) Finish();  // header written: the clip gets its index
    av_packet_free(&mPacket);
    if (mIo) {
        // Freed through mIo because libavformat may have replaced the buffer Initialize allocated;
        // avio_context_free does not free it.
        av_freep(&mIo->buffer);
        avio_context_free(&mIo);
    }
    if (mFormat) {
        mFormat->pb = nullptr;
        avformat_free_context(mFormat);
        mFormat = nullptr;
    }
    mStream = nullptr;
    if (mFd >= 0) {
        bsp_close(mFd);
        mFd = -1;
    }
}
