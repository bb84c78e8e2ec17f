/*
 * Owns one audio handle and a context of four video channel handles, builds the capture pipelines
 * from them, and turns what the pipelines deliver into records for the recording engine. For video
 * the context is cleared first, then the enabled channels are filled in, then the pipelines are
 * made, connected, prepared and played; finalizing stops and destroys them. A callback gets its
 * handle back as the user pointer, counts the arrival for the data check, keeps the statistics and
 * passes a record to the current sink. The handles are plain static data without a lock; just the
 * two sink pointers are atomic.
 */
#include "encoder_glue.h"

#include <fcntl.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "audio_pipeline.h"
#include "board.h"
#include "dr_log.h"
#include "encoder.h"
#include "global_data.h"
#include "global_status.h"
#include "model.h"
#include "rec_enque.h"
#include "stopwatch.h"
#include "system_config.h"
#include "ticodec.h"
#include "video_pipeline.h"
#include "watchdog.h"

// The one audio handle. gst_audio_enc_init clears it whole, pipeline pointer included, so a
// running pipeline has to go through gst_audio_enc_finalize before the next init.
_st_AUDIO_HANDLE audioHandle;

namespace {

// The index into handle[] is the channel number, and also the id used for the data watchdog and
// the arrival count. `initialized` guards the pipeline making and the bit-rate switch, which
// return -1 until the context is set up.
struct st_VIDEO_CONTEXT {
    int initialized;
    int tv_out;
    int live_channel;  // 0 front, 1 rear
    int video_std;     // 0 NTSC, 1 PAL
    st_VIDEO_HANDLE handle[4];
};
st_VIDEO_CONTEXT g_video;

// Atomic because the callbacks load them per frame while gst_enc_set_sinks may swap them.
std::atomic<gst_video_sink_t> g_video_sink{video_enque};
std::atomic<gst_audio_sink_t> g_audio_sink{audio_enque};

// Indexed by channel, so the order must stay that of handle[]: 0 and 1 H.264, 2 and 3 pictures,
// front before rear.
const PipeLineCallback kVideoCallbacks[4] = {
    on_new_buffer_from_source_front_h264, on_new_buffer_from_source_rear_h264,
    on_new_buffer_from_source_front_image, on_new_buffer_from_source_rear_image};

// The rear input's capture mode is a board entry; written as a file, never through a shell.
void write_board_entry(const char* path, const char* value) {
    // No O_CREAT: a board without this entry gives a logged failure instead of a stray new file.
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = bsp_open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        LOG_D("cannot open %s\n", path);
        return;
    }
    if (bsp_write(fd, value, strlen(value)) < 0) LOG_D("cannot write %s\n", path);
    bsp_close(fd);
}

// The live view hook; a TV-out view is not settled, so it takes no action.
void live_view_hook(st_VIDEO_HANDLE*, int) {}

// Per-channel statistics, logged once a minute of capture time.
void video_statistics(st_VIDEO_HANDLE* h, int size, int key, int sec) {
    // Counting starts at a key frame, so the first window opens on a complete picture; earlier
    // frames are left out of the figures.
    if (!h->stat_started) {
        if (!key) return;
        dr_log_printf("codec status:video%d statistics start..\n", h->num);
        h->stat_started = 1;
        h->stat_start_sec = sec;
        h->stat_count = 1;
        h->stat_bytes = size;
        return;
    }
    int elapsed = sec - h->stat_start_sec;
    // The window closes on the first frame 60 s or more after its start, so the divisions below
    // never see zero. That closing frame is not in the logged figures; it opens the next window
    // with a count of 1.
    if (elapsed > 59) {
        // Whole KB per second: 45,000,000 bytes in 60 s are 43945 KB, thus 732 KB/s. Times 8 that
        // is 5856, above 1024, so the log shows 5.72Mbps; smaller rates are shown in Kbps.
        int kbps = (int)((h->stat_bytes / 1024) / elapsed);
        double fps = (double)(h->stat_count / elapsed);
        if (kbps * 8 > 1024)
            dr_log_printf("codec status: video%d time %dsec, count %d, %.2ffps, size %dKB/sec(%.2fMbps)\n", h->num,
                          elapsed, h->stat_count, fps, kbps, kbps * 8 / 1024.0);
        else
            dr_log_printf("codec status: video%d time %dsec, count %d, %.2ffps, size %dKB/sec(%.2fKbps)\n", h->num,
                          elapsed, h->stat_count, fps, kbps, (double)(kbps * 8));
        h->stat_start_sec = sec;
        h->stat_count = 1;
        h->stat_bytes = size;
    } else {
        h->stat_count++;
        h->stat_bytes += size;
    }
}

// The record only points to the buffer and takes no reference of its own; enqueue() drops the
// callback's reference once the sink has returned.
void fill_record(_st_VideoBuffer* rec, st_VIDEO_HANDLE* h, const kv_enc_frame_info* info, int size,
                 GstBuffer* buffer) {
    // Fields not set below reach the engine as zero, not as stack leftovers.
    memset(rec, 0, sizeof(*rec));
    rec->stream_kind = h->codec_type;
    rec->channel = h->ch;
    rec->size = size;
    rec->width = h->width;
    rec->height = h->height;
    // A JPEG picture stands alone, so channels 2 and 3 are marked as key frames whatever the frame
    // info says.
    rec->key_frame = (h->ch == 2 || h->ch == 3) ? 1 : info->key_frame;
    rec->seconds = (int32_t)info->sec;
    rec->microseconds = (int32_t)info->usec;
    rec->buffer = buffer;
}

// The same rule as in fill_record, for use before a record exists: the rear callback needs the
// answer to decide whether to drop the frame.
int key_of(st_VIDEO_HANDLE* h, const kv_enc_frame_info* info) {
    return (h->ch == 2 || h->ch == 3) ? 1 : info->key_frame;
}

// The last step of the video callbacks. The record lives on the caller's stack and the reference
// is dropped right after the call, so a sink that keeps the frame must copy the record and hold
// its own buffer reference before it returns.
void enqueue(_st_VideoBuffer* rec, GstBuffer* buffer, CMeasureTime& watch, const char* label) {
    g_video_sink.load()(0, rec);
    gst_buffer_unref(buffer);
    watch.Check(label, 20);
}

}  // namespace

void gst_enc_set_sinks(gst_video_sink_t video, gst_audio_sink_t audio) {
    g_video_sink = video ? video : video_enque;
    g_audio_sink = audio ? audio : audio_enque;
}

// Range check only: a disabled channel still yields its handle, with bEnable 0 and no pipeline.
st_VIDEO_HANDLE* gst_video_enc_handle(int ch) {
    return (ch >= 0 && ch < 4) ? &g_video.handle[ch] : nullptr;
}

extern "C" {

// ---- audio ------------------------------------------------------------------------------------

_st_AUDIO_HANDLE* gst_audio_enc_init(st_AudioEncParam* param) {
    if (!param || !param->bEnable) return nullptr;
    // Stream 4 is registered only when audio is enabled; a recorder without audio is then not
    // expected to deliver any.
    data_wdt_register(4, 1);
    // This also puts time_base back to 0, which makes the first block of the new run set a fresh
    // time anchor.
    memset(&audioHandle, 0, sizeof(audioHandle));
    audioHandle.ch = 0;
    audioHandle.bEnable = 1;
    audioHandle.width = param->width;
    audioHandle.sample_rate = param->sample_rate;
    audioHandle.channels = param->channels;
    audioHandle.latancy = param->latancy;
    audioHandle.time_base = 0;
    return &audioHandle;
}

// Returns 0 even when no pipeline came out; callers have to look at handle->pipeline.
int make_gst_audio_pipe_lunch(_st_AUDIO_HANDLE* handle) {
    handle->pipeline = handle->bEnable ? CreateAudioPipeLine("plughw:0,0") : nullptr;
    return 0;
}

// A null or disabled handle is no error and returns 0. The callback is connected before Play, so
// the first block already finds its receiver. The volume is read from the settings once, here.
int gst_audio_enc_create(_st_AUDIO_HANDLE* handle) {
    if (!handle) return 0;
    LOG_D(" %s(%p, %d, %d, %d)\n", __func__, (void*)handle, handle->ch, handle->sample_rate, handle->width);
    if (!handle->bEnable) return 0;
    if (make_gst_audio_pipe_lunch(handle) < 0) {
        LOG_D("make_gst_audio_pipe_lunch : fail!\n");
        return -1;
    }
    if (handle->pipeline) {
        IPipeLine_SetAudioVolume(handle->pipeline, SYS.usr_cfg.record_aud_vol);
        IPipeLine_SetCallBack(handle->pipeline, on_new_buffer_audio, handle);
        IPipeLine_Prepare(handle->pipeline);
        IPipeLine_Play(handle->pipeline);
    }
    LOG_D("~%s()\n", __func__);
    return 0;
}

// Stop, clean up, destroy, then clear the pointer: a second call does nothing, and
// gst_audio_enc_set_command ignores the handle from then on.
int gst_audio_enc_finalize(_st_AUDIO_HANDLE* handle) {
    LOG_D(" %s()\n", __func__);
    if (handle && handle->pipeline) {
        IPipeLine_Stop(handle->pipeline);
        IPipeLine_CleanUp(handle->pipeline);
        IPipeLine_Destroy(handle->pipeline);
        handle->pipeline = nullptr;
    }
    LOG_D("~%s()\n", __func__);
    return 0;
}

// Command 4 plays and 3 stops; other values are ignored, as is a handle without a pipeline.
int gst_audio_enc_set_command(_st_AUDIO_HANDLE* handle, int command) {
    if (!handle || !handle->pipeline) return 0;
    if (command == 4) IPipeLine_Play(handle->pipeline);
    if (command == 3) IPipeLine_Stop(handle->pipeline);
    return 0;
}

// Stamps a block with wall-clock time, updates the statistics and hands it to the audio sink. The
// time is a fixed anchor plus the block's stream offset, not the moment of arrival, so delivery
// jitter does not reach the recording.
int on_new_buffer_audio(void* user, void* description, void* data, int size) {
    _st_AUDIO_HANDLE* h = (_st_AUDIO_HANDLE*)user;
    const kv_audio_time_info* t = (const kv_audio_time_info*)description;
    if (!h || !t || !data) return 0;
    // Done for the first block only. A later change of the system clock therefore does not shift
    // the timestamps of a running stream.
    if (h->time_base == 0) {
        timeval now{};
        gettimeofday(&now, nullptr);
        struct tm lt {};
        time_t s = now.tv_sec;
        localtime_r(&s, &lt);
        LOG_I("audio time[src] : [%02d:%02d:%02d.%03ld]  %ld.%06ld \n", lt.tm_hour, lt.tm_min, lt.tm_sec,
              (long)now.tv_usec / 1000, (long)now.tv_sec, (long)now.tv_usec);
        // The first block was captured one latency before it arrived.
        timeval anchor = now;
        // Borrows a second when the microseconds are too few: 5.030000 s becomes 4.930000 s. The
        // 100 ms is a constant here and is not taken from h->latancy, so a change of the capture
        // latency has to be made in both places.
        if (anchor.tv_usec < 100000) {
            anchor.tv_sec = anchor.tv_sec > 0 ? anchor.tv_sec - 1 : 0;
            anchor.tv_usec += 900000;
        } else {
            anchor.tv_usec -= 100000;
        }
        s = anchor.tv_sec;
        localtime_r(&s, &lt);
        LOG_I("audio time[dst] : [%02d:%02d:%02d.%03ld]  %ld.%06ld \n", lt.tm_hour, lt.tm_min, lt.tm_sec,
              (long)anchor.tv_usec / 1000, (long)anchor.tv_sec, (long)anchor.tv_usec);
        // Widened to 64 bits before multiplying, since nanoseconds since the epoch do not fit in
        // 32 bits.
        h->time_base = (int64_t)anchor.tv_sec * 1000000000ll + (int64_t)anchor.tv_usec * 1000;
    }
    encoder_add_dataCount(4);
    // With an anchor of 1000.9 s and an offset of 250 ms, `when` is 1001.15 s, which splits into
    // sec 1001 and usec 150000.
    int64_t when = h->time_base + t->offset_ns;
    int32_t sec = (int32_t)(when / 1000000000ll);
    int32_t usec = (int32_t)((when % 1000000000ll) / 1000);

    if (!h->stat_started) {
        dr_log_printf("audio[%d] statistics start..\n", h->ch);
        h->stat_started = 1;
    }
    h->stat_count++;
    h->stat_bytes += size;
    // Measured in stream time up to the end of this block, so clock changes do not disturb it.
    // stat_start_ns begins at 0, the start of the stream.
    int64_t stream_ns = t->offset_ns + t->duration_ns;
    int64_t elapsed_ms = (stream_ns - h->stat_start_ns) / 1000000;
    if (elapsed_ms >= 60000) {
        double secs = elapsed_ms / 1000.0;
        dr_log_printf("\ncodec status: audio%d time %dsec, count %d, %.2ffps, size %.2fByte/sec\n", h->ch,
                      (int)(elapsed_ms / 1000), h->stat_count, h->stat_count / secs, h->stat_bytes / secs);
        h->stat_count = 0;
        h->stat_bytes = 0;
        h->stat_start_ns = stream_ns;
    }
    // Only a log entry: the block still goes on at its full size.
    if (size > 800) LOG_D("!!!!!! audio read size %d !!!!\n", size);

    // Unlike the video frames, the samples are not copied here: block.data is the pointer the
    // pipeline passed in, and the block itself ends with this function. A sink has to take what it
    // needs during the call.
    _st_AudioBuffer block;
    memset(&block, 0, sizeof(block));
    block.unused1 = 2;
    block.channel = 0;
    block.size = size;
    block.seconds = sec;
    block.microseconds = usec;
    block.data = (unsigned char*)data;
    g_audio_sink.load()(0, &block);
    return 0;
}

// ---- video ------------------------------------------------------------------------------------

void gst_video_enc_init_context(int videoStd, int tvOut) {
    // Clears the pipeline pointers without destroying anything, so gst_video_enc_finalize_pipe
    // must come first when pipelines exist. `num` is set here for all four, since the callbacks
    // count arrivals by it.
    memset(&g_video, 0, sizeof(g_video));
    g_video.initialized = 1;
    for (int i = 0; i < 4; ++i) g_video.handle[i].num = i;
    // An unknown standard is logged and treated as 0, NTSC.
    if (videoStd == 0 || videoStd == 1) {
        g_video.video_std = videoStd;
    } else {
        LOG_D("Input Config Error : videoStd %d\n", videoStd);
        g_video.video_std = 0;
    }
    g_video.tv_out = tvOut == 1 ? 1 : 0;
    g_video.live_channel = 0;
}

// The argument ch picks the slot and the watchdog id, while param->ch goes into the handle and
// from there into the records and the key-frame rule. Both must name the same channel. A disabled
// stream returns null and leaves its slot cleared.
st_VIDEO_HANDLE* gst_video_enc_init_channel(st_VideoEncParam* param, int ch) {
    if (ch < 0 || ch > 3) {
        LOG_D("input ch error(%d)\n", ch);
        return nullptr;
    }
    if (!param || !param->bEnable) return nullptr;
    data_wdt_register(ch, 1);
    st_VIDEO_HANDLE* h = &g_video.handle[ch];
    h->ch = param->ch;
    h->codec_type = param->codec_type;
    h->width = param->width;
    h->height = param->height;
    h->fps = param->fps;
    h->bps = param->bps;
    h->qLevel = param->qLevel;
    h->intra_time_msec = param->intra_time_msec;
    h->bEnable = 1;
    return h;
}

// Makes the two camera pipelines first, because the picture pipelines are created from them. A
// channel that fails is skipped and the others go on, so the result is 0 in any case and
// handle.pipeline tells what exists.
int make_gst_video_pipe_lunch() {
    st_VIDEO_HANDLE* h = g_video.handle;
    dr_log_printf("make_gst_video_pipe_lunch start!!\n");
    dr_log_printf("front [%d], rear [%d], TV-out [%d], front-image [%d], rear-image [%d]\n", h[0].bEnable,
                  h[1].bEnable, g_video.tv_out, h[2].bEnable, h[3].bEnable);
    static const char* const kCapture[2] = {"/dev/video0", "/dev/video1"};
    for (int ch = 0; ch < 2; ++ch) {
        if (!h[ch].bEnable) continue;
        h[ch].pipeline = CreateVideoPipeLine(kCapture[ch], nullptr);
        if (!h[ch].pipeline) continue;
        IPipeLine_SetResolution(h[ch].pipeline, h[ch].width, h[ch].height);
        IPipeLine_SetFps(h[ch].pipeline, h[ch].fps);
        IPipeLine_SetBitrate(h[ch].pipeline, h[ch].bps);
    }
    // One statistics engine and one resizer in the image pipe: the front camera keeps them.
    if (h[0].pipeline && h[1].pipeline)
        static_cast<CVideoPipeLine*>(h[0].pipeline)
            ->ShareImagePipeUnits(static_cast<CVideoPipeLine*>(h[1].pipeline));
    if (h[1].bEnable) {
        // Goes by the configured height: 480 or 576, the NTSC and PAL line counts, writes 6, and
        // others such as 720 write 4. It is written and given 10 ms before
        // gst_video_enc_create_pipe prepares any pipeline.
        write_board_entry("/proc/video1", (h[1].height == 480 || h[1].height == 576) ? "6\n" : "4\n");
        usleep(10000);
    }
    for (int ch = 2; ch < 4; ++ch) {
        if (!h[ch].bEnable) continue;
        // Channel 2 takes its parent from channel 0, channel 3 from channel 1.
        IPipeLine* parent = h[ch - 2].pipeline;
        if (!parent) {
            // A picture stream hangs on its camera's video pipeline: none, no pictures.
            LOG_D("channel %d has no video pipeline for its pictures, skipped\n", ch);
            continue;
        }
        h[ch].pipeline = CreateSubVideoPipeLine(parent);
        if (!h[ch].pipeline) continue;
        IPipeLine_SetResolution(h[ch].pipeline, h[ch].width, h[ch].height);
        IPipeLine_SetFps(h[ch].pipeline, h[ch].fps);
        IPipeLine_SetQuality(h[ch].pipeline, h[ch].qLevel);
    }
    // A stream without a pipeline never delivers: left registered, the data check would
    // restart the recorder at every boot.
    for (int ch = 0; ch < 4; ++ch)
        if (h[ch].bEnable && !h[ch].pipeline) data_wdt_register(ch, 0);
    dr_log_printf("end of video pipe lunch\n");
    return 0;
}

// Returns -1 only without a context or during shutdown; missing channels do not count as failure.
// After a -1 from shutdown some pipelines may be prepared or playing, and
// gst_video_enc_finalize_pipe has to clear them.
int gst_video_enc_create_pipe() {
    if (!g_video.initialized) return -1;
    make_gst_video_pipe_lunch();
    for (int ch = 0; ch < 4; ++ch)
        if (g_video.handle[ch].pipeline)
            IPipeLine_SetCallBack(g_video.handle[ch].pipeline, kVideoCallbacks[ch], &g_video.handle[ch]);
    // A shutdown between the steps stops the making at once: the caller tears down what was
    // made, and each step still to come would only hold the shutdown up.
    for (int ch = 0; ch < 4; ++ch) {
        if (GetGlobalStatus()->GetThreadQuit()) return -1;
        if (g_video.handle[ch].pipeline) IPipeLine_Prepare(g_video.handle[ch].pipeline);
    }
    // A separate loop, so playing starts only when the preparing is through for all channels. In
    // channel order a camera also starts before the pictures that hang on it.
    for (int ch = 0; ch < 4; ++ch) {
        if (GetGlobalStatus()->GetThreadQuit()) return -1;
        if (g_video.handle[ch].pipeline) IPipeLine_Play(g_video.handle[ch].pipeline);
    }
    if (IsSupportTvOut()) gst_video_change_live_channel(g_video.tv_out, 0);
    return 0;
}

// Safe order for teardown is view off, stop, then destroy: the stop loop runs over all channels
// first, so no pipeline is destroyed while another has yet to be stopped.
int gst_video_enc_finalize_pipe() {
    if (IsSupportTvOut()) gst_video_change_live_channel(0, 0);
    LOG_D("EndT gst_video_change_live_channel()\n");
    for (int ch = 0; ch < 4; ++ch)
        if (g_video.handle[ch].pipeline) IPipeLine_Stop(g_video.handle[ch].pipeline);
    LOG_D("EndT IPipeLine_Stop()\n");
    // Channel order: each video pipeline goes before the picture stream hanging on it, and a
    // picture stream never runs without its parent's thread.
    for (int ch = 0; ch < 4; ++ch) {
        IPipeLine* p = g_video.handle[ch].pipeline;
        if (!p) continue;
        IPipeLine_CleanUp(p);
        IPipeLine_Destroy(p);
        g_video.handle[ch].pipeline = nullptr;
    }
    LOG_D("EndT IPipeLine_CleanUp()\n");
    return 0;
}

// Halves the front rate or restores it. The half is worked out from the configured rate, which
// stays untouched, so repeated calls with reduce set never go below one half.
int gst_video_enc_change_bps(int reduce) {
    if (!g_video.initialized) return -1;
    st_VIDEO_HANDLE* front = &g_video.handle[0];
    if (!front->bEnable || !front->pipeline) return 0;
    if (!reduce) {
        int rc = IPipeLine_SetBitrate(front->pipeline, front->bps);
        dr_log_printf("IPipeLine_SetBitrate %d, %d\n", front->bps, rc);
        return rc;
    }
    // Only rates from 3,145,728 bit/s up are halved: 8,000,000 becomes 4,000,000, while 3,000,000
    // stays and returns 0.
    if (front->bps <= 0x2FFFFF) {
        dr_log_printf("IPipeLine_SetBitrate : no change %d\n", front->bps);
        return 0;
    }
    int half = front->bps / 2;
    int rc = IPipeLine_SetBitrate(front->pipeline, half);
    dr_log_printf("IPipeLine_SetBitrate %d -> %d, %d\n", front->bps, half, rc);
    return rc;
}

// The same codes as for audio, 4 play and 3 stop, applied to the channels that have a pipeline.
int gst_video_enc_set_command(int command) {
    for (int ch = 0; ch < 4; ++ch) {
        IPipeLine* p = g_video.handle[ch].pipeline;
        if (!p) continue;
        if (command == 4) IPipeLine_Play(p);
        if (command == 3) IPipeLine_Stop(p);
    }
    return 0;
}

// Setting 1 on the rear handle makes its H.264 callback drop frames until the next key frame, even
// if the camera is present.
void gst_video_enc_set_loss(st_VIDEO_HANDLE* handle, int loss) {
    if (handle) handle->loss = loss;
}

// -1 stands for no handle, apart from the states 0 and 1.
int gst_video_enc_get_loss(st_VIDEO_HANDLE* handle) {
    return handle ? handle->loss : -1;
}

// Switches between front and rear only while the view is on; turning it off keeps the channel, so
// the next plain "on" returns to the same camera.
int gst_video_change_live_channel(int on, int advance) {
    if (on && advance) g_video.live_channel = g_video.live_channel ? 0 : 1;
    live_view_hook(&g_video.handle[g_video.live_channel], on ? 1 : 0);
    return 0;
}

// Checks the quit flag first, so no further front frames are queued once shutdown has begun.
int on_new_buffer_from_source_front_h264(void* user, void* description, void* data, int size) {
    if (GetGlobalStatus()->GetThreadQuit()) return 0;
    st_VIDEO_HANDLE* h = (st_VIDEO_HANDLE*)user;
    const kv_enc_frame_info* info = (const kv_enc_frame_info*)description;
    if (!h || !info || !data) return 0;
    CMeasureTime watch;
    if (size == 0) return 0;
    GstBuffer* buffer = gst_buffer_new_and_alloc_ptr(size, data);
    if (!buffer) {
        LOG_D("GstBuffer %d size alloc fail\n", size);
        return 0;
    }
    // Counted only after the copy succeeded: front frames lost to a failed allocation do not look
    // like deliveries to the data check.
    encoder_add_dataCount(h->num);
    video_statistics(h, info->size, key_of(h, info), (int)info->sec);
    _st_VideoBuffer rec;
    // The record carries the bytes actually copied, so the engine never reads past the buffer.
    fill_record(&rec, h, info, size, buffer);
    // A mismatch is only logged; the frame still goes out with the copied size.
    if (info->size != size)
        dr_log_printf("%s,%d,raw buffer assert, video.buf_size(%d) != raw_size(%d)\n", __func__, 659, info->size,
                      size);
    enqueue(&rec, buffer, watch, "front_h264 video_enque time");
    return 0;
}

// Drops frames while the rear camera is lost and, after its return, until a key frame comes.
// h->loss remembers the drop from one call to the next.
int on_new_buffer_from_source_rear_h264(void* user, void* description, void* data, int size) {
    st_VIDEO_HANDLE* h = (st_VIDEO_HANDLE*)user;
    const kv_enc_frame_info* info = (const kv_enc_frame_info*)description;
    if (!h || !info || !data) return 0;
    CMeasureTime watch;
    if (size == 0) return 0;
    // Counted ahead of the loss test: dropped frames still show the data check that the stream is
    // alive, so an unplugged camera is not taken for a stalled pipeline.
    encoder_add_dataCount(h->num);
    int key = key_of(h, info);
    video_statistics(h, info->size, key, (int)info->sec);
    if (GetGlobalRegister()->ext_cam_video_loss == 1) {
        if (h->loss == 0) {
            h->loss = 1;
            LOG_D("rear-cam LOSS detected.. now drop data\n");
        }
        return 0;
    }
    if (h->loss == 1) {
        if (!key) {
            LOG_D("rear-cam detected, data drop until new I-frame..\n");
            return 0;
        }
        LOG_D("rear-cam detected, now start new I-frame..\n");
        h->loss = 0;
    }
    GstBuffer* buffer = gst_buffer_new_and_alloc_ptr(size, data);
    if (!buffer) {
        LOG_D("GstBuffer %d size alloc fail\n", size);
        return 0;
    }
    _st_VideoBuffer rec;
    fill_record(&rec, h, info, size, buffer);
    enqueue(&rec, buffer, watch, "rear_h264 process time");
    return 0;
}

// Pictures take the same way as front H.264 frames, with key fixed at 1, so the statistics start
// at the first picture.
int on_new_buffer_from_source_front_image(void* user, void* description, void* data, int size) {
    st_VIDEO_HANDLE* h = (st_VIDEO_HANDLE*)user;
    const kv_enc_frame_info* info = (const kv_enc_frame_info*)description;
    if (!h || !info || !data) return 0;
    CMeasureTime watch;
    if (size == 0) return 0;
    GstBuffer* buffer = gst_buffer_new_and_alloc_ptr(size, data);
    if (!buffer) {
        dr_log_printf("\33[32mErr (%s/%s:%d) GstBuffer %d size alloc fail\n\33[39m", GetThreadName2(),
                      "kv_gst_video", __LINE__, size);
        return 0;
    }
    encoder_add_dataCount(h->num);
    video_statistics(h, info->size, 1, (int)info->sec);
    _st_VideoBuffer rec;
    fill_record(&rec, h, info, size, buffer);
    enqueue(&rec, buffer, watch, "front_image process time");
    return 0;
}

// The rear camera's loss state is not consulted here: pictures go on to the sink also while the
// H.264 callback drops its frames.
int on_new_buffer_from_source_rear_image(void* user, void* description, void* data, int size) {
    st_VIDEO_HANDLE* h = (st_VIDEO_HANDLE*)user;
    const kv_enc_frame_info* info = (const kv_enc_frame_info*)description;
    if (!h || !info || !data) return 0;
    CMeasureTime watch;
    if (size == 0) return 0;
    // Counted before the copy, so an arrival shows up even when the allocation below fails.
    encoder_add_dataCount(h->num);
    GstBuffer* buffer = gst_buffer_new_and_alloc_ptr(size, data);
    if (!buffer) {
        LOG_D("GstBuffer %d size alloc fail\n", size);
        return 0;
    }
    video_statistics(h, info->size, 1, (int)info->sec);
    _st_VideoBuffer rec;
    fill_record(&rec, h, info, size, buffer);
    enqueue(&rec, buffer, watch, "rear_image process time");
    return 0;
}

}  // extern "C"
