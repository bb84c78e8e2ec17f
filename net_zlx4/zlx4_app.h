// The net_zlx4 application: reads its settings from the recorder's hand-over file, exports the
// ids to the environment, creates and configures the uploader thread, binds the card's work
// folder at boot-on, keeps the work folder bounded, and ends on a stop signal or power off.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>

#include "dbg.h"
#include "drv_queue.h"
#include "net_app.h"
#include "stream_queue.h"
#include "thread.h"
#include "zlx4_clip.h"
#include "zlx4_uploader.h"

// The settings of the hand-over file, one field per key of the key table (its order).
struct zlx4_setting_t {
    int32_t SD_COUNT;
    int32_t SD_P1_INDEX;
    char VERSION[128];
    char VEHICLE_ID[128];
    char DRIVER_ID[128];
    char DR_ID[128];
    int32_t PRESENT_SPEED_UNIT;
    int32_t VENDOR_ID;
    int32_t SERVICE_TYPE;
    int32_t CAMERA_MASK;
    char SETTING_INI_VERSION[128];
    char LAST_DRV_TIME[128];
    int32_t POWERTYPE;
    int32_t CARPULSETYPE;
    int32_t EVTREC_PRE;
    int32_t EVTREC_POST;
    int32_t ALARMIN0_ENABLE, ALARMIN1_ENABLE, ALARMIN2_ENABLE, ALARMIN3_ENABLE;
    int32_t SIGNAL0_ENABLE, SIGNAL1_ENABLE, SIGNAL2_ENABLE, SIGNAL3_ENABLE;
    int32_t NET_3G_ENABLE;
    char NET_3G_DIAL[20];
    char NET_3G_APN[64];
    char NET_3G_USER[64];
    char NET_3G_PASS[64];
    char NET_3G_SMSC[20];
    int32_t NET_3G_AUTH;
    int32_t NET_3G_DONGLE;
    int32_t NET_3G_SERVICETYPE;
    int32_t NET_3G_ATWS46;
    char NET_WIFI_AP[128];
    char NET_WIFI_AUTH[64];
    char NET_WIFI_PASSWORD[128];
    int32_t NET_ENABLE;
    char NET_URL[256];
    char NET_DASKEY[256];
    int32_t NET_UPLOAD_DRV;
    int32_t NET_UPLOAD_DRV_WITH_GVLAUE;  // the recorder's misspelt key, a fallback for the next
    int32_t NET_UPLOAD_DRV_WITH_GVALUE;
    int32_t NET_UPLOAD_LIVE_TRACK;
    int32_t NET_UPLOAD_LIVE_TRACK_TYPE;
    int32_t NET_UPLOAD_EVENT;
    int32_t NET_UPLOAD_EVENT_WITH_GVALUE;
    int32_t NET_UPLOAD_NOTIFY_ECALL;
    int32_t NET_EVENT_ALARM;
    int32_t NET_EVENT_SIGNAL;
    int32_t NET_EVENT_PANIC;
    int32_t NET_EVENT_GSENSOR;
    int32_t NET_EVENT_OVERSPEED;
    int32_t NET_EVENT_OVERRPM;
    int32_t NET_EVENT_IDLING;
    int32_t NET_EVENT_PRE;
    int32_t NET_EVENT_POST;
    int32_t NET_EVENT_CH;
    int32_t NET_NETWORK_TIMEOUT_MDT;
};

constexpr const char* ZLX4_CONFIG_PATH = "/tmp/net_config.ini";
// Built-in texts (Wi-Fi defaults, the SMS centre) come from the vendor default settings.
constexpr const char* ZLX4_VENDOR_DEFAULTS = "/opt/app/default_config/setting.ini";
constexpr const char* ZLX4_WORK_DIR = "/tmp/network/work";
// Bounds of the work folder: queued files, and 512-byte blocks (100 MiB).
constexpr int ZLX4_WORK_MAX_FILES = 250;
constexpr long long ZLX4_WORK_MAX_BLOCKS = 204800;
// The recorder's state words of the event word (bits 32-63 as "high").
constexpr long long ZLX4_EVT_IGNITION = 0x8000000LL;
constexpr long long ZLX4_EVT_VIDEO_LOSS = 0x200LL;
constexpr long long ZLX4_EVT_RECORDING = 0xC0000000LL;
constexpr long long ZLX4_EVT_CARD_BITS = 0x7F00000LL;
constexpr long long ZLX4_EVT_BOOT_ON = 0x40LL << 32;
constexpr long long ZLX4_EVT_NET_OFF = 0x200LL << 32;
constexpr long long ZLX4_EVT_POWER_OFF = 0x2000LL << 32;
constexpr long long ZLX4_EVT_REMOTE = 0x30000000LL << 32;

// Vendor defaults, then the hand-over file into `setting` (zeroed first). 0 when the file was
// read, 1 when it is missing (every field then holds its default).
int zlx4_read_settings(zlx4_setting_t* setting);

class CZlx4App : public CNetApp {
public:
    CZlx4App();
    ~CZlx4App() override;

    int InitInstance() override;
    int ExitInstance() override;
    int Exit() override;
    int OnNewEvent(long time, long long bits) override;
    // Called by the uploader thread (a server command's remote event).
    int OnRemoteEvent(long long bits) override;

    // ---- live drive batches (zlx4_batch.cpp)
    // One-second drive records: live values to the uploader, then into the batch queue.
    int OnNewDrv(long engine_on, st_DRV_FRAME_INFO* record) override;
    int OnNewDrvEx(long engine_on, st_DRV_FRAME_INFO_EX_V2* record) override;
    // The batcher: queues `record` (either form, or none for a closing call) and cuts the queue
    // into a work batch by the cut rules; `interval` is the uploader's drive-data interval in
    // seconds (0 for none). 1 when the batch was cut at the interval, else 0.
    int OnDrv(const void* record, int interval);
    // The recorder cuts its own files at `new_file_start`: the batch is cut there too.
    int OnChangedConfig(long new_file_start) override;
    int OnNewFirstMDTTime(long time) override;
    int OnNewDrvFile(const char* path) override;
    // ---- event engine and notices (zlx4_event.cpp)
    // Pictures and sensor blocks from the media queue, into the pre-event rings.
    int OnNewImage(st_FRAME_INFO_V4* info, char* data) override;
    int OnNewGSensor(st_FRAME_INFO_V4* info, char* data) override;
    int OnNewGyroSensor(st_FRAME_INFO_V4* info, char* data) override;
    int OnCmdSnapShot() override;
    // An e-call notice from the recorder, queued by the uploader.
    int OnNetEventNotify(_net_event_notify_t* notice) override;
    // A frame into its ring, then the flush; null closes the open clip (closing on demand).
    int OnUploadEventData(st_FRAME_INFO_V4* info, GstBuffer* buffer);
    // (null, null) closes the open clip on demand; otherwise a picture as OnNewImage.
    int OnImage(st_FRAME_INFO_V4* info, char* data);
    // Moves ring heads into the open clip and ends the clip when its window is done.
    int FlushQueue();

    // Binds the P1 card's tmp folder as /tmp/network with its work folder; 0.
    int BootOnScript();
    // Power off: the uploader's transfer ended at once, then the loop ended (the stop closes the
    // open clip before the uploader stops).
    int PowerOff();
    // Keeps the finished clips and drive batches within the count and size bounds, oldest
    // removed first; 0.
    int PruneWorkFiles();

    // ---- for the handlers and tests
    zlx4_setting_t& Setting() { return m_setting; }
    IZlx4Thread* Uploader() { return m_uploader; }
    // Test hook: the uploader to configure instead of a new one (released by ExitInstance).
    void UseUploader(IZlx4Thread* uploader) { m_uploader = uploader; }
    long long EventMask() const { return m_event_mask; }
    CStreamQueue& Ring(int i) { return m_rings[i]; }
    CEventFile& Clip() { return m_clip; }
    int IsBootOn() const { return m_boot_on; }
    int IsPowerOff() const { return m_power_off; }
    // Test hook: the monotonic clock (milliseconds) of the memory report's once-a-second bound.
    void SetMonotonicClock(std::function<long long()> clock) { m_mono_ms = std::move(clock); }

private:
    // Rings, channel mask and event mask of the clip engine (NET_UPLOAD_EVENT on).
    void SetupEventEngine();
    // A record's engine-on time: a new one closes the pending batch and tells the uploader. 1
    // when it was new.
    int NewDriveTime(long engine_on);
    // The masked bits rising in the recording second s open or extend a clip, each bit held off
    // for 60 s after it opened one.
    void TriggerEvents(long s, long long rising);
    // Tells the uploader whether a clip is being written (the done signal waits for it).
    void SetDoneHold(bool hold);
    // The power-off decision's word: the open second's events, for the stop to write.
    void PowerOffSecond(long time, long long bits);
    // Offers the frames the rings held at a clip's open to it.
    void TakePreEvent();
    // Frees the uploader, and withdraws its stop flags exactly when it goes (ReleaseWorker).
    void FreeUploader();

    IZlx4Thread* m_uploader = nullptr;
    zlx4_setting_t m_setting;
    int m_ignition = 0;
    long m_engine_on_time = 0;
    int m_boot_on = 0;
    CStreamQueue m_rings[4];
    int m_flush_wait = 0;
    // The memory figures read (and logged) at most once a second while buffer use is high.
    st_MEMINFO_REFRESH m_meminfo;
    std::function<long long()> m_mono_ms = thread_monotonic_ms;
    CEventFile m_clip;
    long long m_event_mask = 0;
    // Event-second state. The accumulated word is also extended from the uploader thread.
    long m_last_second = 0;
    std::atomic<long long> m_cur_word{0};
    long long m_prev_word = 0;
    long m_last_trigger[64] = {};
    CDrvQueue m_drv_queue;
    CDrvBatchPace m_drv_pace;  // the pace of tries after a failed batch, and their lines
    // Batch cutting: the time of the last record handled, the recorder's cut time (0 = none)
    // and the oldest recording's time.
    long m_last_drv_time = 0;
    long m_force_break_time = 0;
    long m_first_mdt_time = 0;
    int m_net_active = 0;
    int m_power_off = 0;
    // The masked rising bits of the second the power-off decision closed (recording): the stop
    // opens their clip before it closes the open one.
    long long m_power_off_rising = 0;
    int m_exit_done = 0;
    bool m_done_held = false;
};
