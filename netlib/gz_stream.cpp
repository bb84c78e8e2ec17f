/*
 * Gathers output in one growing heap buffer, either copied unchanged or produced by zlib.
 * WriteBlock collects small input in a stage and hands full stages, or whole blocks straight from
 * the caller, to Pump, which asks Grow for room before each zlib step. Flush has to follow the
 * last write in the zlib modes: up to 16383 input bytes may still be staged, and a compressed
 * stream has no end without it. A sticky failure flag is shared by all of these steps; once set,
 * input is refused while the output already counted stays readable.
 */
#include "gz_stream.h"

#include <stdlib.h>
#include <string.h>

#include "dr_log.h"

CGZStream::CGZStream(int mode) : m_mode(mode) {
    // Null allocator hooks make zlib use its default allocator, and inflateInit2 also reads
    // next_in and avail_in, so the state is cleared before any set-up.
    memset(&m_z, 0, sizeof(m_z));
    m_out = static_cast<char*>(malloc(kGrowStep));
    if (m_out)
        m_cap = kGrowStep;
    else
        Fail();
    int r = Z_OK;
    switch (mode) {
        case GZ_MODE_COPY:
            return;
        case GZ_MODE_DEFLATE:
            // Negative window bits select raw deflate with a 32 KiB window; 31 below is 15 plus
            // 16, which selects the gzip header and trailer.
            r = deflateInit2(&m_z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
            if (r != Z_OK) LOG_E("deflate init fail\n");
            break;
        case GZ_MODE_GZIP:
            r = deflateInit2(&m_z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
            if (r != Z_OK) LOG_E("gzip compress init fail\n");
            break;
        case GZ_MODE_INFLATE:
            r = inflateInit2(&m_z, -15);
            if (r != Z_OK) LOG_E("inflate init fail\n");
            break;
        case GZ_MODE_GUNZIP:
            r = inflateInit2(&m_z, 31);
            if (r != Z_OK) LOG_E("gzip decompress init fail\n");
            break;
        default:
            LOG_E("unknown gzip stream mode %d\n", mode);
            r = Z_STREAM_ERROR;
            break;
    }
    if (r == Z_OK)
        m_zinit = 1;
    else
        Fail();
}

CGZStream::~CGZStream() {
    free(m_out);
    // Separate from the failure flag: a stream that failed later, or whose first buffer could not
    // be allocated, may still own zlib state.
    if (m_zinit) {
        if (m_mode == GZ_MODE_DEFLATE || m_mode == GZ_MODE_GZIP)
            deflateEnd(&m_z);
        else
            inflateEnd(&m_z);
    }
}

void CGZStream::Fail() {
    m_failed = 1;
    m_staged = 0;
}

void CGZStream::SetLimit(int bytes) {
    m_limit = bytes > 0 ? bytes : 0;
    // Pump offers zlib everything up to the capacity, so the first 40960-byte buffer is shrunk to
    // a smaller cap; output already held is never cut.
    if (m_limit > 0 && m_cap > m_limit && m_size <= m_limit) {
        if (char* p = static_cast<char*>(realloc(m_out, (size_t)m_limit))) {
            m_out = p;
            m_cap = m_limit;
        }
    }
}

// The capacity the buffer may take for `need` bytes of output, or -1 past the cap.
static int grown_capacity(int cap, int need, int limit) {
    const int most = limit > 0 ? limit : 0x7FFFFFFF;
    if (need > most) return -1;
    // Grows in whole steps and clamps at the maximum: from 40960 for a need of 100000 it gives
    // 122880 without a cap, and 100000 with a cap of 100000. Subtracting the step from the maximum
    // avoids overflowing an int.
    int next = cap;
    while (next < need) next = next > most - CGZStream::kGrowStep ? most : next + CGZStream::kGrowStep;
    return next;
}

// Keeps at least one staging block of room free for zlib; under a cap, whatever room is left
// below it (the output that would pass it fails the stream).
int CGZStream::Grow() {
    if (m_cap - m_size >= kStageSize) return 0;
    const int most = m_limit > 0 ? m_limit : 0x7FFFFFFF;
    if (m_cap >= most) {
        if (m_cap > m_size) return 0;
        if (m_limit > 0)
            LOG_E("gzip stream output over its limit of %d bytes\n", m_limit);
        else
            LOG_E("gzip stream output over 2 GiB\n");
        m_over = 1;
        return -1;
    }
    const int next = m_cap > most - kGrowStep ? most : m_cap + kGrowStep;
    char* p = static_cast<char*>(realloc(m_out, (size_t)next));
    // A failed realloc leaves the old block valid, so m_out is replaced only after success and the
    // earlier output survives.
    if (!p) {
        LOG_E("gzip stream: no memory for %d bytes\n", next);
        return -1;
    }
    m_out = p;
    m_cap = next;
    return 0;
}

int CGZStream::WriteBlock(const void* data, int length) {
    if (m_failed || length <= 0 || !data) return m_size;
    const char* src = static_cast<const char*>(data);
    if (m_mode == GZ_MODE_COPY) {
        if (m_cap - m_size < length) {
            // Tested by subtraction before the sum is formed, since m_size + length could overflow
            // an int.
            const int next =
                length > 0x7FFFFFFF - m_size ? -1 : grown_capacity(m_cap, m_size + length, m_limit);
            if (next < 0) {
                if (m_limit > 0)
                    LOG_E("gzip stream output over its limit of %d bytes\n", m_limit);
                else
                    LOG_E("gzip stream output over 2 GiB\n");
                m_over = 1;
                Fail();
                return m_size;
            }
            char* p = static_cast<char*>(realloc(m_out, (size_t)next));
            if (!p) {
                LOG_E("gzip stream: no memory for %d bytes\n", next);
                Fail();
                return m_size;
            }
            m_out = p;
            m_cap = next;
        }
        memcpy(m_out + m_size, src, (size_t)length);
        m_size += length;
        m_src += length;
        return m_size;
    }
    const bool compress = m_mode == GZ_MODE_DEFLATE || m_mode == GZ_MODE_GZIP;
    while (length > 0 && !m_failed) {
        // Only with an empty stage, or these bytes would overtake staged ones. Of 40000 bytes,
        // 32768 go directly and 7232 are staged on the next turn.
        if (m_staged == 0 && length >= kStageSize) {
            // Whole blocks go to zlib straight from the caller's buffer: no copy through the stage.
            const int whole = length - length % kStageSize;
            Pump(compress, 0, src, whole);
            m_src += whole;
            src += whole;
            length -= whole;
            continue;
        }
        int room = kStageSize - m_staged;
        if (length < room) {
            memcpy(m_stage + m_staged, src, (size_t)length);
            m_staged += length;
            m_src += length;
            break;
        }
        // Tops up the stage and empties it at once, so it is never left full. With 16000 staged
        // and 1000 arriving, 384 complete the block and 616 start the next.
        memcpy(m_stage + m_staged, src, (size_t)room);
        m_staged = kStageSize;
        m_src += room;
        src += room;
        length -= room;
        if (compress)
            CompressBuffer(0);
        else
            DecompressBuffer(0);
    }
    return m_size;
}

namespace {
// The log text of a failed zlib step, or null when the step may go on.
const char* zlib_failure(int r) {
    switch (r) {
        case Z_STREAM_ERROR:
            return "deflat error";
        case Z_NEED_DICT:
            return "Z_NEED_DICT";
        case Z_DATA_ERROR:
            return "Z_DATA_ERROR";
        case Z_MEM_ERROR:
            return "Z_MEM_ERROR";
        // Z_BUF_ERROR lands here too: it only means that no progress was possible, as when a pass
        // has neither input nor pending output.
        default:
            return nullptr;
    }
}
}  // namespace

int CGZStream::CompressBuffer(int finish) {
    const int r = Pump(true, finish, m_stage, m_staged);
    if (r == 0) m_staged = 0;
    return r;
}

// The argument is ignored because inflate finds the end of the stream in the data itself.
int CGZStream::DecompressBuffer(int) {
    const int r = Pump(false, 0, m_stage, m_staged);
    if (r == 0) m_staged = 0;
    return r;
}

int CGZStream::Pump(bool compress, int finish, const char* in, int length) {
    if (m_failed || !m_zinit) return -1;
    m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    m_z.avail_in = (uInt)length;
    do {
        if (Grow() < 0) {
            Fail();
            return -1;
        }
        m_z.next_out = reinterpret_cast<Bytef*>(m_out + m_size);
        m_z.avail_out = (uInt)(m_cap - m_size);
        const int r = compress ? deflate(&m_z, finish ? Z_FINISH : Z_NO_FLUSH) : inflate(&m_z, Z_NO_FLUSH);
        if (const char* err = zlib_failure(r)) {
            LOG_E("%s\n", err);
            Fail();
            return -1;
        }
        // Set only after the error check, so bytes written by a failing step are not counted. A
        // completely filled buffer may mean zlib holds more output, hence another round; room left
        // over means it is done with this input.
        m_size = m_cap - (int)m_z.avail_out;
    } while (m_z.avail_out == 0);
    return 0;
}

int CGZStream::Flush() {
    if (m_failed) return m_size;
    switch (m_mode) {
        case GZ_MODE_DEFLATE:
        case GZ_MODE_GZIP:
            // Needed even with an empty stage, because Z_FINISH writes the final block and, for
            // gzip, the trailer. Nothing more can be compressed on this stream afterwards.
            CompressBuffer(1);
            break;
        case GZ_MODE_INFLATE:
        case GZ_MODE_GUNZIP:
            DecompressBuffer(1);
            break;
        default:
            break;
    }
    return m_size;
}

char* CGZStream::DetachMem() {
    char* p = m_out;
    // With pointer and capacity cleared, the destructor frees nothing and the next growth
    // allocates anew through realloc of null. Staged input and zlib state remain, so flush before
    // detaching to get the complete output.
    m_out = nullptr;
    m_size = 0;
    m_cap = 0;
    return p;
}

void* CGZStream_Create(int mode) {
    return new CGZStream(mode);
}
int CGZStream_WriteBlock(void* stream, const void* data, int length) {
    return stream ? static_cast<CGZStream*>(stream)->WriteBlock(data, length) : 0;
}
int CGZStream_Flush(void* stream) {
    return stream ? static_cast<CGZStream*>(stream)->Flush() : 0;
}
int CGZStream_GetDestSize(void* stream) {
    return stream ? static_cast<CGZStream*>(stream)->GetDestSize() : 0;
}
int CGZStream_GetSrcSize(void* stream) {
    return stream ? static_cast<CGZStream*>(stream)->GetSrcSize() : 0;
}
char* CGZStream_GetDestPtr(void* stream) {
    return stream ? static_cast<CGZStream*>(stream)->GetDestPtr() : nullptr;
}
char* CGZStream_DetachMem(void* stream) {
    return stream ? static_cast<CGZStream*>(stream)->DetachMem() : nullptr;
}
void CGZStream_Free(void* stream) {
    delete static_cast<CGZStream*>(stream);
}
