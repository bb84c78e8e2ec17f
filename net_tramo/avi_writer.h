// AVI 1.0 files (RIFF "AVI " with an "idx1" index): one H.264 video stream, 16 kHz mono PCM
// audio and a text stream. Sizes and headers are patched when the file is closed.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <vector>

// The records below have no padding in their natural layout (checked by the size asserts), so
// they need no packing; they are written field by field, little-endian.

// AVI main header ("avih").
struct st_AVI_MAIN_HEADER {
    uint32_t micro_sec_per_frame;
    uint32_t max_bytes_per_sec;
    uint32_t padding_granularity;
    uint32_t flags;
    uint32_t total_frames;
    uint32_t initial_frames;
    uint32_t streams;
    uint32_t suggested_buffer_size;
    uint32_t width;
    uint32_t height;
    uint32_t reserved[4];
};
static_assert(sizeof(st_AVI_MAIN_HEADER) == 56, "avih is 56 bytes");

// AVI stream header ("strh").
struct StreamAviHeader {
    char fccType[4];
    char fccHandler[4];
    uint32_t flags;
    uint16_t priority;
    uint16_t language;
    uint32_t initial_frames;
    uint32_t scale;
    uint32_t rate;
    uint32_t start;
    uint32_t length;  // frames or chunks written
    uint32_t suggested_buffer_size;
    uint32_t quality;
    uint32_t sample_size;
    int16_t left, top, right, bottom;
};
static_assert(sizeof(StreamAviHeader) == 56, "strh is 56 bytes");

// One "idx1" entry.
struct st_AVI_INDEX_ENTRY {
    char id[4];
    uint32_t flags;
    uint32_t offset;  // from the "movi" fourcc
    uint32_t size;    // data length without padding
};
static_assert(sizeof(st_AVI_INDEX_ENTRY) == 16, "idx1 entries are 16 bytes");

constexpr uint32_t AVIF_HASINDEX = 0x10;  // main header flag
constexpr uint32_t AVIIF_KEYFRAME = 0x10;  // index entry flag
constexpr int AVI_INDEX_STEP = 4096;       // index entries allocated at a time
constexpr int AVI_FLUSH_BYTES = 0x100000;  // data written between flushes of the output

class AviFile;

// One RIFF chunk or list being written.
class Chunk {
public:
    explicit Chunk(AviFile* file) : mFile(file) {}
    // Starts a chunk at the current position: with a list type ("LIST", "RIFF") the list
    // fourcc, size 4 and `fourcc`; without, `fourcc` and size 0. 1, or 0 without an output.
    int New(const char* fourcc, const char* list = nullptr);
    // Writes the final size and pads an odd-sized chunk; 1, or 0 when already closed.
    int Close();
    // Goes to the chunk's data (start + 8); 1, or 0.
    int SeekBegin();
    int IsClosed() const { return mClosed; }
    long GetStart() const { return mStart; }

private:
    AviFile* mFile;
    char mFourcc[5] = {0};
    uint32_t mSize = 0;
    long mStart = 0;
    int mClosed = 1;  // a new chunk counts as closed
};

class AviStream {
public:
    // Kinds; their numbers are part of the interface.
    enum AviStreamType { AVI_STREAM_VIDEO = 0, AVI_STREAM_AUDIO = 1, AVI_STREAM_TEXT = 2 };

    AviStream(AviFile* file, int number, AviStreamType type);
    virtual ~AviStream() = default;

    // Writes the data of frame `index`: missing indexes before it become empty chunks of one
    // frame each. 1 written, 0 refused (an index below the frames already written, or a
    // write failure).
    int Write(int index, int key, const void* data, int length, int frames);
    // Rewrites the stream header in place, so its length is final; 1, or 0 without an output.
    int Close();

    int GetNumber() const { return mNumber; }
    AviStreamType GetType() const { return mType; }
    const StreamAviHeader& GetHeader() const { return mHeader; }

private:
    friend class AviFile;
    const char* Suffix() const;

    AviFile* mFile;
    int mNumber;
    Chunk mList;
    Chunk mHeaderChunk;  // "strh"
    StreamAviHeader mHeader;
    AviStreamType mType;
};

class AviFile {
public:
    AviFile();
    virtual ~AviFile();
    AviFile(const AviFile&) = delete;
    AviFile& operator=(const AviFile&) = delete;

    // Creates the file at a logical path; 1, or 0 when already open or not creatable.
    int Open(const char* path);
    // Writes to a stream the caller keeps; 1, or 0 when already open or `fp` is null.
    int Open(FILE* fp);
    // Finishes the file (lists, index, sizes, headers); 1, or 0 when not open or a write
    // failed.
    int Close();

    // Decoder configuration record from a length-prefixed key frame (a byte-stream frame
    // leaves it unset and gives 0); 0, or -1 when not found or already set.
    int UpdateExtraData(const char* frame, int length);
    int UpdateExtraData(const char* sps, int sps_length, const char* pps, int pps_length);

    // Streams are described in the header list, so they are made before the first data
    // chunk (null afterwards, or when not open). The file owns them.
    AviStream* CreateVideoStream(int width, int height, const char* fourcc, int rate);
    AviStream* CreateAudioStream();
    AviStream* CreateTextStream(int width, int height);

    // One data chunk "NNxx" of a stream; 0, or -1 (not open, bad arguments, the index could
    // not grow, or a write failure).
    int WriteStream(AviStream* stream, const char* suffix, unsigned flags, const void* data, int length,
                    int frames);

    // Little-endian writers and positions of the output; 1 or 0.
    int WriteU32(uint32_t value);
    int WriteU16(uint16_t value);
    int WriteBytes(const void* data, int length);
    long GetPosition();
    int SeekPosition(long position);

    bool IsOpen() const { return mFp != nullptr; }
    const st_AVI_MAIN_HEADER& GetMainHeader() const { return mMainHeader; }
    int GetIndexCount() const { return mIndexCount; }

private:
    friend class AviStream;
    AviStream* CreateStream(AviStream::AviStreamType type, const StreamAviHeader& header);
    int WriteStreamHeader(const StreamAviHeader& h);
    int WriteMainHeader();
    void Reset();

    FILE* mFp = nullptr;
    bool mOwnsFp = false;  // opened by path
    Chunk mRiff{this};
    Chunk mHdrl{this};
    Chunk mAvih{this};
    Chunk mMovi{this};
    bool mMoviStarted = false;
    st_AVI_MAIN_HEADER mMainHeader;
    std::vector<uint8_t> mExtraData;  // decoder configuration record
    st_AVI_INDEX_ENTRY* mIndex = nullptr;
    int mIndexCapacity = 0;
    int mIndexCount = 0;
    long mUnflushed = 0;  // bytes written since the last flush
    bool mWriteError = false;
    std::vector<std::unique_ptr<AviStream>> mStreams;
};
