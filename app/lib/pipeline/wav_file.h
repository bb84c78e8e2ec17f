// WAV prompt files: a RIFF chunk parser over a file read whole into memory, and the checks a
// prompt file must pass.
#pragma once

#include <stdint.h>

class CChunkData {
public:
    // A chunk over len bytes at src (its 8-byte head, then its data); empty when the length
    // does not match the head's size.
    CChunkData(char* src, int len);
    ~CChunkData();
    CChunkData(const CChunkData&) = delete;
    CChunkData& operator=(const CChunkData&) = delete;

    // Splits len bytes at src into child chunks; 0, or -1 when already parsed.
    int ParseChunk(char* src, int len);
    // The first child with that code, or nullptr.
    CChunkData* FindChunk(uint32_t fourCC);
    uint32_t GetFourCC() const { return mFourCC; }
    char* GetDataPtr() const { return mData; }
    int GetDataSize() const { return (int)mSize; }

private:
    uint32_t mFourCC = 0;
    uint32_t mSize = 0;
    char* mData = nullptr;
    CChunkData* mChild = nullptr;
    CChunkData* mNext = nullptr;
};

// Four-character code as the four bytes stand in the file.
constexpr uint32_t wav_fourcc(const char (&s)[5]) {
    return (uint32_t)(unsigned char)s[0] | (uint32_t)(unsigned char)s[1] << 8 |
           (uint32_t)(unsigned char)s[2] << 16 | (uint32_t)(unsigned char)s[3] << 24;
}

class CWavFile {
public:
    // With a path that exists the file is loaded at once (failures logged).
    explicit CWavFile(const char* path = nullptr);
    ~CWavFile();
    CWavFile(const CWavFile&) = delete;
    CWavFile& operator=(const CWavFile&) = delete;

    // 0, or -1 with the object empty again.
    int Load(const char* path);
    // The "data" chunk's bytes, or nullptr when not loaded.
    char* GetData() const;
    int GetDataSize() const;
    int GetNumOfFrames() const { return mFrames; }
    int GetChannels() const;
    int GetSampleRate() const;
    int GetBitsPerSample() const;

    static int CheckSamplingRate(int rate);
    static int CheckNumOfCnannels(int channels);
    static int CheckBitsPerSample(int bits);
    static int CheckBytesPerSample(int bytes);

private:
    void Release();
    char* mBuffer = nullptr;
    CChunkData* mRoot = nullptr;
    int mFrames = 0;
};
