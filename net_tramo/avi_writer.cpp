/*
 * Writes an AVI file in one forward pass, then goes back to fill in what was unknown earlier.
 * Opening lays down the RIFF and header lists with a zeroed main header, and creating a stream
 * adds its description there. The first data chunk closes the header list and starts "movi", after
 * which streams are refused. Chunks are appended and counted and, once a video stream exists,
 * indexed in memory. Closing writes the index, patches sizes and headers and resets the object.
 * Chunks and streams share one output position, so code that seeks back must return before more is
 * appended.
 */
#include "avi_writer.h"

#include <stdlib.h>
#include <string.h>

#include "board.h"
#include "dbg.h"
#include "dr_log.h"
#include "mp4_clip_writer.h"

namespace {
void set_fourcc(char* dst, const char* src) {
    // Four characters, zero-filled after a shorter text.
    int i = 0;
    for (; src && i < 4 && src[i]; ++i) dst[i] = src[i];
    for (; i < 4; ++i) dst[i] = 0;
}
}  // namespace

// ---- Chunk --------------------------------------------------------------------------------

int Chunk::New(const char* fourcc, const char* list) {
    if (!mFile->IsOpen()) return 0;
    snprintf(mFourcc, sizeof mFourcc, "%.4s", fourcc);
    char id[4];
    mStart = mFile->GetPosition();
    if (list) {
        set_fourcc(id, list);
        mFile->WriteBytes(id, 4);
        mFile->WriteU32(4);
        set_fourcc(id, fourcc);
        mFile->WriteBytes(id, 4);
    } else {
        set_fourcc(id, fourcc);
        mFile->WriteBytes(id, 4);
        mFile->WriteU32(0);
    }
    mSize = 0;
    mClosed = 0;
    return 1;
}

int Chunk::Close() {
    if (mClosed) {
        LOG_E("parent chunk(%s) expire\n", mFourcc);
        dbg_print_trace();
        return 0;
    }
    long pos = mFile->GetPosition();
    // The 8 bytes are the chunk's id and size field, which a RIFF size leaves out. An "avih" chunk
    // started at 24 ends at 88, so 88 - 24 - 8 gives 56. For a list the type fourcc is counted.
    long size = pos - mStart - 8;
    if (size < 0) {
        LOG_E("invaid chunk size\n");
        size = 0;
    }
    mSize = (uint32_t)size;
    mFile->SeekPosition(mStart + 4);
    mFile->WriteU32(mSize);
    mFile->SeekPosition(pos);
    // RIFF readers step over a pad byte after an odd-sized chunk (a decoder configuration
    // record of odd length in "strf").
    if (mSize & 1) {
        uint8_t zero = 0;
        // The pad is not in mSize, but an enclosing list takes its size from the file position and
        // so includes it.
        mFile->WriteBytes(&zero, 1);
    }
    mClosed = 1;
    return 1;
}

int Chunk::SeekBegin() {
    return mFile->SeekPosition(mStart + 8);
}

// ---- AviStream ----------------------------------------------------------------------------

AviStream::AviStream(AviFile* file, int number, AviStreamType type)
    : mFile(file), mNumber(number), mList(file), mHeaderChunk(file), mType(type) {
    memset(&mHeader, 0, sizeof mHeader);
}

const char* AviStream::Suffix() const {
    switch (mType) {
    case AVI_STREAM_VIDEO: return "dc";
    case AVI_STREAM_AUDIO: return "wb";
    default: return "db";
    }
}

int AviStream::Write(int index, int key, const void* data, int length, int frames) {
    if (index < (int)mHeader.length) {
        LOG_E("invalid idx(%d) must be less or equal %d\n", index, (int)mHeader.length);
        return 0;
    }
    // WriteStream adds the frame count to mHeader.length, which ends the loop. With 3 frames
    // written and index 5, two empty chunks stand for frames 3 and 4, and the data then follows as
    // frame 5. The fillers carry no key flag. A failure here leaves those already written in
    // place.
    while ((int)mHeader.length < index)
        if (mFile->WriteStream(this, Suffix(), 0, nullptr, 0, 1) != 0) return 0;
    if (mFile->WriteStream(this, Suffix(), key ? AVIIF_KEYFRAME : 0, data, length, frames) != 0) return 0;
    return 1;
}

// WriteStream keeps mHeader current, and the position is restored so that appending can go on.
// Frames written after this call reach the header when AviFile::Close runs it again.
int AviStream::Close() {
    if (!mFile->IsOpen()) return 0;
    long pos = mFile->GetPosition();
    mHeaderChunk.SeekBegin();
    mFile->WriteStreamHeader(mHeader);
    mFile->SeekPosition(pos);
    return 1;
}

// ---- AviFile ------------------------------------------------------------------------------

AviFile::AviFile() {
    memset(&mMainHeader, 0, sizeof mMainHeader);
    // If this fails the capacity stays 0, and the first index entry makes WriteStream allocate
    // through realloc, which accepts a null pointer.
    mIndex = static_cast<st_AVI_INDEX_ENTRY*>(calloc(AVI_INDEX_STEP, sizeof(st_AVI_INDEX_ENTRY)));
    mIndexCapacity = mIndex ? AVI_INDEX_STEP : 0;
}

AviFile::~AviFile() {
    if (mFp) Close();
    free(mIndex);
}

int AviFile::WriteU32(uint32_t value) {
    uint8_t b[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
    return WriteBytes(b, 4);
}

int AviFile::WriteU16(uint16_t value) {
    uint8_t b[2] = {(uint8_t)value, (uint8_t)(value >> 8)};
    return WriteBytes(b, 2);
}

// A length of 0 succeeds without touching data, so the empty chunks may pass null. The first
// failure is logged and sets mWriteError, which lasts until Reset; callers here can ignore single
// results because WriteStream and Close report the flag.
int AviFile::WriteBytes(const void* data, int length) {
    if (!mFp || length < 0) return 0;
    if (length > 0 && fwrite(data, 1, (size_t)length, mFp) != (size_t)length) {
        if (!mWriteError) LOG_E("write fail %d byte\n", length);
        mWriteError = true;
        return 0;
    }
    return 1;
}

long AviFile::GetPosition() {
    return mFp ? ftell(mFp) : -1;
}

int AviFile::SeekPosition(long position) {
    return mFp && fseek(mFp, position, SEEK_SET) == 0 ? 1 : 0;
}

int AviFile::WriteStreamHeader(const StreamAviHeader& h) {
    int ok = WriteBytes(h.fccType, 4) & WriteBytes(h.fccHandler, 4) & WriteU32(h.flags) &
             WriteU16(h.priority) & WriteU16(h.language) & WriteU32(h.initial_frames) & WriteU32(h.scale) &
             WriteU32(h.rate) & WriteU32(h.start) & WriteU32(h.length) & WriteU32(h.suggested_buffer_size) &
             WriteU32(h.quality) & WriteU32(h.sample_size) & WriteU16((uint16_t)h.left) &
             WriteU16((uint16_t)h.top) & WriteU16((uint16_t)h.right) & WriteU16((uint16_t)h.bottom);
    return ok;
}

int AviFile::WriteMainHeader() {
    const st_AVI_MAIN_HEADER& h = mMainHeader;
    int ok = WriteU32(h.micro_sec_per_frame) & WriteU32(h.max_bytes_per_sec) & WriteU32(h.padding_granularity) &
             WriteU32(h.flags) & WriteU32(h.total_frames) & WriteU32(h.initial_frames) & WriteU32(h.streams) &
             WriteU32(h.suggested_buffer_size) & WriteU32(h.width) & WriteU32(h.height);
    for (int i = 0; i < 4; ++i) ok &= WriteU32(h.reserved[i]);
    return ok;
}

// The streams, the index buffer and the decoder configuration stay: stream pointers handed out
// remain valid until the next Open clears the list or the file object is destroyed.
void AviFile::Reset() {
    mFp = nullptr;
    mOwnsFp = false;
    mMoviStarted = false;
    mUnflushed = 0;
    mWriteError = false;
    mIndexCount = 0;
    memset(&mMainHeader, 0, sizeof mMainHeader);
}

int AviFile::Open(const char* path) {
    if (mFp) return 0;
    FILE* fp = path ? bsp_fopen(path, "wb") : nullptr;
    if (!fp) {
        LOG_E("file create fail %s\n", path ? path : "(null)");
        return 0;
    }
    // Cannot refuse, as mFp is null and fp is not. mOwnsFp must be set afterwards because this
    // call runs Reset, which clears it.
    Open(fp);
    mOwnsFp = true;
    return 1;
}

int AviFile::Open(FILE* fp) {
    if (mFp || !fp) return 0;
    Reset();
    mStreams.clear();
    mFp = fp;
    // In a fresh file RIFF starts at 0, the header list at 12 and "avih" at 24, with its data from
    // 32 to 88. The first two stay open so that later chunks fall inside them.
    mRiff.New("AVI ", "RIFF");
    mHdrl.New("hdrl", "LIST");
    mAvih.New("avih");
    // Holds the place of the main header, whose frame and stream counts are final at Close;
    // WriteMainHeader must write exactly as many bytes.
    uint8_t zeros[sizeof(st_AVI_MAIN_HEADER)] = {0};
    WriteBytes(zeros, sizeof zeros);
    mAvih.Close();
    return 1;
}

AviStream* AviFile::CreateStream(AviStream::AviStreamType type, const StreamAviHeader& header) {
    if (!mFp) return nullptr;
    if (mMoviStarted || mHdrl.IsClosed()) {
        LOG_E("stream after the first data chunk\n");
        return nullptr;
    }
    if (mStreams.size() >= 100) {  // stream numbers are two digits in the chunk ids
        LOG_E("too many streams\n");
        return nullptr;
    }
    mStreams.emplace_back(new AviStream(this, (int)mStreams.size(), type));
    AviStream* s = mStreams.back().get();
    mMainHeader.streams = (uint32_t)mStreams.size();
    s->mHeader = header;

    s->mList.New("strl", "LIST");
    s->mHeaderChunk.New("strh");
    WriteStreamHeader(s->mHeader);
    s->mHeaderChunk.Close();

    Chunk strn(this);
    strn.New("strn");
    switch (type) {
    // The counts include the terminating zero; the text name has a second zero to make it 6 bytes.
    case AviStream::AVI_STREAM_VIDEO: WriteBytes("video", 6); break;
    case AviStream::AVI_STREAM_AUDIO: WriteBytes("audio", 6); break;
    case AviStream::AVI_STREAM_TEXT: WriteBytes("text\0", 6); break;
    default: WriteBytes("unknown", 8); break;
    }
    strn.Close();

    Chunk strf(this);
    strf.New("strf");
    switch (type) {
    case AviStream::AVI_STREAM_VIDEO:
        // The 40 covers the fields up to the five zeros below: 4+4+4+2+2+4+20. The configuration
        // record after them counts in the chunk size but not here.
        WriteU32(40);  // bitmap header size
        WriteU32((uint32_t)(header.right - header.left));
        WriteU32((uint32_t)(header.bottom - header.top));
        WriteU16(1);   // planes
        WriteU16(24);  // bits per pixel
        WriteBytes(header.fccHandler, 4);
        for (int i = 0; i < 5; ++i) WriteU32(0);
        // The record must be set before the stream is created; setting it later does not change
        // this file.
        if (!mExtraData.empty()) WriteBytes(mExtraData.data(), (int)mExtraData.size());
        break;
    case AviStream::AVI_STREAM_AUDIO:
        WriteU16(1);  // PCM
        WriteU16(1);  // channels
        WriteU32(16000);
        WriteU32(32000);
        WriteU16(2);   // block align
        WriteU16(16);  // bits per sample
        WriteU16(0);   // extra size
        break;
    default:
        WriteU32(4);
        break;
    }
    strf.Close();
    s->mList.Close();
    return s;
}

AviStream* AviFile::CreateVideoStream(int width, int height, const char* fourcc, int rate) {
    StreamAviHeader h;
    memset(&h, 0, sizeof h);
    set_fourcc(h.fccType, "vids");
    set_fourcc(h.fccHandler, fourcc);
    h.scale = 1;
    h.rate = (uint32_t)rate;
    h.suggested_buffer_size = (uint32_t)(width * height * 2);
    h.right = (int16_t)width;
    h.bottom = (int16_t)height;
    AviStream* s = CreateStream(AviStream::AVI_STREAM_VIDEO, h);
    if (!s) return nullptr;
    mMainHeader.micro_sec_per_frame = 10000;
    mMainHeader.max_bytes_per_sec = 0;
    mMainHeader.padding_granularity = 0;
    mMainHeader.suggested_buffer_size = 0x8000;
    // Set here alone, so a file without a video stream gets no index. The main header fields are
    // held in memory until Close writes them.
    mMainHeader.flags = AVIF_HASINDEX;
    mMainHeader.width = (uint32_t)width;
    mMainHeader.height = (uint32_t)height;
    mIndexCount = 0;  // a fresh index
    return s;
}

AviStream* AviFile::CreateAudioStream() {
    StreamAviHeader h;
    memset(&h, 0, sizeof h);
    set_fourcc(h.fccType, "auds");
    h.scale = 1;
    h.rate = 16000;
    h.suggested_buffer_size = 2;
    return CreateStream(AviStream::AVI_STREAM_AUDIO, h);
}

AviStream* AviFile::CreateTextStream(int width, int height) {
    StreamAviHeader h;
    memset(&h, 0, sizeof h);
    set_fourcc(h.fccType, "txts");
    set_fourcc(h.fccHandler, "DRAW");
    h.scale = 1;
    h.rate = 1;
    h.suggested_buffer_size = 260;
    h.right = (int16_t)width;
    h.bottom = (int16_t)(height + 20);
    return CreateStream(AviStream::AVI_STREAM_TEXT, h);
}

int AviFile::WriteStream(AviStream* stream, const char* suffix, unsigned flags, const void* data, int length,
                         int frames) {
    if (!mFp || !stream || !suffix || length < 0 || (length > 0 && !data)) return -1;
    if (!mMoviStarted) {
        mHdrl.Close();
        mMovi.New("movi", "LIST");
        mMoviStarted = true;
    }
    char id[5];
    snprintf(id, sizeof id, "%02d%.2s", stream->mNumber, suffix);
    long start = GetPosition();
    WriteBytes(id, 4);
    WriteU32((uint32_t)length);
    WriteBytes(data, length);
    if (length & 1) {
        uint8_t zero = 0;
        WriteBytes(&zero, 1);
    }
    if (mMainHeader.flags & AVIF_HASINDEX) {
        if (mIndexCount == mIndexCapacity) {
            // Kept apart from mIndex so that a failed realloc leaves the old entries for Close to
            // write.
            void* grown = realloc(mIndex, (size_t)(mIndexCapacity + AVI_INDEX_STEP) * sizeof(st_AVI_INDEX_ENTRY));
            if (!grown) {
                LOG_E("index grow fail %d\n", mIndexCapacity);
                return -1;
            }
            mIndex = static_cast<st_AVI_INDEX_ENTRY*>(grown);
            mIndexCapacity += AVI_INDEX_STEP;
        }
        st_AVI_INDEX_ENTRY& e = mIndex[mIndexCount++];
        memcpy(e.id, id, 4);
        e.flags = flags;
        // The list starts at its id, 8 bytes before the "movi" fourcc. The first data chunk begins
        // 12 bytes after that start, giving an offset of 4.
        e.offset = (uint32_t)(start - mMovi.GetStart() - 8);
        e.size = (uint32_t)length;
    }
    // Empty gap chunks count here too. The main header's total is in video frames, the stream's
    // own length in whatever unit its writer passes.
    if (stream->mType == AviStream::AVI_STREAM_VIDEO) mMainHeader.total_frames += (uint32_t)frames;
    stream->mHeader.length += (uint32_t)frames;
    mUnflushed += 8 + length + (length & 1);
    if (mUnflushed > AVI_FLUSH_BYTES) {
        fflush(mFp);
        mUnflushed = 0;
    }
    return mWriteError ? -1 : 0;
}

int AviFile::Close() {
    if (!mFp) return 0;
    if (!mHdrl.IsClosed()) mHdrl.Close();
    // A file without data still gets its (empty) "movi" list: readers require one.
    if (!mMoviStarted) {
        mMovi.New("movi", "LIST");
        mMoviStarted = true;
    }
    if (!mMovi.IsClosed()) mMovi.Close();
    if (mMainHeader.flags & AVIF_HASINDEX) {
        // The index comes after "movi" but inside RIFF, so RIFF is closed after it to take it into
        // its size. Three entries make 48 bytes of data.
        Chunk idx1(this);
        idx1.New("idx1");
        for (int i = 0; i < mIndexCount; ++i) {
            const st_AVI_INDEX_ENTRY& e = mIndex[i];
            WriteBytes(e.id, 4);
            WriteU32(e.flags);
            WriteU32(e.offset);
            WriteU32(e.size);
        }
        idx1.Close();
    }
    mRiff.Close();
    long end = GetPosition();
    mAvih.SeekBegin();
    WriteMainHeader();
    // Stream lengths are final now, also for a stream its writer did not close.
    for (auto& s : mStreams) s->Close();
    SeekPosition(end);
    if (fflush(mFp) != 0) mWriteError = true;
    bool ok = !mWriteError && !ferror(mFp);
    if (mOwnsFp && fclose(mFp) != 0) ok = false;
    if (!ok) LOG_E("avi file write fail\n");
    // Runs after a failure too, so the object can be opened again. It has to come last, since the
    // streams need mFp to rewrite their headers.
    Reset();
    return ok ? 1 : 0;
}

int AviFile::UpdateExtraData(const char* frame, int length) {
    const uint8_t* f = reinterpret_cast<const uint8_t*>(frame);
    if (!f || length <= 0) return -1;
    // Byte-stream frames carry their parameter sets in band.
    if (h264_is_byte_stream(f, length)) return 0;
    st_H264_NAL sps, pps;
    if (h264_find_parameter_sets(f, length, &sps, &pps) != 0) return -1;
    return avc_config_set(&mExtraData, f + sps.offset, sps.length, f + pps.offset, pps.length);
}

int AviFile::UpdateExtraData(const char* sps, int sps_length, const char* pps, int pps_length) {
    return avc_config_set(&mExtraData, reinterpret_cast<const uint8_t*>(sps), sps_length,
                          reinterpret_cast<const uint8_t*>(pps), pps_length);
}
