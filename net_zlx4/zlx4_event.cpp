// The application's event engine: event clips opened by the configured event bits of a
// recording second, the pre-event rings of pictures and sensor blocks, the flush of the rings
// into the open clip, and the recorder's e-call notices and snapshot requests.
#include <string.h>
#include <time.h>

#include "dbg.h"
#include "dr_log.h"
#include "net_event_notify.h"
#include "zlx4_app.h"

namespace {

// A bit is not taken again within this many seconds of the clip it opened.
constexpr long EVENT_HOLD_OFF_SECONDS = 60;
// Flushes in a row without progress after which an open clip ends anyway.
constexpr int FLUSH_WAIT_LIMIT = 3;
// Buffer use (percent of the budget) above which memory is reported.
constexpr double BUFFER_USAGE_REPORT = 70.0;

GstBuffer* copy_frame(const st_FRAME_INFO_V4* info, const char* data) {
    return gst_buffer_new_and_alloc_ptr(static_cast<int>(info->dwPayloadLength), data);
}

}  // namespace

void CZlx4App::TriggerEvents(long s, long long rising) {
    const int was_open = m_clip.IsEventMode();
    const long long word = rising & m_event_mask;
    for (int i = 0; i < 64; ++i) {
        const long long bit = static_cast<long long>(1ULL << i);
        if (!(word & bit)) continue;
        LOG_I("event trigger %016llx\n", static_cast<unsigned long long>(bit));
        // A second before the last clip's is the clock set back: no hold-off then, or the bit
        // would be ignored for as long as the clock went back.
        const long since = s - m_last_trigger[i];
        if (since >= 0 && since < EVENT_HOLD_OFF_SECONDS) {
            LOG_I("%016llx event IGN min dur is %ld\n", static_cast<unsigned long long>(bit), since);
            continue;
        }
        // A bit merged into a clip that was already open keeps its hold-off time.
        const int r = m_clip.EventTrigger(s, word);
        if (r == 1 || !was_open) m_last_trigger[i] = s;
    }
    if (!was_open && m_clip.IsEventMode()) TakePreEvent();
    SetDoneHold(m_clip.IsEventMode() || m_power_off);
}

void CZlx4App::SetDoneHold(bool hold) {
    // The stop releases the hold itself once its clip is closed.
    if (!m_uploader || m_exit_done || hold == m_done_held) return;
    m_done_held = hold;
    m_uploader->HoldDone(hold ? 1 : 0);
}

int CZlx4App::OnNewImage(st_FRAME_INFO_V4* info, char* data) {
    if (!m_boot_on || !info) return 0;
    GstBuffer* buffer = copy_frame(info, data);
    if (!buffer) return 0;
    if (m_uploader) m_uploader->UpdateVideo(info, buffer);
    OnUploadEventData(info, buffer);
    gst_buffer_unref(buffer);
    // Pictures come many times a second: the figures are read and logged at most once a second.
    if (gst_buffer_usage() > BUFFER_USAGE_REPORT) meminfo_refresh_step(&m_meminfo, m_mono_ms());
    return 0;
}

int CZlx4App::OnNewGSensor(st_FRAME_INFO_V4* info, char* data) {
    if (!m_boot_on || !info || !m_uploader || !m_uploader->IsUploadEventWithGvalue()) return 0;
    GstBuffer* buffer = copy_frame(info, data);
    if (!buffer) return 0;
    OnUploadEventData(info, buffer);
    gst_buffer_unref(buffer);
    return 0;
}

int CZlx4App::OnNewGyroSensor(st_FRAME_INFO_V4* info, char* data) { return OnNewGSensor(info, data); }

int CZlx4App::OnImage(st_FRAME_INFO_V4* info, char* data) {
    if (info) return OnNewImage(info, data);
    return OnUploadEventData(nullptr, nullptr);
}

int CZlx4App::OnUploadEventData(st_FRAME_INFO_V4* info, GstBuffer* buffer) {
    if (!info) {
        if (m_clip.Close() == 1 && m_uploader) m_uploader->CallEventTrigger();
        SetDoneHold(m_power_off);
        return 0;
    }
    switch (info->byRecordType) {
        case CLIP_RECORD_GSENSOR: m_rings[2].AddTail(info, buffer); break;
        case CLIP_RECORD_GYRO: m_rings[3].AddTail(info, buffer); break;
        case CLIP_RECORD_PICTURE:
            // Only the two picture rings take pictures: a channel above 1 would land in a sensor ring.
            if (info->byChannel < 2)
                m_rings[info->byChannel].AddTail(info, buffer);
            else
                LOG_E("picture of channel %d not queued\n", info->byChannel);
            break;
        default: LOG_E("Unknown MediaType : %d\n", info->byRecordType); break;
    }
    const int r = FlushQueue();
    SetDoneHold(m_clip.IsEventMode() || m_power_off);
    return r;
}

int CZlx4App::FlushQueue() {
    for (;;) {
        if (!m_clip.IsEventMode()) return 0;
        int progress = 0;
        for (CStreamQueue& ring : m_rings) {
            st_FRAME_INFO_V4* head = ring.Head();
            if (!head) continue;
            const int r = m_clip.WriteVideo(head, ring.HeadBuffer());
            if (r == 0) {
                ring.RemoveHead();
                ++progress;
            } else if (r == -2) {
                // The clock was set back: the clip ends here and the frame waits for the next.
                LOG_I("event clip %ld ended at frame time %u (clock set back)\n", m_clip.EventTime(), head->dwTime);
                if (m_clip.Close() == 1 && m_uploader) m_uploader->CallEventTrigger();
                m_flush_wait = 0;
                return 0;
            }
        }
        if (progress) {
            m_flush_wait = 0;
            continue;
        }
        // Each ring in use holds a frame past the window (a ring not made counts as holding one):
        // nothing more can come for this clip.
        int all_waiting = 1;
        for (CStreamQueue& ring : m_rings)
            if (ring.GetCount() == 0) all_waiting = 0;
        if (m_flush_wait > FLUSH_WAIT_LIMIT || all_waiting) {
            if (m_clip.Close() == 1 && m_uploader) m_uploader->CallEventTrigger();
            if (m_flush_wait > FLUSH_WAIT_LIMIT)
                LOG_I("Event Timeout %d, %d, %d, %d\n", m_rings[0].GetCount(), m_rings[1].GetCount(),
                      m_rings[2].GetCount(), m_rings[3].GetCount());
            m_flush_wait = 0;
        } else {
            ++m_flush_wait;
        }
        return 0;
    }
}

void CZlx4App::TakePreEvent() {
    // What the rings hold now came before the open: the frames of the window go into the clip,
    // older ones are dropped. A frame stamped past the window at the open can only be one from
    // before the clock was set back: it is dropped too, or the ring would stop at it with the
    // clip's frames behind it and the clip would end empty.
    for (CStreamQueue& ring : m_rings) {
        int stale = 0;
        while (st_FRAME_INFO_V4* head = ring.Head()) {
            const int r = m_clip.WriteVideo(head, ring.HeadBuffer());
            if (r == -1) {
                ++stale;
            } else if (r != 0) {
                break;
            }
            ring.RemoveHead();
        }
        if (stale)
            LOG_I("event clip %ld: %d frames stamped past its window dropped\n", m_clip.EventTime(), stale);
    }
    m_clip.PreEventTaken();
}

int CZlx4App::OnCmdSnapShot() {
    LOG_T("CZlx4App::OnCmdSnapShot called!!\n");
    if (m_uploader) m_uploader->CallNewSnapshot();
    return 0;
}

int CZlx4App::OnNetEventNotify(_net_event_notify_t* notice) {
    if (!notice) return 0;
    if (!m_setting.NET_UPLOAD_NOTIFY_ECALL) {
        LOG_I("Skip UploadNotify(NetEventNotify)\n");
        return 0;
    }
    const time_t tt = static_cast<time_t>(notice->time);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    localtime_r(&tt, &tm);
    const st_GPS& gps = notice->gps;
    LOG_I("NetEventNotify info(%04X) type(%04x), time(%04d/%02d/%02d %02d:%02d:%02d GPS(%d,gps_ts(%02d:%02d:%02d), "
          "LAT(%f) Lon(%f)), GSNR(%d,%d,%d)\n",
          notice->info, notice->type, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          gps.byStatus, gps.wHour, gps.wMinute, gps.wSecond, gps.dLatitude, gps.dLongitude, notice->gx, notice->gy,
          notice->gz);
    if (m_uploader)
        m_uploader->CallEventNotify(static_cast<long>(notice->time), static_cast<long>(notice->msec),
                                    static_cast<int>(notice->type), gps.byStatus, gps.dLatitude, gps.dLongitude,
                                    gps.wSpeed, notice->gx, notice->gy, notice->gz);
    PruneWorkFiles();
    return 0;
}
