// A growable memory buffer that collects bytes unchanged or passes them through zlib (raw
// deflate, gzip, raw inflate, gunzip). The fleet calls compress request bodies with it and the
// HTTP callbacks collect (and decompress) response bodies in it.
#pragma once

#include <zlib.h>

// Modes; the numbers are part of the callers' contract.
enum {
    GZ_MODE_COPY = 0,
    GZ_MODE_DEFLATE = 1,  // raw deflate, no header or trailer
    GZ_MODE_INFLATE = 2,  // raw inflate
    GZ_MODE_GZIP = 3,
    GZ_MODE_GUNZIP = 4,
};

class CGZStream {
public:
    static constexpr int kStageSize = 16384;
    static constexpr int kGrowStep = 40960;

    explicit CGZStream(int mode);
    ~CGZStream();
    CGZStream(const CGZStream&) = delete;
    CGZStream& operator=(const CGZStream&) = delete;

    // Feeds input; returns the output bytes held.
    int WriteBlock(const void* data, int length);
    // Ends the stream (compressing) or drains what is staged (decompressing); output bytes held.
    int Flush();
    int GetDestSize() const { return m_size; }
    char* GetDestPtr() const { return m_out; }
    int GetSrcSize() const { return m_src; }
    int GetDestCapacity() const { return m_cap; }
    int GetStaged() const { return m_staged; }
    // Caps the output at `bytes` (0: only the 2 GiB of an int). Output that would pass the cap
    // fails the stream, and the buffer never grows past it: a small compressed answer cannot
    // expand into all of the board's memory.
    void SetLimit(int bytes);
    int GetLimit() const { return m_limit; }
    // Non-zero once the stream failed because its output reached the cap.
    int IsOverLimit() const { return m_over; }
    // Hands the output buffer over (release with free()); later output starts a new buffer.
    char* DetachMem();
    // Non-zero once a zlib step, its set-up or a buffer growth failed: the stream then takes no
    // more input and its output stays as it was at the failure.
    int IsFailed() const { return m_failed; }

    int CompressBuffer(int finish);
    int DecompressBuffer(int finish);

private:
    // One pass of `length` bytes of input through deflate (finishing the stream when `finish`)
    // or inflate; 0, or -1 once the stream failed.
    int Pump(bool compress, int finish, const char* in, int length);
    int Grow();
    void Fail();

    char m_stage[kStageSize];
    int m_staged = 0;
    int m_mode;
    char* m_out = nullptr;
    int m_size = 0;
    int m_cap = 0;
    int m_src = 0;
    z_stream m_z;
    int m_zinit = 0;   // zlib state initialised (and to be ended)
    int m_failed = 0;  // sticky: a broken zlib state is never used again
    int m_limit = 0;   // most output bytes held; 0: no cap of its own
    int m_over = 0;    // failed at the cap
};

// Plain functions for callers that hold an opaque pointer.
void* CGZStream_Create(int mode);
int CGZStream_WriteBlock(void* stream, const void* data, int length);
int CGZStream_Flush(void* stream);
int CGZStream_GetDestSize(void* stream);
int CGZStream_GetSrcSize(void* stream);
char* CGZStream_GetDestPtr(void* stream);
char* CGZStream_DetachMem(void* stream);
void CGZStream_Free(void* stream);
