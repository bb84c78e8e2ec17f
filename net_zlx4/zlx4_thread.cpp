#include "zlx4_thread.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "at_modem.h"
#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "ipc_msg.h"
#include "redact.h"
#include "transfer_abort.h"
#include "zlx4_calls.h"
#include "zlx4_drive_data.h"

using namespace zlx4;

namespace {

constexpr const char* kWorkDir = "/tmp/network/work";
// A stop waits this long for the worker; a step stuck longer (a modem exchange that does not
// watch the abort) is logged and left, and the program still ends before the recorder's kill.
constexpr int kStopTimeoutMs = 3000;
constexpr const char* kSignalSwitch = "/mnt/mmc0/check_modem_signal";

char* dup_text(const char* text) { return strdup(text ? text : ""); }

bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

template <class T>
T read_at(const unsigned char* rec, size_t at) {
    T v;
    memcpy(&v, rec + at, sizeof v);
    return v;
}

// The signal trace is a service aid with process-wide state: 0 undecided, 1 on, -1 off.
int g_signal_mode = 0;
time_t g_signal_last = 0;
char g_signal_file[96];

}  // namespace

// ---- time conversions -----------------------------------------------------------------------------

// The wall-clock fields are read in the wanted zone directly: going through the local zone
// (mktime) gives the wrong hour for times that fall into the local zone's daylight-saving gap
// or repeated hour.
long MakeUtcTime(struct tm* tm) {
    const long wanted = tm->tm_gmtoff;
    const time_t wall = timegm(tm);
    if (wall < 0) return -1;
    const long t = static_cast<long>(wall) - wanted;
    return t < 0 ? -1 : t;
}

long mktime_ZLX_DATETIME(const ZLX_DATETIME* dt) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = dt->year - 1900;
    tm.tm_mon = dt->month - 1;
    tm.tm_mday = dt->day;
    tm.tm_hour = dt->hour;
    tm.tm_min = dt->minute;
    tm.tm_sec = dt->second;
    tm.tm_isdst = -1;
    tm.tm_gmtoff = dt->gmt_offset * 60L;
    return MakeUtcTime(&tm);
}

// ---- construction ---------------------------------------------------------------------------------

IZlx4Thread* CreateZlx4Thread(INetAppNotify* notify, int vendor) { return new CZlx4Thread(notify, vendor); }

CZlx4Thread::CZlx4Thread(INetAppNotify* notify, int vendor, IUsbModem* modem)
    : CAdvThread(0x100000),
      mNotify(notify),
      mVendor(vendor),
      mModem(modem ? modem : CreateUsbModem(notify)),
      mDriverId(dup_text("unknown")) {
    memset(&mCurrentDrv, 0, sizeof mCurrentDrv);
    mNotifyQueue = CreateEventNotifyQueue();
    mNotifyQueue->SetLostReport([this](const event_notify_data& d) { notify_report_lost(mNotify, d); });
    SetStopTimeout(kStopTimeoutMs);
}

CZlx4Thread::~CZlx4Thread() {
    // The worker calls virtual steps of this object: it must end before the members go.
    if (IsRunThread()) Terminate();
    ReleaseHeldPictures();
    DropCurl();
    if (mModem) FreeUsbModem(mModem);
    free(mDriverId);
    free(mCmd.arg);
    // The program's end: the notices still queued are given up, each e-call reported (the
    // recorder does not send them again).
    mNotifyQueue->GiveUpAll();
    delete mNotifyQueue;
}

int CZlx4Thread::Free() {
    if (IsRunThread()) Terminate();
    // A worker left running by a bounded stop still uses this object: it stays to the end of
    // the process, unless that worker has ended meanwhile.
    if (ReclaimLeft() != 0) return 0;
    delete this;
    return 0;
}

// ---- configuration (main thread) ------------------------------------------------------------------

int CZlx4Thread::SetUrl(const char* url) {
    mUrl = url;
    return 0;
}

int CZlx4Thread::SetConfigId(const char* driver_id, const char* recorder_id, const char* vehicle_id,
                             const char* fw_version) {
    free(mDriverId);
    mDriverId = dup_text(driver_id);
    mRecorderId = recorder_id ? recorder_id : "";
    mVehicleId = vehicle_id ? vehicle_id : "";
    mFwVersion = fw_version ? fw_version : "";
    return 0;
}

int CZlx4Thread::Set3gConfig(const char* apn, const char* dial, const char* smsc, int dongle, int auth) {
    return mModem->Set3gConfig(apn, dial, smsc, dongle, auth);
}

int CZlx4Thread::SetWifiConfig(const char* ap, const char* auth, const char* password) {
    return mModem->SetWifiConfig(ap, auth, password);
}

int CZlx4Thread::Set3gAccount(const char* user, const char* password) { return mModem->SetAccount(user, password); }

int CZlx4Thread::Set3gATWS46(int mode) {
    if (mVendor != 41) return 0;
    LOG_I("[RZ5]uploader Set to usbmodem  ATWS46 Config : %d\n", mode);
    return mModem->Set3gATWS46(mode);
}

int CZlx4Thread::SetSystemInfo(int power_type, int camera_mask, const char* das_key, int upload_drv,
                               int upload_tracking, int upload_event, int upload_notify, int drv_rate,
                               int event_with_gvalue) {
    mPowerType = power_type;
    mCameraMask = camera_mask;
    snprintf(mDasKey, sizeof mDasKey, "%s", das_key ? das_key : "");
    mUploadDrv = upload_drv;
    mUploadTracking = upload_tracking;
    mUploadEvent = upload_event;
    mUploadNotify = upload_notify;
    mDrvRate = drv_rate;
    mEventWithGvalue = event_with_gvalue;
    char line[1024];
    int n = snprintf(line, sizeof line, ">>>>>>>> UPLOAD API :");
    auto add = [&](const char* fmt, int v) {
        if (n < (int)sizeof line) n += snprintf(line + n, sizeof line - n, fmt, v);
    };
    if (upload_drv) add(" [UPLOAD DRV(%dHz)]", drv_rate);
    if (upload_tracking) add(" [UPLOAD TRACKING]", 0);
    if (upload_event) add(" [UPLOAD EVENT(%d)]", event_with_gvalue);
    if (upload_notify) add(" [UPLOAD NOTIFY]", 0);
    if (!upload_drv && !upload_tracking && !upload_event && !upload_notify) add(" NONE", 0);
    add(" <<<<<<<<<<", 0);
    LOG_I("%s\n", line);
    return 0;
}

int CZlx4Thread::SetNetworkTimeoutMdt(int seconds) {
    mTimeoutMdt = seconds;
    LOG_I("ZLX4 / NET_NETWORK_TIMEOUT_MDT %d sec\n", seconds);
    return 0;
}

int CZlx4Thread::SetLiveTrackType(int type) {
    mLiveTrackType = type;
    if (type == 0)
        LOG_T(">>>>>>>> LIVE TRACK TYPE : LiveTrack2\n");
    else if (type == 1)
        LOG_T(">>>>>>>> LIVE TRACK TYPE : LiveTrack3\n");
    else
        LOG_T(">>>>>>>> LIVE TRACK TYPE : error config parsing(%d)!!!!!!!!!\n", type);
    return 0;
}

int CZlx4Thread::IsUploadEventWithGvalue() { return mEventWithGvalue; }

int CZlx4Thread::SetEngineOnTime(long time) {
    mEngineOn = time;
    return 0;
}

int CZlx4Thread::SetFirstMDTTime(long time) {
    mFirstMdtTime = time;
    return 0;
}

long CZlx4Thread::GetFirstMDTTime() { return mFirstMdtTime; }

int CZlx4Thread::SetBootOn(int on) {
    mBootOn = on;
    return 0;
}

int CZlx4Thread::NetActivate(int on) {
    mNetActive = on;
    if (on)
        mNetStatus |= 0x1ULL;
    else
        mNetStatus &= ~0x1ULL;
    if (mNotify) mNotify->OnCurrentStatus(mNetStatus);
    return 0;
}

int CZlx4Thread::UpdateStatus(int recording, long long card_bits, int video_loss) {
    mRecording = recording;
    mSdStatus = card_bits;
    mVideoLoss = video_loss;
    return 0;
}

int CZlx4Thread::UpdateCurrent(st_DRV_FRAME_INFO* record) {
    if (!record) return -1;
    // The extended form is a 96-byte head with its own layout: only its fields are taken.
    mLock.Lock();
    const int r = zlx4_update_current(&mCurrentDrv, record);
    mLock.Unlock();
    return r;
}

int CZlx4Thread::GetInterval() {
    if (mHealthCheck || !mConnected || !mNetActive) return 0;
    return mDrvInterval;
}

int CZlx4Thread::CallEventTrigger() {
    mEventTrigger = 1;
    return 0;
}

int CZlx4Thread::CallNewDrvTrigger() {
    mDrvTrigger = 1;
    return 0;
}

int CZlx4Thread::CallNewSnapshot() {
    mSnapshotTrigger = 1;
    return 0;
}

int CZlx4Thread::IsSupportReduceSDCardUnmountTime() { return 1; }

// ---- thread control -------------------------------------------------------------------------------

int CZlx4Thread::Execute() {
    // Cleared before the start rather than at the stream-loop start: the play command is
    // answered before that start runs, and an abort asked right after Execute must hold.
    mCommCancel = 0;
    mPassStop = 0;
    mStopping = 0;
    mStopAsked = 0;
    mIgnitionOff = 0;
    if (CThread::Execute("zlx4:uploader") != 0) return 0;
    CallCommand(THREAD_CMD_PLAY);
    return 0;
}

int CZlx4Thread::Terminate() {
    if (!IsRunThread()) return 0;
    {
        // An ignition on the worker has not taken yet must not start the stream loop again
        // between the stop and the terminate (its restart would clear the abort).
        CAutoLock hold(&m_lock);
        mRestart = 0;
    }
    // The transfer under way ends at once; the worker is waited for only so long.
    NetworkAbort();
    BeginStop();
    CallCommand(THREAD_CMD_STOP);
    CAdvThread::Terminate();
    if (IsLeft()) {
        // The stuck worker may never reach the end of its run: the recorder must not wait for
        // the cards on it.
        LOG_E("uploader worker left running: done with the cards all the same\n");
        SendDone();
        // This object now stays to the end of the process without its destructor: the notices
        // still queued are given up here, each e-call reported.
        mNotifyQueue->GiveUpAll();
    }
    return 0;
}

int CZlx4Thread::QuickTerminate() {
    if (mQuickTerminate.exchange(1)) return 0;
    LOG_T("QuickTerminate Start\n");
    return Terminate();
}

int CZlx4Thread::HoldDone(int hold) {
    mDoneHold = hold ? 1 : 0;
    // Against the end of a run on the worker: one of the two sees the other's flag.
    if (!hold && mDoneOwed.exchange(0)) SendDone();
    return 0;
}

int CZlx4Thread::PowerOffAsked() {
    // Before the cancel flag: a pass that clears that flag as it starts still sees this one.
    mPowerOffAsked = 1;
    return NetworkAbort();
}

int CZlx4Thread::NetworkAbort() {
    // A stop, over an ignition off's cut: it ends the call under way in any phase.
    if (!transfer_ask_stop(&mCommCancel)) return 0;
    LOG_I("NetworkAbort : set mCommCancel flag\n");
    return 0;
}

int CZlx4Thread::CallIgnitionOn() {
    if (IsRunThread()) {
        if (!mStopping) return 0;
        // The message loop is never held on the end of the last run: an engine-off pass under
        // way gives way (its files stay), and the worker starts the stream loop again itself
        // once the end is over. A call of the pass whose request has gone gets its answer: its
        // file would otherwise be sent again.
        mPassStop = 1;
        transfer_ask_off_cut(&mCommCancel);
        bool ended;
        {
            CAutoLock hold(&m_lock);
            ended = mRunEnded != 0;
            if (!ended) mRestart = 1;
        }
        if (ended) {
            // The worker idles: it takes the play command at once (the one it posted itself, if
            // an ignition off came after it, is taken as this one, and the stop is withdrawn).
            mCommCancel = 0;
            mPassStop = 0;
            mStopping = 0;
            mStopAsked = 0;
            mIgnitionOff = 0;
            CallCommand(THREAD_CMD_PLAY);
        }
        return 0;
    }
    // A worker a bounded stop left behind still uses this object: a new one starts only once it
    // has ended.
    if (ReclaimLeft() != 0) {
        LOG_E("the previous uploader worker has not ended yet: not started\n");
        return 0;
    }
    Execute();
    return 0;
}

int CZlx4Thread::CallIgnitionOff() {
    if (!IsRunThread()) return 0;
    CAutoLock hold(&m_lock);
    if (mStopping) {
        mRestart = 0;  // an ignition on the worker has not taken yet is withdrawn
        return 0;
    }
    // The worker ends the stream loop itself at its next pass, and its end (the engine-off pass)
    // runs on the uploader thread: the caller's message loop is never held, not even by a call
    // whose answer is still to come, and a power off or an exit can still cut it. A restart the
    // worker posted and has not taken yet stays: that run starts and ends at once, with its own
    // engine-off pass.
    mIgnitionOff = 1;
    // A call whose request is not all sent is cut (its work stays queued); one whose request has
    // gone gets its answer within its own time-out, so the server never gets it twice.
    transfer_ask_off_cut(&mCommCancel);
    mStopAsked = 1;
    mStopping = 1;
    mEngineOn = 0;
    return 0;
}

int CZlx4Thread::OnStep() {
    if (m_exit) {
        // The terminate was taken (this thread set the mark): the caller joins holding the lock.
    } else if (IsLeft()) {
        EndLeftWorker(THREAD_CMD_TERMINATE);
    } else {
        CAutoLock hold(&m_lock);
        if (mRestart && m_command == THREAD_CMD_NONE) {
            // The end of the last run is over: the stream loop starts again as after Execute.
            mRestart = 0;
            mCommCancel = 0;
            mPassStop = 0;
            mStopping = 0;
            mIgnitionOff = 0;
            m_command = THREAD_CMD_PLAY;
        }
    }
    usleep(10 * 1000);
    return 0;
}

void CZlx4Thread::EndLeftWorker(int command) {
    // The stop that left this worker withdrew its commands: once the stuck step is back the
    // worker ends on its own, so that the uploader can be started again.
    CAutoLock hold(&m_lock);
    if (m_command == THREAD_CMD_NONE) m_command = command;
}

int CZlx4Thread::OnCommand(int command) {
    LOG_I("on command %d\n", command);
    return 0;
}

int CZlx4Thread::OnPlayStart() {
    {
        CAutoLock hold(&m_lock);
        mRunEnded = 0;
    }
    PlayStart();
    return 0;
}

int CZlx4Thread::OnPlayStep() {
    if (IsLeft()) {
        EndLeftWorker(THREAD_CMD_STOP);
        return 0;
    }
    if (mStopAsked) {
        // The ignition off: the stream loop takes the stop next, unless another command waits.
        CAutoLock hold(&m_lock);
        if (m_command == THREAD_CMD_NONE || m_command == THREAD_CMD_STOP) {
            m_command = THREAD_CMD_STOP;
            mStopAsked = 0;
        }
        return 0;
    }
    const int ms = Step();
    if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
    return 0;
}

int CZlx4Thread::OnPlayStop() {
    PlayStop();
    CAutoLock hold(&m_lock);
    mRunEnded = 1;
    return 0;
}

void CZlx4Thread::SendDone() {
    if (mDoneSent.exchange(1)) return;
    LOG_I("sig-usr2 send..\n");
    if (mDoneSignal) {
        mDoneSignal();
    } else {
        const pid_t parent = getppid();
        if (parent > 1) kill(parent, SIGUSR2);
    }
}

void CZlx4Thread::PlayStart() {
    mDoneSent = 0;
    mDoneOwed = 0;
    mUsbStarted = 1;
    mModem->OnStart();
    const char* driver = getenv("DRIVER_ID");
    LOG_I("DRIVER_ID: %s\n", driver ? driver : "");
    // The URL may carry user information: never logged whole.
    LOG_I("Zlx4 url: %s\n", dr_redact(mUrl ? mUrl : "").c_str());
    mOfflineList.clear();
    mOfflineHold.Clear();
    mEventList.clear();
    mDrvList.clear();
    mListIndex = 0;
    mPause = 0;
    mHealthCheck = 0;
    mNetStop = 0;
    mState = UPLOADER_INITIALIZE;
    // An answer of the last drive says nothing of this one's link.
    firmware_offer_forget_answer(&mFwOffer);
    LOG_I("Network timeout %d sec, retry count %d ea, retry interval %d sec, health interval %d sec\n",
          mNetworkTimeout, mRetryCount, mRetryInterval, mHealthInterval);
}

// ---- the stream-loop pass -------------------------------------------------------------------------

void CZlx4Thread::Pause(int seconds) {
    mPause = seconds;
    mStateTime = Mono();
}

int CZlx4Thread::Step() {
    mModem->OnCheck();
    CheckModemSignal();
    if (!mUploadDrv && !mUploadTracking && !mUploadEvent && !mUploadNotify) return 100;
    // A stop is asked (its cancel ended the transfer under way): nothing new starts before the
    // stop comes, or the cancelled file is tried again, and fails at once, at every pass.
    if (mCommCancel.load() != TRANSFER_RUN) return 100;

    const time_t now = Mono();
    if (mPause) {
        if (now - mStateTime < mPause) return 100;
        mPause = 0;
    }
    if (!mBootOn) {
        Pause(1);
        return 0;
    }
    if (mNetStop) {
        DropCurl();
        Pause(1);
        return 0;
    }
    // A module that ignores the shutdown is told again every 5 s for as long as the network is
    // off: the line is logged a handful of times an hour, with its count.
    static CLogRepeat s_force_down;
    if (!mNetActive) {
        if (mUsbStarted) {
            mModem->OnStop();
            mUsbStarted = 0;
            mConnected = 0;
            Pause(5);
            return 0;
        }
        if (IsPavon()) {
            struct stat st;
            for (const char* tty : {"/dev/ttyACM0", "/dev/ttyACM3"}) {
                if (bsp_stat(tty, &st) != 0) continue;
                LOG_REPEAT(s_force_down, dr_syslog_info, "Force 3G Down\n");
                if (mModem->IsSupportFastShutdown())
                    ModemFastShutdownAt(tty);
                else
                    ModemShutdownAt(tty);
                Pause(5);
                return 0;
            }
        }
        Pause(1);
        return 0;
    }
    LOG_REPEAT_END(s_force_down, dr_syslog_info, "Force 3G Down\n");
    if (!mUsbStarted) {
        LOG_I("Usb Start, Wait 20 sec\n");
        mModem->OnStart();
        mUsbStarted = 1;
        Pause(20);
        return 0;
    }
    const int link_errors = mModem->GetStatus() & ZLX4_MODEM_ERROR_MASK;
    // A flush gives way to the link's trouble with ordinary notices only: an e-call is emergency
    // data and stays queued (the queue is bounded) until the link takes it.
    if (link_errors && mNotifyQueue->Count() > 0 && DropOrdinaryNotices() > 0)
        dr_syslog_info("FlushNotifyEvent, ModemErrorMask(%x)\n", link_errors);
    // A pending firmware offer is work for the link as an upload is.
    if (mState != UPLOADER_IDLE || mHealthCheck || mCmd.cmd == DOWNLOADFW) {
        mModem->OnStep();
        if (mModem->IsTestSIM()) {
            Pause(1);
            return 0;
        }
        mConnected = mModem->IsConnected() ? 1 : 0;
        static CLogRepeat s_link_down;  // a link down for an hour is a handful of lines
        if (!mConnected) {
            firmware_offer_forget_answer(&mFwOffer);
            LOG_REPEAT(s_link_down, LOG_I, "Wait for network connection\n");
            Pause(1);
            return 0;
        }
        LOG_REPEAT_END(s_link_down, LOG_I, "Network connection up\n");
    }
    if (!mHealthCheck && mCmd.cmd) {
        if (mCmdYield) {
            mCmdYield = 0;  // this pass does other work; the command runs again at the next
        } else if (mCmd.cmd == DOWNLOADFW && mCmd.seq == mFwSeq && firmware_offer_needs_probe(&mFwOffer)) {
            // The last try stored nothing and the other work did not reach the fleet server: ask
            // it, so that the next try counts toward the drop only while it answers (and an
            // outage takes the retry and health-check rules, as for any upload).
            CheckCurl();
            HealthCheck();
            return 0;
        } else {
            CheckCurl();
            RunCommand();
            if (mCmd.cmd) return 0;
        }
    }
    if (mHealthCheck && mNotifyQueue->Count() > 0 && DropOrdinaryNotices() > 0)
        dr_syslog_info("FlushNotifyEvent, mHealthCheck(%d)\n", mHealthCheck.load());
    if (mHealthCheck) {
        CheckCurl();
        HealthCheck();
        return 0;
    }
    if (mState != UPLOADER_INITIALIZE && mUploadTracking && now >= mLastRequest + mLiveInterval) {
        CheckCurl();
        UpdateLiveTracking();
    }
    if (mState != UPLOADER_INITIALIZE) {
        if (mUploadNotify) {
            if (mNoticeYield) {
                mNoticeYield = 0;  // this pass does other work; the notice goes at the next
            } else if (CEventNotifyItem* item = mNotifyQueue->Get()) {
                CheckCurl();
                if (UploadNotify(item->data) != 0)
                    NoticeFailed(item->data, mNotifyStatus);
                else
                    mNoticeRefusals.Clear();
                delete item;
                mStateTime = Mono();
                return 0;
            }
        } else {
            FlushNotifyEvent();
        }
    }
    switch (mState) {
        case UPLOADER_INITIALIZE:
            CheckCurl();
            Initialize();
            return 0;
        case UPLOADER_EVENT_DATA:
            CheckCurl();
            EventData();
            return 0;
        case UPLOADER_OFFLINE_DRIVE_DATA:
            CheckCurl();
            OfflineDriveData();
            return 0;
        case UPLOADER_DRIVE_DATA:
            CheckCurl();
            DriveData();
            return 0;
        case UPLOADER_SNAPSHOT_DATA:
            CheckCurl();
            SnapshotData();
            return 0;
        case UPLOADER_IDLE: {
            const time_t wall = Now();
            struct tm lt;
            localtime_r(&wall, &lt);
            if (mEventTrigger.exchange(0)) {
                LOG_I("receive event trigger\n");
                EventTrigger();
            } else if (mDrvTrigger.exchange(0)) {
                LOG_I("interval trigger %02d:%02d:%02d\n", lt.tm_hour, lt.tm_min, lt.tm_sec);
                DrvTrigger();
            } else if (mSnapshotTrigger.exchange(0)) {
                LOG_I("Snapshot trigger %02d:%02d:%02d\n", lt.tm_hour, lt.tm_min, lt.tm_sec);
                SnapshotTrigger();
            } else {
                // The connection is not kept while there is nothing to send.
                DropCurl();
                Pause(1);
            }
            return 0;
        }
        default:
            LOG_E("unknown state %d\n", mState);
            mState = UPLOADER_IDLE;
            mStateTime = now;
            return 0;
    }
}

// ---- failure accounting ---------------------------------------------------------------------------

void CZlx4Thread::Report(int code) {
    if (mNotify) mNotify->OnSystemLog(code, 0);
}

int CZlx4Thread::NetworkSuccess() {
    mFailCount = 0;
    Report(IPC_LOG_NETWORK_SUCCESS);
    dr_syslog_info("network success\n");
    return 0;
}

int CZlx4Thread::NetworkError() {
    ++mFailCount;
    if (mFailCount < mRetryCount) {
        Report(IPC_LOG_NETWORK_FAIL);
        LOG_I("network fail %d, interval %d sec \n", mFailCount, mRetryInterval);
        Pause(mRetryInterval);
        return 0;
    }
    Report(IPC_LOG_NETWORK_ERROR);
    LOG_I("Enter Health Check\n");
    mHealthCheck = 1;
    Pause(mHealthInterval);
    mFailCount = 0;
    LOG_I("health interval %d sec \n", mHealthInterval);
    mModem->NetworkReconnect();
    DropCurl();
    return 0;
}

int CZlx4Thread::NetworkStop() {
    mNetStop = 1;
    DropCurl();
    mModem->NetworkReconnect();
    Report(IPC_LOG_NETWORK_ERROR);
    dr_syslog_info(" ============= Don't retry network communication. =============\n");
    return 0;
}

// A call our own stop or ignition off cut says nothing of the link or the server: no retry is
// counted, no health check entered and nothing reported; its work stays queued.
bool CZlx4Thread::CallWasCut(int status) {
    if (status != RPC_CUT) return false;
    LOG_I("call cut by the stop or the ignition off: not counted\n");
    // The flag stays until the stop or the next ignition on takes it: no call a pass meanwhile.
    Pause(1);
    return true;
}

int CZlx4Thread::JudgeStatus(int status, ZLX_SERVERCOMMAND* command) {
    if (CallWasCut(status)) return -1;
    firmware_offer_server_status(&mFwOffer, status);
    if (status == 200 || status == 202) {
        NetworkSuccess();
        if (command) SaveCommand(command);
        return 0;
    }
    if (status == 406)
        NetworkStop();
    else
        NetworkError();
    return -1;
}

int CZlx4Thread::HealthCheck() {
    ServerCheckRequest req;
    ServerCheckResponse resp;
    ServerCheckRequest_initialize(&req);
    ServerCheckResponse_initialize(&resp);
    Report(IPC_LOG_NETWORK_ACTIVE);
    const int status = RemoteServerCheck(mCurl, mUrl, &req, &resp, mNetworkTimeout, &mCommCancel, ZLX4_COMPRESS_NONE);
    firmware_offer_server_status(&mFwOffer, status);
    int r = -1;
    if (CallWasCut(status)) {
        // The probe is asked again at the next pass.
    } else if (status == 200 || status == 202) {
        LOG_I("Health Check Success\n");
        mHealthCheck = 0;
        NetworkSuccess();
        r = 0;
    } else if (status == 406) {
        NetworkStop();
    } else {
        NetworkError();
    }
    ServerCheckRequest_destroy(&req);
    ServerCheckResponse_destroy(&resp);
    return r;
}

int CZlx4Thread::CheckConfig(int live_interval, int drv_interval, int network_timeout, int retry_count,
                             int retry_interval, int health_interval) {
    if (live_interval >= 0 && live_interval <= 3600) mLiveInterval = live_interval;
    if (drv_interval >= 60 && drv_interval <= 3600) mDrvInterval = drv_interval / 60 * 60;
    if (network_timeout >= 60 && network_timeout <= 3600) mNetworkTimeout = network_timeout;
    if (retry_count >= 1 && retry_count <= 10) mRetryCount = retry_count;
    if (retry_interval >= 1 && retry_interval <= 3600) mRetryInterval = retry_interval;
    if (health_interval >= 60 && health_interval <= 7200) mHealthInterval = health_interval;
    LOG_I("Live Interval %d sec, Drv Interval %d sec\n", mLiveInterval.load(), mDrvInterval.load());
    LOG_I("Network timeout %d sec, retry count %d ea, retry interval %d sec, health interval %d sec\n",
          mNetworkTimeout, mRetryCount, mRetryInterval, mHealthInterval);
    return 0;
}

// ---- the HTTP handle ------------------------------------------------------------------------------

int CZlx4Thread::CheckCurl() {
    if (!mCurl) {
        mCurl = curl_easy_init();
        if (!mCurl) LOG_E("unable to get the handle of curl\n");
    }
    return 0;
}

void CZlx4Thread::DropCurl() {
    if (mCurl) {
        curl_easy_cleanup(mCurl);
        mCurl = nullptr;
    }
}

// ---- the common part of a request -----------------------------------------------------------------

int CZlx4Thread::CommonFill(ZLX_COMMON* c) {
    c->id.recorder_id = dup_text(mRecorderId);
    c->id.vehicle_id = dup_text(mVehicleId);
    c->id.driver_id = dup_text(mDriverId);
    c->id.phone_number = dup_text(mModem->GetPhoneNumber());
    LocalDateTime(Now(), &c->datetime);
    mLastRequest = Mono();

    unsigned char rec[sizeof(st_DRV_FRAME_INFO)];
    mLock.Lock();
    memcpy(rec, &mCurrentDrv, sizeof rec);
    mLock.Unlock();
    c->gps.status = rec[18];
    c->gps.latitude = read_at<double>(rec, 19);
    c->gps.longitude = read_at<double>(rec, 27);
    c->gps.speed = read_at<int16_t>(rec, 35);
    c->gps.altitude = read_at<int16_t>(rec, 37);
    c->gps.heading = read_at<int16_t>(rec, 39);
    c->vehicle.speed = read_at<int16_t>(rec, 119);
    c->vehicle.rpm = read_at<int16_t>(rec, 125);
    c->vehicle.signals = rec[118] & 0x1F;
    c->vehicle.alarm_in = read_at<int16_t>(rec, 121) & 0xF;
    c->vehicle.alarm_out = read_at<int16_t>(rec, 123) & 0x3;

    const long long sd = mSdStatus;
    c->status.recording = mRecording ? 1 : 0;
    c->status.sd_error = static_cast<unsigned char>(((sd & ZLX4_SD1_ERROR_BITS) ? 1 : 0) |
                                                    ((sd & ZLX4_SD2_ERROR_BITS) ? 2 : 0));
    c->status.reserved = 0;
    c->status.camera_status = static_cast<short>(mCameraMask & ~mVideoLoss);
    return 0;
}

// ---- engine off -----------------------------------------------------------------------------------

void CZlx4Thread::ListWork(const char* suffix, std::vector<std::string>* out) {
    out->clear();
    std::vector<std::string> all;
    if (file_list_dir(kWorkDir, &all) != 0) return;
    for (const std::string& p : all)
        if (ends_with(p, suffix)) out->push_back(p);
    std::sort(out->begin(), out->end());
}

void CZlx4Thread::PlayStop() {
    LOG_I("engine off\n");
    mEventList.clear();
    mDrvList.clear();
    const bool junction = !mQuickTerminate && !mPowerOffAsked && mPowerType == 2;
    if (junction && mModem->IsConnected())
        EngineOffPass();
    else
        LOG_I("network disconnected or disable engine off timing \n");
    if (junction && !mQuickTerminate && !mPowerOffAsked && !mPassStop && dir_exists(kWorkDir)) {
        // The unsent batches go: the card's drive files cover them through the offline upload
        // of the next run. The clip being written (".tevent") stays: the application still
        // writes it after ignition off, and boot-on removes one left unfinished.
        std::vector<std::string> all;
        file_list_dir(kWorkDir, &all);
        for (const std::string& f : all)
            if (ends_with(f, ".drv")) file_unlink(f.c_str());
    }
    mEventList.clear();
    mDrvList.clear();
    ReleaseHeldPictures();
    if (IsSupportReduceSDCardUnmountTime()) {
        // The recorder unmounts once told, and does not wait for the signal again: while the
        // application still writes a clip, the signal goes at its release instead.
        mDoneOwed = 1;
        if (!mDoneHold && mDoneOwed.exchange(0)) SendDone();
    }
    mModem->OnStop();
    mUsbStarted = 0;
    mConnected = 0;
    DropCurl();
    LOG_T("CZlx4Thread::OnPlayStop\n");
}

int CZlx4Thread::EngineOffPass() {
    if (!dir_exists(kWorkDir)) {
        LOG_E("cannot access %s\n", kWorkDir);
        return -1;
    }
    // The stop that ended the loop set the cancel flag to end the transfer under way; these
    // transfers are wanted, so they run with the flag cleared (a quick terminate sets it again)
    // and within one network time-out for the whole pass.
    mCommCancel = 0;
    // A power off or an ignition on asked before the flag was cleared still ends the pass: each
    // sets its own flag before the cancel flag.
    auto stopped = [this] { return mQuickTerminate || mPowerOffAsked || mPassStop; };
    if (stopped()) {
        mCommCancel = 1;
        LOG_E("engine off pass ended: aborted\n");
        return -1;
    }
    const time_t deadline = Mono() + mNetworkTimeout;
    ListWork(".event", &mEventList);
    ListWork(".drv", &mDrvList);
    CheckCurl();
    auto out_of_time = [&]() {
        if (!mCommCancel && !stopped() && Mono() < deadline) return false;
        LOG_E("engine off pass ended: %s\n", mCommCancel ? "aborted" : "out of time");
        return true;
    };
    for (size_t i = 0; i < mOfflineList.size();) {
        std::string& f = mOfflineList[i];
        if (f.empty()) {  // sent by the offline upload already
            ++i;
            continue;
        }
        if (out_of_time()) return -1;
        LOG_I("transfer drv %s\n", f.c_str());
        // As the offline upload: the server has the records up to its last upload time, and a
        // card file that cannot be opened holds the pass, tried again after the pause.
        const int r = TryOfflineFile(f);
        if (r == 0) {
            f.clear();
            ++i;
            continue;
        }
        LOG_E("Upload fail %s\n", f.c_str());
        if (r < 0 || !backlog_hold_pause(mRetryInterval, [&] { return !out_of_time(); })) return -1;
    }
    for (const std::string& f : mDrvList) {
        if (out_of_time()) return -1;
        LOG_I("transfer drv %s\n", f.c_str());
        const int r = UploadDriveData(f.c_str());
        if (r < 0) {
            LOG_E("Upload fail %s\n", f.c_str());
            return -1;
        }
        if (r == 0) file_unlink(f.c_str());  // else kept for a later pass
    }
    for (const std::string& f : mEventList) {
        if (out_of_time()) return -1;
        LOG_I("transfer event %s\n", f.c_str());
        const int r = UploadEventData(f.c_str());
        if (r < 0) {
            LOG_E("Upload fail %s\n", f.c_str());
            return -1;
        }
        if (r == 0) file_unlink(f.c_str());
    }
    return 0;
}

// ---- link supervision -----------------------------------------------------------------------------

bool CZlx4Thread::IsPavon() {
    const char* model = getenv("MODEL");
    return model && strcmp(model, "PAVON") == 0;
}

int CZlx4Thread::CheckModemSignal() {
    if (g_signal_mode == -1) return -1;
    const time_t mono = Mono();
    if (mono - g_signal_last <= 3 && mono >= g_signal_last) return 0;
    g_signal_last = mono;
    const time_t now = Now();
    struct tm lt;
    localtime_r(&now, &lt);
    if (g_signal_mode == 0) {
        if (!file_exists(kSignalSwitch)) {
            g_signal_mode = -1;
            return -1;
        }
        g_signal_mode = 1;
        snprintf(g_signal_file, sizeof g_signal_file, "/mnt/mmc%d/dbg_signal_%04d%02d%02d_%02d%02d%02d.log", 0,
                 lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    }
    FILE* f = bsp_fopen(g_signal_file, "a");
    if (!f) return 0;
    const int signal = mModem->OnCheckSignal();
    char line[64];
    snprintf(line, sizeof line, "[%04d.%02d.%02d %02d:%02d:%02d] signal(%.1d)", lt.tm_year + 1900, lt.tm_mon + 1,
             lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, signal);
    fprintf(f, "%s\r\n", line);
    printf("%s\n", line);
    fclose(f);
    return 0;
}
