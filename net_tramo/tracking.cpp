// Position tracking: one HTTP GET with the latest fix as an RMC sentence every interval.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "dr_log.h"
#include "email.h"
#include "ipc_msg.h"
#include "mail_transfer.h"
#include "board.h"
#include "uploader.h"

namespace {
// Reports the latest frame record to a tracking server as one HTTP GET on the thread's curl
// handle. UpdateTracking copies the shared record under its lock, lets TrackingSentence and
// TrackingStatus turn it and the card bits into text and flags, and puts both in the URL. While
// curl runs, stop_progress polls two atomic flags that can end the transfer. The reply's body is
// dropped; its status code decides between NetworkSuccess and NetworkFail, as UpdateTracking
// itself returns 0 either way.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// A stop or an ignition off ends a request the server holds, well before the time-out.
struct StopFlags {
    const std::atomic<int>* stop;
    const std::atomic<int>* off;
};
// curl calls this repeatedly during a transfer, even an idle one; a nonzero result makes
// curl_easy_perform return CURLE_ABORTED_BY_CALLBACK.
int stop_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const StopFlags* f = static_cast<const StopFlags*>(data);
    return f->stop->load() || f->off->load() ? 1 : 0;
}

const char* env_or_empty(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

// URL-encoded `text`; a value too long for its field goes out empty rather than cut.
std::string encoded(const char* text, int size) {
    std::string buf(size, '\0');
    if (!URLencode(text ? text : "", &buf[0], size)) return std::string();
    // Going through c_str() drops the zero padding after the text.
    return std::string(buf.c_str());
}
}  // namespace

unsigned CTramoThread::TrackingStatus() const {
    unsigned stat = mVideoLoss ? 1u : 0u;
    long long cards = mCardBits;
    // The first match wins, so one card flag at most is set: 0x05000000 gives 8, not 12, and 9
    // with video loss.
    if (cards & 0x00300000LL || cards & 0x00C00000LL)
        stat |= 2;
    else if (cards & 0x06000000LL)
        stat |= 8;
    else if (cards & 0x01000000LL)
        stat |= 4;
    return stat;
}

std::string CTramoThread::TrackingSentence(const st_DRV_FRAME_INFO& r) {
    const st_GPS& g = r.gps;
    double lat = g.dLatitude, lon = g.dLongitude;
    char body[256];
    // The signs become hemisphere letters, so -12.5 goes out as 12.5000,S. RMC speed is in knots:
    // a wSpeed of 100 prints as 54.0.
    snprintf(body, sizeof body, "GPRMC,%02d%02d%02d.%03d,%c,%.4f,%c,%.4f,%c,%.1f,%d.00,%02d%02d%02d,,", g.wHour,
             g.wMinute, g.wSecond, g.wMilliseconds, g.byStatus ? 'A' : 'V', fabs(lat), lat >= 0 ? 'N' : 'S',
             fabs(lon), lon >= 0 ? 'E' : 'W', (double)((float)g.wSpeed * 0.5399568f), g.wHeading, g.wDay % 100,
             g.wMonth % 100, g.wYear % 100);
    // The checksum is the XOR of the characters between '$' and '*', so both are added only
    // afterwards.
    unsigned char sum = 0;
    for (const char* p = body; *p; p++) sum ^= (unsigned char)*p;
    char sentence[300];
    snprintf(sentence, sizeof sentence, "$%s*%02X", body, sum);
    return sentence;
}

int CTramoThread::UpdateTracking() {
    st_DRV_FRAME_INFO cur;
    {
        // The lock covers just the copy, so it is not held during the request, which can last 30
        // seconds.
        CAutoLock hold(&mCurrentLock);
        memcpy(&cur, &mCurrent, sizeof cur);
    }
    unsigned stat = TrackingStatus();
    std::string sentence = TrackingSentence(cur);
    char url[8192];
    snprintf(url, sizeof url, "%s/gprmc/Data?account=%s&id=%s&device=%s&driver=%s&gprmc=%s&gsensor=%d,%d,%d&sysstat=0x%08x",
             mTrackingUrl, encoded(mTrackingAccount, 128).c_str(), encoded(env_or_empty("DR_ID"), 128).c_str(),
             encoded(env_or_empty("VEHICLE_ID"), 128).c_str(), encoded(env_or_empty("DRIVER_ID"), 128).c_str(),
             encoded(sentence.c_str(), 4096).c_str(), cur.g_x, cur.g_y, cur.g_z, stat);
    Notify(IPC_LOG_NETWORK_ACTIVE);
    // Without a handle the round counts as neither success nor failure.
    if (!mCurl) return 0;
    // A transfer kind of its own: nothing of the mail transfers stays on the handle, and
    // nothing of this one (credentials, time-out) is left for them (they reset it too).
    curl_easy_reset(mCurl);
    curl_easy_setopt(mCurl, CURLOPT_URL, url);
    curl_easy_setopt(mCurl, CURLOPT_TIMEOUT, 30L);
    // Keeps curl from using signals for time-outs, which is unsuitable in a threaded program.
    curl_easy_setopt(mCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(mCurl, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(mCurl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (mTrackingPassword && mTrackingPassword[0]) {
        curl_easy_setopt(mCurl, CURLOPT_USERNAME, mTrackingAccount ? mTrackingAccount : "");
        curl_easy_setopt(mCurl, CURLOPT_PASSWORD, mTrackingPassword);
        if (strncmp(mTrackingUrl, "https:", 6) != 0) {
            static bool warned = false;
            if (!warned) LOG_I("Warn tracking credentials sent without TLS\n");
            warned = true;
        }
    }
    const std::string ca = board_path(TRAMO_CA_BUNDLE);
    curl_easy_setopt(mCurl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(mCurl, CURLOPT_WRITEFUNCTION, discard_body);
    // The trace callback runs only while verbose is on.
    curl_easy_setopt(mCurl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(mCurl, CURLOPT_DEBUGFUNCTION, curl_trace_callback);
    const StopFlags flags = {&mCancel, &mOffRequested};
    curl_easy_setopt(mCurl, CURLOPT_XFERINFOFUNCTION, stop_progress);
    curl_easy_setopt(mCurl, CURLOPT_XFERINFODATA, &flags);
    // curl skips the progress callback unless this is 0; after the reset it is 1.
    curl_easy_setopt(mCurl, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(mCurl);
    // The flags' record lives on this stack only.
    curl_easy_setopt(mCurl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(mCurl, CURLOPT_XFERINFODATA, nullptr);
    // A requested stop is not counted as a network failure.
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        LOG_I("tracking stopped\n");
        return 0;
    }
    long code = 0;
    curl_easy_getinfo(mCurl, CURLINFO_RESPONSE_CODE, &code);
    dr_syslog_info("HTTP response = %ld\ncurl result = %d, %s\n", code, (int)rc, curl_easy_strerror(rc));
    // Only 200 is a success. Redirects are not followed, so a 302 counts as a failure.
    if (rc != CURLE_OK) {
        NetworkFail();
    } else if (code == 200) {
        NetworkSuccess();
    } else {
        NetworkFail();
        dr_syslog_info("invalid response code\n");
    }
    return 0;
}
