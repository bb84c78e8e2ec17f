/* ALSA I/O plugin of the simulated board's sound codec: the board's PCM names resolve to it
 * through the ALSA configuration under the board root.
 *   capture:  the samples of a WAV or raw 16-bit file (looped), or exact zeros when there is
 *             none, delivered in real time at the rate of the board's converter (a little
 *             below the stream's nominal rate: drsim_pace.h);
 *   playback: every frame written is appended to a raw 16-bit file, and the frames are
 *             consumed in real time, so a stream that is not fed runs dry (underrun).
 * Configuration: type drsim, capture "<host path>", playback "<host path>", and optionally
 * speed N (the codec's clock runs N times faster than real time; tests use it). */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "drsim_pace.h"

typedef struct {
    snd_pcm_ioplug_t io;
    int timer_fd;
    int out_fd;
    int16_t* source; /* capture samples, NULL for zeros */
    size_t source_len;
    size_t source_pos;
    int64_t start_ns;       /* time of frame 0 of the running stream */
    snd_pcm_uframes_t done; /* frames produced (capture) or consumed (playback) */
    snd_pcm_uframes_t appl; /* frames the application took or gave */
    char* playback_path;
    long speed; /* the codec's clock runs this many times faster than real time (tests) */
} drsim_t;

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

static snd_pcm_uframes_t due_frames(drsim_t* d) {
    if (d->start_ns == 0) return 0;
    return (snd_pcm_uframes_t)drsim_frames_after(now_ns() - d->start_ns, d->io.rate, d->speed);
}

/* Samples of a WAV file's data chunk, or the whole file as raw samples. */
static int load_source(drsim_t* d, const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0; /* no file: zeros */
    off_t len = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    if (len <= 0 || len > (64 << 20)) {
        close(fd);
        return 0;
    }
    unsigned char* buf = malloc((size_t)len);
    if (!buf || read(fd, buf, (size_t)len) != len) {
        free(buf);
        close(fd);
        return -EIO;
    }
    close(fd);
    size_t start = 0, bytes = (size_t)len;
    if (len >= 12 && !memcmp(buf, "RIFF", 4) && !memcmp(buf + 8, "WAVE", 4)) {
        size_t at = 12;
        bytes = 0;
        while (at + 8 <= (size_t)len) {
            uint32_t size = buf[at + 4] | buf[at + 5] << 8 | buf[at + 6] << 16 | (uint32_t)buf[at + 7] << 24;
            if (!memcmp(buf + at, "data", 4)) {
                start = at + 8;
                bytes = size <= (size_t)len - start ? size : (size_t)len - start;
                break;
            }
            at += 8 + (size_t)size + (size & 1);
        }
    }
    if (bytes < 2) {
        free(buf);
        return 0;
    }
    d->source = malloc(bytes);
    if (!d->source) {
        free(buf);
        return -ENOMEM;
    }
    memcpy(d->source, buf + start, bytes & ~(size_t)1);
    d->source_len = bytes / 2;
    free(buf);
    return 0;
}

static int drsim_start(snd_pcm_ioplug_t* io) {
    drsim_t* d = io->private_data;
    d->start_ns = now_ns();
    d->done = 0;
    long tick = 10000000 / d->speed;
    if (tick < 100000) tick = 100000;
    struct itimerspec its = {{0, tick}, {0, tick}};
    timerfd_settime(d->timer_fd, 0, &its, NULL);
    return 0;
}

static int drsim_stop(snd_pcm_ioplug_t* io) {
    drsim_t* d = io->private_data;
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    timerfd_settime(d->timer_fd, 0, &its, NULL);
    d->start_ns = 0;
    return 0;
}

static int drsim_prepare(snd_pcm_ioplug_t* io) {
    drsim_t* d = io->private_data;
    drsim_stop(io);
    d->done = 0;
    d->appl = 0;
    return 0;
}

static snd_pcm_sframes_t drsim_pointer(snd_pcm_ioplug_t* io) {
    drsim_t* d = io->private_data;
    if (io->state != SND_PCM_STATE_RUNNING) return (snd_pcm_sframes_t)d->done;
    snd_pcm_uframes_t due = due_frames(d);
    if (io->stream == SND_PCM_STREAM_CAPTURE) {
        /* A late reader loses the oldest samples instead of overrunning: the converter keeps
         * the newest buffer's worth. */
        if (due > d->appl + io->buffer_size) {
            d->start_ns += drsim_ns_for(due - d->appl - io->buffer_size, io->rate, d->speed);
            due = d->appl + io->buffer_size;
        }
        d->done = due;
    } else {
        if (due > d->appl) {
            d->done = d->appl;
            snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
            return -EPIPE;
        }
        d->done = due;
    }
    return (snd_pcm_sframes_t)d->done;
}

static snd_pcm_sframes_t drsim_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    drsim_t* d = io->private_data;
    int16_t* buf = (int16_t*)((char*)areas->addr + (areas->first + areas->step * offset) / 8);
    if (io->stream == SND_PCM_STREAM_CAPTURE) {
        for (snd_pcm_uframes_t i = 0; i < size; ++i) {
            int16_t s = 0;
            if (d->source) {
                s = d->source[d->source_pos++];
                if (d->source_pos >= d->source_len) d->source_pos = 0;
            }
            buf[i] = s;
        }
    } else if (d->out_fd >= 0) {
        size_t bytes = size * 2, at = 0;
        while (at < bytes) {
            ssize_t n = write(d->out_fd, (char*)buf + at, bytes - at);
            if (n <= 0) break;
            at += (size_t)n;
        }
    }
    d->appl += size;
    return (snd_pcm_sframes_t)size;
}

static int drsim_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                              unsigned short* revents) {
    drsim_t* d = io->private_data;
    (void)nfds;
    uint64_t ticks;
    if (pfd[0].revents & POLLIN) {
        if (read(d->timer_fd, &ticks, sizeof ticks) < 0) ticks = 0;
    }
    *revents = pfd[0].revents ? (io->stream == SND_PCM_STREAM_CAPTURE ? POLLIN : POLLOUT) : 0;
    return 0;
}

static int drsim_close(snd_pcm_ioplug_t* io) {
    drsim_t* d = io->private_data;
    if (d->timer_fd >= 0) close(d->timer_fd);
    if (d->out_fd >= 0) close(d->out_fd);
    free(d->source);
    free(d->playback_path);
    free(d);
    return 0;
}

static const snd_pcm_ioplug_callback_t drsim_callback = {
    .start = drsim_start,
    .stop = drsim_stop,
    .pointer = drsim_pointer,
    .transfer = drsim_transfer,
    .close = drsim_close,
    .prepare = drsim_prepare,
    .poll_revents = drsim_poll_revents,
};

static int set_constraints(snd_pcm_ioplug_t* io) {
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
    static const unsigned int rates[] = {8000, 16000, 44100, 48000};
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, 4, rates)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 64 * 1024)) < 0)
        return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0) return err;
    return snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 1024 * 1024);
}

SND_PCM_PLUGIN_DEFINE_FUNC(drsim) {
    (void)root;
    const char* capture = NULL;
    const char* playback = NULL;
    long speed = 1;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
        if (!strcmp(id, "capture")) {
            snd_config_get_string(n, &capture);
            continue;
        }
        if (!strcmp(id, "playback")) {
            snd_config_get_string(n, &playback);
            continue;
        }
        if (!strcmp(id, "speed")) {
            snd_config_get_integer(n, &speed);
            continue;
        }
        /* the card and device arguments of the board's names are accepted and not used */
    }
    drsim_t* d = calloc(1, sizeof *d);
    if (!d) return -ENOMEM;
    d->out_fd = -1;
    d->speed = speed > 0 ? speed : 1;
    d->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (d->timer_fd < 0) {
        free(d);
        return -errno;
    }
    int err = 0;
    if (stream == SND_PCM_STREAM_CAPTURE && capture) err = load_source(d, capture);
    if (stream == SND_PCM_STREAM_PLAYBACK && playback) {
        d->out_fd = open(playback, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (d->out_fd < 0) err = -errno;
    }
    if (err < 0) {
        drsim_close(&d->io);
        return err;
    }
    d->io.version = SND_PCM_IOPLUG_VERSION;
    d->io.name = "simulated board sound codec";
    d->io.callback = &drsim_callback;
    d->io.private_data = d;
    d->io.poll_fd = d->timer_fd;
    d->io.poll_events = POLLIN;
    d->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    d->io.mmap_rw = 0;
    err = snd_pcm_ioplug_create(&d->io, name, stream, mode);
    if (err < 0) {
        drsim_close(&d->io);
        return err;
    }
    err = set_constraints(&d->io);
    if (err < 0) {
        snd_pcm_ioplug_delete(&d->io);
        return err;
    }
    *pcmp = d->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(drsim);
