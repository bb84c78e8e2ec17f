/*
 * Loads a PCM WAV file whole into one buffer and checks it before offering its samples. The chunk
 * objects are views into that buffer, with the RIFF chunk as root and its sub-chunks as a linked
 * list below it. Load builds and checks this tree, and the getters search it again on each call.
 * Any failure in Load releases both tree and buffer, after which the getters return null or zero.
 */
#include "wav_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board.h"
#include "dr_log.h"

namespace {
// The log lines of this module carry the source name "wav".
#define WAV_ERR(fmt, ...) \
    dr_log_printf("\33[32mErr (%s/%s:%d) " fmt "\n\33[39m", GetThreadName2(), "wav", __LINE__, ##__VA_ARGS__)

// Put together byte by byte, so neither alignment nor the host's byte order matters: 40 1F 00 00
// gives 0x1F40, or 8000. The last byte is cast before its shift, as it could overflow an int.
uint32_t le32(const char* p) {
    const unsigned char* u = (const unsigned char*)p;
    return u[0] | u[1] << 8 | u[2] << 16 | (uint32_t)u[3] << 24;
}
int le16(const char* p) {
    const unsigned char* u = (const unsigned char*)p;
    return u[0] | u[1] << 8;
}
}  // namespace

CChunkData::CChunkData(char* src, int len) {
    if (len < 8) {
        WAV_ERR("Size error");
        return;
    }
    uint32_t code = le32(src);
    uint32_t size = le32(src + 4);
    // The stated size must fit the given length exactly: a 44-byte file has to say 36. The sum is
    // taken in 64 bits so that a size near the 32-bit limit cannot wrap round and match.
    if ((int64_t)len != (int64_t)size + 8) {
        WAV_ERR("size is not matching %d, %d", (int)size, len - 8);
        return;
    }
    mFourCC = code;
    mSize = size;
    // Points into the caller's memory, which must outlive this object.
    mData = src + 8;
}

CChunkData::~CChunkData() {
    delete mChild;
    // Siblings are freed in a loop, not by recursion, so a file of many chunks cannot
    // exhaust the stack.
    CChunkData* next = mNext;
    while (next) {
        CChunkData* after = next->mNext;
        // Unlinked first, or the sibling's own destructor would free the rest of the list as well.
        next->mNext = nullptr;
        delete next;
        next = after;
    }
}

// Splits the range into child chunks, once per object. A bad size ends the walk but keeps the
// chunks found so far and still returns 0; fewer than 8 bytes left over are ignored.
int CChunkData::ParseChunk(char* src, int len) {
    if (mChild) {
        WAV_ERR("Already parsed");
        return -1;
    }
    CChunkData* last = nullptr;
    while (len >= 8) {
        // Read as signed, so a size of 2 GB or more turns negative and is refused.
        int64_t size = (int32_t)le32(src + 4);
        if (size < 0 || size > len - 8) {
            WAV_ERR("Invalid ChunkSize %d, %d", (int)size, len - 8);
            break;
        }
        CChunkData* c = new CChunkData(src, (int)size + 8);
        if (last)
            last->mNext = c;
        else
            mChild = c;
        last = c;
        int step = (int)size + 8;
        // A chunk of odd size is followed by a pad byte, so the next chunk starts even.
        if ((size & 1) && step < len) step++;
        // Size 5 with 20 bytes left steps 14, pad included. With just 13 left the pad is absent
        // and the step stays 13, so len ends at 0 and not below it.
        src += step;
        len -= step;
    }
    return 0;
}

CChunkData* CChunkData::FindChunk(uint32_t fourCC) {
    // Looks at direct children only; of several with the same code the first in the file wins.
    for (CChunkData* c = mChild; c; c = c->mNext)
        if (c->mFourCC == fourCC) return c;
    return nullptr;
}

CWavFile::CWavFile(const char* path) {
    if (!path) return;
    if (bsp_access(path, F_OK) != 0) {
        WAV_ERR("file access error %s", path);
        return;
    }
    int rc = Load(path);
    // A constructor cannot return the result, so a failed load shows only in the log and in the
    // empty getters.
    if (rc != 0) LOG_I("%s load result %d\n", path, rc);
}

CWavFile::~CWavFile() {
    Release();
}

void CWavFile::Release() {
    // Tree and buffer go together, since the chunks point into the buffer. The pointers are reset
    // so that Release can be repeated, as Load and the destructor do.
    delete mRoot;
    mRoot = nullptr;
    free(mBuffer);
    mBuffer = nullptr;
    mFrames = 0;
}

int CWavFile::CheckSamplingRate(int rate) {
    return (rate >= 8000 && rate <= 48000) ? 0 : -1;
}
int CWavFile::CheckNumOfCnannels(int channels) {
    return (channels == 1 || channels == 2) ? 0 : -1;
}
int CWavFile::CheckBytesPerSample(int bytes) {
    return (bytes == 1 || bytes == 2) ? 0 : -1;
}
int CWavFile::CheckBitsPerSample(int bits) {
    // Whole bytes are compared: 8 bits give 1, 16 give 2, and 24 give 3, which is refused.
    return CheckBytesPerSample(bits / 8);
}

int CWavFile::Load(const char* path) {
    Release();
    int fd = bsp_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        WAV_ERR("File open error %s", path);
        return -1;
    }
    off_t len = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    // Chunk lengths are held as int, which sets the upper limit.
    if (len < 0 || len > 0x7FFFFFFF) {
        bsp_close(fd);
        WAV_ERR("File read size is not matching %d, %d", 0, (int)len);
        return -1;
    }
    // An empty file still asks for one byte, so a null result can only mean that memory ran out;
    // the file is then turned down as too short for a chunk header.
    mBuffer = (char*)malloc(len > 0 ? (size_t)len : 1);
    ssize_t got = mBuffer ? bsp_read(fd, mBuffer, (size_t)len) : -1;
    bsp_close(fd);
    if (got != len) {
        WAV_ERR("File read size is not matching %d, %d", (int)got, (int)len);
        Release();
        return -1;
    }
    mRoot = new CChunkData(mBuffer, (int)len);
    auto fail = [this]() {
        Release();
        return -1;
    };
    if (mRoot->GetFourCC() != wav_fourcc("RIFF")) {
        WAV_ERR("NOT RIFF... %x", mRoot->GetFourCC());
        return fail();
    }
    if (mRoot->GetDataSize() < 4) {
        WAV_ERR("RIFF data size is less than 4... %d", mRoot->GetDataSize());
        return fail();
    }
    if (le32(mRoot->GetDataPtr()) != wav_fourcc("WAVE")) {
        WAV_ERR("NOT WAVE... %x", le32(mRoot->GetDataPtr()));
        return fail();
    }
    // The sub-chunks start after the 4-byte WAVE tag. The result is not needed: a damaged tail
    // matters only if it hides one of the two chunks looked up next.
    mRoot->ParseChunk(mRoot->GetDataPtr() + 4, mRoot->GetDataSize() - 4);
    CChunkData* fmt = mRoot->FindChunk(wav_fourcc("fmt "));
    CChunkData* data = mRoot->FindChunk(wav_fourcc("data"));
    if (!fmt || !data) {
        WAV_ERR("Can't find fmt or data chunk");
        return fail();
    }
    if (fmt->GetDataSize() < 16) {
        WAV_ERR("fmt chunk data size is less than 16 ... %d", fmt->GetDataSize());
        return fail();
    }
    const char* f = fmt->GetDataPtr();
    // Field offsets in the fmt chunk: format at 0 (1 is PCM), channels at 2, sample rate at 4,
    // bits per sample at 14. The 16-byte minimum above covers them.
    int format = le16(f);
    int channels = le16(f + 2);
    int rate = (int)le32(f + 4);
    int bits = le16(f + 14);
    if (format != 1) {
        WAV_ERR("audio format is not 1... %d", format);
        return fail();
    }
    if (CheckNumOfCnannels(channels) != 0) {
        WAV_ERR("numChannel is not valid... %d", channels);
        return fail();
    }
    if (CheckSamplingRate(rate) != 0) {
        WAV_ERR("sampleRate is not valid... %d", rate);
        return fail();
    }
    if (CheckBitsPerSample(bits) != 0) {
        WAV_ERR("bit per sample is not valid... %d", bits);
        return fail();
    }
    // A frame is one sample for each channel: 2 channels of 16 bits take 4 bytes, so 176400 data
    // bytes make 44100 frames. The checks above keep the divisor at 1 or more, and an incomplete
    // last frame is not counted.
    int frame_bytes = (channels * bits) / 8;
    mFrames = data->GetDataSize() / frame_bytes;
    if (mFrames < 1) return fail();
    return 0;
}

namespace {
// Null when nothing is loaded, which the getters below turn into 0. After a successful Load the
// chunk is known to hold the 16 bytes they read from.
const char* fmt_of(CChunkData* root) {
    CChunkData* f = root ? root->FindChunk(wav_fourcc("fmt ")) : nullptr;
    return f ? f->GetDataPtr() : nullptr;
}
}  // namespace

// The pointer lies inside mBuffer and is valid only until the next Load or Release.
char* CWavFile::GetData() const {
    CChunkData* d = mRoot ? mRoot->FindChunk(wav_fourcc("data")) : nullptr;
    return d ? d->GetDataPtr() : nullptr;
}

int CWavFile::GetDataSize() const {
    CChunkData* d = mRoot ? mRoot->FindChunk(wav_fourcc("data")) : nullptr;
    return d ? d->GetDataSize() : 0;
}

int CWavFile::GetChannels() const {
    const char* f = fmt_of(mRoot);
    return f ? le16(f + 2) : 0;
}
int CWavFile::GetSampleRate() const {
    const char* f = fmt_of(mRoot);
    return f ? (int)le32(f + 4) : 0;
}
int CWavFile::GetBitsPerSample() const {
    const char* f = fmt_of(mRoot);
    return f ? le16(f + 14) : 0;
}
