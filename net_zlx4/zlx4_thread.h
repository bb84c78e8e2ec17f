// The v4 uploader thread: the one thread of net_zlx4 that talks to the fleet server. It keeps
// the link up through the link manager, runs one unit of work per pass of its stream loop
// (Initialize, offline drive files, event clips, drive batches, snapshots), counts failed calls
// into retry pauses and health checks, keeps live tracking and notifications going, runs server
// commands and, at engine off, sends what is left.
#pragma once

#include <curl/curl.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "adv_thread.h"
#include "backlog_hold.h"
#include "event_notify_queue.h"
#include "file_writer.h"
#include "firmware_fetch.h"
#include "ipc_msg.h"
#include "link_clock.h"
#include "lock.h"
#include "usb_link.h"
#include "zlx4_calls.h"
#include "zlx4_drive_data.h"
#include "zlx4_records.h"
#include "zlx4_uploader.h"

// Uploader states; logged by number.
enum en_UPLOADER_STATE {
    UPLOADER_INITIALIZE = 0,
    UPLOADER_EVENT_DATA = 1,
    UPLOADER_OFFLINE_DRIVE_DATA = 2,
    UPLOADER_DRIVE_DATA = 3,
    UPLOADER_SNAPSHOT_DATA = 4,
    UPLOADER_IDLE = 5,
};

// Link-manager status bits that make queued notifications pointless: no modem, SIM error,
// registration rejected, and 0x400.
constexpr int ZLX4_MODEM_ERROR_MASK = 0x4A4;
// Card status bits of UpdateStatus: card 1 error or full, card 2 error or full.
constexpr long long ZLX4_SD1_ERROR_BITS = 0x2500000LL;
constexpr long long ZLX4_SD2_ERROR_BITS = 0x4A00000LL;

// Epoch second of the wall-clock time `tm` in the zone tm->tm_gmtoff seconds east of UTC
// (tm_isdst as mktime takes it); -1 when it cannot be represented.
long MakeUtcTime(struct tm* tm);
// Epoch second of a protocol date and time (its gmt_offset in minutes; dst is not used).
long mktime_ZLX_DATETIME(const zlx4::ZLX_DATETIME* dt);

// The pending server command (owner of its argument).
struct zlx4_cmd_t {
    int cmd = 0;
    short seq = 0;
    int data = 0;
    int arg_len = 0;
    char* arg = nullptr;
};

class CZlx4Thread : public CAdvThread, public IZlx4Thread, public IMdtBackup {
public:
    // `modem`: the link manager to drive (owned, released with FreeUsbModem); null makes one.
    CZlx4Thread(INetAppNotify* notify, int vendor, IUsbModem* modem = nullptr);
    ~CZlx4Thread() override;
    CZlx4Thread(const CZlx4Thread&) = delete;
    CZlx4Thread& operator=(const CZlx4Thread&) = delete;

    // ---- IZlx4Thread
    int Free() override;
    int CallEventTrigger() override;
    int CallNewDrvTrigger() override;
    int CallNewSnapshot() override;
    int SetUrl(const char* url) override;
    int NetworkAbort() override;
    int SetConfigId(const char* driver_id, const char* recorder_id, const char* vehicle_id,
                    const char* fw_version) override;
    int Set3gConfig(const char* apn, const char* dial, const char* smsc, int dongle, int auth) override;
    int SetWifiConfig(const char* ap, const char* auth, const char* password) override;
    int Set3gAccount(const char* user, const char* password) override;
    int Set3gATWS46(int mode) override;
    int SetNetworkTimeoutMdt(int seconds) override;
    int SetSystemInfo(int power_type, int camera_mask, const char* das_key, int upload_drv, int upload_tracking,
                      int upload_event, int upload_notify, int drv_rate, int event_with_gvalue) override;
    int SetLiveTrackType(int type) override;
    int UpdateCurrent(st_DRV_FRAME_INFO* record) override;
    int UpdateStatus(int recording, long long card_bits, int video_loss) override;
    int UpdateVideo(st_FRAME_INFO_V4* info, GstBuffer* buffer) override;
    int UploadNotify(event_notify_data& notice) override;
    int SetEngineOnTime(long time) override;
    int NetActivate(int on) override;
    int SetFirstMDTTime(long time) override;
    long GetFirstMDTTime() override;
    int CallIgnitionOn() override;
    int CallIgnitionOff() override;
    int CallEventNotify(long time, long ms, int type, int gps_status, double latitude, double longitude,
                        short speed, short gx, short gy, short gz) override;
    int GetInterval() override;
    int IsUploadEventWithGvalue() override;
    int SetBootOn(int on) override;
    int Execute() override;
    int Terminate() override;
    int QuickTerminate() override;
    int HoldDone(int hold) override;
    int PowerOffAsked() override;
    int IsSupportReduceSDCardUnmountTime() override;
    using CThread::Execute;

    // ---- IMdtBackup: one unit of a partial recording upload
    int OnTransferPartialMdt(int id, long long offset, int index, int last, char* data, int length) override;

    // ---- the pass, callable without the thread (tests drive it with a given clock)
    // The stream-loop start: link start, resets, state Initialize.
    void PlayStart();
    // One pass at the clock's time; the answer is how many milliseconds to sleep before the next.
    int Step();
    // The stream-loop end: engine-off pass, clean-up, SIGUSR2 to the recorder, link stop.
    void PlayStop();
    // The clock of the pass's lengths of time and of every request's time stamp (the monotonic
    // clock and the wall clock by default); SetWallClock gives the stamps a clock of their own.
    void SetClock(std::function<time_t()> clock) { mClock = std::move(clock); }
    void SetWallClock(std::function<time_t()> clock) { mWallClock = std::move(clock); }
    // What the stream-loop end sends the recorder (SIGUSR2 to the parent process by default).
    void SetDoneSignal(std::function<void()> send) { mDoneSignal = std::move(send); }

    // The live drive record as the requests read it.
    void CopyCurrent(st_DRV_FRAME_INFO* out) {
        mLock.Lock();
        *out = mCurrentDrv;
        mLock.Unlock();
    }

    // ---- services of the uploads (uploader thread)
    int CommonFill(zlx4::ZLX_COMMON* common);
    int NetworkSuccess();
    int NetworkError();
    int NetworkStop();
    int CheckCurl();
    int HealthCheck();
    static bool IsPavon();
    // Applies a server network configuration; values out of range keep the current ones.
    int CheckConfig(int live_interval, int drv_interval, int network_timeout, int retry_count, int retry_interval,
                    int health_interval);
    // Steps 4 of the common pattern of a call: the accounting of its status, and on acceptance the
    // answer's server command kept (when given). 0 for 200 and 202, else -1.
    int JudgeStatus(int status, zlx4::ZLX_SERVERCOMMAND* command);
    // True (logged, the next pass a second later) for a call our own abort flag cut (RPC_CUT): it
    // is no failure.
    bool CallWasCut(int status);
    // Steps 3 and 4 of a call whose answer carries a server command: "network active" reported,
    // the request sent, its status judged; then both records freed. JudgeStatus's verdict.
    template <typename Req, typename Resp>
    int Exchange(int (*remote)(CURL*, const char*, const Req*, Resp*, int, std::atomic<int>*, int), Req* req,
                 Resp* resp, void (*free_req)(Req*), void (*free_resp)(Resp*), int timeout) {
        Report(IPC_LOG_NETWORK_ACTIVE);
        const int r = JudgeStatus(
            remote(mCurl, mUrl, req, resp, timeout, &mCommCancel, zlx4::ZLX4_COMPRESS_NONE), &resp->command);
        free_req(req);
        free_resp(resp);
        return r;
    }
    // A pause of `seconds` counted from now.
    void Pause(int seconds);
    // The wall clock: time stamps only.
    time_t Now() const { return mWallClock ? mWallClock() : mClock ? mClock() : link_clock()->Now(); }
    // Seconds of the monotonic clock: pauses, intervals, deadlines.
    time_t Mono() const { return mClock ? mClock() : link_clock()->Monotonic(); }

    // ---- Initialize, server commands and the uploads they ask for (zlx4_commands.cpp,
    // zlx4_mdt_calls.cpp)
    // 0 when the server answered 200 or 202, else -1.
    int Initialize();
    // Keeps the answer's command when none is pending (taking its argument); clears its cmd.
    int SaveCommand(zlx4::ZLX_SERVERCOMMAND* command);
    // Runs the pending command; one whose run failed stays pending for the next pass.
    int RunCommand();
    // Reports a command's result; 0 when the server took it.
    int CommandComplete(int cmd, int seq, int result, const char* message);
    static int GetRecorderModel();
    // Firmware, settings and card format are taken only from a server reached over https.
    bool IsServerSecure() const;
    int UploadLog(int seq);
    int UploadSetting(int seq);
    // `to` - `from` at most 19 s (the command's range check cuts it).
    int UploadMdt(int seq, int folder, long from, long to);
    // Streams the window in units through OnTransferPartialMdt; always 0 (the units carry it).
    int UploadMdt2(int seq, int folder, long from, long to, int video_mask, int audio_mask);
    // One unit request sent: an en_MDT2_UNIT value.
    int SendMdt2Unit(zlx4::UploadMdt2Request& req);
    int UploadGotoVideo(int seq, long time, int window, int video_mask, int reserved);
    const zlx4_cmd_t& PendingCommand() const { return mCmd; }
    const char* DriverId() const { return mDriverId ? mDriverId : ""; }
    long OfflineFrom() const { return mOfflineFrom; }
    long EngineOn() const { return mEngineOn; }
    size_t OfflineCount() const { return mOfflineList.size(); }
    size_t EventCount() const { return mEventList.size(); }

    // ---- notices, event clips and drive data (zlx4_uploads.cpp)
    int EventData();
    int EventTrigger();
    // 0 accepted, -1 the call failed, 1 the clip could not be read (skipped, left in place).
    int UploadEventData(const char* path);
    int FlushNotifyEvent();
    // Drops only the ordinary notices (how many); emergency calls stay queued.
    int DropOrdinaryNotices();
    // A notice whose call failed: queued again at the head, or dropped once the server itself
    // has refused it CNoticeRefusals::kMax times (a link failure, a server in trouble or our stop
    // never drops it).
    void NoticeFailed(event_notify_data& notice, int status);
    int OfflineDriveData();
    int DriveData();
    int DrvTrigger();
    int UploadDriveData(const char* path);
    // The records of a card file later than `since`; as SendDriveFile.
    int UploadOfflineDriveData(const char* path, long since);
    // One try of a card file of the backlog, as UploadOfflineDriveData; one that cannot be
    // opened gives 1 while the walk waits on it, and 0 once it is passed.
    int TryOfflineFile(const std::string& path);
    // The notice queue: e-calls first, the oldest e-call kept when full.
    static CEventNotifyQueue* CreateEventNotifyQueue();

    // Sends one drive file whole or (offline) from `since` on: 0 accepted or gone, 1 it could not
    // be opened (no call, the file stays for a later pass), -1 the call failed or was cut.
    int SendDriveFile(const char* path, bool offline, long since);
    void DriveListDone(std::vector<std::string>* list);

    // ---- snapshots, live tracking and the held pictures (zlx4_snapshot.cpp)
    // The idle state's snapshot trigger: freezes the newest picture of each channel.
    int SnapshotTrigger();
    // State UPLOADER_SNAPSHOT_DATA: sends the frozen pictures; they are let go on acceptance or
    // in health-check mode, otherwise kept for the next pass.
    int SnapshotData();
    // The frozen pictures as a snapshot no command asked for; 0 when accepted, else -1.
    int UploadSnapshotData();
    // A due live-track report of the configured type; 0 for an unknown type.
    int UpdateLiveTracking();
    int UpdateLiveTrack2();
    int UpdateLiveTrack3();
    // Lets go of every held picture (stream-loop end).
    int ReleaseHeldPictures();
    // The UPLOADSNAPSHOT command: the pictures of the channels in `channel_mask` that arrived since
    // the last such command, tagged with the command's sequence; 0 when accepted, else -1.
    int UploadSnapshot(int seq, int channel_mask);
    // Held picture references, for tests: newest, command and frozen pictures of both channels.
    int HeldPictureCount();

protected:
    // The drive file's request, as zlx4_drive_request builds it (a ZLX4_DRV_ result).
    virtual int BuildDriveRequest(const char* path, const zlx4_drive_opts_t& opts,
                                  zlx4::UploadDriveDataRequest* req);

    enum { ZLX4_PICTURE_CHANNELS = 2 };
    // Sends `count` pictures (each reference is given up here) with `seq`; 0 when accepted.
    int SendPictures(int seq, GstBuffer** images, st_FRAME_INFO_V4* infos, int count);
    // Per channel, under mVideoLock; every holder keeps its own reference.
    GstBuffer* mLastImage[ZLX4_PICTURE_CHANNELS] = {};
    st_FRAME_INFO_V4 mLastImageInfo[ZLX4_PICTURE_CHANNELS] = {};
    GstBuffer* mCmdImage[ZLX4_PICTURE_CHANNELS] = {};
    st_FRAME_INFO_V4 mCmdImageInfo[ZLX4_PICTURE_CHANNELS] = {};
    GstBuffer* mSnapImage[ZLX4_PICTURE_CHANNELS] = {};
    st_FRAME_INFO_V4 mSnapImageInfo[ZLX4_PICTURE_CHANNELS] = {};

public:

    // ---- read-outs for tests
    int GetState() const { return mState; }
    void SetState(int state) { mState = state; }
    int GetPause() const { return mPause; }
    int InHealthCheck() const { return mHealthCheck; }
    int IsNetStop() const { return mNetStop; }
    int GetFailCount() const { return mFailCount; }
    int HasCurl() const { return mCurl != nullptr; }
    int IsCommCancel() const { return mCommCancel.load(); }
    // The stop flag: set, it ends the call under way and the link's long waits.
    std::atomic<int>* CancelFlag() { return &mCommCancel; }
    int NotifyCount() { return mNotifyQueue->Count(); }
    int LiveInterval() const { return mLiveInterval; }
    int DrvInterval() const { return mDrvInterval; }
    int RetryCount() const { return mRetryCount; }
    int RetryInterval() const { return mRetryInterval; }
    int HealthInterval() const { return mHealthInterval; }
    int NetworkTimeout() const { return mNetworkTimeout; }
    void SetRetry(int timeout, int count, int interval, int health) {
        mNetworkTimeout = timeout;
        mRetryCount = count;
        mRetryInterval = interval;
        mHealthInterval = health;
    }
    void SetLiveInterval(int seconds) { mLiveInterval = seconds; }
    time_t LastRequest() const { return mLastRequest; }

protected:
    int OnStep() override;
    int OnPlayStart() override;
    int OnPlayStop() override;
    int OnPlayStep() override;
    int OnCommand(int command) override;

    void Report(int code);
    // Tells the recorder once per run that the program is done with the cards.
    void SendDone();
    // A worker a bounded stop left behind ends on its own once its stuck step is back.
    void EndLeftWorker(int command);
    void DropCurl();
    // The service trace of the modem signal; -1 when switched off.
    int CheckModemSignal();
    // The work files of `suffix` in the work folder, in name order.
    static void ListWork(const char* suffix, std::vector<std::string>* out);
    // The engine-off transfers; 0 when every file went, -1 at the first failure.
    int EngineOffPass();
    // Server command helpers (zlx4_commands.cpp).
    void ApplyNetConfig(const zlx4::ZLX_NETCONFIG& n);
    int CarryOut(const zlx4_cmd_t& c);
    int DownloadSetting(const zlx4_cmd_t& c);

    INetAppNotify* mNotify;
    int mVendor;
    IUsbModem* mModem;
    const char* mUrl = nullptr;
    const char* mRecorderId = "";
    const char* mVehicleId = "";
    const char* mFwVersion = "";
    char* mDriverId = nullptr;
    int mPowerType = 0;
    int mCameraMask = 1;
    char mDasKey[256] = {};
    std::atomic<int> mUploadDrv{0}, mDrvRate{0}, mUploadTracking{0}, mLiveTrackType{0}, mUploadEvent{0},
        mEventWithGvalue{0}, mUploadNotify{0};
    int mTimeoutMdt = 0;
    std::atomic<int> mLiveInterval{0}, mDrvInterval{0};
    int mNetworkTimeout = 180;
    int mRetryCount = 3;
    int mRetryInterval = 3;
    int mHealthInterval = 600;
    std::atomic<int> mBootOn{0};
    std::atomic<int> mNetActive{0};
    std::atomic<unsigned long long> mNetStatus{0};
    int mUsbStarted = 0;
    std::atomic<int> mIgnitionOff{0};
    std::atomic<long> mEngineOn{0};
    std::atomic<long> mFirstMdtTime{0};
    int mState = UPLOADER_INITIALIZE;
    time_t mStateTime = 0;
    int mPause = 0;
    int mFailCount = 0;
    std::atomic<int> mHealthCheck{0};
    std::atomic<int> mCommCancel{0};
    std::atomic<int> mNetStop{0};
    std::atomic<int> mQuickTerminate{0};
    // The power off's word came: the end of a run skips the engine-off pass and its clean-up.
    std::atomic<int> mPowerOffAsked{0};
    // The stream loop was stopped at ignition off; its engine-off pass may still run.
    std::atomic<int> mStopping{0};
    // Ends the engine-off pass without its clean-up (the ignition came back on).
    std::atomic<int> mPassStop{0};
    // The ignition off asked the end of the stream loop; the worker posts the stop itself.
    std::atomic<int> mStopAsked{0};
    // Ignition on while stopping: the worker starts the stream loop again once the end of the
    // last one is over (decided under m_lock, against a new ignition off).
    int mRestart = 0;
    // The end of the last run (the engine-off pass, the link's stop) is over (under m_lock).
    int mRunEnded = 0;
    // The recorder was told that this program is done with the cards for this run.
    std::atomic<int> mDoneSent{0};
    // The application holds the done signal; a run ended while it held it owes the signal.
    std::atomic<int> mDoneHold{0};
    std::atomic<int> mDoneOwed{0};
    std::atomic<int> mEventTrigger{0}, mDrvTrigger{0}, mSnapshotTrigger{0};
    std::vector<std::string> mOfflineList, mEventList, mDrvList;
    int mListIndex = 0;
    CBacklogHold mOfflineHold;  // the card file whose opens fail, for the walk and the engine-off pass
    long mOfflineFrom = 0;
    CURL* mCurl = nullptr;
    time_t mLastRequest = 0;
    zlx4_cmd_t mCmd;
    // A command kept for a retry lets one pass of other work go first, so that it never holds
    // the uploads (an image that cannot be fetched yet, a log the server refuses).
    int mCmdYield = 0;
    // The firmware command `mFwSeq` across its tries: those in a row that stored nothing new of
    // its image while the fleet server answered, and whether it answered since the last try.
    firmware_offer_tries mFwOffer{};
    int mFwSeq = -1;
    CEventNotifyQueue* mNotifyQueue = nullptr;
    // The status of the last notice call (0 when none was sent or no answer came).
    int mNotifyStatus = 0;
    // The server's refusals in a row of the notice at the queue's head, and a pass of other work
    // owed after a failed notice, so that a notice never holds the uploads.
    CNoticeRefusals mNoticeRefusals;
    int mNoticeYield = 0;
    std::atomic<int> mRecording{0};
    std::atomic<long long> mSdStatus{0};
    std::atomic<int> mVideoLoss{0};
    CLock mLock;
    st_DRV_FRAME_INFO mCurrentDrv;
    CLock mVideoLock;
    // The link state as the uploader last saw it: the main thread reads this, never the link
    // manager, which the uploader steps at the same time.
    std::atomic<int> mConnected{0};
    std::function<time_t()> mClock;
    std::function<time_t()> mWallClock;
    std::function<void()> mDoneSignal;
};
