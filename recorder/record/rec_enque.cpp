/*
 * Turns video frames, audio blocks and G-sensor and gyro blocks into frame records and files them
 * in the recording queues. Each entry checks its input, fills the record head, then the status
 * block, and passes record and data to enque, which picks the queues by record mode. Pictures and
 * sensor blocks may also go to the network program, before the load checks. Under load the video
 * governor drops frames and leaves a step with its time behind, which makes the audio and sensor
 * entries refuse their blocks for a short while.
 */
#include "rec_enque.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>

#include "dr_log.h"
#include "global_data.h"
#include "ipc.h"
#include "record_ctrl.h"
#include "record_queue.h"
#include "state_services.h"
#include "system_config.h"
#include "watchdog.h"

static_assert(sizeof(st_GPS) == MDT_GPS_SIZE, "the GPS record is copied whole into the frame record");

namespace {

// Above this size a frame is logged but still handled as usual.
constexpr int VIDEO_SIZE_WARN = 256000;
constexpr int STEP_EXPIRY_SEC = 2;  // a rate-control step older than this (frame time) is stale

// Governor state: written by the video entry only, read by every entry.
std::atomic<int> s_skip{0};
// Frame time at which skipping began; it is not moved while skipping lasts, so the minimum hold
// counts from the start.
std::atomic<long> s_skip_start{0};
// The three log stamps hold the frame second last logged, -1 for none yet, so each message appears
// once per frame second.
std::atomic<long> s_log_sec_only_i{-1};
std::atomic<long> s_log_sec_gst_full{-1};
std::atomic<long> s_log_sec_mem_full{-1};
// 1 after a video frame was dropped with a level above 90, back to 0 when a frame passes the whole
// governor. Frames dropped earlier in the governor leave it as it is, which is why its time is
// kept and checked for age.
std::atomic<int> s_rate_control_step{0};
std::atomic<long> s_rate_control_sec{0};

// Panic audio filter (audio thread only).
std::atomic<int> s_aud_active{0};
std::atomic<long> s_aud_active_time{0};

// The video-loss word remembered by the last status block (last writer wins).
std::atomic<uint8_t> s_prev_video_loss{0};

// Lateness counters, one producer per type.
constexpr int ENQUE_TYPES = 4;
// Late frames of each type since the last report.
std::atomic<int> s_late_count[ENQUE_TYPES];
std::atomic<long> s_late_report_sec[ENQUE_TYPES];

// Drop paths log at most once a second.
bool once_a_second(std::atomic<time_t>* last) {
    const time_t now = time(nullptr);
    // The exchange hands back the previous second in one step, so of two callers in the same
    // second just one sees a change and logs.
    return last->exchange(now) != now;
}
std::atomic<time_t> s_bad_video_log{0};
std::atomic<time_t> s_bad_audio_log{0};

// Clears the whole record first, so it must run before enque_fill_status and before any other
// field is set; fields nobody sets stay zero.
void put_head(st_FRAME_INFO_V4* f, uint8_t record_type, uint32_t length, time_t sec, uint16_t ms) {
    memset(f, 0, sizeof(*f));
    f->dwStructId = MDT_ID_FRAME_INFO;
    f->byVersion = MDT_FRAME_INFO_VERSION;
    f->byRecordType = record_type;
    f->dwPayloadOffset = 0;
    f->dwPayloadLength = length;
    f->dwTime = (uint32_t)sec;
    const mdt_zone_t z = mdt_local_zone(sec);
    f->sUtcOffset = z.utc_minutes;
    f->byDst = z.dst;
    f->wMillisec = ms;
}

// Zero until the global data exists. A pending SD-off request keeps the intake open even when the
// record status is 0.
int recording_accepts() {
    if (!gbl) return 0;
    return GetGlobalSystem()->GetRecordStatus() != 0 || GetGlobalStatus()->GetVantileSDOffRequest() != 0;
}

// The 0 given before the global data exists matches none of the service branches in video_enque.
int net_service_type() {
    return gbl ? GetGlobalRegister()->net_service_type.load() : 0;
}

void clock_text(time_t t, char* out, size_t size) {
    struct tm tmv;
    if (!localtime_r(&t, &tmv)) memset(&tmv, 0, sizeof(tmv));
    snprintf(out, size, "%02d:%02d:%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

// One queue add of a video frame: a reference of its own, given back when the add fails.
void add_video(_CORE_QUEUE* q, st_FRAME_INFO_V4* frame, GstBuffer* buffer) {
    if (!q) return;
    // The reference is taken before the add, so an entry already owns one when a reader can see
    // it. What the queue is given is the pointer, sizeof(buffer) bytes, not the picture.
    gst_buffer_ref(buffer);
    if (!rec_queue_add_tail(q, frame, &buffer, (int)sizeof(buffer))) gst_buffer_unref(buffer);
}

// The sensor frame's one or both record-mode queues plus, for the fleet uploader, the network one.
void add_by_mode(int mode, _CORE_QUEUE* normal, _CORE_QUEUE* event, _CORE_QUEUE* net, st_FRAME_INFO_V4* frame,
                 const char* data, int len) {
    // Mode 1 files to normal, 2 to event, 3 and 4 to both; any other mode files to neither. The
    // network queue does not depend on the mode.
    if (mode == 1 || mode == 3 || mode == 4) rec_queue_add_tail(normal, frame, data, len);
    if (mode == 2 || mode == 3 || mode == 4) rec_queue_add_tail(event, frame, data, len);
    if (net && state_net_zlx_enable()) rec_queue_add_tail(net, frame, data, len);
}

// Interleaves the three axes as x, y, z of 16 bits each, six bytes a sample: sample 2 starts at
// byte 12. The payload must have room for MDT_SENSOR_UNITS such groups.
void copy_samples(uint8_t* payload, const int16_t* x, const int16_t* y, const int16_t* z) {
    for (int i = 0; i < MDT_SENSOR_UNITS; ++i) {
        const int16_t s[3] = {x[i], y[i], z[i]};
        memcpy(payload + i * 6, s, sizeof(s));
    }
}

// Used memory leaves out the inactive part, as in enque_mem_usage, so the logged megabytes match
// the logged percentage.
void mem_mb(const memStat& ms, double* t, double* f, double* in, double* u) {
    *t = ms.mem_total / 1024.0;
    *f = ms.mem_free / 1024.0;
    *in = ms.inactive / 1024.0;
    *u = (ms.mem_total - ms.mem_free - ms.inactive) / 1024.0;
}

}  // namespace

// Inactive memory counts as available: total 1000, free 100 and inactive 300 give 60 percent. A
// total of 0 or less gives 0, which the governor reads as no memory pressure.
double enque_mem_usage(const memStat& ms) {
    if (ms.mem_total <= 0) return 0.0;
    return (double)(ms.mem_total - ms.mem_free - ms.inactive) * 100.0 / (double)ms.mem_total;
}

int enque_rate_control_step() {
    return s_rate_control_step.load();
}
int enque_governor_skipping() {
    return s_skip.load();
}

// Fields are cleared one after another, so an entry running meanwhile can meet a mix of old and
// new values. The stamps of the refusal logs are not touched.
void enque_reset_state() {
    s_skip = 0;
    s_skip_start = 0;
    s_log_sec_only_i = -1;
    s_log_sec_gst_full = -1;
    s_log_sec_mem_full = -1;
    s_rate_control_step = 0;
    s_rate_control_sec = 0;
    s_aud_active = 0;
    s_aud_active_time = 0;
    s_prev_video_loss = 0;
    for (int i = 0; i < ENQUE_TYPES; ++i) {
        s_late_count[i] = 0;
        s_late_report_sec[i] = 0;
    }
}

// Copies the current vehicle and sensor state into the record and returns the status bits it also
// stores there. Without global data the record stays as put_head left it and the result is 0.
uint16_t enque_fill_status(st_FRAME_INFO_V4* f) {
    if (!gbl) return 0;
    CGlobalCurData* cd = GetGlobalCurData();
    st_GPS gps;
    cd->GetGPSValue(&gps);
    memcpy(f->gps, &gps, sizeof(gps));
    st_GSNR_Value g;
    cd->GetGSNRValue(&g);
    f->sGx = g.x;
    f->sGy = g.y;
    f->sGz = g.z;
    f->wEventBits = 0;  // the event writers fill them
    // Read once into locals, so the stored field and the status bit derived from it agree even if
    // the value changes meanwhile.
    const uint16_t motion = (uint16_t)cd->GetMotionChannel();
    const uint8_t signal = cd->GetCarSignal();
    const uint16_t alarm_in = cd->GetAlarmIn();
    const uint16_t video_loss = (uint16_t)cd->GetVideoLoss();
    f->wMotionChannel = motion;
    f->byCarSignal = signal;
    f->wCarSpeed = (uint16_t)cd->GetCarSpeed();
    f->wAlarmIn = alarm_in;
    f->wAlarmOut = cd->GetAlarmOut();
    f->wVideoLoss = video_loss;
    f->wRPM = (uint16_t)cd->GetRPM();
    st_GYRO_Value gy;
    cd->GetGYROValue(&gy);
    f->sGyroX = gy.x;
    f->sGyroY = gy.y;
    f->sGyroZ = gy.z;

    uint16_t flags = 0;
    if (motion) flags |= MDT_STATUS_MOTION;
    if (alarm_in) flags |= MDT_STATUS_ALARMIN;
    if (signal) flags |= MDT_STATUS_SIGNAL;
    // These three values are merged unshifted, so the getters must return ready status bits rather
    // than a plain yes or no.
    flags |= (uint16_t)cd->GetGSNRTrig();
    flags |= (uint16_t)cd->GetPanicBTNTrig();
    flags |= (uint16_t)cd->GetContDrvTrig();
    if (cd->GetSpeedOver1()) flags |= MDT_STATUS_SPEED1;
    // The bit marks a change since the last status block of any entry, not the loss itself: when
    // the word goes from 0 to 2, the first block to see it carries the bit and the next one with 2
    // does not.
    const uint8_t prev = s_prev_video_loss.exchange((uint8_t)video_loss);
    if (video_loss != prev) flags |= MDT_STATUS_VIDEO_LOSS;
    if (cd->GetParkingMode()) flags |= MDT_STATUS_PARKING;
    if (cd->GetSpeedOver2()) flags |= MDT_STATUS_SPEED2;
    f->wStatusBits = flags;
    return flags;
}

// Returns 0 to keep the frame and -1 to drop it. Any level above 85 starts key-frame-only mode,
// which ends after at least ten seconds with all levels at 80 or less; the gap between the limits
// stops it from flapping. Above 90 in buffer or memory use, key frames are dropped too.
int enque_video_governor(long frame_sec, int key_frame, double gst, double mem, const memStat& ms) {
    if (!s_skip.load()) {
        if (gst > 85 || check_record_queue_rate_over(85) || mem > 85) {
            s_skip = 1;
            s_skip_start = frame_sec;
            LOG_D(
                "VIDEO MANAGE[0] START Skip P-frame : GST:%3.1f %% / 85, MEM:%.2f %% / 85, dirty %d, "
                "writeback %d\n",
                gst, mem, ms.dirty, ms.writeback);
            check_record_queue_rate();
            print_thread_wdt_update_count((time_t)frame_sec);
            // The frame that trips the limit is already subject to the skip; a key frame goes on
            // to the check against 90.
            if (!key_frame) return -1;
        }
    } else {
        // The absolute difference lets the hold also end when the clock was set back by ten
        // seconds or more.
        if (labs(frame_sec - s_skip_start.load()) > 9 && gst <= 80 && check_record_queue_rate_under(80) &&
            mem <= 80) {
            LOG_D("VIDEO MANAGE[2] All frame : GST:%3.1f %% / 80, MEM:%.2f %% / 80, dirty %d, writeback %d\n",
                  gst, mem, ms.dirty, ms.writeback);
            check_record_queue_rate();
            print_thread_wdt_update_count((time_t)frame_sec);
            s_skip = 0;
        } else {
            if (s_log_sec_only_i.exchange(frame_sec) != frame_sec) {
                LOG_D("VIDEO MANAGE[1] Only I-frame : GST:%3.1f %%, MEM:%.2f %%, dirty %d, writeback %d\n",
                      gst, mem, ms.dirty, ms.writeback);
                check_record_queue_rate();
                print_thread_wdt_update_count((time_t)frame_sec);
            }
            if (!key_frame) return -1;
        }
    }
    double t, f, in, u;
    // Time and step are renewed at each dropped frame, so the sensor entries keep refusing for as
    // long as this goes on.
    if (gst > 90) {
        s_rate_control_sec = frame_sec;
        s_rate_control_step = 1;
        if (s_log_sec_gst_full.exchange(frame_sec) != frame_sec) {
            mem_mb(ms, &t, &f, &in, &u);
            LOG_D(
                "gst_buffer_usage Full (drop all frame) : GST:%3.1f %%, MEM:%.2f %% "
                "(T:%.1fMB,F:%.1fMB,I:%.1fMB,U:%.3fMB), Dirty:%dkB,WriteBack:%dkB\n",
                gst, mem, t, f, in, u, ms.dirty, ms.writeback);
        }
        return -1;
    }
    if (mem > 90) {
        s_rate_control_sec = frame_sec;
        s_rate_control_step = 1;
        if (s_log_sec_mem_full.exchange(frame_sec) != frame_sec) {
            mem_mb(ms, &t, &f, &in, &u);
            LOG_D(
                "memusage Full (drop all frame) : GST:%3.1f %%, MEM:%.2f %% "
                "(T:%.1fMB,F:%.1fMB,I:%.1fMB,U:%.3fMB), Dirty:%dkB,WriteBack:%dkB\n",
                gst, mem, t, f, in, u, ms.dirty, ms.writeback);
        }
        return -1;
    }
    // Reached only by a frame that is kept, so it ends the refusal of audio and sensor blocks at
    // once.
    s_rate_control_step = 0;
    return 0;
}

// The step counts while the block's time is within two seconds of the last full drop on either
// side: after a drop at second 100, blocks of 98 to 102 are refused and 103 is accepted, provided
// buffer use is below 90.
int enque_sensor_refused(long frame_sec, double gst) {
    if (gst >= 90) return 1;
    if (s_rate_control_step.load() > 0 && labs(frame_sec - s_rate_control_sec.load()) <= STEP_EXPIRY_SEC)
        return 1;
    return 0;
}

// Returns 1 when the frame was handed to enque, and -1 when it was refused, dropped by the
// governor or sent to the network program alone.
int video_enque(int, _st_VideoBuffer* vb) {
    if (!recording_accepts()) return -1;
    if (!vb || !vb->buffer || vb->size < 0 || vb->size > vb->buffer->size) {
        // The record's length is what readers copy from the buffer: never more than it holds.
        if (once_a_second(&s_bad_video_log))
            LOG_D("video frame refused: size %d, buffer %d\n", vb ? vb->size : -1,
                  (vb && vb->buffer) ? vb->buffer->size : -1);
        return -1;
    }
    const int key = vb->key_frame != 0;
    uint8_t frame_type = MDT_FRAME_NONE;
    if (vb->stream_kind == MDT_STREAM_H264)
        frame_type = key ? MDT_FRAME_H264_KEY : MDT_FRAME_H264_OTHER;
    else if (vb->stream_kind == MDT_STREAM_JPEG)
        frame_type = MDT_FRAME_JPEG;
    uint16_t ms = (uint16_t)(vb->microseconds / 1000);
    // With the setting on, a key frame is stamped at the full second; other frames keep their
    // milliseconds.
    if (frame_type == MDT_FRAME_H264_KEY && record_timestamp_modify_Get_enable()) ms = 0;

    st_FRAME_INFO_V4 rec;
    put_head(&rec, MDT_REC_VIDEO, (uint32_t)vb->size, (time_t)vb->seconds, ms);
    rec.byStreamKind = (uint8_t)vb->stream_kind;
    rec.byChannel = (uint8_t)vb->channel;
    rec.byFrameType = frame_type;
    rec.wWidth = (uint16_t)vb->width;
    rec.wHeight = (uint16_t)vb->height;
    // Must come before the sends below, since the record travels as the header of the picture.
    enque_fill_status(&rec);
    rec.byUnits = 1;
    if (vb->size > VIDEO_SIZE_WARN) LOG_D_RED("video raw-data size too big(%d)", vb->size);

    const unsigned char* picture = vb->buffer->data;
    const int net = net_service_type();
    const bool picture_frame = frame_type == MDT_FRAME_JPEG || frame_type == MDT_FRAME_H264_KEY;
    // For these service types key frames of any channel are sent and then recorded as well. The
    // governor runs later, so a picture goes out even if its frame is then dropped from recording.
    if (net == 1 || net == 3 || net == 5) {
        if (frame_type == MDT_FRAME_H264_KEY)
            ipc_send(ipc_new_image, &rec, MDT_FRAME_INFO_SIZE, picture, vb->size);
    } else if (net == 2) {
        // Channel 2 pictures go to the network program alone, renumbered to channel 0, and the
        // return keeps them out of the recording queues.
        if (picture_frame && vb->channel == 2) {
            rec.byChannel = 0;
            ipc_send(ipc_new_image, &rec, MDT_FRAME_INFO_SIZE, picture, vb->size);
            return -1;
        }
    } else if (net == 4) {
        if (picture_frame && (vb->channel == 2 || vb->channel == 3)) {
            // Channels 2 and 3 become 0 and 1 for the receiver. Other frames of these channels go
            // on, but enque has no queue for them.
            rec.byChannel = (uint8_t)(vb->channel - 2);
            ipc_send(ipc_new_image, &rec, MDT_FRAME_INFO_SIZE, picture, vb->size);
            return -1;
        }
    }

    // With the setting off no video frame is dropped for load, and the step that holds back audio
    // and sensor blocks is not raised.
    if (SYS.usr_cfg.record_control) {
        memStat snap;
        get_meminfo2(&snap);
        if (enque_video_governor(vb->seconds, key, gst_buffer_usage(), enque_mem_usage(snap), snap) < 0)
            return -1;
    }
    // The argument is the buffer pointer itself, cast, not its address or the picture; enque casts
    // it back and takes references of its own.
    enque(ENQUE_VIDEO, &rec, reinterpret_cast<char*>(vb->buffer), (int)sizeof(GstBuffer*));
    return 1;
}

int audio_enque(int, _st_AudioBuffer* ab) {
    if (!recording_accepts()) return -1;
    if (!ab || ab->size < 0 || (ab->size > 0 && !ab->data)) {
        if (once_a_second(&s_bad_audio_log)) LOG_D("audio block refused: size %d\n", ab ? ab->size : -1);
        return -1;
    }
    st_FRAME_INFO_V4 rec;
    put_head(&rec, MDT_REC_AUDIO, (uint32_t)ab->size, (time_t)ab->seconds,
             (uint16_t)(ab->microseconds / 1000));
    rec.byStreamKind = MDT_STREAM_AUDIO;
    rec.byChannel = (uint8_t)ab->channel;
    enque_fill_status(&rec);
    rec.byUnits = 1;

    GlobalRegister* reg = GetGlobalRegister();
    // With panic-only audio, blocks count just inside the window that starts at the filter time.
    // For start 100 and duration 30, seconds 100 to 129 pass and 130 closes the window.
    if (reg->record_type.load() == 1 && SYS.usr_cfg.record_aud_bypanic == 1) {
        CGlobalCurData* cd = GetGlobalCurData();
        const long start = cd->GetRecordAudioFilterTime();
        const long duration = SYS.usr_cfg.record_aud_filter_time;
        const long sec = ab->seconds;
        if (start <= 0 || duration <= 0) {
            s_aud_active = 0;
            return -1;
        }
        if (sec < start || sec >= start + duration) {
            // Only an active window ends here: a block stamped just before the press must not
            // cancel the panic recording that has not begun yet.
            if (s_aud_active.load()) {
                char from[16], to[16];
                const long since = s_aud_active_time.load();
                clock_text((time_t)since, from, sizeof(from));
                clock_text((time_t)sec, to, sizeof(to));
                LOG_T("audio enque stop %s ~ %s(%ldsec)\n", from, to, sec - since);
                s_aud_active = 0;
                // A start of 0 makes the check above refuse further blocks until a new start time
                // is set.
                cd->SetRecordAudioFilterTime(0);
            }
            return -1;
        }
        if (!s_aud_active.load()) {
            char at[16];
            clock_text((time_t)sec, at, sizeof(at));
            s_aud_active_time = sec;
            LOG_T("audio enque start %s\n", at);
            s_aud_active = 1;
        }
    }
    // Checked after the window handling, so the window opens and closes on time even while blocks
    // are refused for load.
    if (enque_sensor_refused(ab->seconds, gst_buffer_usage())) return -1;
    enque(ENQUE_AUDIO, &rec, reinterpret_cast<char*>(ab->data), ab->size);
    return 1;
}

// Returns the status bits, 0 to 65535, so they cannot be mistaken for the -1 of a null or refused
// block. The driving-packet builder takes this result as its flags.
int gsnr_enque(int, st_GsnrData10Hz_5P* block) {
    if (!block) return -1;
    st_FRAME_INFO_V4 rec;
    put_head(&rec, MDT_REC_GSNR, MDT_SENSOR_PAYLOAD, (time_t)block->ts[0].sec,
             (uint16_t)(block->ts[0].usec / 1000));
    // Filled before the recording check, because the caller gets the bits even while recording is
    // off.
    const uint16_t flags = enque_fill_status(&rec);
    rec.byUnits = MDT_SENSOR_UNITS;
    uint8_t payload[MDT_SENSOR_PAYLOAD];
    copy_samples(payload, block->X, block->Y, block->Z);
    if (!recording_accepts()) return flags;
    // Once the network program has ended every send fails: one line an interval, not each.
    static CLogRepeat send_rep;
    if (ipc_send(ipc_new_sensor, &rec, MDT_FRAME_INFO_SIZE, payload, MDT_SENSOR_PAYLOAD) < 0)
        LOG_REPEAT(send_rep, LOG_D, "gsnr IPC send error\n");
    else
        LOG_REPEAT_END(send_rep, LOG_D, "gsnr IPC send ok again\n");
    // Comes after the send, so load keeps a block out of the recording queues but not from the
    // network program.
    if (enque_sensor_refused((long)block->ts[0].sec, gst_buffer_usage())) return -1;
    enque(ENQUE_GSNR, &rec, reinterpret_cast<char*>(payload), MDT_SENSOR_PAYLOAD);
    return flags;
}

// Unlike gsnr_enque it gives -1 while recording is off and 1, not the status bits, on success.
// Both send under the same message id; the record type tells the blocks apart.
int gyro_enque(int, GyroData10Hz* block) {
    if (!block || !recording_accepts()) return -1;
    st_FRAME_INFO_V4 rec;
    put_head(&rec, MDT_REC_GYRO, MDT_SENSOR_PAYLOAD, (time_t)block->ts[0].sec,
             (uint16_t)(block->ts[0].usec / 1000));
    enque_fill_status(&rec);
    rec.byUnits = MDT_SENSOR_UNITS;
    uint8_t payload[MDT_SENSOR_PAYLOAD];
    copy_samples(payload, block->X, block->Y, block->Z);
    static CLogRepeat send_rep;
    if (ipc_send(ipc_new_sensor, &rec, MDT_FRAME_INFO_SIZE, payload, MDT_SENSOR_PAYLOAD) < 0)
        LOG_REPEAT(send_rep, LOG_D, "gyro IPC send error\n");
    else
        LOG_REPEAT_END(send_rep, LOG_D, "gyro IPC send ok again\n");
    if (enque_sensor_refused((long)block->ts[0].sec, gst_buffer_usage())) return -1;
    enque(ENQUE_GYRO, &rec, reinterpret_cast<char*>(payload), MDT_SENSOR_PAYLOAD);
    return 1;
}

// Returns 1 even when no queue took the frame. The mode is read once, so one frame is filed by a
// single mode throughout.
int enque(int type, st_FRAME_INFO_V4* frame, char* data, int len) {
    const int mode = record_Get_record_mode();
    enque_dbg_timegap(type, frame, 300);
    switch (type) {
        case ENQUE_VIDEO: {
            const int ch = frame->byChannel;
            if (ch > 7) dr_log_printf("channel error ! ch = %d\n", ch);
            // Only channels 0 and 1 go to video queues; the others are dropped here, those above 7
            // with a log line.
            if (ch > 1) break;
            GstBuffer* buffer = reinterpret_cast<GstBuffer*>(data);
            if (!buffer) break;
            const bool key = frame->byFrameType == MDT_FRAME_H264_KEY;
            // In mode 3 the normal queue gets key frames alone while the event queue gets every
            // frame; in mode 4 both get all of them.
            if (mode == 1 || mode == 4 || (mode == 3 && key))
                add_video(rec_video_queue(ch, REC_DIR_NORMAL), frame, buffer);
            if (mode == 2 || mode == 3 || mode == 4)
                add_video(rec_video_queue(ch, REC_DIR_EVENT), frame, buffer);
            // The network queue takes key frames of channel 0 whatever the record mode is.
            if (ch == 0 && key && state_net_zlx_enable())
                add_video(rec_video_queue(0, REC_DIR_NETWORK), frame, buffer);
            break;
        }
        case ENQUE_AUDIO:
            if (frame->byChannel != 0) break;  // only channel 0 has audio queues
            add_by_mode(mode, rec_sensor_queue(REC_Q_AUDIO_NORMAL), rec_sensor_queue(REC_Q_AUDIO_EVENT),
                        nullptr, frame, data, len);
            break;
        case ENQUE_GSNR:
            add_by_mode(mode, rec_sensor_queue(REC_Q_GSNR_NORMAL), rec_sensor_queue(REC_Q_GSNR_EVENT),
                        rec_sensor_queue(REC_Q_GSNR_NET), frame, data, len);
            break;
        case ENQUE_GYRO:
            add_by_mode(mode, rec_sensor_queue(REC_Q_GYRO_NORMAL), rec_sensor_queue(REC_Q_GYRO_EVENT),
                        rec_sensor_queue(REC_Q_GYRO_NET), frame, data, len);
            break;
        default:
            LOG_D("frame type error !!!: 0x%X\n", (unsigned)type);
            break;
    }
    return 1;
}

// Returns how late the frame is in milliseconds when that exceeds the limit, else 0. With limit
// 300, a frame stamped 12.500 and handled at 12.900 gives 400 and is counted.
long long enque_dbg_timegap(int type, const st_FRAME_INFO_V4* frame, int limit_ms) {
    if (type < 0 || type >= ENQUE_TYPES || !frame) return 0;
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Widened before multiplying, since seconds times 1000 do not fit in 32 bits.
    const long long now_ms = (long long)now.tv_sec * 1000 + now.tv_usec / 1000;
    const long long gap = now_ms - ((long long)frame->dwTime * 1000 + frame->wMillisec);
    if (gap > limit_ms) {
        s_late_count[type]++;
        return gap;
    }
    // Reached by frames that are on time, so a run of late ones is summed up in one line after it
    // ends; the gap printed is that of the present frame.
    const int count = s_late_count[type].load();
    if (count > 0 && now.tv_sec - s_late_report_sec[type].load() >= 1) {
        struct tm tmv;
        const time_t t = (time_t)frame->dwTime;
        if (!localtime_r(&t, &tmv)) memset(&tmv, 0, sizeof(tmv));
        LOG_D("enque type[%d] %dea, frm time %02d:%02d:%02d.%03d, gap(system - frm) %lld msec\n", type, count,
              tmv.tm_hour, tmv.tm_min, tmv.tm_sec, (int)frame->wMillisec, gap);
        s_late_report_sec[type] = now.tv_sec;
        s_late_count[type] = 0;
    }
    return 0;
}
