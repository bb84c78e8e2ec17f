// net_tramo's application frame and its event decisions.
#include "tramo_app.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "board.h"
#include "dr_log.h"
#include "email.h"
#include "event_second.h"
#include "file_utils.h"
#include "kml_data.h"
#include "link_clock.h"
#include "mp4_clip_writer.h"
#include "stop_bound.h"
#include "thread.h"

namespace {
// Alert kinds in the order of their suppression slots: the bits that select the kind and the
// user flags that ask for its mail and its SMS.
struct AlertKind {
    long long mask;
    int TRAMO_USER_INFO::*mail;
    int TRAMO_USER_INFO::*sms;
};
const AlertKind kKinds[TRAMO_ALERT_KINDS] = {
    {EVT_IGNITION, &TRAMO_USER_INFO::email_alert_ignition_on, &TRAMO_USER_INFO::sms_alert_ignition_on},
    {EVT_PANIC, &TRAMO_USER_INFO::email_alert_manual_rec, &TRAMO_USER_INFO::sms_alert_manual_rec},
    {EVT_SPEED_OVER, &TRAMO_USER_INFO::email_alert_speed_over, &TRAMO_USER_INFO::sms_alert_speed_over},
    {EVT_ALARM1, &TRAMO_USER_INFO::email_alert_alarm0, &TRAMO_USER_INFO::sms_alert_alarm0},
    {EVT_ALARM2, &TRAMO_USER_INFO::email_alert_alarm1, &TRAMO_USER_INFO::sms_alert_alarm1},
    {EVT_ALARM3, &TRAMO_USER_INFO::email_alert_alarm2, &TRAMO_USER_INFO::sms_alert_alarm2},
    {EVT_ALARM4, &TRAMO_USER_INFO::email_alert_alarm3, &TRAMO_USER_INFO::sms_alert_alarm3},
    {0x03100000LL, &TRAMO_USER_INFO::email_alert_sdcard_err, &TRAMO_USER_INFO::sms_alert_sdcard_err},
    {0x00400000LL, &TRAMO_USER_INFO::email_alert_sdcard_full, &TRAMO_USER_INFO::sms_alert_sdcard_full},
    {0x04200000LL, &TRAMO_USER_INFO::email_alert_sdcard_err, &TRAMO_USER_INFO::sms_alert_sdcard_err},
    {0x00800000LL, &TRAMO_USER_INFO::email_alert_sdcard_full, &TRAMO_USER_INFO::sms_alert_sdcard_full},
    {EVT_GSENSOR, &TRAMO_USER_INFO::email_alert_gsensor, &TRAMO_USER_INFO::sms_alert_gsensor},
};
constexpr int kSuppressSeconds = 30;
constexpr size_t kReportMax = 32768;

bool has_mail(const TRAMO_USER_INFO& u) { return u.email[0] && strchr(u.email, '@'); }

void add_entry(char* list, const char* entry) {
    size_t len = strlen(list);
    snprintf(list + len, TRAMO_RCPT_SIZE - len, "%s%s", len ? "," : "", entry);
}

const char* vehicle_id() {
    const char* v = getenv("VEHICLE_ID");
    return v ? v : "";
}

struct tm local_tm(time_t t) {
    struct tm tmv;
    localtime_r(&t, &tmv);
    return tmv;
}

}  // namespace

const char* tramo_kind_text(long long bit) {
    if (bit & EVT_IGNITION) return "IGNITION ON";
    if (bit & EVT_GSENSOR) return "GSENSOR";
    if (bit & EVT_PANIC) return "PANIC";
    if (bit & EVT_ALARM1) return "ALARM1";
    if (bit & EVT_ALARM2) return "ALARM2";
    if (bit & EVT_ALARM3) return "ALARM3";
    if (bit & EVT_ALARM4) return "ALARM4";
    if (bit & EVT_SPEED_OVER) return "SPEED LIMIT EXCEEDED";
    if (bit & 0x03100000LL) return "SD1 ERROR";
    if (bit & 0x00400000LL) return "SD1 FULL";
    if (bit & 0x04200000LL) return "SD2 ERROR";
    if (bit & 0x00800000LL) return "SD2 FULL";
    return "Unknown";
}

int tramo_display_speed(int kmh, int unit) { return speed_to_unit(kmh, unit); }

CTramoApp::CTramoApp() {
    memset(mUsers, 0, sizeof mUsers);
    memset(&mConfig, 0, sizeof mConfig);
    mRing = new st_FRAME_INFO_V4[mRingSize];
    mRingData = new char*[mRingSize]();
    mKml = new kml_data();
}

CTramoApp::~CTramoApp() {
    // A clip still collecting (no ExitInstance) is dropped, not mailed.
    if (mClipFile) {
        fclose(mClipFile);
        kml_data_destroy(mKml);
    }
    delete mClipWriter;
    delete mKml;
    for (int i = 0; i < mRingSize; i++) free(mRingData[i]);
    delete[] mRingData;
    delete[] mRing;
}

int CTramoApp::InitInstance() {
    CNetApp::InitInstance();  // a missing channel does not stop the start
    tramo_read_config(&mConfig, TRAMO_CONFIG_PATH);
    setenv("DRIVER_ID", mConfig.DRIVER_ID, 1);
    setenv("VEHICLE_ID", mConfig.VEHICLE_ID, 1);
    setenv("DR_ID", mConfig.DR_ID, 1);
    setenv("FW_VERSION", mConfig.VERSION, 1);
    mThread = NewSenderThread();
    // A stop signal ends the sender's transfers and the link's long waits at once.
    if (std::atomic<int>* flag = mThread->CancelFlag()) {
        WatchAbort(flag);
        link_set_abort(flag);
    }
    mThread->Set3gConfig(mConfig.NET_3G_APN, mConfig.NET_3G_DIAL, mConfig.NET_3G_SMSC, mConfig.NET_3G_DONGLE,
                         mConfig.NET_3G_AUTH);
    mThread->SetWifiConfig(mConfig.NET_WIFI_AP, mConfig.NET_WIFI_AUTH, mConfig.NET_WIFI_PASSWORD);
    mThread->Set3gAccount(mConfig.NET_3G_USER, mConfig.NET_3G_PASS);
    mThread->SetAccount(mConfig.NET_TRAMO_SMTP_SERVER, mConfig.NET_TRAMO_POP3_SERVER, mConfig.NET_TRAMO_EMAIL,
                        mConfig.NET_TRAMO_ID, mConfig.NET_TRAMO_PASS, mConfig.NET_TRAMO_USE_SSL,
                        mConfig.NET_TRAMO_SMTP_USE_AUTH, mConfig.NET_TRAMO_POP3_CHECK_INTERVAL);
    memcpy(mUsers, mConfig.users, sizeof mUsers);
    snprintf(mSenderAddress, sizeof mSenderAddress, "%s", mConfig.NET_TRAMO_EMAIL);
    mSpeedUnit = mConfig.PRESENT_SPEED_UNIT;
    mThread->SetUser(mUsers, mConfig.NET_TRAMO_ADMIN_PASSWORD);
    mThread->SetSpeedUnit(mSpeedUnit);
    if (mConfig.NET_TRACKING_ENABLE && strlen(mConfig.NET_TRACKING_URL) >= 7)
        mThread->SetTracking(mConfig.NET_TRACKING_URL, mConfig.NET_TRACKING_ACCOUNT, mConfig.NET_TRACKING_PASSWORD,
                             mConfig.NET_TRACKING_INTERVAL);
    else
        mThread->SetTracking(nullptr, nullptr, nullptr, 60);
    mEnabled = 1;
    mThread->Execute();
    return 0;
}

int CTramoApp::ExitInstance() {
    if (mClipFile) {
        // The clip's mail goes to the card's outbox within the stop's bound, however slow the
        // card: past it the stop goes on and the writer is left with the clip (nothing here
        // touches it again, and the program then ends without destroying it). A mail not whole
        // keeps its temporary name, which the next start removes.
        net_run_bounded(
            "tramo:stop", [this] { return OnImage(nullptr, nullptr); }, StopDeadlineMs());
    }
    if (mThread) {
        mThread->Terminate();
        ITramoThread* t = mThread;
        ReleaseWorker(dynamic_cast<CThread*>(t), [t] { t->Free(); });
        mThread = nullptr;
    }
    return CNetApp::ExitInstance();
}

int CTramoApp::Exit() {
    if (mThread) mThread->NetworkAbort();
    return CNetApp::Exit();
}

int CTramoApp::BootOnScript() {
    char card[16], tmp[32], target[48];
    snprintf(card, sizeof card, "/mnt/mmc%d", mConfig.SD_P1_INDEX);
    snprintf(tmp, sizeof tmp, "%s/tmp", card);
    struct stat st;
    if (bsp_lstat(tmp, &st) == 0 && !(bsp_stat(tmp, &st) == 0 && S_ISDIR(st.st_mode))) bsp_unlink(tmp);
    if (!file_exists(tmp)) file_mkdirs(tmp);
    file_remove_any("/tmp/network");
    // Links are relative, so they resolve the same wherever the tree is mounted.
    if (mConfig.SD_COUNT > 0) {
        snprintf(target, sizeof target, "..%s/tmp", card);
        file_relink(target, "/tmp/network");
    }
    snprintf(target, sizeof target, "..%s/log/system.log", card);
    file_relink(target, "/tmp/system.log");
    snprintf(target, sizeof target, "..%s/log/error.log", card);
    file_relink(target, "/tmp/error.log");
    file_mkdirs("/tmp/network/outbox");
    file_mkdirs("/tmp/network/inbox");
    // A queued or fetched file is written under a temporary name and renamed once whole: one
    // still under that name was cut by the end of an earlier run and is never used, so it goes.
    for (const char* dir : {TRAMO_OUTBOX_DIR, TRAMO_INBOX_DIR}) {
        std::vector<std::string> files;
        file_list_dir(dir, &files);
        for (const std::string& f : files)
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".tmp") == 0) bsp_unlink(f.c_str());
    }
    return 0;
}

// ---- decisions -----------------------------------------------------------------------------------
int CTramoApp::IsEmailEvent(long long word) {
    mEventRcpt[0] = 0;
    for (const TRAMO_USER_INFO& u : mUsers) {
        if (!has_mail(u)) continue;
        bool chosen = (word & EVT_GSENSOR) ? u.email_notify_gsensor != 0
                                           : ((word & EVT_PANIC) && u.email_notify_manual_rec);
        chosen = chosen || ((word & EVT_ALARM1) && u.email_notify_alarm0) ||
                 ((word & EVT_ALARM2) && u.email_notify_alarm1) || ((word & EVT_ALARM3) && u.email_notify_alarm2) ||
                 ((word & EVT_ALARM4) && u.email_notify_alarm3);
        if (chosen) add_entry(mEventRcpt, u.email);
    }
    return (int)strlen(mEventRcpt);
}

namespace {
// Chooses the users whose flag asks for a kind in `bit` that was quiet for more than 30 seconds
// (all users are tested against the times before this call).
int choose_alert(const TRAMO_USER_INFO* users, long long bit, time_t now, time_t* times, bool sms, char* list) {
    list[0] = 0;
    time_t snapshot[TRAMO_ALERT_KINDS];
    memcpy(snapshot, times, sizeof snapshot);
    for (int i = 0; i < TRAMO_USERS; i++) {
        const TRAMO_USER_INFO& u = users[i];
        if (sms ? !u.sms[0] : !has_mail(u)) continue;
        bool chosen = false;
        for (int k = 0; k < TRAMO_ALERT_KINDS; k++) {
            if (!(bit & kKinds[k].mask) || !(u.*(sms ? kKinds[k].sms : kKinds[k].mail))) continue;
            if (!snapshot[k] || snapshot[k] + kSuppressSeconds < now) {
                chosen = true;
                times[k] = now;
            }
        }
        if (chosen) add_entry(list, sms ? u.sms : u.email);
    }
    return (int)strlen(list);
}
}  // namespace

int CTramoApp::IsEmailAlert(long long bit) {
    return choose_alert(mUsers, bit, Elapsed(), mMailAlertTime, false, mAlertRcpt);
}

int CTramoApp::IsSmsAlert(long long bit) {
    return choose_alert(mUsers, bit, Elapsed(), mSmsAlertTime, true, mSmsRcpt);
}

int CTramoApp::IsEmailDailyReport() {
    mAlertRcpt[0] = 0;
    for (const TRAMO_USER_INFO& u : mUsers)
        if (has_mail(u) && u.email_daily) add_entry(mAlertRcpt, u.email);
    return (int)strlen(mAlertRcpt);
}

int CTramoApp::OnNewEvent(long time_in, long long word) {
    const long time = event_word_second(time_in, (long)mLastSecond, (long)::time(nullptr));
    if (mBootOn == 0 && (word & EVT_BOOT_ON)) {
        LOG_I("================= Boot On 1min =======================\n");
        BootOnScript();
        mBootOn = 1;
        if (mThread) {
            mThread->SetBootOn(1);
            // The sender listed the outbox at its start, before the folders above were linked to
            // the card: mails an earlier boot left there are taken up now, not at the next event.
            mThread->CallEventTrigger(0);
        }
    }
    // A second closes when the time changes, but for a word stamped a few seconds back: on its
    // own it would look like a second without the ignition bit, i.e. an ignition off and on that
    // drops the link and the clip.
    if (mBootOn == 1 && mEngineOnTime > 0 && event_second_closes(time, (long)mLastSecond)) {
        mLastSecond = time;
        if (mThread)
            mThread->UpdateStatus((mAccWord & EVT_RECORDING) ? 1 : 0, mAccWord & EVT_CARD_BITS,
                                  (mAccWord & EVT_VIDEO_LOSS) ? 2 : 0);
        long long fresh = mAccWord & ~mPrevWord;
        long long gone = mPrevWord & ~mAccWord;
        if (fresh) {
            LOG_I("new event %016llx\n", fresh);
            if (fresh & EVT_IGNITION) {
                LOG_I(" === Ignition On  ====\n");
                mEnabled = 1;
                DailyReport();
                if (mThread) mThread->CallIgnitionOn();
            }
            for (int i = 0; i < 64 && mEnabled == 1; i++) {
                long long b = (long long)(1ULL << i);
                if (!(fresh & b)) continue;
                long when = (b == EVT_IGNITION) ? (long)mEngineOnTime : time;
                if (IsEmailAlert(b)) {
                    EmailAlertEvent(b, when);
                    if (mThread) mThread->CallEventTrigger(b);
                }
                if (IsSmsAlert(b)) {
                    SmsAlertEvent(b, when);
                    if (mThread) mThread->CallEventTrigger(b);
                }
            }
        }
        if (gone) {
            LOG_I("del event %016llx\n", gone);
            if (gone & EVT_IGNITION) {
                LOG_I(" === Ignition Off ====\n");
                OnImage(nullptr, nullptr);
                if (mThread) mThread->CallIgnitionOff();
                mEnabled = 0;
            }
        }
        mUnseenWord = (mPictureSeen || mEnabled == 0) ? 0 : mPrevWord;
        mPictureSeen = 0;
        mPrevWord = mAccWord;
        mAccWord = 0;
    }
    mAccWord |= word;
    return 0;
}

int CTramoApp::OnNewDrv(long engine_on_time, st_DRV_FRAME_INFO* record) {
    if (mEnabled == 0) return 0;
    if (mThread) mThread->UpdateCurrent(record);
    if (engine_on_time != mEngineOnTime) {
        mEngineOnTime = engine_on_time;
        if (mThread) mThread->SetEngineOnTime(engine_on_time);
        log_engine_on(engine_on_time);
    }
    return 0;
}

// ---- queued mails --------------------------------------------------------------------------------
int CTramoApp::QueueHtmlMail(const char* rcpt, const char* subject, long date, const std::string& html) {
    char unique[33], boundary_unique[33], boundary[64], path[256];
    get_mail_name(TRAMO_OUTBOX_DIR, path, get_unique_text(unique));
    FILE* f = outbox_open(path);
    if (!f) {
        dr_syslog_info("file create fail %s\n", path);
        return -1;
    }
    snprintf(boundary, sizeof boundary, "----%s.tramo", get_unique_text(boundary_unique));
    email_return_rcpt_header(f, mSenderAddress);
    email_from_header(f, mSenderAddress);
    email_rcpt_header(f, rcpt);
    email_subject_header(f, "%s", subject);
    email_date_header(f, date);
    email_message_id_header(f, unique);
    email_mime_header(f, boundary);
    email_attach_html(f, html.data(), (int)html.size(), boundary);
    email_close_boundary(f, boundary);
    if (outbox_commit(f, path) != 0) {
        dr_syslog_info("file create fail %s\n", path);
        return -1;
    }
    return 0;
}

int CTramoApp::EmailAlertEvent(long long bit, long when) {
    const char* kind = tramo_kind_text(bit);
    struct tm t = local_tm(when);
    char subject[256];
    snprintf(subject, sizeof subject, "ALERT > %s > %04d/%02d/%02d-%02d:%02d:%02d", vehicle_id(), t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    struct tm b = local_tm(when - 5);
    char link[256];
    snprintf(link, sizeof link, "mailto:%s?subject=P_>_%04d/%02d/%02d-%02d:%02d:%02d_>_%04d", mSenderAddress,
             b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec, 0);
    std::string html = "<html><body>" + std::string(kind) + "<br><a href='" + link + "'>Ok</a></body></html>";
    int rc = QueueHtmlMail(mAlertRcpt, subject, (long)Now(), html);
    if (rc == 0) LOG_I("email alert %s\n", kind);
    return rc;
}

int CTramoApp::SmsAlertEvent(long long bit, long when) {
    const char* kind = tramo_kind_text(bit);
    struct tm t = local_tm(when);
    char text[512], path[256];
    snprintf(text, sizeof text, "ALERT > %s > %04d/%02d/%02d-%02d:%02d:%02d > %s", vehicle_id(), t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, kind);
    if (outbox_write_sms(TRAMO_OUTBOX_DIR, mSmsRcpt, text, path) != 0) {
        dr_syslog_info("file create fail %s\n", path);
        return -1;
    }
    LOG_I("sms alert %s\n", kind);
    return 0;
}

int CTramoApp::DailyReport() {
    FILE* f = bsp_fopen(TRAMO_EVENT_LOG, "r");
    if (!f) return 0;
    time_t started = Now();
    struct tm t = local_tm(started);
    char today[40];  // room for any int the compiler cannot rule out
    snprintf(today, sizeof today, "%04d/%02d/%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    std::string body;
    int count = 0;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        char fld[5][64];
        int speed = 0, x = 0, y = 0, z = 0;
        int n = sscanf(line, "%63[^\t]\t%63[^\t]\t%63[^\t]\t%63[^\t]\t%63[^\t]\t%d\t%d\t%d\t%d", fld[0], fld[1], fld[2],
                       fld[3], fld[4], &speed, &x, &y, &z);
        if (n < 5) break;
        LOG_I("%d:%s,%s,%s,%s,%s,%d,%d,%d,%d\n", n, fld[0], fld[1], fld[2], fld[3], fld[4], speed, x, y, z);
        if (count == 0) {
            // Today's events wait for a later day's report.
            if (strcmp(fld[1], today) == 0) {
                fclose(f);
                return 0;
            }
            body = "<html><body>\n";
        }
        count++;
        // The body stays within its bound; every line is still counted.
        if (body.size() > kReportMax - 512) continue;
        char entry[512];
        int len = snprintf(entry, sizeof entry, "%s > %s > %s", fld[1], fld[2], fld[3]);
        if (n == 9)
            snprintf(entry + len, sizeof entry - len, " > X=%3.1fg,Y=%3.1fg,Z=%3.1fg > %d %s", x / 1000.0, y / 1000.0,
                     (z - 1000) / 1000.0, tramo_display_speed(speed, mSpeedUnit), mSpeedUnit == 1 ? "MPH" : "KPH");
        body += std::string(entry) + "<br />\n";
    }
    // A card read error ends the lines as the file's end does: the log's unread lines would be
    // removed with it, so it is kept whole for a later report.
    const bool unreadable = ferror(f) != 0;
    const int err = errno != 0 ? errno : EIO;
    fclose(f);
    if (unreadable) {
        dr_syslog_info("event log unreadable (%d), kept for a later report\n", err);
        return 0;
    }
    if (count == 0) return 0;
    body += "TOTAL: " + std::to_string(count) + "<br />\n</body></html>\n";
    if (IsEmailDailyReport()) {
        char subject[256];
        snprintf(subject, sizeof subject, "ID > %s > DR > %04d/%02d/%02d-%02d:%02d:%02d", vehicle_id(),
                 t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        // The log goes only once its report is safely queued.
        if (QueueHtmlMail(mAlertRcpt, subject, (long)started, body) != 0) return 0;
    }
    bsp_unlink(TRAMO_EVENT_LOG);
    return 0;
}
