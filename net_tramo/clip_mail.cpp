// Event clip of net_tramo: the ring of the latest pictures, the clip collected around an event
// (an MP4 and a KML track) and the event mail that carries it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "dr_log.h"
#include "email.h"
#include "kml_data.h"
#include "mp4_clip_writer.h"
#include "tramo_app.h"
#include "xml_path.h"

namespace {

const char* env_text(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

struct tm clip_tm(time_t t) {
    struct tm tmv;
    localtime_r(&t, &tmv);
    return tmv;
}

bool is_jpeg(const st_FRAME_INFO_V4* record, const char* data) {
    return record->byFrameType == MDT_FRAME_JPEG ||
           (record->dwPayloadLength >= 2 && (uint8_t)data[0] == 0xFF && (uint8_t)data[1] == 0xD8);
}

}  // namespace

const char* tramo_clip_type(long long word) {
    if (word & EVT_GSENSOR) return "G";
    if (word & EVT_PANIC) return "P";
    if (word & EVT_ALARM1) return "A1";
    if (word & EVT_ALARM2) return "A2";
    if (word & EVT_ALARM3) return "A3";
    if (word & EVT_ALARM4) return "A4";
    return "U";
}

int CTramoApp::OnNewImage(st_FRAME_INFO_V4* record, char* data) {
    if (mEnabled == 0 || !record) return 0;
    if (record->dwStructId != MDT_ID_FRAME_INFO) {
        LOG_E("invalid identifer %08x\n", record->dwStructId);
        return 0;
    }
    if (record->byChannel != 0) return 0;
    if (record->dwPayloadLength > 0 && !data) return 0;
    if (OnImage(record, data) == 1 && mThread) mThread->CallEventTrigger(0);
    kml_frame_fields f = kml_read_frame(record);
    long long word = mPrevWord | mUnseenWord;
    mUnseenWord = 0;
    mPictureSeen = 1;
    OnEvent((long)record->dwTime, word, f.longitude, f.latitude, f.speed, f.g_x, f.g_y, f.g_z);
    return 0;
}

int CTramoApp::OnImage(st_FRAME_INFO_V4* record, char* data) {
    if (!mClipFile) {
        if (!record) return 0;
        int slot = mRingCount % mRingSize;
        uint32_t length = record->dwPayloadLength;
        char* copy = static_cast<char*>(malloc(length > 0 ? length : 1));
        if (!copy) {
            // The next picture takes the same slot.
            LOG_E("malloc fail %u size\n", length);
            return 0;
        }
        if (length > 0) memcpy(copy, data, length);
        memcpy(&mRing[slot], record, sizeof(st_FRAME_INFO_V4));
        free(mRingData[slot]);
        mRingData[slot] = copy;
        mRingCount++;
        return 0;
    }
    if (record) {
        // A picture from before the clip's start is the clock set back: waiting for the start
        // plus the post seconds would put every picture of hours into the clip. And no clip
        // holds more than the ring and twice its seconds of pictures (a clock that stands).
        const time_t when = (time_t)record->dwTime;
        const bool stepped_back = when < mClipRefTime;
        AddClipPicture(record, data);
        if (!stepped_back && mClipFrames < mRingSize + 2 * mPostSeconds && when < mClipRefTime + mPostSeconds)
            return 0;
        if (stepped_back || when < mClipRefTime + mPostSeconds)
            LOG_I("event clip %ld ended at picture time %ld, %d pictures\n", (long)mClipRefTime, (long)when,
                  mClipFrames);
    }
    FinishClip();
    return 1;
}

int CTramoApp::OnEvent(long time, long long word, double longitude, double latitude, int speed, int gx, int gy,
                       int gz) {
    if (mClipFile || IsEmailEvent(word) == 0) return 0;
    // An unlinked temporary file: nothing of the clip outlives the process.
    int fd = file_open(MP4_TMP_TEMPLATE);
    FILE* f = fd >= 0 ? bsp_fdopen(fd, "w+b") : nullptr;
    if (!f) {
        LOG_E("clip file fail %d\n", fd < 0 ? -fd : errno);
        if (fd >= 0) close(fd);
        return 0;
    }
    mClipFile = f;
    mClipFrames = 0;
    kml_data_init(mKml, mSpeedUnit);
    mClipTime = time;
    mClipWord = word;
    mClipLongitude = nmea_to_degrees(longitude);
    mClipLatitude = nmea_to_degrees(latitude);
    mClipSpeed = speed;
    mClipG[0] = gx;
    mClipG[1] = gy;
    mClipG[2] = gz;
    if (mRingCount > 0) {
        int n = mRingCount < mRingSize ? mRingCount : mRingSize;
        for (int k = 0; k < n; k++) {
            int slot = (mRingCount - n + k) % mRingSize;
            AddClipPicture(&mRing[slot], mRingData[slot]);
        }
        mRingCount = 0;
    }
    mClipRefTime = time;
    LOG_I("event clip %ld started, %d pictures before\n", time, mClipFrames);
    return 0;
}

void CTramoApp::AddClipPicture(const st_FRAME_INFO_V4* record, const char* data) {
    int length = (int)record->dwPayloadLength;
    bool jpeg = length > 0 && is_jpeg(record, data);
    // The MP4 starts at a picture that stands alone (a JPEG or an H.264 key frame); earlier
    // pictures still mark the track.
    if (!mClipWriter && length > 0 && (jpeg || record->byFrameType == MDT_FRAME_H264_KEY)) {
        mClipWriter = new CMP4File();
        if (jpeg) {
            mClipWriter->InitializeJpeg(record->wWidth, record->wHeight, 1);
        } else {
            mClipWriter->UpdateExtraData(data, length);
            mClipWriter->Initialize(record->wWidth, record->wHeight, 1);
        }
    }
    if (mClipWriter && length > 0)
        mClipWriter->AddVideoFrame(data, length, jpeg || record->byFrameType == MDT_FRAME_H264_KEY);
    kml_data_append(mKml, record);
    mClipFrames++;
}

void CTramoApp::FinishClip() {
    if (mClipWriter) {
        int fd = mClipWriter->Detach();
        FILE* mp4 = nullptr;
        if (fd >= 0 && lseek(fd, 0, SEEK_SET) == 0) mp4 = bsp_fdopen(fd, "r+b");
        if (mp4) {
            fclose(mClipFile);
            mClipFile = mp4;
        } else if (fd >= 0) {
            // The clip could not be read back: the mail carries the empty part instead.
            LOG_E("clip reopen fail %d\n", errno);
            close(fd);
        }
        delete mClipWriter;
        mClipWriter = nullptr;
    }
    rewind(mClipFile);
    kml_data_close(mKml);

    char unique[33], boundary_unique[33], boundary[64], path[256];
    get_mail_name(TRAMO_OUTBOX_DIR, path, get_unique_text(unique));
    // Made whole in memory and put on the card in one write, one sync and a rename: the stop
    // writes it within its bound, and a stdio buffer's worth a card call would take dozens of
    // calls of a slow card.
    char* mail = nullptr;
    size_t mail_len = 0;
    FILE* out = open_memstream(&mail, &mail_len);
    if (!out) {
        dr_syslog_info("file create fail %s\n", path);
        fclose(mClipFile);
        mClipFile = nullptr;
        kml_data_destroy(mKml);
        return;
    }
    get_unique_text(boundary_unique);
    snprintf(boundary, sizeof boundary, "----%s.tramo", boundary_unique);
    email_return_rcpt_header(out, mSenderAddress);
    email_from_header(out, mSenderAddress);
    email_rcpt_header(out, mEventRcpt);
    time_t now = Now();
    struct tm t = clip_tm(mClipTime);
    const char* type = tramo_clip_type(mClipWord);
    const char* vehicle = env_text("VEHICLE_ID");

    email_subject_header(out, "ID > %s > %s > %04d/%02d/%02d-%02d:%02d:%02d", vehicle, type, t.tm_year + 1900,
                         t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    dr_syslog_info("Subject: ID > %s > %s > %04d/%02d/%02d-%02d:%02d:%02d\r\n", vehicle, type, t.tm_year + 1900,
                   t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    email_date_header(out, (long)now);
    email_message_id_header(out, unique);
    email_mime_header(out, boundary);

    char kml_name[256], mp4_name[256];
    snprintf(kml_name, sizeof kml_name, "%s_%04d%02d%02d_%02d%02d%02d.kml", vehicle, t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    snprintf(mp4_name, sizeof mp4_name, "%s_%04d%02d%02d_%02d%02d%02d.mp4", vehicle, t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);

    char place[64], query[192];
    snprintf(place, sizeof place, "%.6f %.6f", mClipLatitude, mClipLongitude);
    if (!URLencode(place, query, sizeof query)) query[0] = 0;
    std::string map = std::string(KML_MAP_SERVICE) + "/maps?z=15&t=m&q=" + query;

    // Settings pasted into the body are escaped: they can be changed by mail.
    std::string html = "<html><body>\n";
    html += "Vehicle ID: " + html_escape(vehicle) + "<br />\n";
    html += "Driver ID: " + html_escape(env_text("DRIVER_ID")) + "<br />\n";
    const char* custom[4][2] = {{mConfig.NET_TRAMO_CUSTOM1_TITLE, mConfig.NET_TRAMO_CUSTOM1_VALUE},
                                {mConfig.NET_TRAMO_CUSTOM2_TITLE, mConfig.NET_TRAMO_CUSTOM2_VALUE},
                                {mConfig.NET_TRAMO_CUSTOM3_TITLE, mConfig.NET_TRAMO_CUSTOM3_VALUE},
                                {mConfig.NET_TRAMO_CUSTOM4_TITLE, mConfig.NET_TRAMO_CUSTOM4_VALUE}};
    for (auto& pair : custom)
        if (pair[0][0] && pair[1][0]) html += html_escape(pair[0]) + ": " + html_escape(pair[1]) + "<br />\n";
    html += std::string("Type: ") + type + "<br/>\n";
    char text[160];
    snprintf(text, sizeof text, "%d %s - X=%3.1fg,Y=%3.1fg,Z=%3.1fg", tramo_display_speed(mClipSpeed, mSpeedUnit),
             mSpeedUnit == 1 ? "MPH" : "KPH", mClipG[0] / 1000.0, mClipG[1] / 1000.0, (mClipG[2] - 1000) / 1000.0);
    html += "<a href='cid:" + html_escape(kml_name) + "'>Location:</a> <a href='" + map + "'>" + text + "</a><br/>\n";
    struct tm b = clip_tm(mClipTime - 5);
    char link[256];
    snprintf(link, sizeof link, "mailto:%s?subject=R_>_%04d/%02d/%02d-%02d:%02d:%02d_>_%04d",
             html_escape(mSenderAddress).c_str(),
             b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec, 0);
    html += std::string("<a href='") + link + "'>Ok</a><br />\n";
    html += "</body></html>\n";
    email_attach_html(out, html.data(), (int)html.size(), boundary);

    email_attach_file(out, mClipFile, boundary, "video/mp4", mp4_name, nullptr);
    fclose(mClipFile);
    mClipFile = nullptr;
    std::string kml = mKml->document ? xml_document_text(kml_data_get_doc(mKml)) : std::string();
    email_attach_mem(out, kml.data(), (int)kml.size(), boundary, "application/vnd.google-earth.kml+xml", kml_name,
                     kml_name, 1);
    email_close_boundary(out, boundary);
    const bool made = fflush(out) == 0 && !ferror(out);
    if (fclose(out) != 0 || !made || outbox_put(path, mail, mail_len) != 0) {
        dr_syslog_info("file create fail %s\n", path);
    } else {
        LOG_I("event mail %s %s\n", type, path);
        // The event log names only clips whose mail was queued.
        FILE* log = bsp_fopen(TRAMO_EVENT_LOG, "a");
        if (log) {
            fprintf(log, "C\t%04d/%02d/%02d\t%02d:%02d:%02d\t%s\t%s\t%d\t%d\t%d\t%d\n", t.tm_year + 1900,
                    t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, type, boundary_unique, mClipSpeed,
                    mClipG[0], mClipG[1], mClipG[2]);
            fclose(log);
        }
    }
    free(mail);
    kml_data_destroy(mKml);
}
