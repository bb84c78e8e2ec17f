// The codec chip on the host: the runtime keeps what it was told (trace masks, modules, the
// engine table), the H.264 encoder is libx264 and the JPEG encoder is the mjpeg encoder, both
// through libavcodec, so recordings hold real, decodable streams. Every encoder is used by one
// thread at a time and runs libx264 on that thread alone (one thread per stream).
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "codec_engine.h"
#include "sim_codec.h"

// Defaults in the shape of the records: the wrappers overwrite every field they use.
const VIDENC1_Params Venc1_Params_DEFAULT = {
    VIDENC1_PARAMS_SIZE, XDM_HIGH_SPEED,     IVIDEO_STORAGE, 720, 1280, 30000, 6000000, XDM_BYTE, 1,
    XDM_YUV_420SP,       IVIDEO_PROGRESSIVE, XDM_CHROMA_NA};
// Frame rates count frames per thousand seconds, so 30000 is 30 frames a second; open_video_ctx
// divides by 1000 again. The values go in by position and must follow the field order of the
// record.
const VIDENC1_DynamicParams Venc1_DynamicParams_DEFAULT = {
    VIDENC1_DYNAMIC_SIZE, 720, 1280, 30000, 30000, 6000000, 30, XDM_ENCODE_AU, 0, IVIDEO_NA_FRAME, 1, 0};
const IMGENC1_Params Ienc1_Params_DEFAULT = {IMGENC1_PARAMS_SIZE, 1088, 1920, 0, XDM_BYTE, XDM_YUV_420P};
const IMGENC1_DynamicParams Ienc1_DynamicParams_DEFAULT = {
    IMGENC1_DYNAMIC_SIZE, 0, XDM_YUV_420SP, 1088, 1920, 1920, XDM_ENCODE_AU, 75};

// What an Engine_Handle points to: made by Engine_open, freed by Engine_close. `desc` points into
// the table given to Engine_setConfig, so that table has to outlive the handle.
struct Engine_Obj {
    const Engine_Desc* desc;
    std::atomic<int> lastError;  // both camera pipelines may create at the same time
};

namespace {
// Atomic, as a test may set or clear it while another thread is encoding.
std::atomic<sim_codec_video_probe> g_video_probe{nullptr};

// What a test has armed for one kind of call. An empty algorithm name matches whatever name the
// call carries.
struct Injection {
    // Matching calls still to fail; each one that fails takes one off.
    int fail_count = 0;
    std::string fail_alg;
    // Good for one call: the call it catches clears it before waiting.
    bool stall = false;
    std::string stall_alg;
};

// What the calls and the test side share, guarded by `mutex`. `cond` serves both directions: a
// stalled call announces on it that it is held, and a release wakes that call through it. The
// encoder objects themselves are outside this lock and rely on being used by one thread at a time.
struct State {
    std::mutex mutex;
    std::condition_variable cond;
    sim_codec_runtime runtime{};
    const Engine_Config* config = nullptr;
    bool engine_module = false;
    // Indexed by sim_codec_call, so the values of that enum have to stay below the array's length.
    Injection inject[4];
    int held = 0;  // calls held by a stall now
    bool release = false;
    bool have_video = false, have_image = false;
    VIDENC1_Params video_create{};
    VIDENC1_DynamicParams video_dynamic{};
    IMGENC1_Params image_create{};
    IMGENC1_DynamicParams image_dynamic{};
    int status_size = 0;
    // Encoders alive now, video and still together. sim_codec_reset leaves it alone, because
    // encoders that outlive a reset still take themselves off when deleted.
    int instances = 0;
    int video_opens = 0;  // libx264 contexts opened since the last reset
    // The forced size: the next `size_count` packets of `size_alg` that fit their buffer are
    // reported as `size_bytes` long.
    std::string size_alg;
    int size_bytes = 0;
    int size_count = 0;
};

State& state() {
    static State* s = new State;  // never destroyed: encoders may be deleted during exit
    return *s;
}

// A call with a null name matches only when no particular algorithm was asked for.
bool alg_matches(const std::string& want, const char* alg) {
    return want.empty() || (alg && want == alg);
}

// Applies injected failures and stalls to one call; true when the call must fail.
bool injected(sim_codec_call call, const char* alg) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    Injection& in = s.inject[call];
    // The stall is disarmed before the wait, and the wait lets the mutex go, so other calls and
    // the test side carry on while this one is held.
    if (in.stall && alg_matches(in.stall_alg, alg)) {
        in.stall = false;
        s.held++;
        // Cleared here because a release or reset from earlier leaves the flag set, and the wait
        // below would then end at once.
        s.release = false;
        s.cond.notify_all();
        s.cond.wait(lock, [&] { return s.release; });
        s.held--;
    }
    // Looked at after the stall, so a call armed for both is held first and fails once released; a
    // reset during the hold clears the count and the call goes through. With a count of 2 the
    // first two matching calls fail and the third passes.
    if (in.fail_count > 0 && alg_matches(in.fail_alg, alg)) {
        in.fail_count--;
        return true;
    }
    return false;
}

// The size an encode reports after a forced size; `made` when none is armed.
int forced_size(const char* alg, int made, int room) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The name has to match exactly here; unlike in alg_matches, an empty one does not stand for
    // all encoders.
    if (s.size_count <= 0 || s.size_alg != alg) return made;
    s.size_count--;
    // Capped at the room in the buffer: 500000 forced into a 400000-byte buffer reports 400000. A
    // size below the real one is reported as it is, which cuts the picture short for the reader.
    return s.size_bytes < room ? s.size_bytes : room;
}

// The log level belongs to the whole process and both encoders may open at once, so it is set a
// single time, before the first codec is looked up.
void quiet_libav() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// The table ends at an entry with a null name. A null engine or name finds nothing, which
// create_encoder relies on before it compares the name.
const Engine_AlgDesc* find_alg(const Engine_Desc* engine, const char* name) {
    if (!engine || !name) return nullptr;
    for (const Engine_AlgDesc* a = engine->algTab; a && a->name; ++a)
        if (strcmp(a->name, name) == 0) return a;
    return nullptr;
}

// Rows of the half-height chroma plane, rounded up so that an odd last luma row has its chroma:
// 1080 gives 540, 5 gives 3.
int chroma_rows(int height) {
    return (height + 1) / 2;
}

// ---- steps both encoders share ------------------------------------------------------------------
// Both encoder objects name these members alike: the creation parameters `create`, the last
// accepted parameters `dyn` with `have_dyn`, and the libavcodec context with its frame and packet.

// Refuses an injected failure, an algorithm the engine does not list or that is not `alg`, and
// parameters that `accept` refuses, with the engine's error set; keeps what the encoder was
// created with for the test side.
template <class Obj, class Params, class Dynamic, class Accept>
Obj* create_encoder(Engine_Handle engine, const char* name, const char* alg, const Params* p, Accept accept,
                    Params State::*last, Dynamic State::*last_dynamic, bool State::*have) {
    // Without an engine there is nowhere to keep an error, so the caller gets just the null
    // handle.
    if (!engine) return nullptr;
    // The order matters: the injected failure comes first and is used up even by a name the engine
    // does not list, and find_alg has refused a null name before strcmp sees it.
    if (injected(SIM_CODEC_CREATE, name) || !find_alg(engine->desc, name) || strcmp(name, alg) != 0 || !p ||
        !accept(*p)) {
        engine->lastError = Engine_ECODECCREATE;
        return nullptr;
    }
    // No codec is opened yet: the picture size and rates arrive with XDM_SETPARAMS.
    Obj* o = new Obj;
    o->create = *p;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.*last = *p;
    s.*have = true;
    // Emptied so that the test side does not take the previous encoder's parameters for this
    // one's.
    s.*last_dynamic = Dynamic{};
    s.instances++;
    return o;
}

// Works on a context that is half built or was never opened, since the libav free functions accept
// null. They also null the pointers, and a null `ctx` is what tells the process calls to open
// again.
template <class Obj>
void close_ctx(Obj* o) {
    avcodec_free_context(&o->ctx);
    av_frame_free(&o->frame);
    av_packet_free(&o->pkt);
}

// The buffers for the current size (the creation's maximum before any parameters): the two
// NV12 planes in, and room for any one picture out (an IDR frame of noise at a low quantiser
// exceeds the raw size).
template <class Obj>
void fill_bufinfo(const Obj* o, XDM_BufInfo* info) {
    memset(info, 0, sizeof(*info));
    int w = o->have_dyn ? o->dyn.inputWidth : o->create.maxWidth;
    int h = o->have_dyn ? o->dyn.inputHeight : o->create.maxHeight;
    info->minNumInBufs = 2;
    info->minNumOutBufs = 1;
    // For 1280x720 this gives 921600 bytes of luma, 460800 of chroma and 2764800 for the output,
    // twice the raw picture.
    info->minInBufSize[0] = w * h;
    info->minInBufSize[1] = w * chroma_rows(h);
    info->minOutBufSize[0] = w * h * 3;
}

// Keeps the status record's size for the test side. XDM_SETPARAMS takes parameters that
// `accept` passes and lets `apply` fit the open context to them; XDM_GETBUFINFO reports the
// buffers.
template <class Obj, class Dynamic, class Status, class Accept, class Apply>
int control_encoder(Obj* o, const char* alg, int cmd, Dynamic* d, Status* st, int status_size, Accept accept,
                    Apply apply, Dynamic State::*last) {
    if (!o || !st) return XDM_EFAIL;
    {
        // The braces end the lock before injected() takes the same mutex, which is not recursive;
        // without them the call would deadlock.
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Kept before any check, so a test sees the size the caller wrote even when the call is
        // refused.
        s.status_size = st->size;
    }
    if (injected(SIM_CODEC_CONTROL, alg)) {
        st->extendedError = XDM_ERR_FATAL;
        return XDM_EFAIL;
    }
    if (st->size != status_size) return XDM_EUNSUPPORTED;
    st->extendedError = 0;
    switch (cmd) {
        case XDM_SETPARAMS: {
            // Refused parameters leave the last accepted ones and the open context as they were.
            if (!d || !accept(*d)) {
                st->extendedError = XDM_ERR_UNSUPPORTED_PARAM;
                return XDM_EFAIL;
            }
            // Stored before `apply` runs, because opening the video context reads its settings
            // from `dyn`.
            o->dyn = *d;
            o->have_dyn = true;
            // Runs without the state lock: open_video_ctx takes that mutex itself, and opening a
            // codec under it would hold up the other encoder. `apply` returns nothing, so the
            // parameters count as accepted even if the codec did not open.
            apply(*d);
            State& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.*last = *d;
            return XDM_EOK;
        }
        // Allowed before any parameters too; the sizes then come from the creation's maximum.
        case XDM_GETBUFINFO:
            fill_bufinfo(o, &st->bufInfo);
            return XDM_EOK;
        default:
            return XDM_EUNSUPPORTED;
    }
}

// Copies the encoded packet into the first output buffer (padded to a forced size where one is
// armed) and lets the packet go; false, with the error set, when it does not fit.
template <class OutArgs>
bool put_packet(AVPacket* pkt, const char* alg, XDM_BufDescs* out, OutArgs* outArgs) {
    const bool fits = pkt->size <= out->descs[0].bufSize;
    if (fits) {
        memcpy(out->descs[0].buf, pkt->data, pkt->size);
        // Asked for only once the packet fits, so a packet that is too large does not use up a
        // forced size.
        int size = forced_size(alg, pkt->size, out->descs[0].bufSize);
        // Zeros fill the gap up to the reported size: a 4000-byte packet forced to 10000 in an
        // 8000-byte buffer reports 8000, with bytes 4000 to 7999 zeroed.
        if (size > pkt->size) memset(out->descs[0].buf + pkt->size, 0, size - pkt->size);
        outArgs->bytesGenerated = size;
    } else {
        outArgs->extendedError = XDM_ERR_INSUFFICIENT_OUTPUT;
    }
    av_packet_unref(pkt);
    return fits;
}

// Null is accepted. The codec is closed before the lock is taken, so other threads do not wait for
// it.
template <class Obj>
void delete_encoder(Obj* o) {
    if (!o) return;
    close_ctx(o);
    delete o;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.instances--;
}

}  // namespace

// ---- runtime ------------------------------------------------------------------------------------

void GT_init(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.runtime.gt_init_count++;
}

// Masks add up, joined by semicolons: "a" then "b" is kept as "a;b". Null changes nothing.
void GT_set(const char* mask) {
    if (!mask) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.runtime.trace_mask.empty()) s.runtime.trace_mask += ';';
    s.runtime.trace_mask += mask;
}

// Replaces the mask, unlike GT_set, and null empties it.
void Global_setDspTraceMask(const char* mask) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.runtime.dsp_trace_mask = mask ? mask : "";
}

void Global_setDspTraceCollect(int on) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.runtime.dsp_trace_collect = on;
}

void Global_setArgChecking(int on) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.runtime.arg_checking = on;
}

// Keeps the pointer, not a copy: the configuration and its tables must stay valid for as long as
// engines are opened or used.
void Engine_setConfig(const Engine_Config* config) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.config = config;
}

// Module names are recorded in call order. "Engine" is the one with an effect: Engine_open refuses
// until it has been initialised.
void CE_moduleInit(const char* module) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.runtime.modules.push_back(module ? module : "");
    if (module && strcmp(module, "Engine") == 0) s.engine_module = true;
}

// Engines cannot be opened again until CE_moduleInit("Engine") is called anew. The configuration
// is kept, and handles already open are not touched.
void Global_exit(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.runtime.exit_count++;
    s.engine_module = false;
}

// Needs Engine_setConfig and CE_moduleInit("Engine") first. A missing step or an injected failure
// reports Engine_ENOCOMM, an unknown name Engine_ENOTFOUND; `found` stays null in each of these
// cases and decides the result.
Engine_Handle Engine_open(const char* name, const Engine_Attrs*, int* ec) {
    State& s = state();
    int err = Engine_EOK;
    const Engine_Desc* found = nullptr;
    // Called before the lock is taken, as it locks the same mutex and may wait there for a
    // release.
    if (injected(SIM_CODEC_ENGINE_OPEN, name)) {
        err = Engine_ENOCOMM;
    } else {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.engine_module || !s.config) {
            err = Engine_ENOCOMM;
        } else {
            for (const Engine_Desc* e = s.config->engineTab; e && e->name; ++e)
                if (name && strcmp(e->name, name) == 0) found = e;
            if (!found) err = Engine_ENOTFOUND;
        }
    }
    if (ec) *ec = err;
    if (!found) return nullptr;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.runtime.engines_open++;
    Engine_Obj* e = new Engine_Obj;
    e->desc = found;
    e->lastError = Engine_EOK;
    return e;
}

// Encoders keep no pointer to their engine, so here they may be deleted after it is closed.
void Engine_close(Engine_Handle engine) {
    if (!engine) return;
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.runtime.engines_open--;
    }
    delete engine;
}

// The error of the last failed creation; a later success does not clear it. A null handle reports
// Engine_ENOCOMM.
int Engine_getLastError(Engine_Handle engine) {
    return engine ? engine->lastError.load() : (int)Engine_ENOCOMM;
}

// ---- H.264 ------------------------------------------------------------------------------------------

struct VIDENC1_Obj {
    // The limits that later parameters are checked against, and the source of the peak bit rate
    // and preset.
    VIDENC1_Params create;
    VIDENC1_DynamicParams dyn{};
    bool have_dyn = false;
    // Set by XDM_SETPARAMS and spent on the next picture handed to the codec; a picture refused by
    // the checks before that leaves it set.
    bool force_idr = false;
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    // Counts pictures across rebuilt contexts too; one step is one frame time of the context's
    // time base.
    int64_t pts = 0;
    // What the open context was built with; a change of any of them rebuilds it.
    int ctx_w = 0, ctx_h = 0, ctx_fps = 0, ctx_gop = 0;
};

namespace {

// Builds the context from `dyn`, so parameters must have been accepted, and `ctx` must be null or
// the old context would leak. Returns 0, or -1 with `ctx` null again so that a later picture can
// retry.
int open_video_ctx(VIDENC1_Obj* v) {
    quiet_libav();
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        fprintf(stderr, "sim codec: this libavcodec has no libx264 encoder\n");
        return -1;
    }
    const VIDENC1_DynamicParams& d = v->dyn;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return -1;
    c->width = d.inputWidth;
    c->height = d.inputHeight;
    c->pix_fmt = AV_PIX_FMT_NV12;
    // A target of 30000 makes one tick 1000/30000, or 1/30 of a second, which is why `pts` goes up
    // by one a picture.
    c->time_base = AVRational{1000, d.targetFrameRate};
    c->framerate = AVRational{d.targetFrameRate, 1000};
    c->bit_rate = d.targetBitRate;
    // Peaks bounded by the creation's maximum, so a later higher target stays within it.
    c->rc_max_rate = v->create.maxBitRate;
    // Counted in bits, so the buffer holds one second at the peak rate.
    c->rc_buffer_size = v->create.maxBitRate;
    // An interval of zero or less falls back to a key frame at least every 250 pictures.
    c->gop_size = d.intraFrameInterval > 0 ? d.intraFrameInterval : 250;
    // Without B-frames, and with the zero-latency tune below, a picture's packet comes out in the
    // same call that sent it, as VIDENC1_process expects.
    c->max_b_frames = 0;
    c->thread_count = 1;  // one thread per stream
    av_opt_set(c->priv_data, "preset", v->create.encodingPreset == XDM_HIGH_SPEED ? "ultrafast" : "veryfast",
               0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
    // Key frames only where asked for or at the interval: no scene-cut key frames.
    av_opt_set(c->priv_data, "x264-params", "scenecut=0", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return -1;
    }
    // Handed over only once open, and before the frame and packet are checked, so close_ctx can
    // free whatever exists if one is missing.
    v->ctx = c;
    v->frame = av_frame_alloc();
    v->pkt = av_packet_alloc();
    if (!v->frame || !v->pkt) {
        close_ctx(v);
        return -1;
    }
    v->ctx_w = d.inputWidth;
    v->ctx_h = d.inputHeight;
    v->ctx_fps = d.targetFrameRate;
    // The interval as asked for, not the fallback of 250, so that `apply` sees a repeated 0 as
    // unchanged.
    v->ctx_gop = d.intraFrameInterval;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.video_opens++;
    return 0;
}

}  // namespace

// The maximum height must be a multiple of 16: 1088 (68 x 16) passes, 1080 is refused. The height
// set later needs only to stay within it, so 1080-line pictures are encoded under a maximum of
// 1088.
VIDENC1_Handle VIDENC1_create(Engine_Handle engine, const char* name, const VIDENC1_Params* p) {
    auto accept = [](const VIDENC1_Params& c) {
        return c.size == VIDENC1_PARAMS_SIZE && c.maxWidth > 0 && c.maxHeight > 0 && c.maxWidth % 2 == 0 &&
               c.maxHeight % 16 == 0 && c.maxFrameRate > 0 && c.inputChromaFormat == XDM_YUV_420SP;
    };
    return create_encoder<VIDENC1_Obj>(engine, name, "h264enc", p, accept, &State::video_create,
                                       &State::video_dynamic, &State::have_video);
}

// The lambdas read `v` only when run, and control_encoder refuses a null handle before that.
int VIDENC1_control(VIDENC1_Handle v, int cmd, VIDENC1_DynamicParams* d, VIDENC1_Status* st) {
    auto accept = [v](const VIDENC1_DynamicParams& p) {
        return p.size == VIDENC1_DYNAMIC_SIZE && p.inputWidth > 0 && p.inputHeight > 0 &&
               p.inputWidth <= v->create.maxWidth && p.inputHeight <= v->create.maxHeight &&
               p.inputWidth % 2 == 0 && p.targetFrameRate > 0 &&
               p.targetFrameRate <= v->create.maxFrameRate && p.targetBitRate > 0 &&
               p.targetBitRate <= v->create.maxBitRate;
    };
    auto apply = [v](const VIDENC1_DynamicParams& p) {
        if (p.forceFrame == IVIDEO_IDR_FRAME) v->force_idr = true;
        // A new bit rate alone keeps the running context. Size, frame rate or interval need a new
        // one, which starts a fresh stream with a key frame and counts in `video_opens`.
        if (v->ctx && v->ctx_w == p.inputWidth && v->ctx_h == p.inputHeight && v->ctx_fps == p.targetFrameRate &&
            v->ctx_gop == p.intraFrameInterval) {
            v->ctx->bit_rate = p.targetBitRate;  // libx264 takes it at the next picture
            return;
        }
        // Built here, with the parameters, as the chip readies its encoder: opening libx264 at the
        // first picture took longer than the camera's buffers last on a slow host, and the capture
        // thread that encodes lost frames of the recording's first second for it. A failed open is
        // tried again at the next picture, which reports it.
        close_ctx(v);
        open_video_ctx(v);
    };
    return control_encoder(v, "h264enc", cmd, d, st, VIDENC1_STATUS_SIZE, accept, apply,
                           &State::video_dynamic);
}

int VIDENC1_process(VIDENC1_Handle v, IVIDEO1_BufDescIn* in, XDM_BufDescs* out, VIDENC1_InArgs* inArgs,
                    VIDENC1_OutArgs* outArgs) {
    if (!v || !in || !out || !inArgs || !outArgs) return XDM_EFAIL;
    // The results are set to "nothing made" before the checks, so each refusal below leaves zero
    // bytes and no frame type.
    outArgs->extendedError = 0;
    outArgs->bytesGenerated = 0;
    outArgs->encodedFrameType = IVIDEO_NA_FRAME;
    outArgs->outputID = inArgs->inputID;
    outArgs->inputFrameSkip = 0;
    if (injected(SIM_CODEC_PROCESS, "h264enc")) {
        outArgs->extendedError = XDM_ERR_FATAL;
        return XDM_EFAIL;
    }
    if (!v->have_dyn || inArgs->size != VIDENC1_INARGS_SIZE) {
        outArgs->extendedError = XDM_ERR_UNSUPPORTED_PARAM;
        return XDM_EFAIL;
    }
    XDM_BufInfo need;
    fill_bufinfo(v, &need);
    // Plane sizes are checked against the pitch, not the width: 1280x720 at a pitch of 1312 needs
    // 944640 bytes of luma and 472320 of chroma, more than XDM_GETBUFINFO reports for tight rows.
    if (in->numBufs < need.minNumInBufs || in->frameWidth != v->dyn.inputWidth ||
        in->frameHeight != v->dyn.inputHeight || in->framePitch < in->frameWidth || !in->bufDesc[0].buf ||
        !in->bufDesc[1].buf || in->bufDesc[0].bufSize < in->framePitch * in->frameHeight ||
        in->bufDesc[1].bufSize < in->framePitch * chroma_rows(in->frameHeight)) {
        outArgs->extendedError = XDM_ERR_INSUFFICIENT_INPUT;
        return XDM_EFAIL;
    }
    if (out->numBufs < 1 || !out->descs[0].buf || out->descs[0].bufSize <= 0) {
        outArgs->extendedError = XDM_ERR_INSUFFICIENT_OUTPUT;
        return XDM_EFAIL;
    }
    // Accepted parameters normally have opened the context; it is null here when that open failed,
    // and this call retries and reports it.
    if (!v->ctx && open_video_ctx(v) != 0) {
        outArgs->extendedError = XDM_ERR_FATAL;
        return XDM_EFAIL;
    }
    // Loaded once, so a probe cleared meanwhile cannot turn null between the test and the call. It
    // runs on the encoding thread, on the caller's own planes.
    if (auto probe = g_video_probe.load())
        probe(in->bufDesc[0].buf, in->bufDesc[1].buf, in->frameWidth, in->frameHeight, in->framePitch);
    AVFrame* f = v->frame;
    // Unreferencing resets the frame's fields, so format, size and pitches are set again for each
    // picture.
    av_frame_unref(f);
    f->format = AV_PIX_FMT_NV12;
    f->width = in->frameWidth;
    f->height = in->frameHeight;
    // The planes are lent without a buffer reference; libavcodec copies such a frame if it needs
    // to keep it, so the caller may reuse the memory after the call.
    f->data[0] = in->bufDesc[0].buf;
    f->data[1] = in->bufDesc[1].buf;
    f->linesize[0] = in->framePitch;
    f->linesize[1] = in->framePitch;
    f->pts = v->pts++;
    f->pict_type = v->force_idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // Spent before sending, so the request is gone even if the codec refuses this picture.
    v->force_idr = false;
    int rc = avcodec_send_frame(v->ctx, f);
    f->data[0] = f->data[1] = nullptr;  // the caller's memory, never freed here
    if (rc < 0) {
        outArgs->extendedError = XDM_ERR_FATAL;
        return XDM_EFAIL;
    }
    rc = avcodec_receive_packet(v->ctx, v->pkt);
    // Success with zero bytes and no frame type; callers must be ready for an empty result.
    if (rc == AVERROR(EAGAIN)) return XDM_EOK;  // nothing out for this picture
    if (rc < 0) {
        outArgs->extendedError = XDM_ERR_FATAL;
        return XDM_EFAIL;
    }
    // Read before put_packet, which lets the packet go and clears its flags.
    const bool key = v->pkt->flags & AV_PKT_FLAG_KEY;
    if (!put_packet(v->pkt, "h264enc", out, outArgs)) return XDM_EFAIL;
    // With B-frames off, what is not a key frame is reported as a P-frame.
    outArgs->encodedFrameType = key ? IVIDEO_IDR_FRAME : IVIDEO_P_FRAME;
    return XDM_EOK;
}

void VIDENC1_delete(VIDENC1_Handle v) {
    delete_encoder(v);
}

// ---- JPEG -----------------------------------------------------------------------------------------

struct IMGENC1_Obj {
    IMGENC1_Params create;
    IMGENC1_DynamicParams dyn{};
    bool have_dyn = false;
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;  // planar copy of the picture
    AVPacket* pkt = nullptr;
    // The size and quality the context was opened with; a difference from new parameters closes
    // it.
    int ctx_w = 0, ctx_h = 0, ctx_q = 0;
    int64_t pts = 0;
};

namespace {

// JPEG quality 1-100 to the encoder's quantiser scale 2-31 (smaller is finer).
int qscale_of(int quality) {
    // Quality 75 gives 25 * 31 / 100 = 7; 100 gives 0, raised to 2; 1 gives 30. Values outside
    // 1-100 are brought into that range first.
    int q = (100 - std::clamp(quality, 1, 100)) * 31 / 100;
    return std::clamp(q, 2, 31);
}

// Opened at the first picture, and again after IMGENC1_control closed it for a new size or
// quality. On failure `ctx` stays null.
int open_image_ctx(IMGENC1_Obj* m) {
    quiet_libav();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) return -1;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return -1;
    c->width = m->dyn.inputWidth;
    c->height = m->dyn.inputHeight;
    c->pix_fmt = AV_PIX_FMT_YUVJ420P;
    c->time_base = AVRational{1, 1};
    // Fixed quantiser instead of a bit rate; libavcodec wants it in lambda units, hence the
    // factor.
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * qscale_of(m->dyn.qValue);
    c->thread_count = 1;
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return -1;
    }
    m->ctx = c;
    m->frame = av_frame_alloc();
    m->pkt = av_packet_alloc();
    if (!m->frame || !m->pkt) {
        close_ctx(m);
        return -1;
    }
    m->frame->format = AV_PIX_FMT_YUVJ420P;
    m->frame->width = c->width;
    m->frame->height = c->height;
    // Format and size must be set before this. The rows may come out longer than the picture, so
    // pictures are copied in row by row.
    if (av_frame_get_buffer(m->frame, 0) < 0) {
        close_ctx(m);
        return -1;
    }
    m->ctx_w = c->width;
    m->ctx_h = c->height;
    m->ctx_q = m->dyn.qValue;
    return 0;
}

}  // namespace

IMGENC1_Handle IMGENC1_create(Engine_Handle engine, const char* name, const IMGENC1_Params* p) {
    auto accept = [](const IMGENC1_Params& c) {
        return c.size == IMGENC1_PARAMS_SIZE && c.maxWidth > 0 && c.maxHeight > 0 && c.maxHeight % 16 == 0;
    };
    return create_encoder<IMGENC1_Obj>(engine, name, "jpegenc", p, accept, &State::image_create,
                                       &State::image_dynamic, &State::have_image);
}

int IMGENC1_control(IMGENC1_Handle m, int cmd, IMGENC1_DynamicParams* d, IMGENC1_Status* st) {
    auto accept = [m](const IMGENC1_DynamicParams& p) {
        return p.size == IMGENC1_DYNAMIC_SIZE && p.inputWidth > 0 && p.inputHeight > 0 &&
               p.inputWidth <= m->create.maxWidth && p.inputHeight <= m->create.maxHeight &&
               p.inputWidth % 2 == 0 && p.inputChromaFormat == XDM_YUV_420SP && p.qValue >= 1 &&
               p.qValue <= 100;
    };
    auto apply = [m](const IMGENC1_DynamicParams& p) {
        // The quality is fixed when the context opens, so a change of it closes the context as a
        // change of size does. The next picture opens the new one.
        if (m->ctx && (m->ctx_w != p.inputWidth || m->ctx_h != p.inputHeight || m->ctx_q != p.qValue))
            close_ctx(m);
    };
    return control_encoder(m, "jpegenc", cmd, d, st, IMGENC1_STATUS_SIZE, accept, apply,
                           &State::image_dynamic);
}

int IMGENC1_process(IMGENC1_Handle m, XDM_BufDescs* in, XDM_BufDescs* out, IMGENC1_InArgs* inArgs,
                    IMGENC1_OutArgs* outArgs) {
    if (!m || !in || !out || !inArgs || !outArgs) return XDM_EFAIL;
    outArgs->extendedError = 0;
    outArgs->bytesGenerated = 0;
    outArgs->currentAU = 0;
    if (injected(SIM_CODEC_PROCESS, "jpegenc")) {
        outArgs->extendedError = XDM_ERR_FATAL;
        return XDM_EFAIL;
    }
    if (!m->have_dyn || inArgs->size != IMGENC1_INARGS_SIZE) {
        outArgs->extendedError = XDM_ERR_UNSUPPORTED_PARAM;
        return XDM_EFAIL;
    }
    int w = m->dyn.inputWidth, h = m->dyn.inputHeight;
    // A capture width of 0, or below the picture's, means tight rows: width 1280 with capture
    // width 1920 steps 1920 bytes a row, with 0 it steps 1280.
    int pitch = m->dyn.captureWidth > w ? m->dyn.captureWidth : w;
    if (in->numBufs < 2 || !in->descs[0].buf || !in->descs[1].buf || in->descs[0].bufSize < pitch * h ||
        in->descs[1].bufSize < pitch * chroma_rows(h)) {
        outArgs->extendedError = XDM_ERR_INSUFFICIENT_INPUT;
        return XDM_EFAIL;
    }
    if (out->numBufs < 1 || !out->descs[0].buf || out->descs[0].bufSize <= 0) {
        outArgs->extendedError = XDM_ERR_INSUFFICIENT_OUTPUT;
        return XDM_EFAIL;
    }
    if (!m->ctx && open_image_ctx(m) != 0) {
        outArgs->extendedError = XDM_ERR_FATAL;
        return XDM_EFAIL;
    }
    AVFrame* f = m->frame;
    // The codec may still hold a reference to the last picture's buffer; this gives the frame its
    // own copy then, so that writing does not change what the codec reads.
    if (av_frame_make_writable(f) < 0) {
        outArgs->extendedError = XDM_ERR_FATAL;
        return XDM_EFAIL;
    }
    // NV12 to planar: the luma rows as they are, the interleaved chroma split in two planes.
    const uint8_t* luma = in->descs[0].buf;
    const uint8_t* chroma = in->descs[1].buf;
    for (int y = 0; y < h; ++y) memcpy(f->data[0] + y * f->linesize[0], luma + y * pitch, w);
    for (int y = 0; y < chroma_rows(h); ++y) {
        const uint8_t* src = chroma + y * pitch;
        uint8_t* cb = f->data[1] + y * f->linesize[1];
        uint8_t* cr = f->data[2] + y * f->linesize[2];
        // Bytes 0 and 1 of a chroma row go to cb[0] and cr[0], bytes 2 and 3 to cb[1] and cr[1]; a
        // 1920-wide row holds 960 pairs.
        for (int x = 0; x < (w + 1) / 2; ++x) {
            cb[x] = src[2 * x];
            cr[x] = src[2 * x + 1];
        }
    }
    // In fixed-quantiser mode the encoder takes the scale from the frame, so it has to be set
    // there as well as on the context.
    f->quality = m->ctx->global_quality;
    f->pts = m->pts++;
    int rc = avcodec_send_frame(m->ctx, f);
    // A still has to come out at once: no packet yet is a failure here, where the video encoder
    // counts it as success.
    if (rc >= 0) rc = avcodec_receive_packet(m->ctx, m->pkt);
    if (rc < 0) {
        outArgs->extendedError = XDM_ERR_FATAL;
        return XDM_EFAIL;
    }
    if (!put_packet(m->pkt, "jpegenc", out, outArgs)) return XDM_EFAIL;
    outArgs->currentAU = 1;
    return XDM_EOK;
}

void IMGENC1_delete(IMGENC1_Handle m) {
    delete_encoder(m);
}

// ---- test side -------------------------------------------------------------------------------------

sim_codec_runtime sim_codec_runtime_state() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.runtime;
}

// The last creation since a reset, kept after that encoder is deleted; -1 when there was none.
// `dynamic` is all zero until parameters are accepted, and either pointer may be null.
int sim_codec_last_video(VIDENC1_Params* create, VIDENC1_DynamicParams* dynamic) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.have_video) return -1;
    if (create) *create = s.video_create;
    if (dynamic) *dynamic = s.video_dynamic;
    return 0;
}

int sim_codec_last_image(IMGENC1_Params* create, IMGENC1_DynamicParams* dynamic) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.have_image) return -1;
    if (create) *create = s.image_create;
    if (dynamic) *dynamic = s.image_dynamic;
    return 0;
}

int sim_codec_last_status_size() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.status_size;
}

// Null turns the probe off; a change holds from the next picture.
void sim_codec_set_video_probe(sim_codec_video_probe probe) {
    g_video_probe = probe;
}

int sim_codec_instances() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.instances;
}

// Counts successful opens, so a test can tell a rebuilt context from a bit rate change in place.
int sim_codec_video_opens() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.video_opens;
}

// Replaces the failure armed for this kind of call, and a count of 0 disarms it; a stall armed for
// the same kind stays. A null `alg` matches every algorithm.
void sim_codec_fail(sim_codec_call call, const char* alg, int count) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.inject[call].fail_count = count;
    s.inject[call].fail_alg = alg ? alg : "";
}

void sim_codec_stall(sim_codec_call call, const char* alg) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.inject[call].stall = true;
    s.inject[call].stall_alg = alg ? alg : "";
}

// Returns 0 once a call is held, at once if one already is, or -1 after the timeout. A test waits
// here before it acts on the held call.
int sim_codec_wait_stalled(int timeout_ms) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s.held > 0; }) ? 0 : -1;
}

// With nothing held this has no lasting effect, as the next stall clears the flag when it begins.
void sim_codec_release() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.release = true;
    s.cond.notify_all();
}

// Clears what was armed and recorded, but keeps the configuration, the engine module and the
// counts of open engines and live encoders, which belong to objects still in use.
void sim_codec_reset() {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (Injection& in : s.inject) in = Injection{};
        s.size_count = 0;
        s.video_opens = 0;
        s.have_video = s.have_image = false;
        s.status_size = 0;
        s.runtime.modules.clear();
        s.runtime.trace_mask.clear();
        s.runtime.dsp_trace_mask.clear();
        s.runtime.dsp_trace_collect = 0;
        s.runtime.arg_checking = 0;
        s.runtime.gt_init_count = 0;
        s.runtime.exit_count = 0;
        s.release = true;  // frees any call still held
        s.cond.notify_all();
    }
    // Zero brings back the default capacity. Done after the state lock is released, so the two
    // locks are not nested.
    sim_cmem_set_capacity(0);
}

// Replaces an earlier forced size, whichever encoder it was for; a count of 0 turns it off.
void sim_codec_force_size(const char* alg, int bytes, int count) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.size_alg = alg ? alg : "";
    s.size_bytes = bytes;
    s.size_count = count;
}
