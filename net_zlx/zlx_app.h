// The net_zlx application: reads its settings from the recorder's hand-over file, chooses its
// flavour by the service type, runs the uploader thread, and keeps the recorder's drive records
// as live drive files in the work folder for the uploader.
#pragma once

#include <stdint.h>
#include <time.h>

#include <memory>
#include <string>

#include "drv_queue.h"
#include "event_chunk.h"
#include "lock.h"
#include "net_app.h"
#include "zlx_uploader.h"

// The settings of the hand-over file, one field per key of the key table.
struct net_setting_t {
    int32_t POWERTYPE;
    int32_t CAMERA_MASK;
    int32_t CARPULSETYPE;
    int32_t EVTREC_PRE;
    int32_t EVTREC_POST;
    int32_t ALARMIN0_ENABLE, ALARMIN1_ENABLE, ALARMIN2_ENABLE, ALARMIN3_ENABLE;
    int32_t SIGNAL0_ENABLE, SIGNAL1_ENABLE, SIGNAL2_ENABLE, SIGNAL3_ENABLE;
    int32_t SD_COUNT;
    int32_t SD_P1_INDEX;
    char VERSION[128];
    char VEHICLE_ID[128];
    char DRIVER_ID[128];
    char DR_ID[128];
    int32_t PRESENT_SPEED_UNIT;
    int32_t VENDOR_ID;
    int32_t SERVICE_TYPE;
    char SETTING_INI_VERSION[128];
    char LAST_DRV_TIME[128];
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
    int32_t NET_PORT;
    int32_t NET_NOTICE_INTERVAL;
    int32_t NET_NOTICE_EVENT;
    int32_t NET_NOTICE_RECBUTTON;
    int32_t NET_NOTICE_ENGINEOFF;
    int32_t NET_NOTICE_SYSTEMERROR;
    int32_t NET_INTERVAL;
    int32_t NET_UNIT_TRANSFER_SIZE;
    int32_t NET_IMAGE_COUNT;
    int32_t NET_NETWORK_TIMEOUT;
    int32_t NET_RETRY_COUNT;
    int32_t NET_MAX_TRANSFER_SIZE;
    int32_t NET_DRV_INTERVAL;
    int32_t NET_HEALTH_INTERVAL;
    int32_t NET_HEALTH_RETRY_INTERVAL;
    int32_t NET_ALIVE_SEND_INTERVAL;
    int32_t NET_ALIVE_SEND_COUNT;
};

// The hand-over file and the vendor default settings the built-in values come from.
constexpr const char* ZLX_CONFIG_PATH = "/tmp/net_config.ini";
constexpr const char* ZLX_VENDOR_DEFAULTS = "/opt/app/default_config/setting.ini";
constexpr const char* ZLX_WORK_DIR = "/tmp/network/work";
// Suffix of a live drive file while it is written: neither the uploader nor the pruning match it.
constexpr const char* ZLX_PART_SUFFIX = ".part";

// Reads the vendor defaults into the key table's defaults (the maker's server URL, the Wi-Fi
// defaults), then the hand-over file into `setting`. parse_ini's result.
int zlx_read_settings(net_setting_t* setting);
// The built-in server URL of a vendor's edition ("" when it has none), from its default
// settings "/opt/app/default_config/<vendor*100>.ini".
int zlx_vendor_url(int vendor_id, char* out, int size);

class CPelinorApp : public CNetApp, public IEventChunkHost {
public:
    CPelinorApp();
    ~CPelinorApp() override;

    int OnUpdateConfig(const char* vehicle_id, const char* driver_id, const char* setting_path,
                       int reboot) override;
    int InitInstance() override;
    int ExitInstance() override;
    int OnNewDrv(long engine_on_time, st_DRV_FRAME_INFO* record) override;
    int OnNewDrvEx(long engine_on_time, st_DRV_FRAME_INFO_EX_V2* record) override;
    int Exit() override;
    // Ends the main loop only; safe from a signal handler. The transfer under way is abandoned
    // when the loop has ended.
    void RequestExit() { CNetApp::Exit(); }

    // Event words, G-sensor blocks, pictures and event notices go to the event chunk files.
    int OnNewEvent(long time, long long flags) override;
    int OnNewGSensor(st_FRAME_INFO_V4* header, char* data) override;
    int OnNewImage(st_FRAME_INFO_V4* header, char* data) override;
    int OnNetEventNotify(_net_event_notify_t* notify) override;
    int OnNetEventFile(_net_event_file_info_t* info) override;
    int OnChangedConfig(long start_time) override;

    // Sizes the event rings and the drive queue; the flavour is the settings' service type's.
    int Init(int pre, int post);
    int BootOnScript() override;
    int CheckOverwrite() override;
    int IsZlx() const { return m_setting.SERVICE_TYPE == 1; }
    int IsVelmor() const { return m_setting.SERVICE_TYPE == 5; }
    // One step of the live drive queue; `record` is a 127-byte or extended record, or null.
    // 1 after a write because the upload interval was reached, else 0.
    int OnDrv(const void* record, int interval) override;

    // What the event chunk files ask of the uploader and the live drive files.
    int CurrentGps(int status, double first, double second) override;
    int NetActivate(int on) override;
    int APmodeOn(int on) override;
    int CallErrorReport(int code, int park) override;
    int CallIgnitionOn() override;
    int CallIgnitionOff() override;
    int IsEventTrigger(int flags) override;
    int CallEventTrigger(int flags) override;
    int CallEventNotify(long time, long msec, int type, int gps_status, double latitude, double longitude,
                        short speed, short gx, short gy, short gz) override;
    void ClearDrvSignals() override;
    void SetDrvForcedBreak(long time) override;
    // Applies the ids the uploader thread posted to the environment (main thread only: the C
    // library's environment is not safe against a getenv or localtime on another thread).
    void OnLoop() override;

    // ---- for the event handlers and tests
    net_setting_t& Setting() { return m_setting; }
    IPelinorThread* Uploader() { return m_uploader; }
    // Test hook: the uploader to configure instead of a new one (owned from then on).
    void UseUploader(IPelinorThread* uploader) { m_uploader = uploader; }
    CDrvQueue& DrvQueue() { return m_drv_queue; }
    CEventChunk* Chunk() { return m_chunk.get(); }
    void SetForceBreakTime(time_t t) { m_force_break_time = t; }
    long GetEngineOnTime() const { return m_engine_on_time; }

protected:
    // Writes the queue out as one live drive file; 0 when written, -1 when not created.
    int WriteDrvFile();
    // The start of a drive record's step: a new engine-on time closes the queue and is passed
    // on. False when the record is not queued (drive files inactive, or the Velmor flavour).
    bool TakeDrvRecord(long engine_on);
    // Queues a drive record and asks for an upload when the interval was reached.
    void QueueDrvRecord(const void* record);
    // Frees the uploader, and withdraws its stop flags exactly when it goes (ReleaseWorker).
    void FreeUploader();

    IPelinorThread* m_uploader = nullptr;
    net_setting_t m_setting;
    int m_pre = 0, m_post = 0;
    // Live drive data.
    CDrvQueue m_drv_queue;
    CDrvBatchPace m_drv_pace;    // the pace of tries after a failed file, and their lines
    CLogRepeat m_card_wait_log;  // records met while the card is not available
    time_t m_last_drv_time = 0;
    time_t m_force_break_time = 0;
    long m_engine_on_time = 0;
    int m_prev_car_signal = 0, m_prev_alarm_in = 0, m_prev_alarm_out = 0;
    // Event chunk files; they also keep the drive-active, boot and card flags the live drive
    // files follow. Made by Init once the flavour is known.
    std::unique_ptr<CEventChunk> m_chunk;
    // Ids from the server's commands, posted by the uploader thread for OnLoop.
    CLock m_env_lock;
    std::string m_env_driver, m_env_vehicle;
    bool m_env_driver_set = false, m_env_vehicle_set = false;
};
