// The sender thread: its play loop, the outbox sending and the mailbox check.
#include "uploader.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "board.h"
#include "dbg.h"
#include "dr_log.h"
#include "email.h"
#include "file_utils.h"
#include "ipc_msg.h"
#include "mail_transfer.h"
#include "net_app.h"
#include "pdu.h"
#include "work_name.h"

namespace {
constexpr long kMaxMailBytes = 25165824;  // 24 MiB: the whole mail is held in memory
constexpr int kMaxRcpt = 4096;
constexpr int kMaxHeaderLine = 1001;
void* (*g_mail_alloc)(size_t) = malloc;

// Recipients from the "To: " and "Cc: " header lines, "," between entries; -1 when a header line
// is too long to be a mail.
int scan_recipients(FILE* f, std::string* list) {
    char line[2048];
    while (fgets(line, sizeof line, f)) {
        int len = (int)strlen(line);
        if (len > kMaxHeaderLine) {
            printf("invalid email data length(%d). Must be less 1000.\n", len);
            return -1;
        }
        while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n')) line[--len] = 0;
        if (len == 0) break;
        if (strncmp(line, "To: ", 4) == 0 || strncmp(line, "Cc: ", 4) == 0) {
            if (!list->empty()) *list += ",";
            *list += line + 4;
            if ((int)list->size() >= kMaxRcpt) list->resize(kMaxRcpt - 1);
        }
    }
    return 0;
}
}  // namespace

ITramoThread* CreateTramoThread(INetAppNotify* notify) { return new CTramoThread(notify); }

void tramo_set_mail_alloc(void* (*alloc)(size_t)) {
    g_mail_alloc = alloc ? alloc : malloc;
}

CTramoThread::CTramoThread(INetAppNotify* notify, IUsbModem* modem)
    : CAdvThread(0x100000), mModem(modem ? modem : CreateUsbModem(notify)), mNotify(notify) {
    memset(&mCurrent, 0, sizeof mCurrent);
    tramo_transfer_set_cancel(&mCancel, &mOffRequested);
    SetStopTimeout(TRAMO_STOP_TIMEOUT_MS);
}

CTramoThread::~CTramoThread() {
    // The worker calls virtual steps of this object: it must end before the members go.
    if (IsRunThread()) Terminate();
    tramo_transfer_set_cancel(nullptr);
    ReleaseCurl();
    FreeUsbModem(mModem);
}

// ---- interface -----------------------------------------------------------------------------------
int CTramoThread::Free() {
    // A worker left running by a bounded stop still uses this object: it stays to the end of the
    // process, unless that worker has ended meanwhile.
    if (ReclaimLeft() != 0) return 0;
    delete this;
    return 0;
}

int CTramoThread::Execute() {
    // Cleared before the start: an abort asked right after Execute must not be lost.
    mCancel = 0;
    mOffRequested = 0;
    mOffDone = 0;
    mOffSeen = mOffCount.load();
    int rc = CAdvThread::Execute("tramo:uploader");
    if (rc == 0) CallCommand(THREAD_CMD_PLAY);
    return 0;
}

int CTramoThread::Terminate() {
    if (!IsRunThread()) return 0;
    // A stop ends the transfer and the link's waits under way at once, and waits for the worker
    // only so long.
    NetworkAbort();
    BeginStop();
    CallCommand(THREAD_CMD_STOP);
    return CAdvThread::Terminate();
}

int CTramoThread::CallIgnitionOn() {
    // The worker takes it (the caller, the message loop, is never held): a play period that an
    // ignition off ended starts over at its next pass.
    if (IsRunThread()) {
        mOffRequested = 0;
        return 0;
    }
    // A worker a bounded stop left behind still uses this object: a new one starts only once it
    // has ended.
    if (ReclaimLeft() != 0) {
        LOG_E("the previous sender worker has not ended yet: not started\n");
        return 0;
    }
    Execute();
    return 0;
}

int CTramoThread::CallIgnitionOff() {
    // The worker ends its play period by itself; the transfer under way is cut and its mail
    // stays queued. The caller goes on serving the recorder meanwhile.
    if (IsRunThread()) {
        // The request first: a worker step between the two then sees an ignition off asked
        // for, never one that came and went.
        mOffRequested = 1;
        mOffCount++;
    }
    return 0;
}

int CTramoThread::CallEventTrigger(long long) {
    mEventTrigger = 1;
    return 0;
}

int CTramoThread::NetworkAbort() {
    if (mCancel.exchange(1)) return 0;
    LOG_I("set cancel flag\n");
    return 0;
}

int CTramoThread::Set3gConfig(const char* apn, const char* dial, const char* smsc, int dongle, int auth) {
    mSmsc = smsc ? smsc : "";
    return mModem->Set3gConfig(apn, dial, smsc, dongle, auth);
}

int CTramoThread::SetWifiConfig(const char* ap, const char* auth, const char* password) {
    LOG_I("wifi ap %s auth %s\n", ap ? ap : "", auth ? auth : "");
    return mModem->SetWifiConfig(ap, auth, password);
}

int CTramoThread::Set3gAccount(const char* user, const char* password) { return mModem->SetAccount(user, password); }

int CTramoThread::SetAccount(const char* smtp_server, const char* pop3_server, const char* address, const char* login,
                             const char* password, int use_ssl, int smtp_use_auth, int pop3_interval) {
    mSmtpServer = smtp_server ? smtp_server : "";
    mPop3Server = pop3_server ? pop3_server : "";
    mAddress = address ? address : "";
    mLogin = login ? login : "";
    mPassword = password ? password : "";
    mUseSsl = use_ssl;
    mSmtpUseAuth = smtp_use_auth;
    mPop3Interval = pop3_interval;
    return 0;
}

int CTramoThread::SetUser(TRAMO_USER_INFO* users, int admin_password) {
    mUsers = users;
    mAdminPassword = admin_password;
    return 0;
}

int CTramoThread::SetSpeedUnit(int unit) {
    mSpeedUnit = unit;
    return 0;
}

int CTramoThread::SetTracking(const char* url, const char* account, const char* password, int interval) {
    mTrackingUrl = url;
    mTrackingAccount = account;
    mTrackingPassword = password;
    mTrackingInterval = interval;
    return 0;
}

int CTramoThread::SetBootOn(int on) {
    mBootOn = on;
    return 0;
}

int CTramoThread::UpdateStatus(int, long long card_bits, int video_loss) {
    mCardBits = card_bits;
    mVideoLoss = video_loss;
    return 0;
}

int CTramoThread::UpdateCurrent(st_DRV_FRAME_INFO* record) {
    if (!record) return 0;
    CAutoLock hold(&mCurrentLock);
    memcpy(&mCurrent, record, sizeof mCurrent);
    return 0;
}

int CTramoThread::SetEngineOnTime(long) { return 0; }

// ---- thread loop ---------------------------------------------------------------------------------
int CTramoThread::OnStep() {
    if (IsLeft()) EndLeftWorker(THREAD_CMD_TERMINATE);
    usleep(10 * 1000);
    return 0;
}

void CTramoThread::EndLeftWorker(int command) {
    // The stop that left this worker withdrew its commands: once the stuck step is back the
    // worker ends on its own, so that the thread can be started again.
    CAutoLock hold(&m_lock);
    if (m_command == THREAD_CMD_NONE) m_command = command;
}

void CTramoThread::Rest(int ms) {
    // The first piece is always slept: a wait cut at once by a stop would let the step run again
    // at once until the stop comes.
    for (int left = ms; left > 0; left -= 100) {
        usleep((left < 100 ? left : 100) * 1000);
        if (mCancel || mOffRequested) break;
    }
}

int CTramoThread::OnCommand(int command) {
    LOG_I("on command %d\n", command);
    return 0;
}

int CTramoThread::OnPlayStart() { return PlayStart(link_clock()->Monotonic()); }

int CTramoThread::OnPlayStep() {
    if (IsLeft()) {
        EndLeftWorker(THREAD_CMD_STOP);
        return 0;
    }
    // Read before the request flag: an ignition off that comes between the two is seen as
    // requested, never as one that came and went.
    const unsigned offs = mOffCount.load();
    if (mOffRequested) {
        mOffSeen = offs;
        if (!mOffDone) {
            mOffDone = 1;
            LOG_I("engine off\n");
            PlayStop();
        }
        usleep(100 * 1000);  // idle until the ignition on or the stop
        return 0;
    }
    if (mOffDone) {
        // Ignition on again after an ignition off ended the play period: it starts over.
        mOffDone = 0;
        PlayStart(link_clock()->Monotonic());
        return 0;
    }
    if (offs != mOffSeen) {
        // An ignition off and on came and went while a step held the worker (the off may have
        // cut a mail, which stays queued): the play period ends and starts over as for any
        // ignition off, so that the mail goes out in this ignition period.
        mOffSeen = offs;
        LOG_I("ignition off and on during the step: the play period starts over\n");
        PlayStop();
        PlayStart(link_clock()->Monotonic());
        return 0;
    }
    Rest(PlayStep(link_clock()->Monotonic()));
    return 0;
}

int CTramoThread::OnPlayStop() {
    if (!mOffDone) {
        LOG_I("engine off\n");
        PlayStop();
    }
    mOffDone = 0;
    return 0;
}

void CTramoThread::PlayStop() {
    ReleaseCurl();
    mList.clear();
    mModem->OnStop();
}

int CTramoThread::PlayStart(time_t now) {
    mModem->OnStart();
    mUnansweredLoaded = false;  // the card may have changed
    mSendWeightsLoaded = false;
    mList.clear();
    mState = TRAMO_IDLE;
    mIdleRounds = 0;
    mLastCheck = now;
    mWaitSeconds = 0;
    EventTrigger(now);
    // A play period always begins with a mailbox check when nothing is queued.
    if (mState != TRAMO_SEND) mState = TRAMO_POP3;
    mLastTracking = now;
    return 0;
}

void CTramoThread::Pause(time_t now, int seconds) {
    mWaitStart = now;
    mWaitSeconds = seconds;
}

void CTramoThread::GoIdle(time_t now) {
    mState = TRAMO_IDLE;
    mLastCheck = now;
    mIdleRounds = 0;
}

void CTramoThread::ReleaseCurl() {
    if (mCurl) curl_easy_cleanup(mCurl);
    mCurl = nullptr;
}

int CTramoThread::Notify(int code) { return mNotify ? mNotify->OnSystemLog(code, 0) : 0; }
int CTramoThread::NetworkFail() { return Notify(IPC_LOG_NETWORK_FAIL); }
int CTramoThread::NetworkSuccess() { return Notify(IPC_LOG_NETWORK_SUCCESS); }

int CTramoThread::PlayStep(time_t now) {
    mModem->OnCheck();
    if (mWaitSeconds > 0) {
        if (now - mWaitStart < mWaitSeconds) return 100;
        mWaitSeconds = 0;
    }
    // Nothing goes out before the recorder has reached its write mode.
    if (!mBootOn) {
        Pause(now, 1);
        return 0;
    }
    if (mState != TRAMO_IDLE) {
        mModem->OnStep();
        if (!mModem->IsConnected()) {
            LOG_REPEAT(mLinkWaitLog, LOG_I, "Wait for network connection\n");
            return 1000;
        }
        LOG_REPEAT_END(mLinkWaitLog, LOG_I, "network connection up\n");
    }
    if (!mCurl) mCurl = curl_easy_init();
    if (mTrackingUrl && now >= mLastTracking + mTrackingInterval) {
        mLastTracking = now;
        mIdleRounds = 0;
        UpdateTracking();
    }
    switch (mState) {
        case TRAMO_SEND: UploadEmail(now); break;
        case TRAMO_POP3: Pop3Email(now); break;
        case TRAMO_INBOX: ParseInbox(now); break;
        case TRAMO_IDLE:
            if (mEventTrigger.exchange(0)) {
                LOG_I("receive event trigger\n");
                EventTrigger(now);
                mIdleRounds = 0;
            } else if (mPop3Interval != 0 && now - mLastCheck > (time_t)mPop3Interval * 60) {
                LOG_I("Trigger Pop3 Interval %d sec\n", mPop3Interval * 60);
                mState = TRAMO_POP3;
            } else {
                mIdleRounds++;
                if (mIdleRounds > TRAMO_IDLE_ROUNDS && mModem->IsConnected()) {
                    LOG_I("usb modem idle 5 min\n");
                    ReleaseCurl();
                    mModem->NetworkReconnect();
                    mIdleRounds = 0;
                }
                Pause(now, 1);
            }
            break;
        default:
            LOG_E("unknown state %d\n", mState);
            GoIdle(now);
            break;
    }
    return 0;
}

int CTramoThread::EventTrigger(time_t now) {
    {
        std::lock_guard<std::recursive_mutex> hold(outbox_lock());
        mList = outbox_list(TRAMO_OUTBOX_DIR, true);
        mListGeneration = outbox_generation();
    }
    mIndex = 0;
    if (!mList.empty())
        mState = TRAMO_SEND;
    else
        GoIdle(now);
    return 0;
}

// ---- outbox --------------------------------------------------------------------------------------
int CTramoThread::UploadEmail(time_t now) {
    if (mState != TRAMO_SEND) {
        LOG_E("invalid state\n");
        GoIdle(now);
        return -1;
    }
    // From taking the file to removing it once sent, its name must stay: the main thread's
    // renumbering waits, and a list taken before a renumbering is taken again.
    std::lock_guard<std::recursive_mutex> hold(outbox_lock());
    if (mListGeneration != outbox_generation()) {
        mList = outbox_list(TRAMO_OUTBOX_DIR, true);
        mListGeneration = outbox_generation();
        mIndex = 0;
    }
    if (mIndex >= mList.size()) {
        mState = TRAMO_POP3;
        mList.clear();
        return 0;
    }
    const std::string path = mList[mIndex];
    bool sms = path.size() > 4 && path.compare(path.size() - 4, 4, ".sms") == 0;
    LOG_I("transfer %s %s\n", sms ? "SMS" : "email", path.c_str());
    Notify(IPC_LOG_NETWORK_ACTIVE);
    const unsigned offs = mOffCount.load();
    int rc = sms ? UploadSmsData(path.c_str()) : UploadEmailData(path.c_str());
    if (rc == TRAMO_UPLOAD_KEPT) {
        mIndex++;  // not opened: no try, no failure; it stays queued behind the others
        return 0;
    }
    // A send that failed before the server took the whole mail breaks the row of unanswered ones
    // as a reply does: only sends in a row that each reached the server count.
    if (!sms && (rc == 0 || !smtp_last_body_sent())) ForgetUnanswered(path);
    if (!sms && rc != 0 && smtp_last_body_sent()) {
        if (!smtp_last_unanswered()) {
            ForgetUnanswered(path);  // the server answered: the row is broken
        } else {
            // No final reply, whatever ended the wait (its bound, a stop, the link): counted across
            // starts, so that a relay that delivers without answering does not get the mail at
            // every drive.
            const int n = CountUnanswered(path);
            if (n >= TRAMO_MAX_UNANSWERED) {
                LOG_I("%s moved to the trash after %d failures (no final reply to its data)\n", path.c_str(),
                      n);
                trash(path.c_str());
                ForgetUnanswered(path);
                ForgetSendFailures(path);
                mIndex++;
                ReleaseCurl();
                if (mCancel || mOffRequested || mOffCount.load() != offs) {
                    mState = TRAMO_IDLE;
                } else {
                    NetworkFail();
                }
                return -1;
            }
        }
    }
    if (rc != 0 && (mCancel || mOffRequested || mOffCount.load() != offs)) {
        // Stopped from outside (exit, power off): the mail stays queued for the next start and
        // the try does not count against it.
        LOG_I("%s kept for the next start\n", path.c_str());
        ReleaseCurl();
        mState = TRAMO_IDLE;
        return -1;
    }
    if (rc != 0 && sms) {
        // A refused SMS says nothing of the data link (no SMS service, no modem): no network
        // failure, and the mails queued behind it still go out this round.
        // The modem's refusal is its answer: it weighs as a server's.
        const SendFails f = CountSendFailure(path, TRAMO_SEND_WEIGHT_SERVER);
        LOG_E("Upload fail %s\n", path.c_str());
        if (f.weight >= TRAMO_SEND_FAIL_LIMIT) {
            LOG_I("%s moved to the trash after %d failures\n", path.c_str(), f.fails);
            trash(path.c_str());
            ForgetSendFailures(path);
        }
        mIndex++;
        return -1;
    }
    if (rc != 0) {
        NetworkFail();
        LOG_E("Upload fail %s\n", path.c_str());
        // A mail the server refuses for good, or one that keeps failing while the link is up,
        // leaves the queue so that the mails after it still go out.
        // A refused login (a wrong or changed password) is no failure of the mail: it would
        // otherwise send every queued alert to the trash.
        const bool login_denied = !sms && smtp_last_login_denied();
        // The SMTP verdict belongs to the last mail, never to an SMS the modem refused.
        const bool permanent = !sms && smtp_last_permanent();
        // What the server showed (a reply refusing the mail for now) weighs more than a transport
        // error (no connection, a stall, a time-out, a link that broke): a link that cannot carry
        // a large mail gets twice the tries of a server that keeps refusing it.
        const int weight = smtp_last_response() >= 400 ? TRAMO_SEND_WEIGHT_SERVER : TRAMO_SEND_WEIGHT_LINK;
        SendFails f;
        if (!login_denied) f = CountSendFailure(path, weight);
        if (!login_denied && (permanent || f.weight >= TRAMO_SEND_FAIL_LIMIT)) {
            LOG_I("%s moved to the trash after %d failures%s\n", path.c_str(), f.fails,
                  permanent ? " (refused by the server)" : "");
            trash(path.c_str());
            ForgetSendFailures(path);
            mIndex++;
            // The next mail gets a connection of its own: this one may be stalled.
            ReleaseCurl();
            return -1;
        }
        ReleaseCurl();
        mModem->NetworkReconnect();
        mState = TRAMO_IDLE;
        return -1;
    }
    NetworkSuccess();
    bsp_unlink(path.c_str());
    ForgetSendFailures(path);
    mIndex++;
    return 0;
}

namespace {
// The name of a queued mail without its number: it keeps across a renumbering.
std::string unanswered_key(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.size() > 5 && name[4] == '_' ? name.substr(5) : name;
}

// Drops the counts of mails no longer in `folder`: a count file never grows past its folder.
template <typename Counts>
void keep_present(Counts* counts, const char* folder) {
    std::set<std::string> present;
    for (const std::string& f : outbox_list(folder, false)) present.insert(unanswered_key(f));
    for (auto it = counts->begin(); it != counts->end();)
        it = present.count(it->first) ? std::next(it) : counts->erase(it);
}
}  // namespace

void CTramoThread::LoadUnanswered() {
    if (!mUnansweredLoaded) {
        mUnansweredLoaded = true;
        mUnanswered.clear();
        // A temporary file of a write a cut ended is never read: it goes.
        const std::string file = TRAMO_UNANSWERED_FILE;
        std::vector<std::string> files;
        file_list_dir(file.substr(0, file.rfind('/')).c_str(), &files);
        for (const std::string& f : files)
            if (f.compare(0, file.size() + 4, file + ".tmp") == 0) file_unlink(f.c_str());
        std::string text;
        // Unreadable: as none (at worst a mail goes a few times more).
        if (file_read_all(TRAMO_UNANSWERED_FILE, &text, 64 * 1024) == 0) {
            size_t start = 0;
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                std::string line = text.substr(start, end - start);
                int count = 0, at = 0;
                if (sscanf(line.c_str(), "%d %n", &count, &at) == 1 && at > 0 && count > 0 &&
                    line.size() > (size_t)at && line.find('/') == std::string::npos)
                    mUnanswered[line.substr((size_t)at)] = count;
                start = end + 1;
            }
        }
    }
}

int CTramoThread::CountUnanswered(const std::string& path) {
    LoadUnanswered();
    const int n = ++mUnanswered[unanswered_key(path)];
    SaveUnanswered();
    return n;
}

void CTramoThread::ForgetUnanswered(const std::string& path) {
    if (!mUnansweredLoaded) {
        // Nothing counted this play period: only a file that holds something is read.
        struct stat st;
        if (bsp_stat(TRAMO_UNANSWERED_FILE, &st) != 0 || st.st_size == 0) return;
        LoadUnanswered();
    }
    if (mUnanswered.erase(unanswered_key(path)) > 0) SaveUnanswered();
}

void CTramoThread::SaveUnanswered() {
    keep_present(&mUnanswered, TRAMO_OUTBOX_DIR);
    std::string text;
    for (const auto& u : mUnanswered) text += std::to_string(u.second) + " " + u.first + "\n";
    if (file_write_atomic(TRAMO_UNANSWERED_FILE, text.data(), text.size(), 0644) != 0)
        LOG_E("write %s fail, %d\n", TRAMO_UNANSWERED_FILE, errno);
}

namespace {
constexpr const char* kSendWeightsKind = "outbox-send-weights";

// Removes the temporary files a cut write of `file` left: never read.
void drop_cut_writes(const std::string& file) {
    std::vector<std::string> files;
    file_list_dir(file.substr(0, file.rfind('/')).c_str(), &files);
    for (const std::string& f : files)
        if (f.compare(0, file.size() + 4, file + ".tmp") == 0) file_unlink(f.c_str());
}
}  // namespace

void CTramoThread::LoadSendWeights() {
    if (mSendWeightsLoaded) return;
    mSendWeightsLoaded = true;
    mSendWeights.clear();
    drop_cut_writes(TRAMO_SEND_WEIGHTS_FILE);
    std::string text;
    // Unreadable, or of another kind: as none (at worst a mail is tried a few times more).
    if (file_read_all(TRAMO_SEND_WEIGHTS_FILE, &text, 64 * 1024) != 0) return;
    size_t start = text.find('\n');
    if (start == std::string::npos || text.compare(0, start, kSendWeightsKind) != 0) return;
    start++;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        int weight = 0, fails = 0, at = 0;
        if (sscanf(line.c_str(), "w%d %d %n", &weight, &fails, &at) == 2 && at > 0 && weight > 0 &&
            fails > 0 && line.size() > (size_t)at && line.find('/') == std::string::npos)
            mSendWeights[line.substr((size_t)at)] = SendFails{weight, fails};
        start = end + 1;
    }
}

CTramoThread::SendFails CTramoThread::CountSendFailure(const std::string& path, int weight) {
    LoadSendWeights();
    SendFails& f = mSendWeights[unanswered_key(path)];
    f.weight += weight;
    f.fails++;
    const SendFails now = f;
    SaveSendWeights();
    return now;
}

void CTramoThread::ForgetSendFailures(const std::string& path) {
    if (!mSendWeightsLoaded) {
        // Nothing counted this play period: only a file that holds something is read.
        struct stat st;
        if (bsp_stat(TRAMO_SEND_WEIGHTS_FILE, &st) != 0 || st.st_size <= (off_t)strlen(kSendWeightsKind) + 1)
            return;
        LoadSendWeights();
    }
    if (mSendWeights.erase(unanswered_key(path)) > 0) SaveSendWeights();
}

void CTramoThread::SaveSendWeights() {
    keep_present(&mSendWeights, TRAMO_OUTBOX_DIR);
    std::string text = std::string(kSendWeightsKind) + "\n";
    for (const auto& w : mSendWeights)
        text += "w" + std::to_string(w.second.weight) + " " + std::to_string(w.second.fails) + " " + w.first + "\n";
    if (file_write_atomic(TRAMO_SEND_WEIGHTS_FILE, text.data(), text.size(), 0644) != 0)
        LOG_E("write %s fail, %d\n", TRAMO_SEND_WEIGHTS_FILE, errno);
}

int CTramoThread::UploadEmailData(const char* path) {
    FILE* f = nullptr;
    const int opened = queued_file_open(path, "r", &f);
    if (opened != QUEUED_FILE_OPEN) return opened == QUEUED_FILE_GONE ? 0 : TRAMO_UPLOAD_KEPT;
    std::string rcpt;
    scan_recipients(f, &rcpt);
    // A read error is no empty mail: the alert stays for a later pass.
    if (queued_file_read_failed(f, path)) {
        fclose(f);
        return TRAMO_UPLOAD_KEPT;
    }
    if (rcpt.empty()) {
        LOG_E("no rcpt\n");
        fclose(f);
        return 0;
    }
    // Neither a size that cannot be read nor memory that cannot be had says anything of the mail,
    // the server or the link: no try is made and the mail waits for a later pass.
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        LOG_E("stat %s fail, %d: kept for a later pass\n", path, errno);
        fclose(f);
        return TRAMO_UPLOAD_KEPT;
    }
    if (st.st_size > kMaxMailBytes) {
        LOG_E("file size is large %d MB\n", (int)(st.st_size >> 20));
        fclose(f);
        return 0;
    }
    char* data = (char*)g_mail_alloc(st.st_size > 0 ? st.st_size : 1);
    if (!data) {
        LOG_E("malloc fail %d byte: %s kept for a later pass\n", (int)st.st_size, path);
        fclose(f);
        return TRAMO_UPLOAD_KEPT;
    }
    rewind(f);
    size_t got = fread(data, 1, st.st_size, f);
    if (queued_file_read_failed(f, path)) {
        free(data);
        fclose(f);
        return TRAMO_UPLOAD_KEPT;
    }
    fclose(f);
    char url[128];
    tramo_smtp_url(mUseSsl, mSmtpServer, url, sizeof url);
    int tls = tramo_smtp_tls(mUseSsl) == TRAMO_TLS_REQUIRED;
    int rc = smtp_send_mem(mCurl, data, (int)got, url, tls, mSmtpUseAuth ? mLogin : nullptr,
                           mSmtpUseAuth ? mPassword : nullptr, mAddress, rcpt.c_str(), mNotify);
    free(data);
    return rc == 0 ? 0 : -1;
}

int CTramoThread::UploadSmsData(const char* path) {
    FILE* f = nullptr;
    const int opened = queued_file_open(path, "r", &f);
    if (opened != QUEUED_FILE_OPEN) return opened == QUEUED_FILE_GONE ? 0 : TRAMO_UPLOAD_KEPT;
    std::string numbers;
    scan_recipients(f, &numbers);
    if (queued_file_read_failed(f, path)) {
        fclose(f);
        return TRAMO_UPLOAD_KEPT;
    }
    if (numbers.empty()) {
        LOG_E("no rcpt\n");
        fclose(f);
        return 0;
    }
    char text[1024];
    size_t n = fread(text, 1, sizeof text - 1, f);
    text[n] = 0;
    if (queued_file_read_failed(f, path)) {
        fclose(f);
        return TRAMO_UPLOAD_KEPT;
    }
    fclose(f);
    PDU pdu;
    pdu.setMessage(text);
    pdu.setSMSC(mSmsc.c_str());
    pdu.setAlphabet(PDU::GSM7);
    std::string refused;
    int done = 0;  // numbers taken by the modem or dropped
    size_t start = 0;
    while (start <= numbers.size()) {
        size_t end = numbers.find_first_of(";,", start);
        if (end == std::string::npos) end = numbers.size();
        std::string number = numbers.substr(start, end - start);
        if (mCancel || mOffRequested) {
            // Stopped: the numbers not yet handed over stay for the next start.
            if (!number.empty()) refused += refused.empty() ? number : "," + number;
            start = end + 1;
            continue;
        }
        size_t a = number.find_first_not_of(' '), b = number.find_last_not_of(' ');
        number = a == std::string::npos ? "" : number.substr(a, b - a + 1);
        if (!number.empty() && number[0] == '+') number.erase(0, 1);
        char digits[32];
        if (!number.empty() && pdu_number_digits(number.c_str(), digits) <= 0) {
            LOG_E("invalid sms number %s\n", number.c_str());  // no modem would take it
            done++;
        } else if (!number.empty()) {
            pdu.setNumber(number.c_str());
            pdu.generate();
            if (mModem->SendSms(pdu.getPDU(), pdu.getMessageLen()) != 0) {
                LOG_E("sms to %s refused\n", number.c_str());
                refused += refused.empty() ? number : "," + number;
            } else {
                done++;
            }
        }
        start = end + 1;
    }
    if (refused.empty()) return 0;
    // Kept for a later try, for the numbers the modem did not take only.
    if (done > 0) KeepSms(path, refused, text);
    return -1;
}

void CTramoThread::KeepSms(const char* path, const std::string& numbers, const char* text) {
    FILE* f = outbox_open(path);
    if (!f) {
        LOG_E("rewrite %s fail, %d: its numbers get the SMS again\n", path, errno);
        return;
    }
    fprintf(f, "To: %s\r\n\r\n%s", numbers.c_str(), text);
    std::string tmp = std::string(path) + ".tmp";
    bool ok = !ferror(f) && bsp_fsync_stream(f) == 0;
    if (fclose(f) != 0) ok = false;
    // In place of the file: it is this SMS, with fewer numbers. Kept on the card at once, so a
    // cut cannot bring back the numbers that already got it (a folder not flushed is logged).
    if (!ok || file_rename_durable(tmp.c_str(), path) < 0) {
        LOG_E("rewrite %s fail, %d: its numbers get the SMS again\n", path, errno);
        bsp_unlink(tmp.c_str());
    }
}

// ---- mailbox -------------------------------------------------------------------------------------
int CTramoThread::Pop3Email(time_t now) {
    LOG_I("Check pop3\n");
    char url[128];
    tramo_pop3_url(mUseSsl, mPop3Server, url, sizeof url);
    int tls = tramo_pop3_tls(mUseSsl) == TRAMO_TLS_REQUIRED;
    Notify(IPC_LOG_NETWORK_ACTIVE);
    const unsigned offs = mOffCount.load();
    if (pop3_mail(url, tls, mAddress, mLogin, mPassword, TRAMO_INBOX_DIR, mNotify) != 0) {
        LOG_E("pop3 fail\n");
        // A check cut by a stop or an ignition off says nothing of the link, nor does one ended
        // by a file of this device.
        if (!mCancel && !mOffRequested && mOffCount.load() == offs && !pop3_last_local()) NetworkFail();
    } else {
        NetworkSuccess();
    }
    mMailboxMore = pop3_last_inbox_full();
    mList = outbox_list(TRAMO_INBOX_DIR, false);
    mInboxAfterCheck = mList.size();
    mIndex = 0;
    if (!mList.empty())
        mState = TRAMO_INBOX;
    else
        GoIdle(now);
    return 0;
}

int CTramoThread::ParseInbox(time_t now) {
    if (mState != TRAMO_INBOX) {
        LOG_E("invalid state\n");
        GoIdle(now);
        return -1;
    }
    if (mIndex >= mList.size()) {
        mList.clear();
        EventTrigger(now);
        // Mails the inbox had no room for wait on the server: fetched as soon as this pass made
        // room. A mail that cannot be read yet stays and must not hold the rest on the server
        // until the next start; a pass that removed nothing makes no new check (each check either
        // takes a mail off the server or finds no room, so this ends).
        if (mMailboxMore && mState == TRAMO_IDLE &&
            outbox_list(TRAMO_INBOX_DIR, false).size() < mInboxAfterCheck)
            mState = TRAMO_POP3;
        mMailboxMore = false;
        return 0;
    }
    std::string path = mList[mIndex];
    LOG_I("parse email %s\n", path.c_str());
    // The replies' date: the wall clock (the pass's `now` measures waits only).
    mNow = link_clock()->Now();
    mStepClock = now;
    const int parsed = ParseEmail(&path[0]);
    if (parsed != 0) {
        // Kept for a later pass, but passed over now: one mail never holds back the others or
        // the outbox.
        LOG_E("Upload fail %s\n", path.c_str());
        if (parsed < 0) {
            const int passes = CountUnreadable(path);
            if (passes >= TRAMO_INBOX_UNREADABLE_PASSES) {
                LOG_E("%s could not be read %d times: moved aside unanswered\n", path.c_str(), passes);
                trash(path.c_str());
                ForgetUnreadable(path);
            }
        }
        Pause(now, 5);
        mIndex++;
        return -1;
    }
    bsp_unlink(path.c_str());
    ForgetUnreadable(path);
    mIndex++;
    return 0;
}

namespace {
constexpr const char* kUnreadableKind = "inbox-unreadable-passes";

// "<count> <key>" lines after the kind line of TRAMO_INBOX_UNREADABLE_FILE; an unreadable file,
// or one of another kind, as none (at worst a mail is tried a few passes more).
std::map<std::string, int> load_unreadable() {
    std::map<std::string, int> out;
    drop_cut_writes(TRAMO_INBOX_UNREADABLE_FILE);
    std::string text;
    if (file_read_all(TRAMO_INBOX_UNREADABLE_FILE, &text, 64 * 1024) != 0) return out;
    size_t start = text.find('\n');
    if (start == std::string::npos || text.compare(0, start, kUnreadableKind) != 0) return out;
    start++;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        int count = 0, at = 0;
        if (sscanf(line.c_str(), "%d %n", &count, &at) == 1 && at > 0 && count > 0 &&
            line.size() > (size_t)at && line.find('/') == std::string::npos)
            out[line.substr((size_t)at)] = count;
        start = end + 1;
    }
    return out;
}

// Written whole, for the mails still in the inbox only.
void save_unreadable(std::map<std::string, int>* counts) {
    keep_present(counts, TRAMO_INBOX_DIR);
    std::string text = std::string(kUnreadableKind) + "\n";
    for (const auto& c : *counts) text += std::to_string(c.second) + " " + c.first + "\n";
    if (file_write_atomic(TRAMO_INBOX_UNREADABLE_FILE, text.data(), text.size(), 0644) != 0)
        LOG_E("write %s fail, %d\n", TRAMO_INBOX_UNREADABLE_FILE, errno);
}
}  // namespace

int CTramoThread::CountUnreadable(const std::string& path) {
    std::map<std::string, int> counts = load_unreadable();
    const std::string key = unanswered_key(path);
    // What this run counted is the floor: the card may fail to read or write the count as well.
    const int n = std::max(counts[key], mUnreadableSeen[key]) + 1;
    counts[key] = n;
    save_unreadable(&counts);
    mUnreadableSeen[key] = n;
    for (auto it = mUnreadableSeen.begin(); it != mUnreadableSeen.end();)
        it = counts.count(it->first) ? std::next(it) : mUnreadableSeen.erase(it);
    return n;
}

void CTramoThread::ForgetUnreadable(const std::string& path) {
    mUnreadableSeen.erase(unanswered_key(path));
    // Nothing recorded (the usual case): only a file that holds an entry is read.
    struct stat st;
    if (bsp_stat(TRAMO_INBOX_UNREADABLE_FILE, &st) != 0 || st.st_size <= (off_t)strlen(kUnreadableKind) + 1)
        return;
    std::map<std::string, int> counts = load_unreadable();
    if (counts.erase(unanswered_key(path)) > 0) save_unreadable(&counts);
}
