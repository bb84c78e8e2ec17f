/*
 * Runs the H.264 and JPEG codecs through one shared, counted engine handle and places their output
 * in contiguous memory. An encoder copies the engine handle when it is constructed, so the engine
 * must be opened first and should stay open until the encoder is closed. Open creates the codec
 * instance, sets its parameters, asks for its buffer sizes and only then allocates output memory.
 * Encode relies on those stored sizes to describe the caller's picture and the output space, and
 * returns a pointer into the encoder's own memory. H.264 frames follow one another round a ring,
 * while JPEG pictures reuse a single buffer.
 */
#include "ticodec.h"

#include <string.h>

#include "cmem.h"
#include "dr_log.h"
#include "gst_buffer.h"
#include "xdc_config/ce_config.h"

CTiCERuntime CERunTime;

namespace {

constexpr int kMiB = 1 << 20;
// Indexed by quality level: level 3 gives 80, which is also what the base constructor uses for a
// level outside 0 to 6.
constexpr int kQualityFactor[7] = {55, 65, 70, 80, 83, 85, 87};

// Adding 15 and clearing the low four bits gives the next multiple of 16: 1080 becomes 1088, and
// 720 stays 720.
int round_up16(int v) {
    return (v + 15) & ~15;
}

// Allocation and release both take their parameters from here, because CMEM_free must be told the
// same kind of memory that CMEM_alloc was asked for. Noncached memory lets the CPU read what the
// codec wrote without invalidating its cache first.
CMEM_AllocParams output_memory() {
    CMEM_AllocParams p;
    p.type = CMEM_HEAP;
    p.flags = CMEM_NONCACHED;
    p.alignment = 64;
    return p;
}

}  // namespace

// ---- engine ----------------------------------------------------------------------------------

Engine_Handle CTiCERuntime::OpenCodecEngine() {
    // The lock spans the test, the open and the count, so two pipelines starting together cannot
    // both open the engine.
    CAutoLock lock(&m_lock);
    if (m_engine && m_count != 0) {
        LOG_I("CodecEngine is already created\n");
    } else {
        CERuntime_init();
        m_engine = Engine_open("codec", nullptr, nullptr);
        if (!m_engine) LOG_E("Engine_open()...%p\n", (void*)m_engine);
        // The shared increment below turns this into 1 for the first user. After a failed open it
        // stays 0, so the next call tries again.
        m_count = 0;
    }
    if (m_engine) {
        m_count++;
        return m_engine;
    }
    LOG_E("Failed to open codec engine %s\n", "codec");
    return nullptr;
}

void CTiCERuntime::CloseCodecEngine() {
    CAutoLock lock(&m_lock);
    // A close without a matching open is ignored, which keeps the count from going below zero.
    if (!m_engine || m_count == 0) return;
    if (--m_count == 0) {
        // The engine is closed before the runtime it depends on is shut down. Encoders hold plain
        // copies of this handle, so they must be closed before the last user gets the engine back.
        Engine_close(m_engine);
        m_engine = nullptr;
        CERuntime_exit();
    }
}

// Hands out the handle without counting a user; it is nullptr while the engine is closed.
Engine_Handle CTiCERuntime::GetCodecEngine() {
    CAutoLock lock(&m_lock);
    return m_engine;
}

int CTiCERuntime::OpenCount() {
    CAutoLock lock(&m_lock);
    return m_count;
}

// ---- encoder base ------------------------------------------------------------------------------

CTiEncoder::CTiEncoder(int channel, int width, int height, int fps, int bitrate, int qualityLevel)
    : mEngine(CERunTime.GetCodecEngine()),
      m_width(width),
      m_height(height),
      m_fps(fps),
      m_bitrate(bitrate),
      m_quality(qualityLevel >= 0 && qualityLevel <= 6 ? kQualityFactor[qualityLevel] : 80),
      m_channel(channel) {}

// ---- H.264 ---------------------------------------------------------------------------------------

CTiH264Enc::CTiH264Enc(int channel, int width, int height, int fps, int bitrate)
    : CTiEncoder(channel, width, height, fps, bitrate, 0) {
    memset(&m_create, 0, sizeof(m_create));
    memset(&m_dynamic, 0, sizeof(m_dynamic));
    memset(&m_status, 0, sizeof(m_status));
}

CTiH264Enc::~CTiH264Enc() {
    // Close is called here and not in the base destructor, because by then this class's part of
    // the object is gone and Close would be pure virtual.
    Close();
}

int CTiH264Enc::Open() {
    // The rate also sets the I-frame interval below, so zero or less cannot be used.
    if (m_fps <= 0) {
        LOG_E("%s\n", "");
        return -1;
    }
    m_create = Venc1_Params_DEFAULT;
    m_create.size = VIDENC1_PARAMS_SIZE;
    m_create.encodingPreset = XDM_HIGH_SPEED;
    m_create.rateControlPreset = IVIDEO_STORAGE;
    // H.264 codes whole 16-line macroblocks, so the maximum is rounded up (1080 to 1088), while
    // the dynamic parameters keep the true picture height.
    m_create.maxHeight = round_up16(m_height);
    m_create.maxWidth = m_width;
    // Frame rates go to the codec in thousandths: 30 frames a second is 30000.
    m_create.maxFrameRate = m_fps * 1000;
    // A fixed ceiling of 10 x 1024 x 1024 bits a second; the working rate is targetBitRate, which
    // Reset can change without creating the codec again.
    m_create.maxBitRate = 10485760;
    m_create.dataEndianness = XDM_BYTE;
    m_create.maxInterFrameInterval = 0;
    m_create.inputChromaFormat = XDM_YUV_420SP;
    m_create.inputContentType = IVIDEO_PROGRESSIVE;
    m_create.reconChromaFormat = XDM_CHROMA_NA;
    LOG_I(
        "mEngine(%p), width(%ld), height(%ld), preset(%ld), format(%ld), maxfps(%ld), "
        "ratepreset(%ld), maxbps(%ld)\n",
        (void*)mEngine, (long)m_create.maxWidth, (long)m_create.maxHeight, (long)m_create.encodingPreset,
        (long)m_create.inputChromaFormat, (long)m_create.maxFrameRate, (long)m_create.rateControlPreset,
        (long)m_create.maxBitRate);
    VIDENC1_Handle h = VIDENC1_create(mEngine, "h264enc", &m_create);
    if (!h) {
        LOG_E("Failed to open video encode algorithm: %s (0x%x)\n", "h264enc",
              (unsigned)Engine_getLastError(mEngine));
        return -1;
    }
    mEncode = h;

    m_dynamic = Venc1_DynamicParams_DEFAULT;
    m_dynamic.size = VIDENC1_DYNAMIC_SIZE;
    m_dynamic.inputHeight = m_height;
    m_dynamic.inputWidth = m_width;
    m_dynamic.refFrameRate = m_fps * 1000;
    m_dynamic.targetFrameRate = m_fps * 1000;
    m_dynamic.targetBitRate = m_bitrate;
    m_dynamic.intraFrameInterval = m_fps;  // one I-frame a second
    m_dynamic.generateHeader = XDM_ENCODE_AU;
    m_dynamic.captureWidth = 0;
    m_dynamic.forceFrame = IVIDEO_NA_FRAME;
    m_dynamic.interFrameInterval = 1;
    m_dynamic.mbDataFlag = 0;
    memset(&m_status, 0, sizeof(m_status));
    m_status.size = VIDENC1_STATUS_SIZE;

    bool ok = false;
    // The parameters are set before the buffer query so that the sizes reported match this picture
    // size. Encode reads them from m_status for each frame.
    mStatus = VIDENC1_control(h, XDM_SETPARAMS, &m_dynamic, &m_status);
    if (mStatus != 0) {
        LOG_E("XDM_SETPARAMS failed, mStatus=%ld\n", (long)mStatus);
    } else if ((mStatus = VIDENC1_control(h, XDM_GETBUFINFO, &m_dynamic, &m_status)) != 0) {
        LOG_E("XDM_GETBUFINFO failed, mStatus=%ld\n", (long)mStatus);
    } else {
        // The largest ring the contiguous memory can give; reports off while sizes are tried.
        CMEM_AllocParams mem = output_memory();
        CMEM_set_quite(1);
        // Tries 28 MiB, then 27, and so on down to 10, stopping at the first size that is granted.
        for (int mib = kRingMaxMiB; mib >= kRingMinMiB && !m_ring; --mib) {
            m_ring = (unsigned char*)CMEM_alloc((size_t)mib * kMiB, &mem);
            if (m_ring) m_ring_size = mib * kMiB;
        }
        CMEM_set_quite(0);
        if (!m_ring) {
            LOG_E("failed to CMEM_alloc(%d)\n", kRingMinMiB * kMiB);
        } else {
            LOG_I("Encode Ring Buffer Size (%dMB)\n", m_ring_size / kMiB);
            // Passes on the ring size less 3 MiB: a 28 MiB ring gives 26214400, which is 25 MiB.
            gst_buffer_margin(m_ring_size - 3145728);
            m_write_offset = 0;
            ok = true;
        }
    }
    // All failures after the create meet here. None of them leaves a new ring behind, so only the
    // codec instance is deleted, and clearing mEncode makes IsOpen report false.
    if (!ok) {
        VIDENC1_delete(h);
        mEncode = nullptr;
        return -1;
    }
    return 0;
}

int CTiH264Enc::Close() {
    if (mEncode) {
        // The instance goes before the ring it writes to. Each handle is cleared once released, so
        // the destructor can call Close again after an explicit one.
        VIDENC1_delete((VIDENC1_Handle)mEncode);
        mEncode = nullptr;
    }
    // The ring goes back too: each Play makes a new encoder, and a ring kept would leak.
    if (m_ring) {
        CMEM_AllocParams mem = output_memory();
        CMEM_free(m_ring, &mem);
        m_ring = nullptr;
        m_ring_size = 0;
        m_write_offset = 0;
    }
    return 0;
}

int CTiH264Enc::Reset(unsigned bitrate) {
    if (!mEncode) {
        LOG_E("mEncode is NULL\n");
        return -1;
    }
    m_bitrate = (int)bitrate;
    m_dynamic.forceFrame = IVIDEO_IDR_FRAME;
    m_dynamic.inputWidth = m_width;
    m_dynamic.inputHeight = m_height;
    m_dynamic.refFrameRate = m_fps * 1000;
    m_dynamic.targetFrameRate = m_fps * 1000;
    m_dynamic.targetBitRate = (int)bitrate;
    m_dynamic.intraFrameInterval = m_fps;
    // A local status is used so that the buffer sizes held in m_status, which Encode needs, are
    // not overwritten.
    VIDENC1_Status status;
    memset(&status, 0, sizeof(status));
    status.size = VIDENC1_STATUS_SIZE;
    int rc = VIDENC1_control((VIDENC1_Handle)mEncode, XDM_SETPARAMS, &m_dynamic, &status);
    if (rc != 0) {
        LOG_E("XDM_SETPARAMS failed, status=%ld, bps(%d)\n", (long)rc, (int)bitrate);
        return -1;
    }
    return 0;
}

unsigned char* CTiH264Enc::Encode(unsigned char* data, int size, kv_video_frame_info* in,
                                  kv_enc_frame_info* out) {
    (void)size;  // the codec's own buffer sizes slice the picture
    if (!mEncode) {
        LOG_E("H.264 Encoder is not opened\n");
        return nullptr;
    }
    const XDM_BufInfo& info = m_status.bufInfo;
    IVIDEO1_BufDescIn inDesc;
    memset(&inDesc, 0, sizeof(inDesc));
    inDesc.numBufs = info.minNumInBufs < CE_MAX_IO_BUFFERS ? info.minNumInBufs : CE_MAX_IO_BUFFERS;
    inDesc.frameWidth = m_width;
    inDesc.frameHeight = m_height;
    // The planes sit where the capture wrote them: lines a pitch apart, chroma after pitch x height.
    int pitch = m_pitch > m_width ? m_pitch : m_width;
    inDesc.framePitch = pitch;
    int at = 0;
    for (int i = 0; i < inDesc.numBufs; ++i) {
        // The codec's sizes assume lines of m_width, so each is scaled to the real pitch. For 720
        // x 480 with a pitch of 736, luma grows from 345600 to 353280 bytes and chroma starts
        // there. The product is 64-bit because 2073600 x 1920 would already overflow an int.
        int plane =
            m_width > 0 ? (int)((int64_t)info.minInBufSize[i] * pitch / m_width) : info.minInBufSize[i];
        inDesc.bufDesc[i].buf = data + at;
        inDesc.bufDesc[i].bufSize = plane;
        at += plane;
    }
    // The space offered never crosses the ring's end: wrap first when it would.
    int offered = info.minOutBufSize[0] < m_ring_size ? info.minOutBufSize[0] : m_ring_size;
    // The check after the previous frame left over 1 MiB free, so this wrap acts only when the
    // codec asks for more than that.
    if (m_write_offset + offered > m_ring_size) m_write_offset = 0;
    XDM_BufDescs outDesc;
    memset(&outDesc, 0, sizeof(outDesc));
    outDesc.numBufs = 1;
    outDesc.descs[0].buf = m_ring + m_write_offset;
    outDesc.descs[0].bufSize = offered;
    VIDENC1_InArgs inArgs;
    inArgs.size = VIDENC1_INARGS_SIZE;
    // XDM does not accept an input ID of zero, so channel 0 is sent as 1.
    inArgs.inputID = m_channel + 1;
    inArgs.topFieldFirstFlag = 0;
    VIDENC1_OutArgs outArgs;
    memset(&outArgs, 0, sizeof(outArgs));
    outArgs.size = VIDENC1_OUTARGS_SIZE;

    mStatus = VIDENC1_process((VIDENC1_Handle)mEncode, &inDesc, &outDesc, &inArgs, &outArgs);
    // On failure neither the write offset nor the counters have moved, so the next frame is
    // written at the same place.
    if (mStatus != 0) {
        LOG_E("VIDENC1_process() failed with a fatal error (%ld ext: %#lx)\n", (long)mStatus,
              (unsigned long)(uint32_t)outArgs.extendedError);
        return nullptr;
    }
    // The counters restart at an IDR frame, which makes key_frame 1 below; with an IDR every 30
    // frames, m_since_i_frame runs from 0 to 29.
    if (outArgs.encodedFrameType == IVIDEO_IDR_FRAME) {
        m_i_frame_count++;
        m_since_i_frame = 0;
    } else {
        m_since_i_frame++;
    }
    out->sec = in->sec;
    out->usec = in->usec;
    out->size = outArgs.bytesGenerated;
    out->fps = (int16_t)m_fps;
    out->frame_no = in->frame_no;
    out->i_frame_count = m_i_frame_count;
    out->since_i_frame = m_since_i_frame;
    out->key_frame = m_since_i_frame == 0 ? 1 : 0;

    // Taken before the offset moves, since the offset then describes the next frame's place.
    unsigned char* frame = m_ring + m_write_offset;
    // Advances by the encoded size rounded up to 32 bytes, so 1000 bytes use 1024 and the next
    // frame starts aligned.
    m_write_offset += (outArgs.bytesGenerated + 31) & ~31;
    // Wraps early to keep the headroom: in a 10 MiB ring, an offset of 9 MiB or more returns to 0.
    // The frame just written is untouched until later frames reach it.
    if (m_write_offset + kRingHeadroom >= m_ring_size) m_write_offset = 0;
    return frame;
}

// ---- JPEG -------------------------------------------------------------------------------------------

CTiJpegEnc::CTiJpegEnc(int channel, int width, int height, int fps, int bitrate, int qualityLevel)
    : CTiEncoder(channel, width, height, fps, bitrate, qualityLevel) {
    memset(&m_create, 0, sizeof(m_create));
    memset(&m_dynamic, 0, sizeof(m_dynamic));
    memset(&m_status, 0, sizeof(m_status));
}

CTiJpegEnc::~CTiJpegEnc() {
    Close();
}

int CTiJpegEnc::Open() {
    // The JPEG codec is never given the rate, which is only reported in each frame's info, but a
    // rate of zero or less is refused here too.
    if (m_fps <= 0) {
        LOG_E("%s\n", "");
        return -1;
    }
    m_create = Ienc1_Params_DEFAULT;
    m_create.size = IMGENC1_PARAMS_SIZE;
    m_create.maxHeight = round_up16(m_height);
    m_create.maxWidth = m_width;
    m_create.maxScans = 0;
    m_create.dataEndianness = XDM_BYTE;
    // The input is semi-planar 4:2:0, with interleaved chroma; the JPEG itself is coded as planar
    // 4:2:0.
    m_create.forceChromaFormat = XDM_YUV_420P;
    IMGENC1_Handle h = IMGENC1_create(mEngine, "jpegenc", &m_create);
    if (!h) {
        LOG_E("Failed to open video encode algorithm: %s (0x%x)\n", "jpegenc",
              (unsigned)Engine_getLastError(mEngine));
        return -1;
    }
    mEncode = h;

    m_dynamic = Ienc1_DynamicParams_DEFAULT;
    m_dynamic.size = IMGENC1_DYNAMIC_SIZE;
    m_dynamic.numAU = 0;
    m_dynamic.inputChromaFormat = XDM_YUV_420SP;
    m_dynamic.inputHeight = m_height;
    m_dynamic.inputWidth = m_width;
    m_dynamic.captureWidth = m_width;
    m_dynamic.generateHeader = XDM_ENCODE_AU;
    // The table's factor, not the level the caller passed: level 0 arrives here as 55.
    m_dynamic.qValue = m_quality;
    memset(&m_status, 0, sizeof(m_status));
    m_status.size = IMGENC1_STATUS_SIZE;

    bool ok = false;
    mStatus = IMGENC1_control(h, XDM_SETPARAMS, &m_dynamic, &m_status);
    if (mStatus != 0) {
        LOG_E("XDM_SETPARAMS failed, mStatus=%ld\n", (long)mStatus);
    } else if ((mStatus = IMGENC1_control(h, XDM_GETBUFINFO, &m_dynamic, &m_status)) != 0) {
        LOG_E("XDM_GETBUFINFO failed, mStatus=%ld\n", (long)mStatus);
    } else {
        CMEM_AllocParams mem = output_memory();
        // One fixed size is tried, with no smaller fallback, as only one picture is held at a
        // time.
        m_output = (unsigned char*)CMEM_alloc(kOutputSize, &mem);
        if (!m_output) {
            LOG_E("failed to CMEM_alloc(%d)\n", kOutputSize);
        } else {
            m_output_size = kOutputSize;
            LOG_I("Encode Ring Buffer Size (%dMB)\n", 1);
            ok = true;
        }
    }
    if (!ok) {
        IMGENC1_delete(h);
        mEncode = nullptr;
        return -1;
    }
    return 0;
}

int CTiJpegEnc::Close() {
    if (mEncode) {
        IMGENC1_delete((IMGENC1_Handle)mEncode);
        mEncode = nullptr;
    }
    if (m_output) {
        CMEM_AllocParams mem = output_memory();
        CMEM_free(m_output, &mem);
        m_output = nullptr;
        m_output_size = 0;
    }
    return 0;
}

unsigned char* CTiJpegEnc::Encode(unsigned char* data, int size, kv_video_frame_info* in,
                                  kv_enc_frame_info* out) {
    (void)size;
    if (!mEncode) {
        LOG_E("JPEG Encoder is not opened\n");
        return nullptr;
    }
    const XDM_BufInfo& info = m_status.bufInfo;
    XDM_BufDescs inDesc;
    memset(&inDesc, 0, sizeof(inDesc));
    inDesc.numBufs = info.minNumInBufs < CE_MAX_IO_BUFFERS ? info.minNumInBufs : CE_MAX_IO_BUFFERS;
    int at = 0;
    for (int i = 0; i < inDesc.numBufs; ++i) {
        inDesc.descs[i].buf = data + at;
        inDesc.descs[i].bufSize = info.minInBufSize[i];
        // Planes are taken as lying back to back at the codec's own sizes. There is no pitch
        // scaling as in the H.264 encoder, so the lines must not be padded.
        at += info.minInBufSize[i];
    }
    // Output buffers laid from the start of the 1 MiB buffer, never past its end.
    XDM_BufDescs outDesc;
    memset(&outDesc, 0, sizeof(outDesc));
    int count = info.minNumOutBufs < CE_MAX_IO_BUFFERS ? info.minNumOutBufs : CE_MAX_IO_BUFFERS;
    at = 0;
    for (int i = 0; i < count && at < m_output_size; ++i) {
        int left = m_output_size - at;
        int len = info.minOutBufSize[i] < left ? info.minOutBufSize[i] : left;
        outDesc.descs[i].buf = m_output + at;
        outDesc.descs[i].bufSize = len;
        // Counted inside the loop so that it covers only the descriptors filled. If the first
        // buffer asks for 1 MiB or more, it is cut to 1 MiB, the loop ends and numBufs is 1.
        outDesc.numBufs = i + 1;
        at += len;
    }
    IMGENC1_InArgs inArgs;
    inArgs.size = IMGENC1_INARGS_SIZE;
    IMGENC1_OutArgs outArgs;
    memset(&outArgs, 0, sizeof(outArgs));
    outArgs.size = IMGENC1_OUTARGS_SIZE;

    mStatus = IMGENC1_process((IMGENC1_Handle)mEncode, &inDesc, &outDesc, &inArgs, &outArgs);
    if (mStatus != 0) {
        LOG_E("IMGENC1_process() failed with a fatal error (%ld ext: %#lx)\n", (long)mStatus,
              (unsigned long)(uint32_t)outArgs.extendedError);
        return nullptr;
    }
    out->sec = in->sec;
    out->usec = in->usec;
    out->size = outArgs.bytesGenerated;
    out->fps = (int16_t)m_fps;
    out->frame_no = in->frame_no;
    // Each JPEG stands alone, so there is no I-frame distance to track and every picture is a key
    // frame.
    out->i_frame_count = 0;
    out->since_i_frame = 0;
    out->key_frame = 1;
    return m_output;  // every picture from the start, over the previous one
}
