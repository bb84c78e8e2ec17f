/*
 * Turns the user settings into parameters for one audio and up to four video streams, and runs the
 * thread that builds the pipelines from them, watches over them and tears them down. After the
 * build the thread loops about every 100 ms: it reports to the thread watchdog, looks for streams
 * that have stopped delivering, and lets the governor lower or restore the bitrate. On a quit
 * request it first withdraws from the watchdogs, then waits for its turn in the shutdown order
 * before releasing anything. The governor and the check schedule keep their state in file-level
 * variables without a lock, so their functions rely on being called from one thread at a time.
 */
#include "encoder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "board.h"
#include "boot_mgr.h"
#include "dbg.h"
#include "dr_log.h"
#include "encoder_config.h"
#include "gst_buffer.h"
#include "global_data.h"
#include "global_register.h"
#include "global_status.h"
#include "log_records.h"
#include "model.h"
#include "record_queue.h"
#include "system_config.h"
#include "thread_table.h"
#include "watchdog.h"


namespace {
int g_fb_fd = -1;
// Zero means no check is scheduled yet; the thread's first pass sets it.
time_t g_next_check = 0;
time_t g_reduce_time = 0;
// Set once the on-time passed the limit: the start-up reduction never comes back.
bool g_governor_done = false;

constexpr int kGovernorOnTimeLimit = 120;

const char* on_off(int v) {
    return v ? "On" : "Off";
}
}  // namespace

int encoder_add_dataCount(int id) {
    return data_wdt_update(id);
}

// When audio is off this returns with just bEnable written, so the caller must have zeroed the
// structure. Otherwise the format is fixed: 16-bit mono at 8000 Hz, coded as G.711 mu-law.
void load_encode_audio_param(st_AudioEncParam* p) {
    p->bEnable = SYS.usr_cfg.record_channel[0].audio;
    LOG_D("\naudio enc_param.bEnable = %s\n", on_off(p->bEnable));
    if (!p->bEnable) return;
    p->ch = 0;
    dr_log_printf("audio enc_param.ch = %d\n", p->ch);
    p->codec_type = ENC_CODEC_G711U;
    dr_log_printf("audio enc_param.codec_type = %d\n", p->codec_type);
    p->width = 16;
    dr_log_printf("audio enc_param.width = %d\n", p->width);
    p->sample_rate = 8000;
    dr_log_printf("audio enc_param.sample_rate = %d\n", p->sample_rate);
    p->channels = 1;
    dr_log_printf("audio enc_param.channels = %d\n", p->channels);
    p->latancy = 100000;
    dr_log_printf("audio enc_param.latancy = %d\n", p->latancy);
}

namespace {
void log_video(const char* kind, int ch, const st_VideoEncParam& v) {
    dr_log_printf("%s[%d].ch = %d\n", kind, ch, v.ch);
    dr_log_printf("%s[%d].codec_type = %d\n", kind, ch, v.codec_type);
    dr_log_printf("%s[%d].width = %d\n", kind, ch, v.width);
    dr_log_printf("%s[%d].height = %d\n", kind, ch, v.height);
    dr_log_printf("%s[%d].fps = %d\n", kind, ch, v.fps);
    // The rate is logged in megabits for H.264 and in kilobytes for JPEG: 122880 bits divided by
    // 8192 prints as 15.0KB.
    if (v.codec_type == ENC_CODEC_H264)
        dr_log_printf("%s[%d].bps = %.1fMbps\n", kind, ch, v.bps / 1048576.0);
    else
        dr_log_printf("%s[%d].bps = %.1fKB\n", kind, ch, v.bps / 8192.0);
    dr_log_printf("%s[%d].qLevel = %d\n", kind, ch, v.qLevel);
    dr_log_printf("%s[%d].intra_time_msec = %d\n", kind, ch, v.intra_time_msec);
}
}  // namespace

// Entries 0 and 1 are the H.264 camera streams, 2 and 3 the JPEG image streams. Entries that are
// not wanted are left untouched, yet their bEnable is still read for the log, so the caller must
// pass a zeroed array.
void load_encode_video_param(st_VideoEncParam param[4]) {
    const User_Config& cfg = SYS.usr_cfg;
    for (int ch = 0; ch < 2; ++ch) {
        st_VideoEncParam& v = param[ch];
        if (cfg.channel[ch].enable == 1) {
            const RecordChannel_Config& rc = cfg.record_channel[ch];
            v.bEnable = 1;
            v.ch = ch;
            v.codec_type = ENC_CODEC_H264;
            v.width = config_getWidth(ch, rc.resolution);
            v.height = config_getHeight(ch, rc.resolution);
            v.fps = rc.normal_fps;
            v.bps = config_getBitrate(rc.quality, rc.resolution, v.fps);
            v.qLevel = 0;
            v.intra_time_msec = 1000;
        }
        dr_log_printf("video_param[%d].bEnable = %d\n", ch, v.bEnable);
        if (v.bEnable) log_video("video_param", ch, v);
    }
    int service = GetGlobalRegister()->net_service_type;
    if (service == 2 || service == 4) {
        st_VideoEncParam& v = param[2];
        const st_VideoEncParam& front = param[0];
        // Needs entry 0 filled in by the loop above. A front picture of 1280 x 720 gives a 480 x
        // 270 image, keeping 16:9; other sizes, and a disabled front channel whose size is still 0
        // x 0, give 480 x 360.
        bool wide = (front.width == 1920 && front.height == 1088) || (front.width == 1280 && front.height == 720);
        v.bEnable = 1;
        v.ch = 2;
        v.codec_type = ENC_CODEC_JPEG;
        v.width = 480;
        v.height = wide ? 270 : 360;
        v.fps = 1;
        v.bps = 122880;
        v.qLevel = cfg.net_image_quality;
        v.intra_time_msec = 1000;
    }
    dr_log_printf("image_param[%d].bEnable = %d\n", 2, param[2].bEnable);
    if (param[2].bEnable) log_video("image_param", 2, param[2]);
    if (service == 4 && cfg.channel[1].enable != 0) {
        st_VideoEncParam& v = param[3];
        v.bEnable = 1;
        v.ch = 3;
        v.codec_type = ENC_CODEC_JPEG;
        v.width = 352;
        v.height = SYS.video_standard == 1 ? 288 : 240;
        v.fps = 1;
        v.bps = 122880;
        v.qLevel = cfg.net_image_quality;
        v.intra_time_msec = 1000;
    }
    dr_log_printf("image_param[%d].bEnable = %d\n", 3, param[3].bEnable);
    if (param[3].bEnable) log_video("image_param", 3, param[3]);
}

// ---- governor -------------------------------------------------------------------------------

void memory_management_enc_reset() {
    // Puts the governor back to its start, so the next pass may reduce the rate again if the
    // on-time is still below the limit. This changes the records alone: the pipelines are not
    // told, and keep the rate they last received.
    g_governor_done = false;
    g_reduce_time = 0;
    g_next_check = 0;
    GetGlobalRegister()->video_enc_bps_change = 0;
}

namespace {
void log_governor_change(GlobalRegister* reg) {
    // The memory figures are fetched just when performance printing is enabled.
    if (SYS.usr_cfg.dbg_dev_print_performance) {
        memStat ms{};
        get_meminfo2(&ms);
        LOG_D("Buffer Management (change bitrate) : Buff Usage %.1f, REG.video_enc_bps_change =%d, dirty:%dkB, "
              "writeback:%dkB\n",
              gst_buffer_usage(), (int)reg->video_enc_bps_change, ms.dirty, ms.writeback);
    } else {
        LOG_D("Buffer Management (change bitrate) : Buff Usage %.1f, REG.video_enc_bps_change =%d\n",
              gst_buffer_usage(), (int)reg->video_enc_bps_change);
    }
}
}  // namespace

void memory_management_enc_at(int on_time, time_t now) {
    // video_enc_bps_change is the state: 0 for the configured rate, 1 for the reduced one. A first
    // pass at on-time 30 reduces, passes up to 119 return early, and the one at 120 restores the
    // rate and latches g_governor_done. If the first pass comes at 130, the latch is set at once
    // and no reduction takes place.
    GlobalRegister* reg = GetGlobalRegister();
    if (reg->video_enc_bps_change == 0) {
        // Reduced while the boot phase is not the write phase or the on-time is below the
        // limit; past the limit the configured rate stays for good, so a write phase that
        // begins after it does not flip the rate on every pass.
        if (g_governor_done || on_time >= kGovernorOnTimeLimit) {
            g_governor_done = true;
            return;
        }
        LOG_D("Buffer Management (change bitrate) : Buff Usage %.1f\n", gst_buffer_usage());
        check_record_queue_rate();
        g_reduce_time = now;
        print_system_status(4);
        // On failure the flag stays 0, so the next pass tries again and takes a new g_reduce_time.
        if (gst_video_enc_change_bps(1) < 0) return;
        reg->video_enc_bps_change = 1;
        log_governor_change(reg);
        return;
    }
    if (on_time < kGovernorOnTimeLimit) return;
    // A failed restore leaves the flag at 1 and the latch open, so it too is repeated on the next
    // pass.
    if (gst_video_enc_change_bps(0) < 0) return;
    reg->video_enc_bps_change = 0;
    g_governor_done = true;
    // Both times come from the wall clock, which may be set back in between; labs keeps the logged
    // duration from going negative.
    long gap = labs((long)(now - g_reduce_time));
    if (SYS.usr_cfg.dbg_dev_print_performance) {
        memStat ms{};
        get_meminfo2(&ms);
        LOG_D("Buffer Management (revert original bitrate) : Buff Usage %.1f, %dsec, dirty:%dkB, writeback:%dkB\n",
              gst_buffer_usage(), (int)gap, ms.dirty, ms.writeback);
    } else {
        LOG_D("Buffer Management (revert original bitrate) : Buff Usage %.1f, %dsec\n", gst_buffer_usage(),
              (int)gap);
    }
    check_record_queue_rate();
    print_system_status(4);
}

void memory_management_enc() {
    memory_management_enc_at(boot_mgr_get_on_time(), time(nullptr));
}

// ---- data watchdog --------------------------------------------------------------------------

unsigned encoder_check_data(time_t now) {
    // Returns the mask of streams that stopped delivering, with bits 0 to 3 for video and bit 4
    // for audio, once a reboot has been accepted for them. It returns 0 when a stop is already
    // under way, when nothing is lost, or when the stop request is refused.
    GlobalRegister* reg = GetGlobalRegister();
    if (reg->sys_status & SYS_STATUS_TERMINATE) return 0;
    thread_wdt_check_idle_count(now);
    unsigned mask = data_wdt_check_update_count();
    if (!mask) return 0;
    // The request comes before the records, so a watchdog shutdown is logged just when this loss
    // is what really stops the recorder.
    if (!reg_request_stop(0)) {
        reg_log_stop_refused("frame loss reboot");
        return 0;
    }
    LOG_D("frame loss! system reboot....\n");
    // The lost channels go above the low eight bits and the reference channel is merged in below:
    // a loss on channels 0 and 2 (mask 0x5) contributes 0x500. Video and audio are tested
    // separately, so a mask of 0x11 writes two records.
    if (mask & 0xF) make_log_wdt_shutdown(0x2000, (mask & 0xF) << 8 | get_data_wdt_ref_video_channel());
    if (mask & 0x10)
        make_log_wdt_shutdown(0x3000, (mask & 0x10) << 8 | (unsigned)get_data_wdt_ref_audio_channel());
    return mask;
}

// ---- frame buffer ---------------------------------------------------------------------------

int fb_init() {
    const char* path = "/dev/fb0";
    // O_CLOEXEC keeps the descriptor from being inherited by programs the recorder starts.
    g_fb_fd = bsp_open(path, O_RDWR | O_CLOEXEC);
    if (g_fb_fd < 0) {
        dr_log_printf("fail to open frame buffer device file (input=%s)\n", path);
        return -1;
    }
    return g_fb_fd;
}

int fb_exit() {
    if (g_fb_fd > 0) bsp_close(g_fb_fd);
    // Marks the device as closed, so a second call does not close a descriptor number that may
    // since belong to another file.
    g_fb_fd = -1;
    return 0;
}

int fb_control_On(const char*, int) {
    return 0;
}

int fb_control_Off(const char*) {
    return 0;
}

// ---- thread ---------------------------------------------------------------------------------

void* EncodeThread(void*) {
    GlobalRegister* reg = GetGlobalRegister();
    CGlobalStatus* st = GetGlobalStatus();
    // Marked before anything is made: a shutdown that comes while the pipelines are being made
    // then waits for this thread to tear them down, instead of ending the process under them.
    st->SetShutdownThreadB(THREAD_ID_ENCODE, 1);
    if ((reg->sys_status & SYS_STATUS_TERMINATE) || st->GetThreadQuit()) {
        // Nothing has been made yet, so the mark is withdrawn at once and the shutdown does not
        // wait for this thread.
        st->SetShutdownThreadB(THREAD_ID_ENCODE, 0);
        return nullptr;
    }
    int tv_out = SYS.usr_cfg.tv_out_enable == 1;
    int video_std = SYS.video_standard != 0 ? 1 : 0;
    bool tv_model = IsSupportTvOut() != 0;
    if (tv_model) {
        fb_init();
        if (tv_out)
            fb_control_On("/dev/fb0", video_std);
        else
            fb_control_Off("/dev/fb0");
    }

    st_AudioEncParam audio;
    // The loaders leave the fields of disabled streams unwritten, so both parameter blocks are
    // cleared before loading.
    memset(&audio, 0, sizeof(audio));
    load_encode_audio_param(&audio);
    _st_AUDIO_HANDLE* audio_handle = gst_audio_enc_init(&audio);
    if (audio_handle)
        gst_audio_enc_create(audio_handle);
    else
        LOG_D("AUDIO RECORD handle is NULL\n");

    st_VideoEncParam video[4];
    memset(video, 0, sizeof(video));
    load_encode_video_param(video);
    gst_video_enc_init_context(video_std, tv_out);
    // All four channels are initialised, disabled ones included; bEnable in the parameters tells
    // them apart.
    for (int ch = 0; ch < 4; ++ch) gst_video_enc_init_channel(&video[ch], ch);
    dr_log_printf("video encoder create start!!\n");
    // A shutdown meanwhile stops the making (checked between its steps too); what was made is
    // torn down at once.
    if (st->GetThreadQuit() || gst_video_enc_create_pipe() < 0) {
        LOG_D("Video pipeline Create.     [%s]\n", st->GetThreadQuit() ? "QUIT" : "FAIL");
        // A failed build does not end the thread: it goes on to the loop and stays until shutdown.
        // The finalize call is then made a second time there, so it must tolerate pipelines that
        // are already gone.
        gst_video_enc_finalize_pipe();
    } else {
        LOG_D("Video pipeline Create.     [OK]\n");
    }
    st->SetThreadB(THREAD_ID_ENCODE, 1);
    // Registered after the build, since the thread sends no updates while the pipelines are being
    // made.
    thread_wdt_register(THREAD_ID_ENCODE, 1);

    for (;;) {
        usleep(100 * 1000);
        g_cnt_encoder++;
        thread_wdt_update(THREAD_ID_ENCODE);
        if (st->GetThreadQuit()) {
            // The thread flag makes this block run once. The thread and its five data streams
            // leave the watchdogs here, before the teardown, so that their silence is not taken
            // for a hang or a frame loss.
            if (st->GetThreadB(THREAD_ID_ENCODE)) {
                thread_wdt_register(THREAD_ID_ENCODE, 0);
                for (int id = 0; id < 5; ++id) data_wdt_register(id, 0);
                st->SetThreadB(THREAD_ID_ENCODE, 0);
                st->SetShutdownThreadB(THREAD_ID_ENCODE, 1);
                LOG_D("%s Thread Quit : Ready\n", get_thread_name(THREAD_ID_ENCODE));
            }
            unsigned counter = st->GetShutdown();
            // The shutdown counter must pass this thread's id before anything is released; until
            // then the thread idles at about 200 ms a pass with its pipelines intact.
            if (counter > THREAD_ID_ENCODE) {
                LOG_D("%s GetGlobalStatus()->GetShutdown() -%d/%d\n", get_thread_name(THREAD_ID_ENCODE),
                      (int)counter, THREAD_ID_ENCODE);
                gst_video_enc_finalize_pipe();
                if (audio_handle) gst_audio_enc_finalize(audio_handle);
                if (tv_model) {
                    fb_control_Off("/dev/fb0");
                    fb_exit();
                }
                // Cleared after the teardown, because the shutdown takes this mark as the sign
                // that the pipelines still exist.
                st->SetShutdownThreadB(THREAD_ID_ENCODE, 0);
                LOG_D("%s Thread End %d\n", get_thread_name(THREAD_ID_ENCODE), 0);
                return nullptr;
            }
            usleep(100 * 1000);
            continue;
        }
        time_t now = time(nullptr);
        if (g_next_check == 0) g_next_check = now + 1;
        // The strict comparison on whole seconds gives a check every two seconds: with now at 100
        // the limit is 101, the check runs at 102, and the next at 104.
        if (now > g_next_check) {
            g_next_check = now + 1;
            encoder_check_data(now);
        }
        memory_management_enc();
    }
}
