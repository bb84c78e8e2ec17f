/*
 * Exchanges small framed messages with the micro-controller over a serial port, one request at a
 * time, on a protocol thread that reads and writes the port. Send posts the caller's frame to that
 * thread; OnCommand marks it pending and writes it; ReceivePass later assembles the answer, and
 * Dispatch has it copied back over the same frame and the caller woken. Event messages go to the
 * message callback instead. Locks are taken in the order m_callLock, m_replyLock, m_lock.
 * GetVersion belongs before the sensor, period and checksum commands, which depend on the protocol
 * version it stores.
 */
#include "micom_protocol.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "dr_log.h"
#include "serial.h"
#include "stopwatch.h"

namespace {
// Monotonic time in the timeval form that CMeasureTime::DiffMs takes. Nanoseconds are cut, not
// rounded: 1999 ns becomes 1 us.
void steady_now(struct timeval* tv) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
}
}  // namespace

namespace {
constexpr int kDataBitsIndex8 = 3;

// The first byte is the lowest: 01 02 03 04 gives 0x04030201. Each byte is widened to unsigned
// before its shift, so a top byte of 0x80 or more does not shift into the sign bit of an int.
uint32_t le_word(const uint8_t b[4]) {
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
// Seconds are widened before the multiplication, so the product cannot overflow where time_t is 32
// bits.
long long mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
void put_le_word(uint8_t b[4], uint32_t w) {
    b[0] = (uint8_t)w;
    b[1] = (uint8_t)(w >> 8);
    b[2] = (uint8_t)(w >> 16);
    b[3] = (uint8_t)(w >> 24);
}
}  // namespace

// Sums length, pad, type and the data bytes in use, leaving out the record mark, and returns what
// brings that sum to 0 modulo 256. A sum of 0x123 gives 0x100 - 0x23 = 0xDD; a low byte of 0 gives
// 0x100, which the cast turns into 0. The cap on n keeps a larger length byte from reading past
// the data field.
uint8_t micom_checksum(const tag_urec& header, const tag_urec& data) {
    unsigned sum = header.b[1] + header.b[2] + header.b[3];
    int n = header.b[1] < MICOM_MAX_DATA ? (int)header.b[1] : (int)MICOM_MAX_DATA;
    for (int i = 0; i < n; i++) sum += data.b[i];
    return (uint8_t)(0x100 - (sum & 0xFF));
}

// The type byte is not judged here: a frame of unknown type is still read to its end, and Dispatch
// drops it. The length limit matters because the byte comes from the line.
bool micom_valid_header(const tag_urec& h) {
    return h.b[0] == MICOM_RECMARK && h.b[1] <= MICOM_MAX_DATA && h.b[2] == MICOM_RECPAD;
}

uint32_t micom_data_word(const tag_micommsg& frame) {
    return le_word(frame.data.b);
}

// ---- life cycle -----------------------------------------------------------------------------
CMicomProtocol::CMicomProtocol() = default;

// After OnStop the pointer is already null and the delete does nothing; this covers a port that
// OnStop did not release.
CMicomProtocol::~CMicomProtocol() {
    delete m_serial;
    m_serial = nullptr;
}

// Only stores the values. OnStart reads them when it makes the serial object, so a later change
// does not reach a port already made.
void CMicomProtocol::Config(int port, int baud) {
    m_port = port;
    m_baud = baud;
}

int CMicomProtocol::Prepare() {
    return Execute("MicomProtocol");
}

// Send holds m_callLock for its whole exchange, so a play or stop command waits for the request in
// flight instead of disturbing the command being posted.
int CMicomProtocol::Play() {
    CAutoLock hold(&m_callLock);
    return CallCommand(THREAD_CMD_PLAY);
}

int CMicomProtocol::Stop() {
    CAutoLock hold(&m_callLock);
    return CallCommand(THREAD_CMD_STOP);
}

int CMicomProtocol::CleanUp() {
    return Terminate();
}

// Steps the level 0, 1, 2, 3 and back to 0.
void CMicomProtocol::SetVerbose() {
    m_verbose = (m_verbose + 1) % 4;
    printf("mVerbose(%d)\n", m_verbose);
    fflush(stdout);
}

// Copies the table, so the caller's struct need not outlive the call; null keeps the present
// callbacks. No lock is taken while the protocol thread reads the table, so it belongs between
// MicomCreate and MicomStart.
void CMicomProtocol::SetCallBack(const MicomProtocolCallbacks* cb) {
    if (cb) m_cb = *cb;
}

int CMicomProtocol::GetFd() {
    return m_serial ? m_serial->GetFd() : -1;
}

// A line shows when its level is not above m_verbose, so level 0 shows at every setting SetVerbose
// can reach. Text longer than the buffer is cut by vsnprintf.
void CMicomProtocol::Printf(int level, const char* format, ...) {
    if (m_verbose < level) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    fputs(text, stdout);
    fflush(stdout);
}

// Fails only when the serial object cannot be allocated. A port that did not open still lets the
// thread start; PortRead then finds a negative descriptor and reports the failure on each pass.
// on_start runs last, so the callback already finds the port object in place.
int CMicomProtocol::OnStart() {
    LOG_I("mComm(%d), mBaud(%d)\n", m_port, m_baud);
    m_serial = new (std::nothrow) CSerial(m_port, m_baud, kDataBitsIndex8, 0, 0);
    if (!m_serial) {
        printf("failed to DL_SerialOpen(%d, %d)\n", m_port, m_baud);
        return -1;
    }
    m_verbose = 0;
    if (m_cb.on_start) m_cb.on_start();
    return 0;
}

// on_stop runs while the port object still exists. Clearing the pointer afterwards makes OnCommand
// refuse requests and the port helpers return at once.
int CMicomProtocol::OnStop() {
    if (m_cb.on_stop) m_cb.on_stop();
    delete m_serial;
    m_serial = nullptr;
    return 0;
}

// ReceivePass raises on_step as well, so the callback's liveness count goes on whether the thread
// runs this step or the receive loop.
int CMicomProtocol::OnStep() {
    if (m_cb.on_step) m_cb.on_step();
    usleep(500 * 1000);
    return 0;
}

// Drops a half-received frame from an earlier play, so reception starts at a header.
int CMicomProtocol::OnPlayStart() {
    m_rxState = 0;
    m_count = 0;
    m_remain = 4;
    return 0;
}

int CMicomProtocol::OnPlayStop() {
    return 0;
}

int CMicomProtocol::OnPlayStep() {
    // Cleared first because a pass that dispatches a frame without a checksum does no read; an old
    // -1 would otherwise cause a needless pause.
    m_lastRead = 0;
    ReceivePass();
    // A port that fails at once (never opened, or gone) would otherwise spin this loop and flood
    // the log with its error; a working port waits in its read.
    if (m_lastRead < 0) usleep(kReadErrorPauseMs * 1000);
    return 0;
}

// ---- port -----------------------------------------------------------------------------------
int CMicomProtocol::PortRead(uint8_t* buffer, int size) {
    // A port that never opened fails without the port's own line each pass: the receive pass
    // counts the failure.
    if (!m_serial || m_serial->GetFd() < 0) return -1;
    return m_serial->Read(buffer, size);
}

int CMicomProtocol::PortWrite(const uint8_t* data, int length) {
    if (!m_serial) return -1;
    return m_serial->Write(data, length);
}

void CMicomProtocol::PortFlush() {
    if (m_serial) m_serial->Flush();
}

// ---- receive --------------------------------------------------------------------------------
void CMicomProtocol::ReadError(uint32_t word, int level) {
    // A port that never opened, or is gone, fails every pass: its line once, then counted. A
    // failure of a level not shown is not counted, so the shown line's first and counts hold.
    if (m_verbose < level) return;
    char suffix[96];
    if (m_readErrors.Hit(suffix, sizeof suffix)) Printf(level, "<< Read Error (0x%x)%s\n", word, suffix);
}

// Called only after a read that returned bytes. A read of 0 returns earlier, so silence on the
// line does not end a run of errors.
void CMicomProtocol::ReadOk() {
    char suffix[96];
    if (m_readErrors.End(suffix, sizeof suffix)) Printf(0, "<< Read Error%s\n", suffix);
}

// Ends an overdue request with -1 and returns 1, otherwise 0. The first test runs without the lock
// for a reason: a requester holds the reply lock while it waits for this thread to take its
// command, and locking here with nothing pending would make each wait for the other.
int CMicomProtocol::CheckTimeout(const struct timeval& now) {
    if (!m_pending.load()) return 0;
    CAutoLock hold(&m_replyLock);
    // Looked at again under the lock, since Send may have withdrawn the request in between.
    if (!m_pending.load()) return 0;
    int diff = CMeasureTime::DiffMs(&m_requestTime, &now);
    if (diff <= Ms(MICOM_REPLY_TIMEOUT_MS)) return 0;
    LOG_T("micom timeout. diff(%d)\n", diff);
    m_replyResult = -1;
    m_pending.store(nullptr);
    m_replyLock.Signal();
    return 1;
}

// One pass of the frame reader. m_rxState 0 collects the header, 1 the data field, 2 the checksum
// if that mode is on, and then dispatches. A read of 0 bytes leaves the state and the bytes so far
// as they are for the next pass. The time-out is checked first on each pass, so a request also
// ends when nothing arrives.
void CMicomProtocol::ReceivePass() {
    if (m_cb.on_step) m_cb.on_step();
    struct timeval now;
    steady_now(&now);
    CheckTimeout(now);

    if (m_rxState == 0) {
        // A short read keeps its bytes: the rest of the header follows in a later read, as a
        // UART with a 0.2 s read wait often delivers a frame.
        if (m_count == 0) memset(&m_rx, 0, sizeof m_rx);
        // Remembers whether this header is built from more than one read, which decides below how
        // an invalid one is handled.
        bool joined = m_count > 0;
        m_lastRead = PortRead(m_rx.header.b + m_count, 4 - m_count);
        if (m_lastRead == 0) return;
        if (m_lastRead < 0) {
            ReadError(le_word(m_rx.header.b), 0);
            m_count = 0;
            PortFlush();
            return;
        }
        ReadOk();
        m_count += m_lastRead;
        uint32_t w = le_word(m_rx.header.b);
        if (m_count < 4) {
            Printf(2, "<< Partial Header (0x%x)\n", w);
            return;
        }
        m_count = 0;
        if (!micom_valid_header(m_rx.header)) {
            Printf(0, "<< Invalid Header (0x%x)\n", w);
            if (joined) {
                // Kept bytes of a frame that never came whole: start again at the next record
                // mark among them rather than throw away the frame that follows.
                for (int i = 1; i < 4; i++) {
                    // With the mark at index 1, bytes 1 to 3 move to the front, the last byte is
                    // zeroed and m_count becomes 3, so the next read asks for one byte. With no
                    // mark found m_count stays 0 and a new header begins. The input is not flushed
                    // here, as the rest of the good frame may already be waiting there.
                    if (m_rx.header.b[i] != MICOM_RECMARK) continue;
                    memmove(m_rx.header.b, m_rx.header.b + i, (size_t)(4 - i));
                    memset(m_rx.header.b + 4 - i, 0, (size_t)i);
                    m_count = 4 - i;
                    break;
                }
                return;
            }
            PortFlush();
            return;
        }
        Printf(2, "<< Header (0x%x)\n", w);
        m_remain = MICOM_MAX_DATA;
        // A header with length 0 skips the data state; its data word stays 0 from the memset at
        // the start of the frame.
        m_rxState = m_rx.header.b[1] == MICOM_MAX_DATA ? 1 : 2;
        return;
    }
    if (m_rxState == 1) {
        m_lastRead = PortRead(m_rx.data.b + m_count, m_remain);
        if (m_lastRead == 0) return;
        if (m_lastRead < 0) {
            ReadError(le_word(m_rx.data.b), 0);
            m_rxState = 0;
            m_count = 0;
            PortFlush();
            return;
        }
        ReadOk();
        m_count += m_lastRead;
        m_remain -= m_lastRead;
        uint32_t w = le_word(m_rx.data.b);
        if (m_remain > 0) {
            // The rest of the data field follows in a later read.
            Printf(2, "<< Partial Data (0x%x)\n", w);
            return;
        }
        // Both counters are put back before the state changes, since the next header read starts
        // at m_count. Control then falls into the checksum state in this same pass.
        m_count = 0;
        m_remain = MICOM_MAX_DATA;
        m_rxState = 2;
        Printf(2, "<< Data (0x%x)\n", w);
    }
    if (m_rxState == 2) {
        // The mode is switched on in Dispatch, after the acknowledgement that enables it has been
        // read without a checksum byte; the frames after it carry one.
        if (m_checksumMode.load()) {
            m_lastRead = PortRead(&m_rx.checksum, 1);
            if (m_lastRead == 0) return;
            if (m_lastRead < 0) {
                ReadError(m_rx.checksum, 1);
                m_rxState = 0;
                PortFlush();
                return;
            }
            uint8_t sum = micom_checksum(m_rx.header, m_rx.data);
            m_rxState = 0;
            // A frame with a wrong checksum is dropped without ending the pending request, which
            // then waits for another answer or its time-out.
            if (sum != m_rx.checksum) {
                Printf(1, "CHECKSUM Error : 0x%X != 0x%X\n", m_rx.checksum, sum);
                return;
            }
        } else {
            m_rxState = 0;
        }
        Dispatch(m_rx);
        return;
    }
    m_rxState = 0;
}

// Hands an answer to the waiting requester. typed is false for MC_ACK, MC_NAK and MC_ERROR: their
// own type cannot equal the command's, so they end whichever request is pending.
void CMicomProtocol::Complete(const tag_micommsg& frame, int result, bool typed) {
    // Only this thread makes a request pending, so nothing pending now stays so: return without
    // the reply lock, which a requester holds while it posts its command to this thread.
    if (!m_pending.load()) return;
    CAutoLock hold(&m_replyLock);
    tag_micommsg* pending = m_pending.load();
    if (!pending) return;
    // A reply of a command's own type that is not the pending command's is a late answer to an
    // earlier request: taking it would hand every later request its predecessor's reply.
    if (typed && pending->header.b[3] != frame.header.b[3]) return;
    // The answer overwrites the request in the requester's own frame. That memory is valid only
    // while m_pending points to it, which is why the copy and the clearing happen under one hold
    // of the reply lock.
    memcpy(pending, &frame, sizeof frame);
    m_pending.store(nullptr);
    m_replyResult = result;
    m_replyLock.Signal();
}

// Sorts a complete frame by type: events for the callback, answers that carry data, and plain
// acknowledgements or refusals. Runs on the protocol thread, like OnCommand, so m_sentCode needs
// no lock.
void CMicomProtocol::Dispatch(const tag_micommsg& f) {
    uint8_t type = f.header.b[3];
    uint32_t data = micom_data_word(f);
    switch (type) {
        case 49:
        case 50:
        case 51:
        case 52:
        case 53:
        case 55:
        case 56:
        case 57:
        case 58:
        case MC_IR_DATA:
        case MC_CAR_SIGNAL:
        case MC_RPM:
        case MC_SENSOR_IN:
        case MC_REPORT:
        case MC_SHUTDOWN:
        case MC_ACC_STATUS:
            // Events do not touch the pending request, so one arriving between a command and its
            // answer does no harm. Without a callback they are dropped.
            if (m_cb.message) m_cb.message(type, data);
            return;
        case MC_GET_VERSION:
        case MC_READ_SHUTDOWN_LOG:
        case MC_READ_EEPROM:
        case MC_GET_BOOT_FLAG:
            Printf(1, "<< MC_(%d), f_Data(0x%08x)\n", type, data);
            // The word travels in the copied frame and the result is 0, because SendFrame takes a
            // negative result as failure and such a word may have its top bit set.
            Complete(f, 0, true);
            return;
        case MC_SET_ACC_OFF_DELAY:
            LOG_T("<< MC_SET_ACC_OFF_DELAY (%d)\n", (int)data);
            Complete(f, (int)data, true);
            return;
        case MC_SET_WAKEUP_INTERVAL:
            LOG_T("<< MC_SET_WAKEUP_INTERVAL (%d)\n", (int)data);
            Complete(f, (int)data, true);
            return;
        case MC_SET_WAKEUP_SENSOR:
            LOG_T("<< MC_SET_WAKEUP_SENSOR (%04x)\n", data);
            Complete(f, (int)data, true);
            return;
        case MC_SET_SENSOR_MODE:
            LOG_T("<< MC_SET_SENSOR_MODE (%04x)\n", data);
            Complete(f, (int)data, true);
            return;
        case MC_ACK:
            Printf(1, "<< MC_ACK (0x%08x)\n", data);
            // Only the acknowledgement of our own enable request switches the mode: an
            // unsolicited one must not make us expect checksums the peer does not send.
            if (m_pending.load() && m_sentCode == MC_ENABLE_CHECKSUM && f.data.b[0] == MC_ENABLE_CHECKSUM) {
                Printf(1, "CHECKSUM ENABLED\n");
                // Set before Complete wakes the requester, so its next command already carries a
                // checksum.
                m_checksumMode.store(1);
            }
            Complete(f, 0);
            return;
        case MC_NAK:
        case MC_ERROR:
            Complete(f, -1);
            return;
        default:
            // A frame of unknown type leaves the pending request waiting.
            Printf(0, "<< unknown key(0x%x)\n", type);
            return;
    }
}

// ---- transmit -------------------------------------------------------------------------------
int CMicomProtocol::Transmit(tag_micommsg* frame) {
    // Header, data and checksum go out in turn. A part of length 0 is skipped, which is how a
    // command without data sends no data field and how the checksum stays off the line while its
    // mode is off.
    const uint8_t* parts[3] = {frame->header.b, frame->data.b, &frame->checksum};
    int lengths[3] = {4, frame->header.b[1] < MICOM_MAX_DATA ? (int)frame->header.b[1] : (int)MICOM_MAX_DATA,
                      m_checksumMode.load() ? 1 : 0};
    const char* what[3] = {">> Header Written To Serial %d bytes\n", ">> Data Written To Serial %d bytes\n",
                           nullptr};
    for (int p = 0; p < 3; p++) {
        int done = 0;
        // The port may take fewer bytes than offered: a 4-byte header of which 3 were taken is
        // continued with the last one.
        while (done < lengths[p]) {
            int n = PortWrite(parts[p] + done, lengths[p] - done);
            // A port that refuses the bytes would never take them: end the request here.
            if (n <= 0) return -1;
            done += n;
            if (what[p]) Printf(2, what[p], done);
        }
    }
    return 0;
}

// Runs on the protocol thread while the requester holds the reply lock and waits in PostWithin. It
// must not take that lock itself, or the two would wait for each other.
int CMicomProtocol::OnCommand(int command) {
    (void)command;
    if (!m_serial) {
        LOG_E("device is not opened\n");
        return -1;
    }
    if (m_pending.load()) {
        LOG_E("busy...\n");
        return -1;
    }
    steady_now(&m_requestTime);  // a reply's time-out is a duration: a time set must not move it
    tag_micommsg* frame = reinterpret_cast<tag_micommsg*>(m_argument);
    // The requester holds the reply lock while it waits here, so nothing else touches the
    // pending request until it waits for the reply.
    m_sentCode = frame->header.b[3];
    m_pending.store(frame);
    if (Transmit(frame) < 0) {
        // Withdrawn at once, as the requester leaves with a failure and its frame goes out of
        // scope.
        m_pending.store(nullptr);
        return -1;
    }
    return 0;
}

// Posts the frame as a command to the protocol thread and waits at most ms for it to be taken and
// answered. This covers only the hand-over and the write; the micro-controller's reply is awaited
// in Send.
int CMicomProtocol::PostWithin(tag_micommsg* frame, int ms) {
    if (!IsRunThread()) return -1;
    CAutoLock hold(&m_lock);
    // Asked again under the lock, since the thread may have ended or m_exit been set after the
    // first test, and then nothing would take the command.
    if (!IsRunThread() || m_exit) return -1;
    // The wait ends when this counter differs from the value seen before the post, so a wake-up
    // for another reason just loops, and wrap-around of the counter does no harm.
    unsigned seen = m_answers;
    m_command = MICOM_CMD_SEND;
    m_argument = reinterpret_cast<intptr_t>(frame);
    long long start = mono_ms();
    while (m_answers == seen) {
        // Recomputed on each turn, so repeated wake-ups do not stretch the bound: with ms 1000 and
        // 300 ms gone, the next wait is at most 700.
        int left = (int)(ms - (mono_ms() - start));
        if (left <= 0) {
            // The worker takes a command and answers it under this lock, so an unanswered one is
            // still posted: withdraw it before the frame goes out of scope.
            m_command = THREAD_CMD_NONE;
            return -1;
        }
        m_lock.TimedWait(left);
    }
    return m_result;
}

// Blocks the caller for one whole exchange. Returns -1 when the command was not taken, timed out
// or was refused, otherwise the result given to Complete; on success the frame then holds the
// reply.
int CMicomProtocol::Send(tag_micommsg* frame) {
    // A callback or the stop of the protocol thread itself could never have its command taken.
    if (IsRunThread() && pthread_equal(pthread_self(), m_thread)) {
        LOG_E("failed to CallCommand()\n");
        return -1;
    }
    CAutoLock call(&m_callLock);
    // Held from before the post until the wait below, so Complete and CheckTimeout cannot clear
    // the request and signal between the test of m_pending and the wait.
    m_replyLock.Lock();
    const long long start = mono_ms();
    if (PostWithin(frame, Ms(MICOM_REQUEST_BOUND_MS)) < 0) {
        m_replyLock.Unlock();
        LOG_E("failed to CallCommand()\n");
        return -1;
    }
    // One bound for the whole request, but a hand-over that took most of it must not leave a
    // healthy reply too little time.
    const long long sent = mono_ms();
    // With bounds of, say, 3000 ms in all and 1000 ms at least for the reply, a hand-over of 2500
    // ms moves the end from 3000 to 3500 ms after the start, while one of 200 ms leaves it at
    // 3000.
    long long until = start + Ms(MICOM_SEND_BOUND_MS);
    if (until < sent + Ms(MICOM_REPLY_MIN_MS)) until = sent + Ms(MICOM_REPLY_MIN_MS);
    while (m_pending.load()) {
        int left = (int)(until - mono_ms());
        if (left <= 0) {
            // The protocol thread did not come back to time the request out: end it here, under
            // the reply lock, so a late reply finds nothing to copy into this frame.
            LOG_T("micom timeout. diff(%d)\n", (int)(mono_ms() - sent));
            m_pending.store(nullptr);
            m_replyResult = -1;
            break;
        }
        m_replyLock.TimedWait(left);
    }
    int result = m_replyResult;
    m_replyLock.Unlock();
    return result;
}

// Returns only 0 or -1 and fills out only on success, so callers must not read their reply struct
// after a failure. With the checksum mode off the field is left alone and Transmit does not send
// it.
int CMicomProtocol::SendFrame(tag_micommsg* frame, tag_micommsg* out) {
    if (m_checksumMode.load()) frame->checksum = micom_checksum(frame->header, frame->data);
    int r = Send(frame);
    if (r < 0) {
        LOG_E("failed to CMicomProtocol::Send()\n");
        return -1;
    }
    if (out) memcpy(out, frame, sizeof *frame);
    return 0;
}

int CMicomProtocol::Send(uint8_t code, const uint8_t data[4], tag_micommsg* out) {
    tag_micommsg f = {};
    f.header = {{MICOM_RECMARK, 4, MICOM_RECPAD, code}};
    memcpy(f.data.b, data, 4);
    return SendFrame(&f, out);
}

// The word goes out lowest byte first: 0x01020304 is sent as 04 03 02 01.
int CMicomProtocol::Send(uint8_t code, uint32_t word, tag_micommsg* out) {
    uint8_t b[4];
    put_le_word(b, word);
    return Send(code, b, out);
}

// Sends a bare header with length 0, unlike the word form with 0, which sends four zero bytes.
int CMicomProtocol::Send(uint8_t code, tag_micommsg* out) {
    tag_micommsg f = {};
    f.header = {{MICOM_RECMARK, 0, MICOM_RECPAD, code}};
    return SendFrame(&f, out);
}

// ---- commands -------------------------------------------------------------------------------
namespace {
int ok_or_fail(int r) {
    return r < 0 ? -1 : 0;
}
// The reply's data word when it answers with the command's own type, else 0.
int echo_word(const tag_micommsg& reply, uint8_t code) {
    // A command ended by a plain MC_ACK leaves that type in the reply, so the result is 0 although
    // the command succeeded.
    return reply.header.b[3] == code ? (int)micom_data_word(reply) : 0;
}
}  // namespace

// For version 0, mode 0x05 becomes 0x7A: all bits inverted, then bit 7 cleared. The version is the
// one GetVersion stored, so it has to be read before a mode is sent.
uint8_t CMicomProtocol::ModeForWire(uint8_t mode) const {
    // The first protocol generation takes the polarity bits inverted.
    if (m_protocolVersion.load() == 0) return (uint8_t)(~mode & 0x7F);
    return mode;
}

int CMicomProtocol::RequestShutdown() {
    // The cast picks the word form of Send; a plain 0 would fit the byte-array pointer equally
    // well and the call would be ambiguous.
    return ok_or_fail(Send(MC_REQUEST_SHUTDOWN, (uint32_t)0, nullptr));
}

// Reads the version and stores it with the protocol version, its top byte, which the mode
// conversion and the version-1 commands use afterwards.
int CMicomProtocol::GetVersion() {
    tag_micommsg r;
    if (Send(MC_GET_VERSION, &r) < 0) {
        LOG_E("failed to get the micom version\n");
        return -1;
    }
    int version;
    if (r.header.b[3] == MC_GET_VERSION) {
        version = (int)micom_data_word(r);
    } else {
        // An answer of another type packs the version into the nibbles of bytes 1 and 2, and each
        // nibble is spread to a byte of its own. Bytes 0x21 and 0x13 give 0x01030201, hence
        // protocol version 1.
        uint8_t d1 = r.data.b[1], d2 = r.data.b[2];
        version = (int)((unsigned)(d1 & 0x0F) | (unsigned)(d1 >> 4) << 8 | (unsigned)(d2 & 0x0F) << 16 |
                        (unsigned)(d2 >> 4) << 24);
    }
    m_version.store(version);
    // Shifted as unsigned, so a top byte of 0x80 or more does not come out negative.
    m_protocolVersion.store((int)((unsigned)version >> 24));
    return version;
}

int CMicomProtocol::ResetWatchdog(uint32_t time) {
    return ok_or_fail(Send(MC_RESET_WATCHDOG, time, nullptr));
}

int CMicomProtocol::SetRpmScale(uint32_t scale) {
    return ok_or_fail(Send(MC_SET_RPM_SCALE, scale, nullptr));
}

// Any protocol version but 1 returns 0 with nothing sent, so 0 does not prove the setting was
// made. The first two values share a byte, b in the high nibble: a = 3 and b = 2 give 0x23.
int CMicomProtocol::SetPeriod(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e) {
    if (m_protocolVersion.load() != 1) return 0;
    uint8_t data[4] = {(uint8_t)(b << 4 | (a & 0x0F)), c, d, e};
    return ok_or_fail(Send(MC_SET_PERIOD, data, nullptr));
}

// Sends the highest byte first, the reverse of the word form of Send, so that a packed value lines
// up with the five-value form: 0x23 in the top byte means a = 3, b = 2.
int CMicomProtocol::SetPeriod(uint32_t period) {
    if (m_protocolVersion.load() != 1) return 0;
    uint8_t data[4] = {(uint8_t)(period >> 24), (uint8_t)(period >> 16), (uint8_t)(period >> 8),
                       (uint8_t)period};
    return ok_or_fail(Send(MC_SET_PERIOD, data, nullptr));
}

int CMicomProtocol::ReleasePowerOffInhibit() {
    return ok_or_fail(Send(MC_RELEASE_POWER_OFF_INHIBIT, nullptr));
}

int CMicomProtocol::SetAccOnDelay(uint32_t delay) {
    return ok_or_fail(Send(MC_SET_ACC_ON_DELAY, delay, nullptr));
}

// Returns the delay the micro-controller reports back, 0 when it only acknowledged, -1 on failure.
int CMicomProtocol::SetAccOffDelay(uint32_t delay) {
    LOG_T("Set AccOffDelay(%d)\n", (int)delay);
    tag_micommsg r;
    if (Send(MC_SET_ACC_OFF_DELAY, delay, &r) < 0) {
        LOG_E("failed to %s\n", "SetAccOffDelay");
        return -1;
    }
    return echo_word(r, MC_SET_ACC_OFF_DELAY);
}

int CMicomProtocol::SetWakeUpInterval(uint32_t interval) {
    LOG_T("Set WakeUpInterval : %d\n", (int)interval);
    tag_micommsg r;
    if (Send(MC_SET_WAKEUP_INTERVAL, interval, &r) < 0) {
        LOG_E("failed to %s\n", "SetWakeUpInterval");
        return -1;
    }
    return echo_word(r, MC_SET_WAKEUP_INTERVAL);
}

// Only the mode is converted for the wire; the log shows both the requested and the sent value.
int CMicomProtocol::SetWakeupSensor(uint8_t enable, uint8_t mode) {
    uint8_t wire = ModeForWire(mode);
    dr_log_printf("Dbg (%s) mProtocolVer(%d) : WakeupSensorEnable %x(%x) SensorMode %x(%x)\n",
                  GetThreadName2(), m_protocolVersion.load(), enable, enable, mode, wire);
    uint8_t data[4] = {enable, wire, 0, 0};
    tag_micommsg r;
    if (Send(MC_SET_WAKEUP_SENSOR, data, &r) < 0) {
        LOG_E("failed to %s\n", "SetWakeupSensor");
        return -1;
    }
    return echo_word(r, MC_SET_WAKEUP_SENSOR);
}

int CMicomProtocol::SetAlarmOut(uint8_t channel, uint8_t value) {
    uint8_t data[4] = {channel, value, 0, 0};
    return ok_or_fail(Send(MC_SET_ALARM_OUT, data, nullptr));
}

int CMicomProtocol::SetStatus(uint8_t a, uint8_t b) {
    uint8_t data[4] = {a, b, 0, 0};
    return ok_or_fail(Send(MC_SET_STATUS, data, nullptr));
}

int CMicomProtocol::SetLedBlink(uint8_t a, uint8_t b, uint8_t c) {
    uint8_t data[4] = {a, b, c, 0};
    return ok_or_fail(Send(MC_SET_LED_BLINK, data, nullptr));
}

int CMicomProtocol::SetSensorMode(uint8_t enable, uint8_t mode) {
    uint8_t wire = ModeForWire(mode);
    dr_log_printf("Dbg (%s) mProtocolVer(%d) : SensorEnable %x(%x) SensorMode %x(%x)\n", GetThreadName2(),
                  m_protocolVersion.load(), enable, enable, mode, wire);
    uint8_t data[4] = {enable, wire, 0, 0};
    tag_micommsg r;
    if (Send(MC_SET_SENSOR_MODE, data, &r) < 0) {
        LOG_E("failed to %s\n", "SetSensorMode");
        return -1;
    }
    return echo_word(r, MC_SET_SENSOR_MODE);
}

int CMicomProtocol::SetBuzzer(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint8_t data[4] = {a, b, c, d};
    return ok_or_fail(Send(MC_SET_BUZZER, data, nullptr));
}

int CMicomProtocol::ReadShutdownLog(uint32_t* flags) {
    tag_micommsg r;
    if (Send(MC_READ_SHUTDOWN_LOG, (uint32_t)0, &r) < 0) {
        LOG_E("failed to read the shutdown log from mc\n");
        return -1;
    }
    if (flags) *flags = micom_data_word(r);
    return 0;
}

int CMicomProtocol::ClearShutdownLog() {
    return ok_or_fail(Send(MC_CLEAR_SHUTDOWN_LOG, (uint32_t)0, nullptr));
}

int CMicomProtocol::SetIrCustom(uint8_t a, uint8_t b) {
    uint8_t data[4] = {a, b, 0, 0};
    return ok_or_fail(Send(MC_SET_IR_CUSTOM, data, nullptr));
}

// Returns 0 without sending for any protocol version but 1. The mode itself is switched in
// Dispatch when the acknowledgement arrives, not here.
int CMicomProtocol::EnableChecksum() {
    if (m_protocolVersion.load() != 1) return 0;
    return ok_or_fail(Send(MC_ENABLE_CHECKSUM, (uint32_t)0, nullptr));
}

int CMicomProtocol::ReadEeprom(uint8_t address, uint8_t* value) {
    tag_micommsg r;
    // As a word sent lowest byte first, the address lands in data byte 0. The value comes back in
    // byte 1, the same layout WriteEeprom sends.
    if (Send(MC_READ_EEPROM, (uint32_t)address, &r) < 0) {
        LOG_E("failed to read the shutdown log from mc\n");
        return -1;
    }
    if (value) *value = r.data.b[1];
    return 0;
}

int CMicomProtocol::WriteEeprom(uint8_t address, uint8_t value) {
    uint8_t data[4] = {address, value, 0, 0};
    return ok_or_fail(Send(MC_WRITE_EEPROM, data, nullptr));
}

int CMicomProtocol::GetBootFlag() {
    tag_micommsg r;
    if (Send(MC_GET_BOOT_FLAG, &r) < 0) {
        LOG_E("failed to get the micom BootFlag\n");
        return -1;
    }
    // An answer of another type leaves the stored flag alone, so the value from an earlier reading
    // is returned.
    if (r.header.b[3] == MC_GET_BOOT_FLAG) m_bootFlag = (int)micom_data_word(r);
    return m_bootFlag;
}

// ---- entry points ---------------------------------------------------------------------------
namespace {
// Callers ask every second whether a link that never started has a port: its line once, then
// counted.
CLogRepeat g_null_handle;

CMicomProtocol* handle_or_null(void* h) {
    if (!h) {
        LOG_REPEAT(g_null_handle, LOG_E, "Micom Handle is NULL\n");
        fflush(stderr);
    } else {
        LOG_REPEAT_END(g_null_handle, LOG_I, "Micom Handle is NULL\n");
    }
    return static_cast<CMicomProtocol*>(h);
}
}  // namespace

// Declares p and leaves the calling function with -1 on a null handle, so it fits only functions
// returning int and stands first in them. It cannot tell a handle already freed by MicomStop from
// a live one.
#define MICOM_ENTRY(h)                     \
    CMicomProtocol* p = handle_or_null(h); \
    if (!p) return -1

// Starts no thread and makes no port object; that follows in MicomStart. The caller owns the
// handle until MicomStop frees it.
void* MicomCreate(int port, int baud) {
    CMicomProtocol* p = new (std::nothrow) CMicomProtocol();
    if (!p) {
        LOG_E("Micom Handle is NULL\n");
        fflush(stderr);
        return nullptr;
    }
    p->Config(port, baud);
    return p;
}

// A failure leaves the object allocated, so the handle still has to be given to MicomStop.
int MicomStart(void* h) {
    MICOM_ENTRY(h);
    if (p->Prepare() < 0) return -1;
    return p->Play();
}

int MicomStop(void* h) {
    MICOM_ENTRY(h);
    // The order matters: receiving is stopped, the thread is ended, and only then is the object
    // deleted, since the thread works on its members. No other caller may be inside the handle by
    // now.
    p->Stop();
    p->CleanUp();
    delete p;
    return 0;
}

int MicomSetVerbose(void* h) {
    MICOM_ENTRY(h);
    p->SetVerbose();
    return 0;
}

int MicomSetCallBack(void* h, const MicomProtocolCallbacks* cb) {
    MICOM_ENTRY(h);
    p->SetCallBack(cb);
    return 0;
}

int MicomGetFd(void* h) {
    MICOM_ENTRY(h);
    return p->GetFd();
}

int MicomGetProtocolVersion(void* h) {
    MICOM_ENTRY(h);
    return p->GetProtocolVersion();
}

// From here on the entry points run a command through Send and block the caller until the reply or
// the time-out, apart from the version-1 commands that return early. A -1 may mean a null handle
// as well as a failed command.
int MicomGetVersion(void* h) {
    MICOM_ENTRY(h);
    return p->GetVersion();
}
int MicomGetBootFlag(void* h) {
    MICOM_ENTRY(h);
    return p->GetBootFlag();
}
int MicomResetWatchdog(void* h, uint32_t time) {
    MICOM_ENTRY(h);
    return p->ResetWatchdog(time);
}
int MicomSetAlarmOut(void* h, uint8_t channel, uint8_t value) {
    MICOM_ENTRY(h);
    return p->SetAlarmOut(channel, value);
}
int MicomSetLedBlink(void* h, uint8_t a, uint8_t b, uint8_t c) {
    MICOM_ENTRY(h);
    return p->SetLedBlink(a, b, c);
}
int MicomSetStatus(void* h, uint8_t a, uint8_t b) {
    MICOM_ENTRY(h);
    return p->SetStatus(a, b);
}
int MicomSetPeriod(void* h, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e) {
    MICOM_ENTRY(h);
    return p->SetPeriod(a, b, c, d, e);
}
// Same command as MicomSetPeriod, with the values already packed into one word.
int MicomSetPeriod2(void* h, uint32_t period) {
    MICOM_ENTRY(h);
    return p->SetPeriod(period);
}
int MicomReleasePowerOffInhibit(void* h) {
    MICOM_ENTRY(h);
    return p->ReleasePowerOffInhibit();
}
int MicomSetSensorMode(void* h, uint8_t enable, uint8_t mode) {
    MICOM_ENTRY(h);
    return p->SetSensorMode(enable, mode);
}
int MicomSetWakeupSensor(void* h, uint8_t enable, uint8_t mode) {
    MICOM_ENTRY(h);
    return p->SetWakeupSensor(enable, mode);
}
int MicomSetBuzzer(void* h, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    MICOM_ENTRY(h);
    return p->SetBuzzer(a, b, c, d);
}
int MicomReadShutdownLog(void* h, uint32_t* flags) {
    MICOM_ENTRY(h);
    return p->ReadShutdownLog(flags);
}
int MicomClearShutdownLog(void* h) {
    MICOM_ENTRY(h);
    return p->ClearShutdownLog();
}
int MicomRequestShutdown(void* h) {
    MICOM_ENTRY(h);
    return p->RequestShutdown();
}
int MicomSetIrCustom(void* h, uint8_t a, uint8_t b) {
    MICOM_ENTRY(h);
    return p->SetIrCustom(a, b);
}
int MicomEnableChecksum(void* h) {
    MICOM_ENTRY(h);
    return p->EnableChecksum();
}
int MicomReadEeprom(void* h, uint8_t address, uint8_t* value) {
    MICOM_ENTRY(h);
    return p->ReadEeprom(address, value);
}
int MicomWriteEeprom(void* h, uint8_t address, uint8_t value) {
    MICOM_ENTRY(h);
    return p->WriteEeprom(address, value);
}
int MicomSetRpmScale(void* h, uint32_t scale) {
    MICOM_ENTRY(h);
    return p->SetRpmScale(scale);
}
int MicomSetAccOnDelay(void* h, uint32_t delay) {
    MICOM_ENTRY(h);
    return p->SetAccOnDelay(delay);
}
int MicomSetAccOffDelay(void* h, uint32_t delay) {
    MICOM_ENTRY(h);
    return p->SetAccOffDelay(delay);
}
int MicomSetWakeUpInterval(void* h, uint32_t interval) {
    MICOM_ENTRY(h);
    return p->SetWakeUpInterval(interval);
}
