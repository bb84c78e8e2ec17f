/*
 * Moves recording data from caller to card in two stages. Write() and fwrite_timeout() hand bytes
 * to StreamWrite(), which collects them in m_buf, and StreamFlush() or a direct bsp_write() puts
 * them in the file. m_filePos advances only with bytes the file took, so m_filePos + m_bufUsed is
 * the logical end that CutBack() works against. File calls that fail leave their cause in m_err,
 * which outlives later log and cleanup calls. Create() has to succeed before data is accepted, and
 * the functions at the end wrap the class behind a void pointer.
 */
#include "dm_file_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "board.h"
#include "card_write_fail.h"
#include "dr_log.h"

namespace {

// Counts the first try too: with the 100 ms default pause, a write that keeps failing spends 19
// pauses, about 1.9 s, besides the time in the calls themselves.
constexpr int WRITE_ATTEMPTS = 20;
constexpr int RECORD_BUFFER = 65536;
constexpr int SLOW_OPEN_MS = 100;
constexpr int SLOW_WRITE_MS = 200;

// Shared by all writers, so it is atomic: a change may come while another thread is between
// attempts.
std::atomic<int> s_retry_pause_ms{100};

long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Card stalls show in the log with the call that waited.
void log_slow(int line, const char* op, const char* call, long ms, int limit) {
    if (ms >= limit)
        dr_log_printf("Info(%s) [%04d] %s(), %s(%ld>=%d)\n", GetThreadName2(), line, op, call, ms, limit);
}

void pause_ms(int ms) {
    if (ms <= 0) return;
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep() stores the unslept rest back in ts, so a
    // signal resumes the pause instead of restarting it.
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A card that refuses new files fails a new recording's try at each G-sensor item: per card
// (and one for other paths), the failure's line stands once, then once a minute with its count,
// and one line says when a file is made again. While a card keeps failing its tries say nothing
// before the open either.
CLogRepeat s_create_fail_rep[3];
// Indexed by slot + 1: 0 for paths off the cards, 1 for mmc0, 2 for mmc1. Shared by all writers.
std::atomic<bool> s_create_failing[3];

}  // namespace

void CDmFileWriter::SetRetryPauseMs(int ms) {
    s_retry_pause_ms = ms < 0 ? 0 : ms;
}

CDmFileWriter::~CDmFileWriter() {
    Close();
}

int CDmFileWriter::Create(const char* path) {
    m_writeSize = 0;
    m_filePos = 0;
    m_broken = false;
    m_err = 0;
    if (!path) return -1;
    // "/mnt/mmc1/a" gives slot 1, "/mnt/mmc2/a" and "/tmp/a" give -1. path[8] is read only after
    // eight characters matched, so it is at worst the terminator.
    m_slot = strncmp(path, "/mnt/mmc", 8) == 0 && (path[8] == '0' || path[8] == '1') ? path[8] - '0' : -1;
    const int card = m_slot + 1;
    // Before the open: a stalled card's hung open shows which file it is on.
    if (!s_create_failing[card].load()) LOG_I("%s()...%s\n", "Create", path);
    const long t0 = now_ms();
    // Descriptors are valid from 0.
    const int fd = bsp_open(path, O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
    log_slow(__LINE__, "Create", "open(fname, O_CREAT|O_RDWR|O_TRUNC |O_CLOEXEC)", now_ms() - t0,
             SLOW_OPEN_MS);
    if (fd < 0) {
        // Saved at once, because the logging below may change errno; it is put back before
        // returning.
        m_err = errno;
        s_create_failing[card] = true;
        char suffix[96];
        if (s_create_fail_rep[card].Hit(suffix, sizeof suffix)) {
            dr_log_next_suffix(suffix);
            dr_log_printf("\33[32mErr (%s/%s:%d) failed to open(%s)\n\33[39m", GetThreadName2(),
                          "dmfilewriter", __LINE__, path);
        }
        errno = m_err;
        return -1;
    }
    // exchange() reads and clears the flag in one step, so of several writers succeeding together
    // only one logs the recovery.
    if (s_create_failing[card].exchange(false))
        LOG_REPEAT_END(s_create_fail_rep[card], LOG_I, "files are created again: %s\n", path);
    m_fd = fd;
    if (Open(RECORD_BUFFER) != 0) {
        bsp_close(m_fd);
        // With m_fd back at -1, the destructor's Close() returns at once and does not close the
        // descriptor twice.
        m_fd = -1;
        return -1;
    }
    return 0;
}

int CDmFileWriter::Open(int size) {
    // A second buffer would leak the first and lose its bytes. Close() resets m_buf, which permits
    // attaching again.
    if (m_buf || size <= 0) return -1;
    const long t0 = now_ms();
    m_buf = static_cast<uint8_t*>(malloc((size_t)size));
    // The call name is only a log label; the time measured is that of the malloc() above.
    log_slow(__LINE__, "Open", "fdopen(mFd, \"w\")", now_ms() - t0, SLOW_OPEN_MS);
    if (!m_buf) return -1;
    m_bufSize = size;
    m_bufUsed = 0;
    return 0;
}

// Short writes are continued until the buffer is empty or a call fails. If 60 of 100 bytes go out
// before a failure, the other 40 move to the front and m_filePos grows by 60, so Position() is
// unchanged and a later call resumes at the right byte.
int CDmFileWriter::StreamFlush() {
    int done = 0;
    while (done < m_bufUsed) {
        const ssize_t n = bsp_write(m_fd, m_buf + done, (size_t)(m_bufUsed - done));
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands in and the loop cannot spin without
            // progress.
            m_err = n < 0 ? errno : EIO;
            break;
        }
        done += (int)n;
        m_filePos += n;
    }
    if (done > 0) {
        memmove(m_buf, m_buf + done, (size_t)(m_bufUsed - done));
        m_bufUsed -= done;
    }
    return m_bufUsed == 0 ? 0 : -1;
}

// With 65000 of 65536 bytes used, a 1000-byte record puts 536 in the buffer, flushes it, then
// buffers the other 464.
int CDmFileWriter::StreamWrite(const uint8_t* data, int length) {
    int taken = 0;
    while (taken < length) {
        // Flushing waits until another byte needs room, so a buffer filled exactly by the last
        // piece stays full and still counts as success.
        if (m_bufUsed == m_bufSize && StreamFlush() != 0) break;
        const int left = length - taken;
        // The direct path needs an empty buffer; otherwise the new bytes would overtake older ones
        // still waiting in it.
        if (m_bufUsed == 0 && left >= m_bufSize) {
            // A large piece goes straight to the file; copying it through the buffer gains nothing.
            const ssize_t n = bsp_write(m_fd, data + taken, (size_t)left);
            if (n <= 0) {
                m_err = n < 0 ? errno : EIO;
                break;
            }
            taken += (int)n;
            m_filePos += n;
            continue;
        }
        const int room = m_bufSize - m_bufUsed;
        const int part = left < room ? left : room;
        memcpy(m_buf + m_bufUsed, data + taken, (size_t)part);
        m_bufUsed += part;
        taken += part;
    }
    return taken;
}

// Success means the bytes were accepted, perhaps only into the buffer; Sync() or Close() brings
// them to the card. After -1 part of the record may already be accepted, so a caller that noted
// Position() beforehand can remove it with CutBack().
int CDmFileWriter::Write(const void* data, int length) {
    if (m_fd < 0 || length <= 0 || !m_buf || !data || m_broken) {
        errno = m_err ? m_err : EBADF;
        return -1;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    int written = 0;
    bool done = false;
    for (int attempt = 1; attempt <= WRITE_ATTEMPTS; ++attempt) {
        // Each retry starts after the bytes already taken: if 600 of 1000 were accepted, the next
        // attempt offers the last 400, so nothing is written twice.
        const int left = length - written;
        const long t0 = now_ms();
        const int n = StreamWrite(p + written, left);
        log_slow(__LINE__, "Write", "fwrite(pData+writtenSum, 1, bufSize, mFp)", now_ms() - t0,
                 SLOW_WRITE_MS);
        if (n == left) {
            m_writeSize += n;
            if (attempt > 1) LOG_I("@@@ succeed to write av after retry %d\n", attempt);
            done = true;
            break;
        }
        LOG_I("@@@ fail to write cnt:%d fd:%d size(%d / %d)\n", attempt, m_fd, n, length);
        if (n > 0) {
            m_writeSize += n;
            written += n;
        }
        // A full card takes nothing more until room is made: the caller closes the file and asks
        // for it rather than hold the writer here.
        if (m_err == ENOSPC || m_err == EDQUOT) break;
        if (CardGone()) break;
        if (attempt < WRITE_ATTEMPTS) pause_ms(s_retry_pause_ms.load());
    }
    if (!done) {
        errno = m_err ? m_err : EIO;
        return -1;
    }
    if (m_callback) {
        // Reports the full length once, however many attempts it took. Both slots run on the
        // writing thread before Write() returns.
        if (m_callback->OnWriteSize) m_callback->OnWriteSize(this, length);
        if (m_callback->OnWrite) m_callback->OnWrite(this);
    }
    return length;
}

bool CDmFileWriter::CardGone() const {
    // Files off the cards have slot -1 and never count as gone, so they get the full number of
    // retries.
    return m_slot >= 0 && (sd_card_has_left(m_slot) || !sd_card_present(m_slot));
}

int CDmFileWriter::GetWriteSize() {
    // Reading and zeroing in one step keeps bytes added meanwhile by a writing thread from being
    // lost between the two.
    return m_writeSize.exchange(0);
}

int CDmFileWriter::Close() {
    // A repeated Close() is harmless and returns 0, which lets the destructor call it
    // unconditionally.
    if (m_fd < 0) return 0;
    int result = 0;
    if (m_buf) {
        const long t0 = now_ms();
        // What the buffer still holds was accepted by earlier writes: give it the same retries.
        int flushed = StreamFlush();
        // Starts at 2 because the flush above was the first attempt. m_err is fresh here: a failed
        // StreamFlush() has just set it.
        for (int attempt = 2;
             flushed != 0 && attempt <= WRITE_ATTEMPTS && m_err != ENOSPC && m_err != EDQUOT && !CardGone();
             ++attempt) {
            pause_ms(s_retry_pause_ms.load());
            flushed = StreamFlush();
        }
        if (flushed != 0) {
            LOG_E("close lost %d buffered bytes (fd %d)\n", m_bufUsed, m_fd);
            result = -1;
        }
        // Sync at close: the cards run without synchronous writes after start-up.
        if (bsp_fsync(m_fd) != 0) {
            // The earliest failure is kept as the cause; a sync error does not replace the flush
            // error that came before it.
            if (result == 0) m_err = errno;
            LOG_E("fsync failed (fd %d): %s\n", m_fd, strerror(errno));
            result = -1;
        }
        if (bsp_close(m_fd) != 0 && result == 0) {
            m_err = errno;
            result = -1;
        }
        log_slow(__LINE__, "Close", "fclose(mFp)", now_ms() - t0, SLOW_OPEN_MS);
        free(m_buf);
        m_buf = nullptr;
        m_bufSize = m_bufUsed = 0;
    } else {
        bsp_close(m_fd);
        result = -1;
    }
    m_fd = -1;
    // Set last, since logging, closing and freeing may all have changed errno.
    if (result != 0) errno = m_err ? m_err : EIO;
    return result;
}

int CDmFileWriter::CutBack(long long pos) {
    // A position past the end is refused, so this call can only shorten the data.
    if (m_fd < 0 || !m_buf || pos < 0 || pos > Position()) return -1;
    // With 65536 bytes in the file and 1000 buffered, cutting to 66000 just sets m_bufUsed to 464.
    // Cutting to 60000 empties the buffer and shortens the file itself.
    if (pos >= m_filePos) {
        m_bufUsed = (int)(pos - m_filePos);
        return 0;
    }
    m_bufUsed = 0;
    // ftruncate() leaves the file offset where it was; without the seek the next write would leave
    // a gap of zeros after pos.
    if (bsp_ftruncate(m_fd, (off_t)pos) != 0 || lseek(m_fd, (off_t)pos, SEEK_SET) != (off_t)pos) {
        m_err = errno;
        LOG_E("cannot cut back to %lld (fd %d): %s\n", pos, m_fd, strerror(errno));
        // Whatever came next would follow a torn record: the file takes no more writes.
        m_broken = true;
        return -1;
    }
    m_filePos = pos;
    return 0;
}

int CDmFileWriter::Sync() {
    if (m_fd < 0 || !m_buf) return -1;
    // On failure the unwritten bytes stay buffered, so a later Sync() or Close() can try them
    // again.
    if (StreamFlush() != 0) {
        errno = m_err ? m_err : EIO;
        return -1;
    }
    if (bsp_fsync(m_fd) != 0) {
        m_err = errno;
        LOG_E("fsync failed (fd %d): %s\n", m_fd, strerror(errno));
        errno = m_err;
        return -1;
    }
    return 0;
}

int CDmFileWriter::fwrite_timeout(const void* data, int size, int count, int timeout_ms) {
    if (m_fd < 0 || !m_buf || !data || size <= 0 || count <= 0) return 0;
    const long long total = (long long)size * count;
    // The product is formed in 64 bits before this check, so 65536 * 65536 is refused rather than
    // wrapping to 0, and the int casts below stay in range.
    if (total > 0x7fffffff) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    int written = 0;
    while (written < total) {
        struct pollfd pfd = {m_fd, POLLOUT, 0};
        const int r = bsp_poll(&pfd, 1, timeout_ms);
        // An interrupted wait starts over with the full timeout.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (!(pfd.revents & POLLOUT)) {
            if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) break;  // it will never become writable
            continue;
        }
        const int n = StreamWrite(p + written, (int)(total - written));
        if (n <= 0) break;
        written += n;
        m_writeSize += n;
    }
    // 250 bytes of 100-byte elements count as 2; the 50 extra bytes have still been accepted.
    return written / size;
}

// ---- function interface ----------------------------------------------------------------------

void* CreateDmFileWriter(const char* path) {
    CDmFileWriter* w = new (std::nothrow) CDmFileWriter();
    if (!w) return nullptr;
    if (w->Create(path) != 0) {
        // Deleting the writer may change errno, so the cause is carried across it.
        const int err = errno;
        delete w;
        errno = err;
        return nullptr;
    }
    return w;
}

int IDmFileWriter_Destroy(void* writer) {
    if (!writer) return 0;
    CDmFileWriter* w = static_cast<CDmFileWriter*>(writer);
    // Closed explicitly because a destructor cannot return the result.
    const int r = w->Close();
    const int err = errno;
    delete w;
    if (r != 0) errno = err;
    return r;
}

long long IDmFileWriter_Position(void* writer) {
    return writer ? static_cast<CDmFileWriter*>(writer)->Position() : -1;
}

int IDmFileWriter_CutBack(void* writer, long long pos) {
    return writer ? static_cast<CDmFileWriter*>(writer)->CutBack(pos) : -1;
}

int IDmFileWriter_Close(void* writer) {
    // The object outlives this call, so Error() can still be asked; IDmFileWriter_Destroy() has to
    // free it.
    return writer ? static_cast<CDmFileWriter*>(writer)->Close() : 0;
}

int IDmFileWriter_Write(void* writer, const void* data, int length) {
    // A null handle gives 0, while a writer that is not open gives -1.
    return writer ? static_cast<CDmFileWriter*>(writer)->Write(data, length) : 0;
}

int IDmFileWriter_GetWriteSize(void* writer) {
    return writer ? static_cast<CDmFileWriter*>(writer)->GetWriteSize() : 0;
}

void IDmFileWriter_SetCallBack(void* writer, ICallBackFileWriter* callback) {
    // Only the pointer is stored, so the record must stay alive while writes can use it; null
    // turns the calls off.
    if (writer) static_cast<CDmFileWriter*>(writer)->SetCallBack(callback);
}

int IDmFileWriter_Error(void* writer) {
    return writer ? static_cast<CDmFileWriter*>(writer)->Error() : 0;
}

int IDmFileWriter_Sync(void* writer) {
    return writer ? static_cast<CDmFileWriter*>(writer)->Sync() : -1;
}
