// Micro-controller (junction box) protocol: the recorder's end of the serial line. One worker
// thread ("MicomProtocol") owns the port, receives every frame, hands unsolicited reports to a
// callback and matches replies to the one request that may be outstanding. Other threads send
// commands through the Micom* entry points, which block until the reply or a 300 ms time-out.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include <atomic>

#include "adv_thread.h"
#include "dr_log.h"
#include "lock.h"

class CSerial;

// Wire frame: header [0x5D, length, 0xAA, type], `length` data bytes (0 or 4), and in checksum
// mode one checksum byte. Only the first 9 bytes are meaningful; the last 3 never leave memory.
#pragma pack(push, 1)
struct tag_urec {
    uint8_t b[4];
};
static_assert(sizeof(tag_urec) == 4, "record is 4 bytes");
struct tag_micommsg {
    tag_urec header;
    tag_urec data;  // a number is the little-endian word of the four bytes
    uint8_t checksum;
    uint8_t reserved[3];
};
static_assert(sizeof(tag_micommsg) == 12, "frame buffer is 12 bytes");
#pragma pack(pop)

enum {
    MICOM_RECMARK = 0x5D,
    MICOM_RECPAD = 0xAA,
    MICOM_MAX_DATA = 4,
    MICOM_REPLY_TIMEOUT_MS = 299,  // a request older than this has timed out
    // A requester gives up after this long even when the protocol thread never comes back to
    // take its command (it may be held up in a report's callback)...
    MICOM_REQUEST_BOUND_MS = 900,
    // ...and the whole request (hand-over and reply) after this long even when the protocol
    // thread never comes back to time the reply out, the reply keeping at least
    // MICOM_REPLY_MIN_MS after the transmission: a slow hand-over leaves a healthy reply its time.
    MICOM_SEND_BOUND_MS = 1200,
    MICOM_REPLY_MIN_MS = 300,
};

// Command codes (recorder to micro-controller); the numbers are the wire's.
enum en_MICOM_CMD {
    MC_REQUEST_SHUTDOWN = 91,
    MC_GET_VERSION = 100,
    MC_RESET_WATCHDOG = 101,
    MC_SET_RPM_SCALE = 102,
    MC_SET_PERIOD = 103,
    MC_RELEASE_POWER_OFF_INHIBIT = 105,
    MC_SET_ACC_ON_DELAY = 106,
    MC_SET_ACC_OFF_DELAY = 107,
    MC_SET_WAKEUP_INTERVAL = 108,
    MC_SET_WAKEUP_SENSOR = 109,
    MC_SET_ALARM_OUT = 111,
    MC_SET_STATUS = 112,
    MC_SET_LED_BLINK = 113,
    MC_SET_SENSOR_MODE = 120,
    MC_SET_BUZZER = 121,
    MC_READ_SHUTDOWN_LOG = 122,
    MC_CLEAR_SHUTDOWN_LOG = 123,
    MC_SET_IR_CUSTOM = 124,
    MC_ENABLE_CHECKSUM = 125,
    MC_READ_EEPROM = 126,
    MC_WRITE_EEPROM = 127,
    MC_GET_BOOT_FLAG = 128,
};

// Report and reply types (micro-controller to recorder); the numbers are the wire's.
enum en_MICOM_REPORT {
    MC_KEY_FIRST = 49,
    MC_KEY_LAST = 58,
    MC_IR_DATA = 70,
    MC_CAR_SIGNAL = 80,
    MC_RPM = 81,
    MC_SENSOR_IN = 85,
    MC_REPORT = 90,
    MC_SHUTDOWN = 91,
    MC_ACC_STATUS = 92,
    MC_ACK = 190,
    MC_NAK = 191,
    MC_ERROR = 201,
};

// The worker's command that transmits a request frame (its argument).
constexpr int MICOM_CMD_SEND = 7;

struct MicomProtocolCallbacks {
    int (*message)(uint8_t type, uint32_t data);  // unsolicited report, on the protocol thread
    int (*on_start)();                            // port object made (open or not)
    int (*on_stop)();                             // leaving the idle loop, port still there
    int (*on_step)();                             // every idle step and receive pass
};

// Checksum byte: two's complement of length + pad + type + the first `length` data bytes (at
// most four); the record mark is not summed.
uint8_t micom_checksum(const tag_urec& header, const tag_urec& data);
// Mark 0x5D, length at most 4, pad 0xAA.
bool micom_valid_header(const tag_urec& header);
// Little-endian word of the data bytes.
uint32_t micom_data_word(const tag_micommsg& frame);

class CMicomProtocol : public CAdvThread {
public:
    CMicomProtocol();
    ~CMicomProtocol() override;

    void Config(int port, int baud);
    int Prepare();  // starts the thread as "MicomProtocol"
    int Play();
    int Stop();
    int CleanUp();  // terminates and joins
    void SetVerbose();
    void SetCallBack(const MicomProtocolCallbacks* cb);
    int GetFd();
    int GetProtocolVersion() const { return m_protocolVersion.load(); }
    int ChecksumMode() const { return m_checksumMode.load(); }
    // Test side: the reply time-out and the request's bounds are scaled to this many percent, so
    // that a test's exchanges that should succeed do not ride on 0.3 s of a busy host.
    void SetTimeScale(int percent) { m_timeScale.store(percent > 0 ? percent : 100); }

    // Commands: see each for its result; -1 is a failed or refused request.
    int RequestShutdown();
    int GetVersion();  // version word
    int ResetWatchdog(uint32_t time);
    int SetRpmScale(uint32_t scale);
    int SetPeriod(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e);  // protocol 1 only
    int SetPeriod(uint32_t period);                                        // protocol 1 only
    int ReleasePowerOffInhibit();
    int SetAccOnDelay(uint32_t delay);
    int SetAccOffDelay(uint32_t delay);                 // echoed word or 0
    int SetWakeUpInterval(uint32_t interval);           // echoed word or 0
    int SetWakeupSensor(uint8_t enable, uint8_t mode);  // echoed word or 0
    int SetAlarmOut(uint8_t channel, uint8_t value);
    int SetStatus(uint8_t a, uint8_t b);
    int SetLedBlink(uint8_t a, uint8_t b, uint8_t c);
    int SetSensorMode(uint8_t enable, uint8_t mode);  // echoed word or 0
    int SetBuzzer(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
    int ReadShutdownLog(uint32_t* flags);
    int ClearShutdownLog();
    int SetIrCustom(uint8_t a, uint8_t b);
    int EnableChecksum();  // protocol 1 only
    int ReadEeprom(uint8_t address, uint8_t* value);
    int WriteEeprom(uint8_t address, uint8_t value);
    int GetBootFlag();  // stored boot flag

    // One receive pass (what the stream loop repeats): reads at most one header, data field or
    // checksum, and dispatches a whole frame.
    void ReceivePass();
    // Ends the pending request with -1 once it is older than the reply time-out at `now`.
    // Returns 1 when it did.
    int CheckTimeout(const struct timeval& now);
    // Receive state: 0 header, 1 data, 2 checksum and dispatch.
    int ReceiveState() const { return m_rxState; }

protected:
    int OnStart() override;
    int OnStop() override;
    int OnStep() override;
    int OnPlayStart() override;
    int OnPlayStop() override;
    int OnPlayStep() override;
    int OnCommand(int command) override;

    // Port access; the frame-parser fuzz target and the tests feed bytes through these.
    virtual int PortRead(uint8_t* buffer, int size);
    virtual int PortWrite(const uint8_t* data, int length);
    virtual void PortFlush();

    int Send(tag_micommsg* frame);
    int Send(uint8_t code, const uint8_t data[4], tag_micommsg* out);
    int Send(uint8_t code, uint32_t word, tag_micommsg* out);
    int Send(uint8_t code, tag_micommsg* out);
    int SendFrame(tag_micommsg* frame, tag_micommsg* out);
    // Hands the frame to the protocol thread for transmission, waiting at most `ms`; a command
    // not taken by then is withdrawn. The worker's answer, or -1.
    int PostWithin(tag_micommsg* frame, int ms);
    void ReadError(uint32_t word, int level);
    void ReadOk();
    void Dispatch(const tag_micommsg& frame);
    // `typed`: a reply of a command's own type, taken only by that command.
    void Complete(const tag_micommsg& frame, int result, bool typed = false);
    int Transmit(tag_micommsg* frame);
    uint8_t ModeForWire(uint8_t mode) const;
    void Printf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    CSerial* m_serial = nullptr;
    int m_port = 0;
    int m_baud = 0;
    std::atomic<int> m_version{-1};
    std::atomic<int> m_protocolVersion{-1};
    int m_bootFlag = 0;  // 0 until a boot-flag reply
    tag_micommsg m_rx = {};
    int m_rxState = 0;
    int m_count = 0;
    int m_lastRead = 0;
    static constexpr int kReadErrorPauseMs = 100;
    int m_remain = 4;
    int m_sentCode = 0;  // command code of the request this thread made pending
    CLogRepeat m_readErrors;
    std::atomic<int> m_checksumMode{0};
    int m_verbose = 0;
    MicomProtocolCallbacks m_cb = {nullptr, nullptr, nullptr, nullptr};
    CLock m_callLock;
    CCondLock m_replyLock;
    std::atomic<tag_micommsg*> m_pending{nullptr};
    int m_replyResult = 0;
    struct timeval m_requestTime = {0, 0};
    std::atomic<int> m_timeScale{100};
    // A time-out or bound of the exchange, scaled for tests.
    int Ms(int ms) const { return (int)((long long)ms * m_timeScale.load() / 100); }
};

// ---- entry points; `h` is the handle of MicomCreate -----------------------------------------
void* MicomCreate(int port, int baud);
int MicomStart(void* h);
int MicomStop(void* h);
int MicomSetVerbose(void* h);
int MicomSetCallBack(void* h, const MicomProtocolCallbacks* cb);
int MicomGetFd(void* h);
int MicomGetProtocolVersion(void* h);
int MicomGetVersion(void* h);
int MicomGetBootFlag(void* h);
int MicomResetWatchdog(void* h, uint32_t time);
int MicomSetAlarmOut(void* h, uint8_t channel, uint8_t value);
int MicomSetLedBlink(void* h, uint8_t a, uint8_t b, uint8_t c);
int MicomSetStatus(void* h, uint8_t a, uint8_t b);
int MicomSetPeriod(void* h, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e);
int MicomSetPeriod2(void* h, uint32_t period);
int MicomReleasePowerOffInhibit(void* h);
int MicomSetSensorMode(void* h, uint8_t enable, uint8_t mode);
int MicomSetWakeupSensor(void* h, uint8_t enable, uint8_t mode);
int MicomSetBuzzer(void* h, uint8_t a, uint8_t b, uint8_t c, uint8_t d);
int MicomReadShutdownLog(void* h, uint32_t* flags);
int MicomClearShutdownLog(void* h);
int MicomRequestShutdown(void* h);
int MicomSetIrCustom(void* h, uint8_t a, uint8_t b);
int MicomEnableChecksum(void* h);
int MicomReadEeprom(void* h, uint8_t address, uint8_t* value);
int MicomWriteEeprom(void* h, uint8_t address, uint8_t value);
int MicomSetRpmScale(void* h, uint32_t scale);
int MicomSetAccOnDelay(void* h, uint32_t delay);
int MicomSetAccOffDelay(void* h, uint32_t delay);
int MicomSetWakeUpInterval(void* h, uint32_t interval);

// Protocol version of the running link (-1 while there is none or it is not yet known).
// Start-up hands it to CGlobalCurData::SetProtocolVersionSource so that the speed from
// pulses follows the link.
int micom_current_protocol_version();
