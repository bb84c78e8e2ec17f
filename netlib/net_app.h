// The network program's end of the link with the recorder: message endpoint 1 and a receiver
// stream on the media queue, the main loop that hands each message and media item to a virtual
// handler, and the notifications back to the recorder.
#pragma once

#include <atomic>
#include <functional>

#include "ipc_msg.h"
#include "kv_msg.h"
#include "net_records.h"

class CThread;

// The reports a network program sends to the recorder. Parts that only report (link manager,
// uploader threads) hold the application as this interface. Slot order is fixed.
class INetAppNotify {
public:
    virtual ~INetAppNotify() = default;
    virtual int OnSystemLog(int code, int arg) = 0;
    virtual int OnUpdateConfig(const char* vehicle_id, const char* driver_id, const char* setting_path,
                               int reboot) = 0;
    virtual int OnAlarmOutControl(int mask, int duration) = 0;
    virtual int OnFWUpgrade(const char* path) = 0;
    virtual int OnRemoteEvent(long long flags) = 0;
    virtual int OnRemoteReboot() = 0;
    virtual int OnRemoteCalibration(int value) = 0;
    virtual int OnRemoteMediaFormat(int value) = 0;
    virtual int OnServerNotiWav(int index) = 0;
    virtual int OnCurrentID(const char* phone_number) = 0;
    virtual int OnShutdownMode(int mode) = 0;
    virtual int OnCurrentStatus(unsigned long long status) = 0;
    virtual int OnCurrentIMEI(const char* imei) = 0;
    virtual int OnCurrentMEID(const char* meid) = 0;
    virtual int OnCurrentTemperature(const char* temperature) = 0;
    virtual int OnModemInfo(const char* version) = 0;
};

class CNetApp : public INetAppNotify {
public:
    CNetApp();
    ~CNetApp() override;
    CNetApp(const CNetApp&) = delete;
    CNetApp& operator=(const CNetApp&) = delete;

    int OnSystemLog(int code, int arg) override;
    int OnUpdateConfig(const char* vehicle_id, const char* driver_id, const char* setting_path,
                       int reboot) override;
    int OnAlarmOutControl(int mask, int duration) override;
    int OnFWUpgrade(const char* path) override;
    int OnRemoteEvent(long long flags) override;
    int OnRemoteReboot() override;
    int OnRemoteCalibration(int value) override;
    int OnRemoteMediaFormat(int value) override;
    int OnServerNotiWav(int index) override;
    int OnCurrentID(const char* phone_number) override;
    int OnShutdownMode(int mode) override;
    int OnCurrentStatus(unsigned long long status) override;
    int OnCurrentIMEI(const char* imei) override;
    int OnCurrentMEID(const char* meid) override;
    int OnCurrentTemperature(const char* temperature) override;
    int OnModemInfo(const char* version) override;

    // Opens both channels: 0, or -1 (logged) when either failed.
    virtual int InitInstance();
    // Closes both channels; 0.
    virtual int ExitInstance();
    virtual int OnNewDrv(long engine_on_time, st_DRV_FRAME_INFO* record);
    // Converts to the 127-byte record and calls OnNewDrv.
    virtual int OnNewDrvEx(long engine_on_time, st_DRV_FRAME_INFO_EX_V2* record);
    virtual int OnNewGSensor(st_FRAME_INFO_V4* header, char* data);
    virtual int OnNewGyroSensor(st_FRAME_INFO_V4* header, char* data);
    virtual int OnNewImage(st_FRAME_INFO_V4* header, char* data);
    virtual int OnNewEvent(long time, long long flags);
    virtual int OnNewDrvFile(const char* path);
    virtual int OnNewEventFile(const char* path);
    virtual int OnChangedConfig(long start_time);
    virtual int OnCmdSnapShot();
    virtual int OnNetEventNotify(_net_event_notify_t* notify);
    virtual int OnNetEventFile(_net_event_file_info_t* info);
    virtual int OnNewFirstMDTTime(long seconds);
    // Ends Run within one poll period; safe from another thread or a signal handler. The first
    // call starts the stop's time (StopDeadlineMs).
    virtual int Exit();
    // Where the stop's own card writes must have ended (monotonic ms, as thread_monotonic_ms):
    // NET_STOP_BOUND_MS after the first Exit, or after now when the loop ended without one.
    long long StopDeadlineMs() const;
    // A flag the base's Exit sets too (it is what a stop signal calls), so that the transfers
    // watching it end at the signal rather than when the loop has ended; null: none. The flag
    // must outlive its watch.
    void WatchAbort(std::atomic<int>* flag) { m_abort_flag.store(flag); }
    // Frees, at exit, the worker object that the stop flags (WatchAbort, link_set_abort) point
    // into; `free` is its Free and `thread` its thread (null: none that a stop can leave). A
    // worker still running is stopped first (Terminate, within its stop bound). The flags are
    // withdrawn right before the object goes. While a worker a bounded stop left
    // behind still runs in it, the object is not freed and the flags stay, for the rest of the
    // process: whether it goes is decided once, here, so a worker ending meanwhile cannot free
    // it under the flags.
    void ReleaseWorker(CThread* thread, const std::function<void()>& free);
    // The main loop: 0 after Exit, -1 after a failed receive (the channels are closed either way).
    virtual int Run();
    // Called by the main loop at every pass (at least every poll period), on the main thread:
    // where work posted by other threads is carried out.
    virtual void OnLoop() {}

    // Frames and sends a message whose head and data_len bytes of data lie together at `message`;
    // the endpoint's send result.
    int IpcSend(ipc_header* message, int data_len);

    // One received frame of `bytes` bytes (buffer of at least bytes + 1), checked and dispatched as
    // Run does. Exposed for the loop's own use and for tests of the dispatch.
    void DispatchFrame(unsigned char* frame, int bytes);
    // The 127-byte drive record built from the head of an extended one.
    static void ConvertDrvEx(const void* ex_head, void* out127);

    int GetMediaFd() const { return m_mtq_fd; }
    int GetMsgFd() const { return m_kvmsg.GetFd(); }

protected:
    void PollMedia();
    int SendText(ipc_message id, const char* text);
    int SendWords(ipc_message id, const int32_t* words, int count);

    CKvMsg m_kvmsg;
    int m_mtq_fd;
    std::atomic<int> m_running;
    std::atomic<std::atomic<int>*> m_abort_flag{nullptr};
    std::atomic<long long> m_stop_at_ms{0};  // monotonic; 0: no stop asked for yet
};

// The syslog line of a new engine-on time, in local time.
void log_engine_on(long engine_on);
