// Command mails on the sender thread: who may ask what, and the replies (short status, preview
// clip, stored recording, system information, settings update).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board.h"
#include "command_mail.h"
#include "dr_log.h"
#include "email.h"
#include "file_utils.h"
#include "kml_data.h"
#include "mail_transfer.h"
#include "mdt_reader.h"
#include "mime.h"
#include "mp4_clip_writer.h"
#include "mp4_kml_writer.h"
#include "net_app.h"
#include "uploader.h"
#include "work_name.h"
#include "xml_path.h"

namespace {
// Recordings a preview or original reply covers, from the asked moment on.
constexpr int kRequestSeconds = 10;
constexpr const char* kMdtTmpTemplate = "/tmp/mdttmp-XXXXXX";

const char* env_text(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

struct tm local_tm(long when) {
    time_t t = (time_t)when;
    struct tm v;
    localtime_r(&t, &v);
    return v;
}

std::string moment_text(long when, const char* format) {
    struct tm t = local_tm(when);
    char b[64];
    snprintf(b, sizeof b, format, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return b;
}

// One queued reply mail being written.
struct st_REPLY {
    FILE* f = nullptr;
    char path[256] = {0};
    char boundary[64] = {0};
};

// Opens the mail and writes its headers up to the preamble; false (nothing queued) when the file
// cannot be made.
bool open_reply(st_REPLY* r, const char* from, const char* to, const std::string& subject, long date,
                const char* message_id, const char* references) {
    char unique[33];
    get_mail_name(TRAMO_OUTBOX_DIR, r->path, get_unique_text(unique));
    r->f = outbox_open(r->path);
    if (!r->f) {
        dr_syslog_info("file create fail %s\n", r->path);
        return false;
    }
    email_make_boundary(r->boundary);
    email_return_rcpt_header(r->f, from);
    email_from_header(r->f, from);
    email_rcpt_header(r->f, to);
    email_subject_header(r->f, "%s", subject.c_str());
    email_date_header(r->f, date);
    email_message_id_header(r->f, unique);
    email_reply2_header(r->f, message_id, references);
    email_mime_header(r->f, r->boundary);
    return true;
}

int close_reply(st_REPLY* r) {
    email_close_boundary(r->f, r->boundary);
    if (outbox_commit(r->f, r->path) != 0) {
        dr_syslog_info("file create fail %s\n", r->path);
        return -1;
    }
    LOG_I("reply queued %s\n", r->path);
    return 0;
}

int html_part(st_REPLY* r, const std::string& html) {
    return email_attach_html(r->f, html.data(), (int)html.size(), r->boundary);
}

// Whole content of a file, or false when it cannot be read.
bool read_file(const char* path, std::string* out) {
    FILE* f = bsp_fopen(path, "rb");
    if (!f) return false;
    char buf[8192];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// The settings carry restored credentials: owner-only, whole under a temporary name, then renamed,
// so the recorder never reads a half-written or world-readable file.
bool write_file(const char* path, const std::string& data) {
    return file_write_atomic(path, data.data(), data.size(), 0600) == 0;
}

long stream_size(FILE* f) {
    struct stat st;
    if (!f || fflush(f) != 0 || fstat(bsp_stream_fd(f), &st) != 0) return 0;
    return (long)st.st_size;
}
}  // namespace

// ---- the command parser --------------------------------------------------------------------------
int CTramoThread::ReadFaultResult(int err) {
    // A shortage of descriptors or memory passes and says nothing of the mail; any other error
    // is the card's, and counts toward moving the mail aside.
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == EINTR ? TRAMO_PARSE_KEPT : -1;
}

bool CTramoThread::ConfigUpdatePending() {
    if (!mConfigUpdated) return false;
    // The recorder restarts within its update's bound once the file is installed; no restart
    // by then means it was not applied (it could not pause its recording, say), and nothing
    // changed: settings mails are taken again.
    if (mStepClock - mConfigUpdatedAt < TRAMO_CONFIG_UPDATE_WAIT_SECONDS) return true;
    LOG_I("no restart %d s after the settings update: settings mails taken again\n",
          TRAMO_CONFIG_UPDATE_WAIT_SECONDS);
    mConfigUpdated = 0;
    return false;
}

int CTramoThread::ParseEmail(char* path) {
    LOG_I("parsing email %s\n", path);
    if (!mNow) mNow = time(nullptr);
    // The mail is read whole before any of it is parsed: a card read error met part-way (a
    // header block without its sender, a settings file cut short or garbled) must never be taken
    // for the mail's content. Such a mail stays for a later pass, unanswered.
    std::string text;
    FILE* in = nullptr;
    const int opened = queued_file_open(path, "r", &in);
    if (opened == QUEUED_FILE_GONE) return 0;
    if (opened != QUEUED_FILE_OPEN) return ReadFaultResult(errno);
    char buf[8192];
    size_t n;
    bool too_large = false;
    errno = 0;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        if (text.size() + n > (size_t)POP3_MAX_MAIL_BYTES) {
            too_large = true;
            break;
        }
        text.append(buf, n);
    }
    const int read_errno = errno;
    if (queued_file_read_failed(in, path)) {
        fclose(in);
        return ReadFaultResult(read_errno != 0 ? read_errno : EIO);
    }
    fclose(in);
    if (too_large) {
        // Never a fetched mail (the fetch stops at this size): nothing of it is answered.
        LOG_E("%s larger than %ld byte: dropped unanswered\n", path, POP3_MAX_MAIL_BYTES);
        return 0;
    }
    // Mails without a sender (an empty file among them) get no answer at all.
    if (text.empty()) return 0;
    in = fmemopen(&text[0], text.size(), "r");
    if (!in) {
        LOG_E("parse %s: no memory, %d\n", path, errno);
        return TRAMO_PARSE_KEPT;
    }
    // The sender is checked from the header block alone: a stranger's mail (or a locked-out
    // user's) is dropped before any of its bodies is read.
    mime_s* head = mime_create();
    if (!head) {
        fclose(in);
        return TRAMO_PARSE_KEPT;
    }
    if (mime_parse_headers(head, in) == MIME_READ_ERROR) {
        mime_destroy(head);
        fclose(in);
        return -1;
    }
    std::vector<char> address(head->hdr_from ? strlen(head->hdr_from) + 1 : 1, 0);
    int user = -1;
    if (head->hdr_from) {
        email_strip_tag(head->hdr_from, address.data());
        dr_syslog_info("command mail from %s\n", address.data());
        for (int i = 0; i < TRAMO_USERS && mUsers; i++) {
            if (strchr(mUsers[i].email, '@') && strcmp(mUsers[i].email, address.data()) == 0) {
                user = i;
                break;
            }
        }
    }
    mime_destroy(head);
    // Mails without a sender and from strangers get no answer at all.
    if (user < 0) {
        fclose(in);
        return 0;
    }
    if (mLockout.IsLocked(user, mNow)) {
        if (mLockout.TakeLogLine(user))
            LOG_I("commands of user %d ignored for an hour after %d wrong passwords\n", user,
                  CCommandLockout::kMaxWrong);
        fclose(in);
        return 0;
    }
    mime_s* mail = mime_create();
    if (!mail) {
        fclose(in);
        return TRAMO_PARSE_KEPT;
    }
    rewind(in);
    int parsed = mime_parsing(mail, in, nullptr);
    fclose(in);
    if (parsed == MIME_READ_ERROR) {
        mime_destroy(mail);
        return -1;
    }
    const TRAMO_USER_INFO& u = mUsers[user];
    // Whatever the mail asked for, its answer goes to the address the user registered, never to
    // an address the mail itself names.
    mReplyTo = u.email;
    auto wrong_password = [&]() {
        if (mLockout.Wrong(user, mNow))
            LOG_I("user %d: %d wrong passwords within an hour, commands ignored for an hour\n", user,
                  CCommandLockout::kMaxWrong);
        ReplyEmail(mail, CMD_INVALID_PASSWORD);
    };

    if (u.password == 0) {
        ReplyEmail(mail, CMD_INVALID_PASSWORD);
    } else if (parsed != 0) {
        // A mail the parser gave up on (an over-long line) is answered once and dropped: what
        // was read of it, an attached settings file above all, may be cut short.
        ReplyEmail(mail, CMD_INVALID_REQUEST);
    } else if (!mail->hdr_subject) {
        // Nothing asked: nothing answered.
    } else {
        std::string subject = mail->hdr_subject;
        char sep = 0;
        std::vector<std::string> f = command_fields(subject, &sep);
        const size_t n = f.size();
        const std::string cmd = n ? f[0] : "";
        if (!sep) {
            LOG_E("Unknown subject seperator %s\n", command_masked_subject(subject).c_str());
            ReplyEmail(mail, CMD_INVALID_REQUEST);
        } else if ((cmd == "P_" || cmd == "R_") && n == 3) {
            const bool preview = cmd == "P_";
            long when = command_moment(f[1]);
            int password = 0;
            if (when < 0) {
                LOG_E("invalid date format %s\n", command_masked_field(f[1]).c_str());
                ReplyEmail(mail, CMD_INVALID_ARGUMENT);
            } else if (!(preview ? u.email_allow_preview : u.email_allow_original)) {
                LOG_I("Deny %s %s\n", preview ? "request preview" : "original",
                      moment_text(when, "%04d/%02d/%02d %02d:%02d:%02d").c_str());
                ReplyEmail(mail, CMD_NOT_ALLOW);
            } else {
                LOG_I("Request %s %s\n", preview ? "preview" : "original",
                      moment_text(when, "%04d/%02d/%02d %02d:%02d:%02d").c_str());
                if (sscanf(f[2].c_str(), "_%04d", &password) != 1) {
                    LOG_E("user password field malformed\n");
                    ReplyEmail(mail, CMD_INVALID_ARGUMENT);
                } else if (!command_password_equal(password, u.password)) {
                    LOG_E("user %d password mismatch\n", user);
                    wrong_password();
                } else if (preview) {
                    RequestPreview(when, u.email, nullptr, mail->hdr_message_id, mail->hdr_references);
                } else {
                    RequestOriginal(when, u.email, nullptr, mail->hdr_message_id, mail->hdr_references);
                }
            }
        } else if ((cmd == "S_" || cmd == "I_") && n == 2) {
            int password = 0;
            if (!u.email_allow_config) {
                ReplyEmail(mail, CMD_NOT_ALLOW);
            } else if (sscanf(f[1].c_str(), "_%06d", &password) != 1) {
                LOG_E("administrator password field malformed\n");
                ReplyEmail(mail, CMD_INVALID_ARGUMENT);
            } else if (mAdminPassword == 0) {
                // Commands needing it are switched off: no guess to count.
                LOG_E("administrator password not set\n");
                ReplyEmail(mail, CMD_INVALID_PASSWORD);
            } else if (!command_password_equal(password, mAdminPassword)) {
                LOG_E("administrator password mismatch (user %d)\n", user);
                wrong_password();
            } else if (cmd == "I_") {
                RequestSystemInfo(u.email, mail->hdr_message_id, mail->hdr_references);
            } else {
                mime_s* attach = mime_get_attach_file(mail, 0, "setting.ini");
                if (!attach || !attach->body || attach->body_length <= 0) {
                    LOG_E("not attach setting.ini\n");
                    ReplyEmail(mail, CMD_INVALID_ARGUMENT);
                } else if (ConfigUpdatePending()) {
                    // Answered once and dropped: the pending update needs a restart first.
                    LOG_I("Already update config....Require restart system\n");
                    ReplyEmail(mail, CMD_ALREADY_UPDATE_SETTING);
                } else {
                    LOG_I("update config\n");
                    std::string current;
                    bool have_current = read_file(TRAMO_SETTING_PATH, &current);
                    std::string incoming(attach->body, (size_t)attach->body_length);
                    // Credentials went out masked in the system-information mail; a masked value
                    // keeps the one in force.
                    std::string wanted = settings_restore_credentials(incoming, have_current ? current : "");
                    if (have_current &&
                        FileCompare(TRAMO_SETTING_PATH, wanted.data(), (int)wanted.size()) == 0) {
                        ReplyEmail(mail, CMD_SAME_SETTING);
                    } else if (!write_file(TRAMO_NEW_SETTING_PATH, wanted)) {
                        LOG_E("write %s fail, %d\n", TRAMO_NEW_SETTING_PATH, errno);
                        ReplyEmail(mail, CMD_UNEXPECT);
                    } else {
                        ReplyEmail(mail, CMD_UPDATE_SETTING);
                        if (mNotify) mNotify->OnUpdateConfig(nullptr, nullptr, TRAMO_NEW_SETTING_PATH, 1);
                        mConfigUpdated = 1;
                        mConfigUpdatedAt = mStepClock;
                    }
                }
            }
        } else {
            LOG_E("Unknown subject %s\n", command_masked_subject(subject).c_str());
            ReplyEmail(mail, CMD_INVALID_REQUEST);
        }
    }
    mime_destroy(mail);
    return 0;
}

// ---- replies -------------------------------------------------------------------------------------
int CTramoThread::ReplyEmail(mime_s* request, const char* text) {
    std::string subject = "RE: ";
    if (request && request->hdr_subject) subject += command_masked_subject(request->hdr_subject);
    st_REPLY r;
    if (!open_reply(&r, mAddress, mReplyTo, subject, (long)(mNow ? mNow : time(nullptr)),
                    request ? request->hdr_message_id : nullptr, request ? request->hdr_references : nullptr))
        return 0;
    html_part(&r, "<html><body>" + html_escape(text) + "</body></html>");
    close_reply(&r);
    LOG_I("reply %s\n", text);
    return 0;
}

int CTramoThread::RequestPreview(long when, const char* from, const char* cc, const char* message_id,
                                 const char* references) {
    kml_data kml;
    memset(&kml, 0, sizeof kml);
    bool have_kml = kml_data_init(&kml, mSpeedUnit) == 0;
    Mp4KmlWriter* writer = new Mp4KmlWriter(have_kml ? &kml : nullptr);
    BuildBackupFile(when, kRequestSeconds, MDT_FOLDER_NORMAL | MDT_FOLDER_EVENT, 1, writer);
    FILE* mp4 = writer->Detach();
    std::string mp4_name = writer->GetMp4FileName();
    std::string kml_name = writer->GetKmlFileName();
    delete writer;
    if (have_kml) kml_data_close(&kml);
    long mp4_size = stream_size(mp4);
    LOG_I("%s avi %d frame create\n", mp4_name.c_str(), (int)mp4_size);

    std::string rcpt = cc ? std::string(from) + "," + cc : std::string(from);
    LOG_I("from %s, cc %s\n", from, cc ? cc : "(null)");
    st_REPLY r;
    if (open_reply(&r, mAddress, rcpt.c_str(),
                   "ID > " + std::string(env_text("VEHICLE_ID")) + " > T > " +
                       moment_text(when, "%04d/%02d/%02d-%02d:%02d:%02d"),
                   (long)(mNow ? mNow : time(nullptr)), message_id, references)) {
        char link[512];
        snprintf(link, sizeof link, "mailto:%s?subject=R_>_%s_>_%04d", mAddress,
                 moment_text(when, "%04d/%02d/%02d-%02d:%02d:%02d").c_str(), 0);
        html_part(&r, "<html><body><a href='" + html_escape(link) + "'>Ok</a></body></html>");
        if (mp4_size > 0) {
            email_attach_file(r.f, mp4, r.boundary, "video/mp4", mp4_name.c_str(), nullptr);
            if (have_kml) {
                std::string doc = xml_document_text(kml_data_get_doc(&kml));
                email_attach_mem(r.f, doc.data(), (int)doc.size(), r.boundary, "application/vnd.google-earth.kml+xml",
                                 kml_name.c_str(), kml_name.c_str(), 1);
            }
        }
        close_reply(&r);
    }
    if (have_kml) kml_data_destroy(&kml);
    if (mp4) fclose(mp4);
    return 0;
}

int CTramoThread::RequestOriginal(long when, const char* from, const char* cc, const char* message_id,
                                  const char* references) {
    FILE* mdt = nullptr;
    int fd = file_open(kMdtTmpTemplate);
    if (fd >= 0) {
        mdt = bsp_fdopen(fd, "w+b");
        if (!mdt) close(fd);
    }
    char name[256] = {0};
    long size = 0;
    if (mdt) {
        BuildMdtFile(when, kRequestSeconds, mdt, name, MDT_FOLDER_NORMAL | MDT_FOLDER_EVENT, 0);
        size = stream_size(mdt);
        if (size > 0) LOG_I("%s mdx %d byte create\n", name, (int)size);
    } else {
        LOG_E("no temporary file for the recording, %d\n", errno);
    }
    std::string rcpt = cc ? std::string(from) + "," + cc : std::string(from);
    LOG_I("from %s, cc %s\n", from, cc ? cc : "(null)");
    st_REPLY r;
    if (open_reply(&r, mAddress, rcpt.c_str(),
                   "ID > " + std::string(env_text("VEHICLE_ID")) + " > V > " +
                       moment_text(when, "%04d/%02d/%02d-%02d:%02d:%02d"),
                   (long)(mNow ? mNow : time(nullptr)), message_id, references)) {
        html_part(&r, "<html><body></body></html>");
        if (size > 0) {
            rewind(mdt);
            email_attach_file(r.f, mdt, r.boundary, "application/octet-stream", name, nullptr);
        }
        close_reply(&r);
    }
    if (mdt) fclose(mdt);
    return 0;
}

int CTramoThread::RequestSystemInfo(const char* from, const char* message_id, const char* references) {
    st_REPLY r;
    if (!open_reply(&r, mAddress, from, "INFO > " + std::string(env_text("VEHICLE_ID")),
                    (long)(mNow ? mNow : time(nullptr)), message_id, references))
        return 0;
    const char* phone = mModem ? mModem->GetPhoneNumber() : "";
    html_part(&r, "<html><body><p>DRID: " + html_escape(env_text("DR_ID")) + "</p><p>VEHICLE: " +
                      html_escape(env_text("VEHICLE_ID")) + "</p><p>DRIVER: " + html_escape(env_text("DRIVER_ID")) +
                      "</p></p>PHONE NUMBER: " + html_escape(phone ? phone : "") + "</p></body></html>");
    const struct {
        const char* path;
        const char* name;
    } logs[] = {{"/tmp/system.log", "system.log"}, {"/tmp/error.log", "error.log"}};
    for (const auto& l : logs) {
        FILE* f = bsp_fopen(l.path, "rb");
        if (!f) continue;
        email_attach_file(r.f, f, r.boundary, "application/octet-stream", l.name, nullptr);
        fclose(f);
    }
    // The settings file goes out with its credentials masked; a settings mail sent back with the
    // masks keeps the values in force.
    std::string settings;
    if (read_file(TRAMO_SETTING_PATH, &settings)) {
        std::string masked = settings_mask_credentials(settings);
        email_attach_mem(r.f, masked.data(), (int)masked.size(), r.boundary, "text/plain", "setting.ini", nullptr, 1);
    }
    close_reply(&r);
    return 0;
}
