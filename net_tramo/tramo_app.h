// net_tramo's application: reads its settings, starts the sender thread, and turns the
// recorder's event words and drive records into alert mails, alert SMS and the daily report.
#pragma once

#include <stdio.h>
#include <time.h>

#include "net_app.h"
#include "recording_format.h"
#include "tramo_config.h"
#include "uploader.h"

struct kml_data;
class CMP4File;

// Bits of the recorder's event word read here (low word; the high word's bits shifted by 32).
constexpr long long EVT_SPEED_OVER = 0x00000100LL;
constexpr long long EVT_VIDEO_LOSS = 0x00000200LL;
constexpr long long EVT_PANIC = 0x00000400LL;
constexpr long long EVT_ALARM1 = 0x00010000LL;
constexpr long long EVT_ALARM2 = 0x00020000LL;
constexpr long long EVT_ALARM3 = 0x00040000LL;
constexpr long long EVT_ALARM4 = 0x00080000LL;
constexpr long long EVT_CARD_BITS = 0x07F00000LL;
constexpr long long EVT_IGNITION = 0x08000000LL;
constexpr long long EVT_RECORDING = 0xC0000000LL;
constexpr long long EVT_GSENSOR = 0x100LL << 32;
constexpr long long EVT_BOOT_ON = 0x40LL << 32;

constexpr int TRAMO_ALERT_KINDS = 12;
constexpr int TRAMO_RCPT_SIZE = 4096;
constexpr const char* TRAMO_EVENT_LOG = "/tmp/network/event.log";

// The alert kind text of a bit ("Unknown" for none).
const char* tramo_kind_text(long long bit);
// km/h in the display unit (mph when `unit` is 1).
int tramo_display_speed(int kmh, int unit);
// Type letter of an event clip from its word: "G" shock, "P" panic, "A1".."A4" alarm inputs,
// "U" anything else (first match in that order).
const char* tramo_clip_type(long long word);

class CTramoApp : public CNetApp {
public:
    CTramoApp();
    ~CTramoApp() override;

    int InitInstance() override;
    int ExitInstance() override;
    int OnNewDrv(long engine_on_time, st_DRV_FRAME_INFO* record) override;
    int OnNewEvent(long time, long long word) override;
    int OnNewImage(st_FRAME_INFO_V4* record, char* data) override;
    int Exit() override;

    // Prepares the working folders: the card's tmp folder, "/tmp/network" (a link to it when
    // a card is counted, else a folder), its outbox and inbox, and the log links.
    int BootOnScript();

    int IsEmailEvent(long long word);
    int IsEmailAlert(long long bit);
    int IsEmailDailyReport();
    int IsSmsAlert(long long bit);
    int EmailAlertEvent(long long bit, long when);
    int SmsAlertEvent(long long bit, long when);
    int DailyReport();

    // Event clip: a picture goes into the ring of the latest five, or into the clip being
    // collected; a null record finishes a clip in progress at once. 1 when a clip was finished
    // (and its mail queued, or lost with a log line), else 0.
    int OnImage(st_FRAME_INFO_V4* record, char* data);
    // Starts a clip when `word` selects event-mail recipients and none is in progress: the
    // ring's pictures (oldest first) open it. Coordinates in NMEA form ddmm.mmmm. Returns 0.
    int OnEvent(long time, long long word, double longitude, double latitude, int speed, int gx, int gy, int gz);
    int ClipInProgress() const { return mClipFile != nullptr; }

    const TRAMO_CONFIG& Config() const { return mConfig; }
    const char* AlertRcpt() const { return mAlertRcpt; }
    const char* SmsRcpt() const { return mSmsRcpt; }
    const char* EventRcpt() const { return mEventRcpt; }
    int Enabled() const { return mEnabled; }

protected:
    // The clock of the mail dates (tests give their own).
    virtual time_t Now() { return time(nullptr); }
    // Seconds of the monotonic clock: the alert rules' quiet time, which a clock set back must
    // not stretch (tests give their own).
    virtual time_t Elapsed() { return link_clock()->Monotonic(); }
    // The sender thread (tests give a recording stand-in).
    virtual ITramoThread* NewSenderThread() { return CreateTramoThread(this); }
    // Writes one alert-shaped mail (alerts and the daily report) to the outbox; 0 or -1.
    int QueueHtmlMail(const char* rcpt, const char* subject, long date, const std::string& html);
    // Adds one picture to the clip being collected (the MP4 and the track).
    void AddClipPicture(const st_FRAME_INFO_V4* record, const char* data);
    // Finishes the clip: its MP4 and track go into one event mail; the event log gets its line.
    void FinishClip();

    FILE* mClipFile = nullptr;
    CMP4File* mClipWriter = nullptr;
    int mPostSeconds = 5;
    char mSenderAddress[65] = {0};
    long long mClipWord = 0;
    time_t mClipTime = 0;
    time_t mClipRefTime = 0;
    double mClipLongitude = 0, mClipLatitude = 0;
    int mClipSpeed = 0;
    int mClipG[3] = {0, 0, 0};
    char mEventRcpt[TRAMO_RCPT_SIZE] = {0};
    char mAlertRcpt[TRAMO_RCPT_SIZE] = {0};
    char mSmsRcpt[TRAMO_RCPT_SIZE] = {0};
    time_t mMailAlertTime[TRAMO_ALERT_KINDS] = {0};
    time_t mSmsAlertTime[TRAMO_ALERT_KINDS] = {0};
    long long mAccWord = 0;
    long long mPrevWord = 0;
    // The previous second's word when no picture came while it was the latest: the next picture
    // still sees it (pictures come once a second, so jitter can leave a second without one).
    long long mUnseenWord = 0;
    int mPictureSeen = 0;  // a picture came since the last second closed
    int mSpeedUnit = 0;
    time_t mLastSecond = 0;
    int mEnabled = 0;
    int mBootOn = 0;
    time_t mEngineOnTime = -1;
    st_FRAME_INFO_V4* mRing = nullptr;
    char** mRingData = nullptr;
    int mRingSize = 5;
    int mClipFrames = 0;
    int mRingCount = 0;
    kml_data* mKml = nullptr;
    TRAMO_USER_INFO mUsers[TRAMO_USERS];
    TRAMO_CONFIG mConfig;
    ITramoThread* mThread = nullptr;
};
