// The fleet client's handling of the recorder's event word and, in the Pelinor flavour, the
// event chunk files: a short history of G-sensor blocks and pictures, and for every panic-button
// or G-sensor event a file "/tmp/network/work/<date>_<time>.tevent" of tagged chunks, renamed to
// "..._<P|_><E|_>.event" when its window ends, which the uploader sends and deletes.
//
// The application's message handlers forward to CEventChunk; what it needs of the uploader, the
// application and the live drive-data files comes through IEventChunkHost.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "ipc_msg.h"
#include "mdt_format.h"
#include "net_event_notify.h"

// Bits of the 64-bit event word tested here (low word: bits 0-31, high word: bits 32-63).
constexpr unsigned long long EVW_HIGH = 1ULL << 32;
constexpr unsigned long long EVW_PANIC_BTN = DEVENT_PANIC_BTN;                  // low 0x400
constexpr unsigned long long EVW_SD_ERROR = 0x00300000;                         // SD1/SD2 error
constexpr unsigned long long EVW_SD_FULL = 0x00C00000;                          // SD1/SD2 full
constexpr unsigned long long EVW_SD_FS_ERROR = 0x06000000;                      // SD1/SD2 file system
constexpr unsigned long long EVW_SD_NONE = 0x01000000;                          // no card
// The card status bits of each slot: error, full, file-system check failed.
constexpr unsigned long long EVW_SD_SLOT_BITS[2] = {0x00100000 | 0x00400000 | 0x02000000,
                                                    0x00200000 | 0x00800000 | 0x04000000};
// True when fresh card status bits concern the card of slot `work` (the one holding the network
// work): a fault of the other slot, or of a card the recorder refused or left unused there,
// does not. "No card" (neither slot holds one) always does, and so does any bit while the
// slot is unknown (below 0).
bool evw_names_work_card(unsigned long long bits, int work);
constexpr unsigned long long EVW_ACC_ON = 0x08000000;                           // ignition on
constexpr unsigned long long EVW_BOOTON_1MIN = 0x0040 * EVW_HIGH;               // boot phase reached
constexpr unsigned long long EVW_GSENSOR = 0x0100 * EVW_HIGH;                   // G-sensor event
constexpr unsigned long long EVW_3G_OFF = 0x0200 * EVW_HIGH;                    // network not allowed
constexpr unsigned long long EVW_APMODE_ON = 0x0800 * EVW_HIGH;                 // Wi-Fi card AP mode

// Flavours of the fleet client (the service type picks one).
enum { EVCHUNK_PELINOR = 0, EVCHUNK_ZLX = 1, EVCHUNK_VELMOR = 2 };

// Folder of the work files and the bounds of an event window.
constexpr const char* EVENT_WORK_FOLDER = "/tmp/network/work";
constexpr int EVENT_WINDOW_CAP = 180;        // seconds after the window start
constexpr int EVENT_GSENSOR_SLOT = 128;      // bytes of G-sensor data kept per ring entry
constexpr int EVENT_PICTURE_RING = 3;
constexpr uint32_t EVENT_PICTURE_ID = 0xE1EF00AA;  // frame records of pictures
constexpr int EVENT_PICTURE_BIG = 0x20000;         // pictures above this are logged

#pragma pack(push, 1)
// Head of an event chunk file (payload of its "EVN2" chunk), little-endian. A file format:
// the offsets never change.
struct event_file_header_t {
    uint32_t time;           // event second S
    uint32_t kind;           // always 0
    uint32_t gsensor_count;  // "GSE2" chunks written
    uint32_t image_count;    // picture chunks written
    uint32_t image_flags;    // 1 "VPRE", 2 "VEVT", 4 "VPOS" written
    uint32_t pre_seconds;    // (n + 5) / 11, n = blocks in the ring at opening
    uint32_t post_seconds;   // latest block time while open, minus S
    char vehicle_id[60];     // VEHICLE_ID, NUL-terminated
    char driver_id[60];      // DRIVER_ID, NUL-terminated
};
#pragma pack(pop)
static_assert(sizeof(event_file_header_t) == 148, "event_file_header_t is 148 bytes");
static_assert(offsetof(event_file_header_t, pre_seconds) == 20, "pre-event seconds at 20");
static_assert(offsetof(event_file_header_t, vehicle_id) == 28, "vehicle id at 28");
static_assert(offsetof(event_file_header_t, driver_id) == 88, "driver id at 88");

// Phase values written at offset 42 of every frame record of a chunk file or a ring.
enum { EVENT_PHASE_PRE = 1, EVENT_PHASE_POST = 2 };

// What the handlers need of the uploader thread, the application and its live drive-data files.
class IEventChunkHost {
public:
    virtual ~IEventChunkHost() = default;
    // Uploader: the current fix (first real sent as longitude, second as latitude).
    virtual int CurrentGps(int status, double first, double second) = 0;
    virtual int NetActivate(int on) = 0;
    virtual int APmodeOn(int on) = 0;
    // `park`: the fault is of the card holding the network work (the report then parks the
    // uploader for the run); otherwise it is only reported.
    virtual int CallErrorReport(int code, int park) = 0;
    virtual int CallIgnitionOn() = 0;
    virtual int CallIgnitionOff() = 0;
    // Non-zero when the flags should make the uploader send at once.
    virtual int IsEventTrigger(int flags) = 0;
    virtual int CallEventTrigger(int flags) = 0;
    virtual int CallEventNotify(long time, long msec, int type, int gps_status, double latitude, double longitude,
                                short speed, short gx, short gy, short gz) = 0;
    // Application: the boot-time folder set-up and the pruning of the work folder.
    virtual int BootOnScript() = 0;
    virtual int CheckOverwrite() = 0;
    // Live drive-data files: write out what is queued (record null, interval 0).
    virtual int OnDrv(const void* record, int interval) = 0;
    // Forget the previous second's car-signal and alarm values (ignition on).
    virtual void ClearDrvSignals() = 0;
    // A configuration change at `time`: the live drive file breaks there when records are queued.
    virtual void SetDrvForcedBreak(long time) = 0;
};

class CEventChunk {
public:
    CEventChunk(IEventChunkHost* host, int flavour);
    ~CEventChunk();
    CEventChunk(const CEventChunk&) = delete;
    CEventChunk& operator=(const CEventChunk&) = delete;

    // Sizes the rings for `pre` and `post` seconds around an event.
    int Init(int pre, int post);

    // Handlers of the recorder's messages and media (main thread).
    int OnNewEvent(long time, long long word);
    int OnNewGSensor(st_FRAME_INFO_V4* record, char* data);
    int OnNewImage(st_FRAME_INFO_V4* record, char* data);
    int OnNetEventNotify(_net_event_notify_t* notify);
    int OnNetEventFile(_net_event_file_info_t* info);
    int OnChangedConfig(long time);

    int CheckEvent(long time);
    // Opens or extends the event file: 0, or -1 before the boot phase or when it can't be made.
    int OnEvent(long time, int kind, long long word);
    // One block (null: close the open file); the low 32 bits of the file's word when it closed
    // the file and kept it under its final name, else 0.
    int OnGSensor(st_FRAME_INFO_V4* record, char* data);
    void OnImage(st_FRAME_INFO_V4* record, char* data);
    // Program end: the open file is closed as at the end of its window (Pelinor flavour).
    void Exit();

    static int write_chunk(FILE* f, const char* tag, const void* payload, int length);
    static int write_chunk_gs(FILE* f, const char* tag, const st_FRAME_INFO_V4* record, const void* data,
                              int length);
    static int write_chunk_video(FILE* f, const char* tag, const st_FRAME_INFO_V4* record, const void* data,
                                 int length);

    bool IsBooted() const { return m_booted; }
    bool IsDriveActive() const { return m_driveActive; }
    void SetDriveActive(bool on) { m_driveActive = on; }
    bool IsCardNotAvailable() const { return m_cardNotAvailable; }
    // The slot of the card the program was started on (its work folder); -1 unknown.
    void SetWorkCard(int slot) { m_workCard = slot; }
    // Test hooks: the state an event word would have set.
    void SetBooted(bool on) { m_booted = on; }
    void SetCardNotAvailable(bool on) { m_cardNotAvailable = on; }
    bool IsFileOpen() const { return m_file != nullptr; }
    int GSensorCapacity() const { return m_gsCap; }

private:
    struct gs_entry {
        st_FRAME_INFO_V4 record;
        uint8_t data[EVENT_GSENSOR_SLOT];
    };
    struct picture_entry {
        st_FRAME_INFO_V4 record;
        char* data;
        int length;
    };
    bool IsZlx() const { return m_flavour == EVCHUNK_ZLX; }
    bool IsVelmor() const { return m_flavour == EVCHUNK_VELMOR; }
    void StoreGSensor(const st_FRAME_INFO_V4* record, const char* data);
    void StorePicture(int slot, const st_FRAME_INFO_V4* record, const char* data);
    void WriteBlock(const st_FRAME_INFO_V4* record, const void* data, int length, int phase);
    void WritePicture(const char* tag, const st_FRAME_INFO_V4* record, const void* data, int length, int flag);
    // True when the clip was kept under its final name (for the uploader to send).
    bool CloseFile();

    IEventChunkHost* m_host;
    int m_flavour;
    bool m_booted = false;
    int m_netSent = 0;
    int m_apSent = 0;
    bool m_driveActive = false;
    bool m_cardNotAvailable = false;
    int m_workCard = -1;
    unsigned long long m_accum = 0;
    long m_lastEval = 0;
    unsigned long long m_prevWord = 0;

    FILE* m_file = nullptr;
    char m_path[128] = {};
    unsigned long long m_fileWord = 0;
    long m_S = 0, m_L = 0, m_W = 0, m_B = 0;
    event_file_header_t m_head = {};
    int m_pre = 0, m_post = 0;

    gs_entry* m_gs = nullptr;
    int m_gsCap = 0;
    long m_gsCount = 0;
    picture_entry m_pics[EVENT_PICTURE_RING] = {};
    long m_picCount = 0;
};
