// The sender thread "tramo:uploader": sends the outbox in name order, checks the POP3 mailbox,
// answers command mails and posts the position to a tracking server, while the ignition is on.
#pragma once

#include <curl/curl.h>
#include <time.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "adv_thread.h"
#include "command_mail.h"
#include "dr_log.h"
#include "drv_packet_format.h"
#include "link_clock.h"
#include "lock.h"
#include "tramo_config.h"
#include "usb_link.h"

class INetAppNotify;
struct mime_s;

class ITramoThread {
public:
    virtual int Free() = 0;
    virtual int CallEventTrigger(long long word) = 0;
    virtual int NetworkAbort() = 0;
    virtual int Set3gConfig(const char* apn, const char* dial, const char* smsc, int dongle, int auth) = 0;
    virtual int SetWifiConfig(const char* ap, const char* auth, const char* password) = 0;
    virtual int Set3gAccount(const char* user, const char* password) = 0;
    virtual int SetAccount(const char* smtp_server, const char* pop3_server, const char* address, const char* login,
                           const char* password, int use_ssl, int smtp_use_auth, int pop3_interval) = 0;
    virtual int SetUser(TRAMO_USER_INFO* users, int admin_password) = 0;
    virtual int SetTracking(const char* url, const char* account, const char* password, int interval) = 0;
    virtual int SetSpeedUnit(int unit) = 0;
    virtual int CallIgnitionOn() = 0;
    virtual int CallIgnitionOff() = 0;
    virtual int SetBootOn(int on) = 0;
    virtual int UpdateStatus(int recording, long long card_bits, int video_loss) = 0;
    virtual int UpdateCurrent(st_DRV_FRAME_INFO* record) = 0;
    virtual int SetEngineOnTime(long time) = 0;
    virtual int Execute() = 0;
    virtual int Terminate() = 0;
    // The stop flag the application hands to the signal path and the link manager, so that a stop
    // ends the transfer and the link's long waits under way; null when there is none.
    virtual std::atomic<int>* CancelFlag() { return nullptr; }

protected:
    virtual ~ITramoThread() = default;
};

// Constructs the thread (not started) with the application as its notify sink.
ITramoThread* CreateTramoThread(INetAppNotify* notify);
// Test side: the allocation that holds a whole mail for its send (null: malloc again).
void tramo_set_mail_alloc(void* (*alloc)(size_t));

// States of the play loop.
enum TramoState { TRAMO_SEND = 0, TRAMO_POP3 = 1, TRAMO_INBOX = 2, TRAMO_IDLE = 3 };

// A mail that keeps failing with the link up goes to the trash, so it cannot hold back the mails
// queued after it. Each failed send weighs: a refusal the server (or the modem, for an SMS)
// showed TRAMO_SEND_WEIGHT_SERVER, a transport error (no connection, a stall, a time-out)
// TRAMO_SEND_WEIGHT_LINK; the trash once the sum reaches TRAMO_SEND_FAIL_LIMIT.
constexpr int TRAMO_SEND_WEIGHT_SERVER = 2;
constexpr int TRAMO_SEND_WEIGHT_LINK = 1;
constexpr int TRAMO_SEND_FAIL_LIMIT = 10;
// The weights go on across ignitions and starts (a vehicle whose drives each see a few failures
// must still get past a mail the link cannot carry): kept beside the outbox, written whole, a
// kind line ("outbox-send-weights") and then "w<weight> <failures> <name without its number>" a
// line, for the mails still queued.
constexpr const char* TRAMO_SEND_WEIGHTS_FILE = "/tmp/network/outbox.weights";
// Refusals after which a mail or SMS goes to the trash.
constexpr int TRAMO_MAX_SEND_FAILS = TRAMO_SEND_FAIL_LIMIT / TRAMO_SEND_WEIGHT_SERVER;
// A mail that the server took whole (every byte acknowledged) and whose final reply never came
// this many sends in a row (a relay that delivers but never answers the final dot) goes to the
// trash: it was most likely delivered, and each further drive would send it again. Any other end
// of a send (a reply, a failure before the server took the mail, a cut) breaks the row. The count lives in
// TRAMO_UNANSWERED_FILE, beside the outbox, so it goes on across ignitions and starts.
constexpr int TRAMO_MAX_UNANSWERED = 3;
// One "<count> <name without its number>" a line, written whole (temporary, flush, rename).
constexpr const char* TRAMO_UNANSWERED_FILE = "/tmp/network/outbox.unanswered";
// An inbox mail the card could not open or read at this many passes is moved aside (to the
// trash), so mails that can never be read cannot fill the inbox's budget and stop the mailbox.
// The count lives beside the inbox, written whole: a kind line ("inbox-unreadable-passes"), then
// "<passes> <name without its number>" a line, for the mails still in the inbox.
constexpr int TRAMO_INBOX_UNREADABLE_PASSES = 5;
constexpr const char* TRAMO_INBOX_UNREADABLE_FILE = "/tmp/network/inbox.unreadable";
// Idle one-second passes after which the link is dropped.
constexpr int TRAMO_IDLE_ROUNDS = 300;
// How long a stop waits for the worker: a step that does not end by then is left running.
constexpr int TRAMO_STOP_TIMEOUT_MS = 3000;
// After a settings file was handed to the recorder, how long later settings mails are refused
// while its restart is awaited: the recorder's own wait for its queues (about 10 s) and a
// margin for a busy system. No restart by then: the update was not applied.
constexpr int TRAMO_CONFIG_UPDATE_WAIT_SECONDS = 10 + 300;

class CTramoThread : public CAdvThread, public ITramoThread {
public:
    // `modem` null: the link manager of the network library.
    explicit CTramoThread(INetAppNotify* notify, IUsbModem* modem = nullptr);
    ~CTramoThread() override;

    int Execute() override;
    int Terminate() override;

    int Free() override;
    int CallEventTrigger(long long word) override;
    int NetworkAbort() override;
    int Set3gConfig(const char* apn, const char* dial, const char* smsc, int dongle, int auth) override;
    int SetWifiConfig(const char* ap, const char* auth, const char* password) override;
    int Set3gAccount(const char* user, const char* password) override;
    int SetAccount(const char* smtp_server, const char* pop3_server, const char* address, const char* login,
                   const char* password, int use_ssl, int smtp_use_auth, int pop3_interval) override;
    int SetUser(TRAMO_USER_INFO* users, int admin_password) override;
    int SetSpeedUnit(int unit) override;
    int SetTracking(const char* url, const char* account, const char* password, int interval) override;
    int CallIgnitionOn() override;
    int CallIgnitionOff() override;
    int SetBootOn(int on) override;
    int UpdateStatus(int recording, long long card_bits, int video_loss) override;
    int UpdateCurrent(st_DRV_FRAME_INFO* record) override;
    int SetEngineOnTime(long time) override;
    std::atomic<int>* CancelFlag() override { return &mCancel; }

    // One pass of the play loop at `now`, without sleeping; returns the milliseconds the loop
    // should rest before the next pass. `now` is the monotonic clock's seconds (waits and
    // intervals only). The thread calls these with the clock; tests with their own time.
    int PlayStart(time_t now);
    int PlayStep(time_t now);
    void PlayStop();
    int State() const { return mState; }
    // The tracking status word of the latest status (bit 0 video loss, 2/4/8 card state).
    unsigned TrackingStatus() const;
    // The RMC sentence (with '$' and checksum) of a drive record.
    static std::string TrackingSentence(const st_DRV_FRAME_INFO& record);

protected:
    int OnStep() override;
    int OnPlayStart() override;
    int OnPlayStop() override;
    int OnPlayStep() override;
    int OnCommand(int command) override;
    // A worker a bounded stop left behind ends by itself once its step is back.
    void EndLeftWorker(int command);
    // Sleeps up to `ms` in short pieces, ending early on a stop or an ignition off.
    void Rest(int ms);

    int EventTrigger(time_t now);
    int UploadEmail(time_t now);
    // The outbox file could not be opened for a reason other than its absence, or not be held
    // in memory: no try was made and it stays queued for a later pass.
    static constexpr int TRAMO_UPLOAD_KEPT = 1;
    // 0 sent (or gone), -1 failed, or TRAMO_UPLOAD_KEPT.
    int UploadEmailData(const char* path);
    // 0 when every number was handed to the modem (or could never be), -1 when the modem refused
    // one: the file then stays, holding only the numbers still to go; or TRAMO_UPLOAD_KEPT.
    int UploadSmsData(const char* path);
    void KeepSms(const char* path, const std::string& numbers, const char* text);
    // The sends of a queued mail in a row whose final reply never came: counts one more and
    // returns the count, or forgets the mail (a reply came, it was sent or left the queue).
    int CountUnanswered(const std::string& path);
    void ForgetUnanswered(const std::string& path);
    void LoadUnanswered();
    void SaveUnanswered();
    int Pop3Email(time_t now);
    int ParseInbox(time_t now);
    // Handles one fetched mail: a command from a registered user is answered by one reply in the
    // outbox; anything else is dropped unanswered. 0 when the mail is done with; -1 when it could
    // not be opened or read whole (the card's fault: it stays for a later pass, unanswered, and
    // the pass counts toward TRAMO_INBOX_UNREADABLE_PASSES); TRAMO_PARSE_KEPT when it stays for a
    // passing reason (no descriptor or memory left), not counted.
    static constexpr int TRAMO_PARSE_KEPT = 1;
    int ParseEmail(char* path);
    static int ReadFaultResult(int err);
    // The inbox passes that could not read a mail, kept in TRAMO_INBOX_UNREADABLE_FILE: counts one
    // more and returns the count, or forgets the mail (read, or gone).
    int CountUnreadable(const std::string& path);
    void ForgetUnreadable(const std::string& path);
    std::map<std::string, int> mUnreadableSeen;  // this run's counts: their floor
    // The replies; each queues one outbox mail (nothing when the file cannot be made) and returns 0.
    // Replies go to the registered address of the user who sent the command (see ParseEmail).
    int ReplyEmail(mime_s* request, const char* text);
    int RequestPreview(long when, const char* from, const char* cc, const char* message_id, const char* references);
    int RequestOriginal(long when, const char* from, const char* cc, const char* message_id, const char* references);
    int RequestSystemInfo(const char* from, const char* message_id, const char* references);
    int UpdateTracking();
    void GoIdle(time_t now);
    void ReleaseCurl();
    int NetworkFail();
    int NetworkSuccess();
    int Notify(int code);
    void Pause(time_t now, int seconds);

    IUsbModem* mModem;
    std::vector<std::string> mList;
    size_t mIndex = 0;
    unsigned mListGeneration = 0;  // the outbox numbering the list was taken under
    int mState = TRAMO_IDLE;
    time_t mWaitStart = 0;
    int mWaitSeconds = 0;
    time_t mLastCheck = 0;
    int mIdleRounds = 0;
    std::atomic<int> mEventTrigger{0};
    // Set by NetworkAbort (and the stop signal): ends the transfer under way and the link's long
    // waits; cleared when the thread starts.
    std::atomic<int> mCancel{0};
    // Set by the ignition off, cleared by the ignition on: the worker ends its play period by
    // itself (the caller never waits on a step), cutting the mail transfer under way.
    std::atomic<int> mOffRequested{0};
    // Ignition offs asked so far: a transfer cut by one is known as cut even when an ignition on
    // cleared the request before the worker looked.
    std::atomic<unsigned> mOffCount{0};
    int mOffDone = 0;  // worker side: the play period was ended for an ignition off
    unsigned mOffSeen = 0;  // worker side: mOffCount when the worker last looked
    // "Wait for network connection" while the link stays down: once, then once per interval.
    CLogRepeat mLinkWaitLog;
    std::string mSmsc;
    const char* mSmtpServer = "";
    const char* mPop3Server = "";
    const char* mAddress = "";
    const char* mLogin = "";
    const char* mPassword = "";
    int mUseSsl = 0;
    int mSmtpUseAuth = 0;
    int mPop3Interval = 0;
    TRAMO_USER_INFO* mUsers = nullptr;
    int mAdminPassword = 0;
    int mConfigUpdated = 0;
    time_t mConfigUpdatedAt = 0;  // monotonic seconds of the update handed to the recorder
    // The pass's monotonic seconds, for the rules of the inbox step.
    time_t mStepClock = 0;
    // A settings update handed to the recorder still awaits its restart.
    bool ConfigUpdatePending();
    int mSpeedUnit = 0;
    std::atomic<int> mBootOn{0};
    CURL* mCurl = nullptr;
    INetAppNotify* mNotify;
    st_DRV_FRAME_INFO mCurrent;
    CLock mCurrentLock;
    time_t mLastTracking = 0;
    const char* mTrackingUrl = nullptr;
    const char* mTrackingAccount = nullptr;
    const char* mTrackingPassword = nullptr;
    int mTrackingInterval = 10;
    std::atomic<long long> mCardBits{0};
    std::atomic<int> mVideoLoss{0};
    // Failed sends and their weight per queued mail, by the name's part after its number, for
    // the trash rule: TRAMO_SEND_WEIGHTS_FILE as read at the play start (see LoadSendWeights).
    struct SendFails {
        int weight = 0;
        int fails = 0;
    };
    std::map<std::string, SendFails> mSendWeights;
    bool mSendWeightsLoaded = false;
    // One more failed send of `path` weighing `weight`; returns its record after it.
    SendFails CountSendFailure(const std::string& path, int weight);
    void ForgetSendFailures(const std::string& path);
    void LoadSendWeights();
    void SaveSendWeights();
    // TRAMO_UNANSWERED_FILE as read at the play start, by the name's part after its number.
    std::map<std::string, int> mUnanswered;
    bool mUnansweredLoaded = false;
    // The latest mailbox check ended at the inbox's budget: once the inbox pass has made room,
    // check again. The inbox's mails after that check, to tell whether the pass made room.
    bool mMailboxMore = false;
    size_t mInboxAfterCheck = 0;
    // Command mails: the time of the inbox step, the registered address replies go to, and the
    // wrong-password lockout per user.
    time_t mNow = 0;
    const char* mReplyTo = "";
    CCommandLockout mLockout;
};
