// The fleet uploader of net_zlx: one worker thread that brings the link up, asks the fleet
// server for its settings and commands, sends the work files and the card's drive files, sends
// event notifications, falls back to a slow health check when the server cannot be reached,
// reports card errors, and at engine off sends what is left.
#pragma once

#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "adv_thread.h"
#include "backlog_hold.h"
#include "event_notify_queue.h"
#include "firmware.h"
#include "link_clock.h"
#include "net_app.h"
#include "pelinor_calls.h"
#include "server_setup.h"
#include "usb_link.h"

// What the application uses of the uploader. Slot order is fixed.
class IPelinorThread {
public:
    virtual ~IPelinorThread() = default;
    virtual void Free() = 0;
    virtual int CallEventTrigger(int flags) = 0;
    virtual int CallIntervalTrigger() = 0;
    virtual int SetPelinorUrl(const char* url) = 0;
    virtual int SetDefaultTiming(int interval, int event, int manual_rec, int system_off,
                                 int system_error) = 0;
    virtual int SetSystemInfo(int power_type, int car_pulse_type, int alarmin0, int alarmin1, int alarmin2,
                              int alarmin3, int signal0, int signal1, int signal2, int signal3,
                              const char* last_drv_time, const char* setting_version) = 0;
    virtual int NetworkAbort() = 0;
    virtual int SetConfigId(const char* driver_id, const char* recorder_id, const char* vehicle_id,
                            const char* fw_version) = 0;
    virtual int Set3gConfig(const char* apn, const char* dial, const char* smsc, int dongle, int auth) = 0;
    virtual int SetWifiConfig(const char* ssid, const char* auth, const char* password) = 0;
    virtual int Set3gAccount(const char* user, const char* password) = 0;
    virtual int CurrentGps(int status, double first, double second) = 0;
    virtual int SetEngineOnTime(long time) = 0;
    virtual int GetInterval() = 0;
    virtual int IsEventTrigger(int flags) = 0;
    // `park`: the fault is of the card holding the network work; the report then parks the
    // thread for the run. A fault of another card is reported and the work goes on.
    virtual int CallErrorReport(int code, int park) = 0;
    virtual int CallIgnitionOn() = 0;
    virtual int CallIgnitionOff() = 0;
    virtual int CallEventNotify(long time, long msec, int type, int gps_status, double latitude,
                                double longitude, short speed, short gx, short gy, short gz) = 0;
    virtual int NetActivate(int on) = 0;
    virtual int APmodeOn(int on) = 0;
    virtual int QuickTerminate() = 0;
    virtual int Execute() = 0;
    virtual int SetEcallConfig(int interval, int count) = 0;
};

// `flavour` 1: the ZLX service (event work files "*.mdt"); 0: Pelinor ("*.event").
IPelinorThread* CreatePelinorThread(INetAppNotify* notify, int flavour);
// The insurer edition's uploader.
IPelinorThread* CreateVelmorThread(INetAppNotify* notify);

// States of the step machine.
enum {
    ZLX_STATE_INIT = 0,
    ZLX_STATE_OFFLINE = 1,
    ZLX_STATE_EVENT = 2,
    ZLX_STATE_DRIVE = 3,
    ZLX_STATE_IDLE = 4
};

// Event-type bits that start a pass.
constexpr int ZLX_TRIGGER_MANUAL = 0x400;
constexpr int ZLX_TRIGGER_EVENTS = 0x71F8;

class CPelinorThread : public CAdvThread, public IPelinorThread, public IFirmwareHost {
public:
    // `modem`: the link manager to drive (owned, released with FreeUsbModem); null makes one.
    CPelinorThread(INetAppNotify* notify, int flavour, IUsbModem* modem = nullptr);
    ~CPelinorThread() override;

    // ---- IPelinorThread
    void Free() override;
    int CallEventTrigger(int flags) override;
    int CallIntervalTrigger() override;
    int SetPelinorUrl(const char* url) override;
    int SetDefaultTiming(int interval, int event, int manual_rec, int system_off, int system_error) override;
    int SetSystemInfo(int power_type, int car_pulse_type, int alarmin0, int alarmin1, int alarmin2,
                      int alarmin3, int signal0, int signal1, int signal2, int signal3,
                      const char* last_drv_time, const char* setting_version) override;
    int NetworkAbort() override;
    int SetConfigId(const char* driver_id, const char* recorder_id, const char* vehicle_id,
                    const char* fw_version) override;
    int Set3gConfig(const char* apn, const char* dial, const char* smsc, int dongle, int auth) override;
    int SetWifiConfig(const char* ssid, const char* auth, const char* password) override;
    int Set3gAccount(const char* user, const char* password) override;
    int CurrentGps(int status, double first, double second) override;
    int SetEngineOnTime(long time) override;
    int GetInterval() override;
    int IsEventTrigger(int flags) override;
    int CallErrorReport(int code, int park) override;
    int CallIgnitionOn() override;
    int CallIgnitionOff() override;
    int CallEventNotify(long time, long msec, int type, int gps_status, double latitude, double longitude,
                        short speed, short gx, short gy, short gz) override;
    int NetActivate(int on) override;
    int APmodeOn(int on) override;
    int QuickTerminate() override;
    int Execute() override;
    int SetEcallConfig(int interval, int count) override;
    int Terminate() override;
    using CThread::Execute;

    virtual CEventNotifyQueue* CreateEventNotifyQueue();
    virtual int IsSupportDrvUpload() { return 1; }
    virtual int IsSupportEventUpload() { return 1; }
    virtual int PostInitialize();
    virtual int NotifyEvent(const event_notify_data& item);
    int IsSupportReduceSDCardUnmountTime() const { return 0; }

    // One step of the machine at time `now`, seconds of the monotonic clock (its waits and
    // intervals; stamps come from the wall clock). The answer is how many milliseconds the play
    // loop sleeps before the next step; tests call it with a fake clock.
    virtual int Step(time_t now);
    // Engine off: what OnPlayStop does, callable without the thread.
    void EngineOff();
    // Play start without the thread: the same resets and link start as OnPlayStart.
    void PlayStart();

    // ---- the server exchanges (some live in the modules of their own parts)
    int Initialize();
    int HealthCheck();
    int ErrorReport();
    // The uploads of a queued file: 0 sent (or the file is gone), -1 failed, ZLX_UPLOAD_KEPT
    // the file could not be opened: it stays for a later pass, no call was made.
    static constexpr int ZLX_UPLOAD_KEPT = 1;
    int UploadDriveData(const char* path, int last);
    int UploadOfflineDriveData(const char* path, time_t since);
    // One try of a card file of the backlog, as UploadOfflineDriveData; one that cannot be
    // opened gives ZLX_UPLOAD_KEPT while the walk waits on it, and 0 once it is passed.
    int TryOfflineFile(const std::string& path);
    int UploadEventData(char* path);
    int DownloadFirmware(pelinor_firmware* fw);
    // ---- the initialize exchange and the server's commands (server_setup.cpp)
    int CheckConfig(zlx_config_t* config);
    // Estimated bytes of card drive data to send; trims the offline list.
    long long FilterDrv();
    // Bytes of event work files to send; trims the event list, deletes stale files.
    long long FilterEvent();
    int UploadLog(pelinor_cmd_e kind);
    int UploadSetting();
    int UploadGSensorAdjInfo();
    int UploadMdt(pelinor_folder_e folder, int key_frame_only, time_t start, int duration, int reference);
    // Firmware, settings replacement and card format are taken only from a server reached over
    // https (peer verification is always on).
    int IsServerSecure() const;
    // The current settings as the server's answer is applied to them.
    zlx_config_t CurrentConfig() const;
    // Confirms a carried-out server command; 0 when the server took it.
    int CommandComplete(pelinor_cmd_e code) override;
    // Outcome of a transfer for the retry and health-check rules.
    void NetworkSuccess() override;
    void NetworkError();

    // The request head every request but the health check starts with (owned copies; the
    // caller destroys the request as usual).
    void FillCommon(pelinor_common* common);
    // Judges one call's HTTP status; 0 on success, -1 otherwise.
    int JudgeStatus(int status);
    // JudgeStatus, but RPC_CUT for a call our own stop cut (the caller reports nothing for it).
    int CallResult(int status);
    // 0 while the engine-off pass may go on: not cancelled, not quick, before its deadline.
    int PassGoesOn(time_t deadline) const;
    // Reports IPC_LOG_NETWORK_ACTIVE before a call.
    void BeforeCall();
    int CheckCurl();
    void DropCurl();
    void StartPass();

    // ---- read-outs for tests and the application
    int GetState() const { return m_state; }
    int GetWait() const { return m_wait; }
    int InHealthCheck() const { return m_health_check; }
    int IsNetStop() const { return m_net_stop; }
    int IsParked() const { return m_parked; }
    int GetFailureCount() const { return m_failure_count; }
    // The link state as the uploader thread last saw it (the link manager is that thread's
    // alone; other threads read only this).
    int IsLinkConnected() const { return m_connected.load(); }
    // The flag that stops every transfer of this uploader; a signal handler may set it.
    std::atomic<int>* CancelFlag() { return &m_cancel; }
    // 1 while an ignition off is pending or its pass runs.
    int IsOffRequested() const { return m_off_requested.load(); }
    int GetQueueCount() { return m_queue->Count(); }
    const std::vector<std::string>& OfflineList() const { return m_offline_list; }
    const std::vector<std::string>& EventList() const { return m_event_list; }
    time_t LastDriveUpload() const { return m_last_drive_upload; }
    time_t LastEventUpload() const { return m_last_event_upload; }
    int GetCompression() const { return m_compression; }
    int GetDriveDataKind() const { return m_drive_data_kind; }
    int IsEventNotify() const { return m_event_notify; }
    int IsEnhancedUpload() const { return m_enhanced_upload; }
    const char* DriverId() const { return m_driver_id; }
    const char* VehicleId() const { return m_vehicle_id; }
    const pelinor_firmware* PendingFirmware() const { return m_pending_fw; }
    // Stores an offer as the server's command 1 does (the record is taken over).
    void OfferFirmware(pelinor_firmware* fw);
    void SetEventNotify(int on) { m_event_notify = on; }
    void SetRetry(int timeout, int count, int interval, int health) {
        m_network_timeout = timeout;
        m_retry_count = count;
        m_retry_interval = interval;
        m_health_interval = health;
    }

protected:
    int OnThread() override;
    int OnPlayStart() override;
    int OnPlayStop() override;
    int OnPlayStep() override;
    int OnStep() override;
    int OnCommand(int command) override;

    // The model is read once, on the thread that makes the uploader (the environment is the
    // main loop's).
    int IsPavon() const { return m_pavon; }
    static int ReadPavon();
    static int GlobWork(const char* suffix, std::vector<std::string>* out);
    void NetworkStop();
    void EndLeftWorker(int command);
    void Report(int code, int arg = 0);
    // Pieces of the step shared with the insurer edition; -1 when the step goes on, else the
    // milliseconds the loop sleeps.
    int StepStart(time_t now);
    int StepPending();
    int WalkOffline();
    int WalkEvent();
    int WalkDrive();
    // Empties the notice queue; every e-call in it is reported lost.
    void FlushQueue();
    // A notice given up for good: the driver hears of a lost e-call (the insurer edition also of
    // a lost b-call).
    virtual void ReportLostNotice(const event_notify_data& d);
    // A notice whose call failed: back at the queue's head, or given up at the server's third
    // refusal; either way one step of other work comes before the next notice, unless our own
    // stop cut the call.
    void NoticeFailed(event_notify_data& notice);
    // One server command; 0 to go on with the list, -1 to stop it.
    int RunCommand(pelinor_command* cmd);
    void ApplySetup(GetSetupAndCommandResponse* resp);

    IUsbModem* m_modem;
    const char* m_recorder_id = "";
    char* m_driver_id;
    char* m_vehicle_id;
    const char* m_fw_version = "";
    std::atomic<long> m_engine_on_time{0};
    INetAppNotify* m_notify;
    std::atomic<int> m_cancel{0};
    std::atomic<int> m_connected{0};      // published by the uploader thread after each look
    std::atomic<int> m_off_requested{0};  // ignition off: the worker runs the engine-off pass
    int m_off_done = 0;                   // the engine-off pass of this run has been made
    int m_in_off_pass = 0;                // the ignition-off pass runs (an ignition on ends it)
    std::string m_content_type;           // read at the start for the worker's calls
    int m_flavour;
    int m_pavon;
    const char* m_url = "";
    std::vector<std::string> m_offline_list;
    std::vector<std::string> m_event_list;
    std::vector<std::string> m_drive_list;
    int m_list_index = 0;
    CBacklogHold m_offline_hold;  // the card file whose opens fail, for the walk and the engine-off pass
    std::atomic<int> m_state{ZLX_STATE_INIT};  // read by the main thread (GetInterval)
    time_t m_last_step = 0;
    int m_failure_count = 0;
    int m_wait = 0;
    int mInitTimer = 0;
    std::atomic<int> m_health_check{0};
    int m_compression = 0;
    std::atomic<unsigned> m_error_code{0};
    // A pending code names the card holding the work: its report parks the thread.
    std::atomic<int> m_error_parks{0};
    // The pending code the recorder was told of; the server's refusals of its report in a row;
    // one unit of other work owed before its next try (a report that parks nothing).
    unsigned m_error_told = 0;
    int m_error_refusals = 0;
    int m_error_yield = 0;
    static constexpr int kErrorReportRefusals = 3;
    int m_drive_data_kind = 0;
    int m_enhanced_upload = 0;
    int m_event_notify = 0;
    int m_shutdown_notify = 0;
    CEventNotifyQueue* m_queue = nullptr;
    // The status of the last notice call (0 when no call went out), for the refusal rule.
    int m_notice_status = 0;
    CNoticeRefusals m_notice_refusals;
    // A failed notice owes one step of other work before the next notice goes.
    int m_notice_yield = 0;
    std::atomic<int> m_net_stop{0};
    pelinor_firmware* m_pending_fw = nullptr;
    // The pending offer's tries: those in a row that stored no byte more of the image while the
    // fleet server answered, and whether it answered since the last try.
    firmware_offer_tries m_fw_offer{};
    // The last try did not finish: the next step does other work before the offer's next try.
    int m_fw_yield = 0;
    std::atomic<int> m_quick_terminate{0};
    std::atomic<int> m_event_trigger{0};
    std::atomic<int> m_interval_trigger{0};
    time_t m_last_drive_upload = 0;
    time_t m_last_event_upload = 0;
    int m_power_type = 0, m_car_pulse_type = 0;
    int m_alarmin[4] = {0, 0, 0, 0};
    int m_signal[4] = {0, 0, 0, 0};
    int m_last_drv_time = 0;
    char* m_setting_version = nullptr;
    // Notice switches: interval, event, manual recording, system off, system error.
    std::atomic<int> m_notice_interval{0}, m_notice_event{0}, m_notice_manual{0}, m_notice_system_off{0},
        m_notice_system_error{0};
    std::atomic<int> m_interval{900};  // read by the main thread (GetInterval)
    int m_drv_interval = 2;
    int m_image_count = 1;
    int m_network_timeout = 180;
    int m_retry_count = 3;
    int m_retry_interval = 3;
    int m_health_interval = 600;
    int m_unit_transfer_size = 0;
    int mMaxTransferSize = 128000;
    // The GPS fix is written by the main thread and read here as one unit.
    CLock m_gps_lock;
    int m_gps_status = 0;
    double m_longitude = 0, m_latitude = 0;
    CURL* mCurl = nullptr;
    int m_link_started = 0;
    std::atomic<int> m_net_activated{0};
    std::atomic<int> m_ap_mode{0};
    std::atomic<unsigned long long> m_status{0};
    std::atomic<int> m_parked{0};
};
