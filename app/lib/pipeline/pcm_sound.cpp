/*
 * Runs one ALSA PCM stream at a time and sets the mixer levels that belong to it. Open closes
 * whatever the object held, settles the hardware parameters and then applies the mixer state: the
 * remembered gain for capture, outputs off for playback. Read, Write, Prepare, Drop and GetState
 * need the handle that Open leaves in mHandle and return -1 without it. The mixer methods open and
 * close their own mixer connection on each call, so they do not depend on an open stream.
 */
#include "pcm_sound.h"

#include <string.h>

#include "bsp_sound.h"
#include "dr_log.h"

namespace {
#define SND_ERR(fmt, ...) \
    dr_log_printf("\33[32mErr (%s/%s:%d) " fmt "\n\33[39m", GetThreadName2(), "sound", __LINE__, ##__VA_ARGS__)

// Upper limit for the ALSA buffer, half a second; a device whose own maximum is smaller keeps
// that.
constexpr unsigned kMaxBufferTimeUs = 500000;

// A device that cannot be opened is retried about once a second: its line once, then counted.
CLogRepeat g_open_failures;
constexpr int kMaxReadFrames = 32000;

const char* gain_name(int mode) {
    switch (mode) {
        case INPUT_GAIN_OFF:
            return "INPUT_GAIN_OFF";
        case INPUT_GAIN_ON:
            return "INPUT_GAIN_ON";
        case INPUT_GAIN_AUTO:
            return "INPUT_GAIN_AUTO";
        default:
            return "UNKNOWN";
    }
}

// The speaker or line-out switch, and the DAC volume in percent of its range.
int set_output(const char* switch_element, int on, int volume) {
    // A mixer that cannot be opened is not reported: the result is 0 and nothing changes.
    bsp_mixer* m = bsp_mixer_open("default");
    if (!m) return 0;
    bsp_mixer_set_switch(m, switch_element, BSP_MIXER_PLAYBACK, on);
    long min = 0, max = 0;
    if (bsp_mixer_has_volume(m, "Mono DAC", BSP_MIXER_PLAYBACK) &&
        bsp_mixer_volume_range(m, "Mono DAC", BSP_MIXER_PLAYBACK, &min, &max) == 0) {
        // Multiplying before dividing keeps the precision: max 127 at 50 percent gives 6350 / 100
        // = 63. min is only logged.
        long value = max * volume / 100;
        dr_log_printf("volume_range : min(%d), max(%d), volume(%d),(%d)\n", (int)min, (int)max, volume, (int)value);
        bsp_mixer_set_volume(m, "Mono DAC", BSP_MIXER_PLAYBACK, value);
    }
    bsp_mixer_close(m);
    return 0;
}
}  // namespace

CSound::CSound() {
    memset(mName, 0, sizeof(mName));
}

CSound::~CSound() {
    Close();
}

int CSound::Open(const char* name, int stream, unsigned rate, unsigned long periodFrames, int channels) {
    mOpenCount++;
    LOG_T("Sound----Open %d\n", mOpenCount);
    if (!name) return -1;
    bsp_sound_prepare();
    // The object owns a single handle; opening over a live one would lose it without closing it.
    Close();
    int err = snd_pcm_open(&mHandle, name, (snd_pcm_stream_t)stream, 0);
    if (err < 0) {
        LOG_REPEAT(g_open_failures, SND_ERR, "failed to snd_pcm_open(%s, %d): %s", name, stream,
                   snd_strerror(err));
        mHandle = nullptr;
        return -1;
    }
    LOG_REPEAT_END(g_open_failures, LOG_I, "snd_pcm_open(%s) opens again\n", name);
    mChannels = channels;
    // At most 255 bytes go into a buffer the constructor zeroed, so the last byte stays 0 and ends
    // the string.
    strncpy(mName, name, sizeof(mName) - 1);
    mStream = stream;
    mRate = rate;
    mPeriodFrames = periodFrames;

    // The settings are narrowed step by step in a structure on the stack and reach the device only
    // at snd_pcm_hw_params. The error returns from here on leave mHandle set; Close, the next Open
    // or the destructor releases it.
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(mHandle, hw);
    snd_pcm_hw_params_set_access(mHandle, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(mHandle, hw, SND_PCM_FORMAT_S16_LE);
    snd_pcm_hw_params_set_channels(mHandle, hw, (unsigned)channels);
    unsigned actual = rate;
    if (snd_pcm_hw_params_set_rate_near(mHandle, hw, &actual, nullptr) < 0) {
        SND_ERR("Error setting rate.");
        return -1;
    }
    // The "near" call may settle on another rate, at which the sound would run at the wrong speed,
    // so only the exact rate is accepted.
    if (actual != rate) {
        SND_ERR("The rate %d Hz is not supported by your hardware.\n ==> Using %d Hz instead.", rate, actual);
        return -1;
    }
    snd_pcm_uframes_t period = periodFrames;
    if (snd_pcm_hw_params_set_period_size_near(mHandle, hw, &period, nullptr) < 0) {
        SND_ERR("snd_pcm_hw_params_set_period_size_near < 0 ");
        return -1;
    }
    unsigned buffer_time = 0;
    if (snd_pcm_hw_params_get_buffer_time_max(hw, &buffer_time, nullptr) < 0) {
        SND_ERR("snd_pcm_hw_params_get_buffer_time_max < 0");
        return -1;
    }
    if (buffer_time > kMaxBufferTimeUs) buffer_time = kMaxBufferTimeUs;
    if (snd_pcm_hw_params_set_buffer_time_near(mHandle, hw, &buffer_time, nullptr) < 0) {
        SND_ERR("snd_pcm_hw_params_set_buffer_time_near < 0");
        return -1;
    }
    err = snd_pcm_hw_params(mHandle, hw);
    if (err < 0) {
        SND_ERR("unable to set hw parameters: %s", snd_strerror(err));
        return -1;
    }
    snd_pcm_uframes_t period_size = 0, buffer_size = 0;
    snd_pcm_hw_params_get_period_size(hw, &period_size, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer_size);
    // One period has to be free for refilling while another is in use, so a buffer of a single
    // period is refused.
    if (period_size == buffer_size) {
        SND_ERR("Can't use period size equal to buf size (%lu == %lu)", (unsigned long)period_size,
                (unsigned long)buffer_size);
        return -1;
    }
    if (stream == SND_PCM_STREAM_CAPTURE) {
        dr_log_printf("mAudioGain(%d), mVolume(%d)\n", mAudioGain, mVolume);
        // Puts back the values of the last SetInputGain, which outlive Close; a new object starts
        // with INPUT_GAIN_OFF and volume 0.
        SetInputGain(mAudioGain, mVolume, mVolume);
    } else {
        // A new playback stream starts with the amplifiers off.
        SetSpeakerVolume(0, 0, 0);
        // Both calls are virtual. In CPavonSound they also bring the DAC volume to 0, so an output
        // has to be switched on after Open before anything is heard.
        SetLineOutVolume(0, 0, 0);
    }
    return 0;
}

int CSound::Close() {
    if (mHandle) {
        snd_pcm_close(mHandle);
        mHandle = nullptr;
    }
    return 0;
}

// With two bytes a sample, 640 bytes of mono are 320 frames, and the call blocks until they are
// captured. ALSA errors come back as they are: unlike Write, nothing is recovered here, so after
// an overrun (-EPIPE) the caller must call Prepare before reading again.
int CSound::Read(short* buf, unsigned bytes) {
    if (!mHandle) return -1;
    if (mStream != SND_PCM_STREAM_CAPTURE) {
        SND_ERR("it's not a capture stream");
        return -1;
    }
    int frames = (int)(bytes / 2) / mChannels;
    if (frames > kMaxReadFrames) {
        SND_ERR("frames size error : %d(%d,%d)", frames, (int)bytes, mChannels);
        return -1;
    }
    return (int)snd_pcm_readi(mHandle, buf, (snd_pcm_uframes_t)frames);
}

// Loops until ALSA has taken every frame, blocking while its buffer is full. Bytes at the end that
// do not fill a whole frame are ignored.
int CSound::Write(short* buf, unsigned bytes) {
    if (!mHandle) return -1;
    if (mStream != SND_PCM_STREAM_PLAYBACK) {
        SND_ERR("it's not a playback stream");
        return -1;
    }
    long frames = (long)(bytes / 2) / mChannels;
    short* at = buf;
    while (frames > 0) {
        snd_pcm_sframes_t n = snd_pcm_writei(mHandle, at, (snd_pcm_uframes_t)frames);
        if (n == -EPIPE) {
            snd_pcm_prepare(mHandle);  // underrun: the same frames again
            continue;
        }
        if (n < 0) {
            SND_ERR("error from writei: %s", snd_strerror((int)n));
            return -1;
        }
        if (n < frames) SND_ERR("short write, write %d frames", (int)n);
        // n counts frames but the pointer moves in samples: 1000 stereo frames advance it by 2000.
        at += n * mChannels;
        frames -= n;
    }
    return 0;
}

int CSound::Prepare() {
    if (!mHandle) return -1;
    snd_pcm_prepare(mHandle);
    return 0;
}

// Stops at once and discards the frames still waiting; Prepare has to come before the next Write.
int CSound::Drop() {
    if (!mHandle) return -1;
    snd_pcm_drop(mHandle);
    return 0;
}

int CSound::GetState() {
    if (!mHandle) return -1;
    // Bring the hardware position up to date first, so a stream that ran dry shows it.
    snd_pcm_avail_update(mHandle);
    return (int)snd_pcm_state(mHandle);
}

const char* CSound::print_pcm_state(int state) {
    switch (state) {
        case SND_PCM_STATE_OPEN:
            return "SND_PCM_STATE_OPEN";
        case SND_PCM_STATE_SETUP:
            return "SND_PCM_STATE_SETUP";
        case SND_PCM_STATE_PREPARED:
            return "SND_PCM_STATE_PREPARED";
        case SND_PCM_STATE_RUNNING:
            return "SND_PCM_STATE_RUNNING";
        case SND_PCM_STATE_XRUN:
            return "SND_PCM_STATE_XRUN";
        case SND_PCM_STATE_DRAINING:
            return "SND_PCM_STATE_DRAINING";
        case SND_PCM_STATE_PAUSED:
            return "SND_PCM_STATE_PAUSED";
        case SND_PCM_STATE_SUSPENDED:
            return "SND_PCM_STATE_SUSPENDED";
        case SND_PCM_STATE_DISCONNECTED:
            return "SND_PCM_STATE_DISCONNECTED";
        default:
            return "UNKNOWN STATE";
    }
}

// Gain and volume are remembered for the next capture Open, but only once the mixer has opened.
// INPUT_GAIN_AUTO turns the ALC switch on and leaves the Capture volume as it is.
int CSound::SetInputGain(int mode, int volume, int) {
    bsp_mixer* m = bsp_mixer_open("default");
    if (!m) return 0;
    mAudioGain = mode;
    mVolume = volume;
    dr_log_printf("%s (%d), volume(%d)\n", gain_name(mode), mode, volume);
    if (mode == INPUT_GAIN_AUTO) {
        bsp_mixer_set_switch(m, "ALC", BSP_MIXER_CAPTURE, 1);
    } else if (bsp_mixer_has_volume(m, "Capture", BSP_MIXER_CAPTURE)) {
        long min = 0, max = 0;
        if (bsp_mixer_volume_range(m, "Capture", BSP_MIXER_CAPTURE, &min, &max) == 0) {
            // With a range of 0 to 63, volume 100 becomes 63 and volume 0 becomes 1;
            // INPUT_GAIN_OFF then writes 0 whatever the volume is.
            long v = volume > min ? (volume < max ? volume : max) : 1;
            dr_log_printf("set_capture_volume : %d(%ld ~ %ld)\n", (int)v, min, max);
            bsp_mixer_set_volume(m, "Capture", BSP_MIXER_CAPTURE, mode == INPUT_GAIN_OFF ? 0 : v);
        }
    }
    bsp_mixer_close(m);
    return 0;
}

int CSound::SetSpeakerVolume(int, int, int) {
    return 0;
}

int CSound::SetLineOutVolume(int, int, int) {
    return 0;
}

// Speaker and line out share the one DAC volume, so the last call of either sets the level for
// both.
int CPavonSound::SetSpeakerVolume(int on, int volume, int) {
    return set_output("Speaker Out", on, volume);
}

int CPavonSound::SetLineOutVolume(int on, int volume, int) {
    return set_output("Line Out", on, volume);
}
