// Codec engine of the video processor: its runtime, the engines that a configuration declares,
// and the video (H.264) and image (JPEG) encoder calls. On the board these are the chip maker's
// kit; in the sim build libavcodec stands in (libx264 for H.264, the mjpeg encoder for JPEG).
// The records carry only the base fields the recorder sets; their size fields name the base
// record so the codec knows no extended field follows.
#pragma once

#include <stdint.h>

// ---- results and commands ----------------------------------------------------------------
enum {
    XDM_EOK = 0,
    XDM_EFAIL = -1,
    XDM_EUNSUPPORTED = -3,
};
// Control commands.
enum {
    XDM_GETSTATUS = 0,
    XDM_SETPARAMS = 1,
    XDM_GETBUFINFO = 5,
};
// Bits of the extended error word.
enum {
    XDM_ERR_UNSUPPORTED_PARAM = 1 << 14,
    XDM_ERR_FATAL = 1 << 15,
    XDM_ERR_INSUFFICIENT_OUTPUT = 1 << 16,  // the encoded data would not fit the output buffer
    XDM_ERR_INSUFFICIENT_INPUT = 1 << 17,
};
enum {
    XDM_BYTE = 1,       // data endianness: byte stream
    XDM_YUV_420P = 1,   // planar 4:2:0
    XDM_YUV_420SP = 9,  // semi-planar 4:2:0 (NV12: luma, then interleaved Cb Cr)
    XDM_CHROMA_NA = -1,
    IVIDEO_PROGRESSIVE = 0,
    XDM_HIGH_SPEED = 2,    // encoding preset
    IVIDEO_STORAGE = 2,    // rate-control preset
    IVIDEO_NA_FRAME = -1,  // forceFrame: nothing forced
    IVIDEO_P_FRAME = 1,    // encoded frame types
    IVIDEO_IDR_FRAME = 3,
    XDM_ENCODE_AU = 0,  // generateHeader: whole access units
};

constexpr int CE_MAX_IO_BUFFERS = 4;
// Size fields of the base records.
constexpr int VIDENC1_PARAMS_SIZE = 48;
constexpr int VIDENC1_DYNAMIC_SIZE = 48;
constexpr int VIDENC1_STATUS_SIZE = 156;
constexpr int VIDENC1_INARGS_SIZE = 12;
constexpr int VIDENC1_OUTARGS_SIZE = 120;
constexpr int IMGENC1_PARAMS_SIZE = 24;
constexpr int IMGENC1_DYNAMIC_SIZE = 32;
constexpr int IMGENC1_STATUS_SIZE = 160;
constexpr int IMGENC1_INARGS_SIZE = 4;
constexpr int IMGENC1_OUTARGS_SIZE = 16;

// ---- buffer descriptions -------------------------------------------------------------------
struct XDM_Buf {
    uint8_t* buf;
    int32_t bufSize;
};
// A list of buffers (image encoder input and output, video encoder output).
struct XDM_BufDescs {
    int32_t numBufs;
    XDM_Buf descs[CE_MAX_IO_BUFFERS];
};
// One picture for the video encoder: its planes and its geometry in pixels.
struct IVIDEO1_BufDescIn {
    int32_t numBufs;
    int32_t frameWidth;
    int32_t frameHeight;
    int32_t framePitch;
    XDM_Buf bufDesc[CE_MAX_IO_BUFFERS];
};
// What a codec needs of its caller's buffers (XDM_GETBUFINFO).
struct XDM_BufInfo {
    int32_t minNumInBufs;
    int32_t minNumOutBufs;
    int32_t minInBufSize[CE_MAX_IO_BUFFERS];
    int32_t minOutBufSize[CE_MAX_IO_BUFFERS];
};

// ---- video encoder (H.264) ---------------------------------------------------------------------
struct VIDENC1_Params {
    int32_t size;
    int32_t encodingPreset;
    int32_t rateControlPreset;
    int32_t maxHeight;
    int32_t maxWidth;
    int32_t maxFrameRate;  // frames per 1000 s
    int32_t maxBitRate;
    int32_t dataEndianness;
    int32_t maxInterFrameInterval;
    int32_t inputChromaFormat;
    int32_t inputContentType;
    int32_t reconChromaFormat;
};
static_assert(sizeof(VIDENC1_Params) == VIDENC1_PARAMS_SIZE, "base creation record");

struct VIDENC1_DynamicParams {
    int32_t size;
    int32_t inputHeight;
    int32_t inputWidth;
    int32_t refFrameRate;     // frames per 1000 s
    int32_t targetFrameRate;  // frames per 1000 s
    int32_t targetBitRate;
    int32_t intraFrameInterval;
    int32_t generateHeader;
    int32_t captureWidth;
    int32_t forceFrame;  // IVIDEO_IDR_FRAME makes the next frame an IDR frame
    int32_t interFrameInterval;
    int32_t mbDataFlag;
};
static_assert(sizeof(VIDENC1_DynamicParams) == VIDENC1_DYNAMIC_SIZE, "base dynamic record");

struct VIDENC1_Status {
    int32_t size;  // VIDENC1_STATUS_SIZE
    int32_t extendedError;
    XDM_Buf data;  // optional buffer for codec-specific status (empty: none)
    XDM_BufInfo bufInfo;
};

struct VIDENC1_InArgs {
    int32_t size;
    int32_t inputID;
    int32_t topFieldFirstFlag;
};
static_assert(sizeof(VIDENC1_InArgs) == VIDENC1_INARGS_SIZE, "base input arguments");

struct VIDENC1_OutArgs {
    int32_t size;  // VIDENC1_OUTARGS_SIZE
    int32_t extendedError;
    int32_t bytesGenerated;
    int32_t encodedFrameType;
    int32_t inputFrameSkip;
    int32_t outputID;
};

// ---- image encoder (JPEG) ------------------------------------------------------------------------
struct IMGENC1_Params {
    int32_t size;
    int32_t maxHeight;
    int32_t maxWidth;
    int32_t maxScans;
    int32_t dataEndianness;
    int32_t forceChromaFormat;
};
static_assert(sizeof(IMGENC1_Params) == IMGENC1_PARAMS_SIZE, "base creation record");

struct IMGENC1_DynamicParams {
    int32_t size;
    int32_t numAU;
    int32_t inputChromaFormat;
    int32_t inputHeight;
    int32_t inputWidth;
    int32_t captureWidth;
    int32_t generateHeader;
    int32_t qValue;  // 1 to 100, as the JPEG quality scale
};
static_assert(sizeof(IMGENC1_DynamicParams) == IMGENC1_DYNAMIC_SIZE, "base dynamic record");

struct IMGENC1_Status {
    int32_t size;  // IMGENC1_STATUS_SIZE
    int32_t extendedError;
    XDM_Buf data;
    XDM_BufInfo bufInfo;
};

struct IMGENC1_InArgs {
    int32_t size;
};
static_assert(sizeof(IMGENC1_InArgs) == IMGENC1_INARGS_SIZE, "base input arguments");

struct IMGENC1_OutArgs {
    int32_t size;
    int32_t extendedError;
    int32_t bytesGenerated;
    int32_t currentAU;
};
static_assert(sizeof(IMGENC1_OutArgs) == IMGENC1_OUTARGS_SIZE, "base output arguments");

// Default records the encoder wrappers start from before setting their own values.
extern const VIDENC1_Params Venc1_Params_DEFAULT;
extern const VIDENC1_DynamicParams Venc1_DynamicParams_DEFAULT;
extern const IMGENC1_Params Ienc1_Params_DEFAULT;
extern const IMGENC1_DynamicParams Ienc1_DynamicParams_DEFAULT;

// ---- engine configuration (written by the recorder's codec configuration) -------------------------
struct Engine_AlgDesc {
    const char* name;       // the name the recorder asks for ("h264enc")
    uint32_t uuid;          // identifier derived from the algorithm
    const char* fxns;       // the codec's function table
    const char* idma3Fxns;  // DMA needs (none here)
    const char* iresFxns;   // resource functions, or nullptr
    const char* typeTab;    // the class interface ("ti.sdo.ce.video1.IVIDENC1")
    int isLocal;            // 1: runs on this processor
    int groupId;            // scheduling group
    int rpcProtocolVersion;
    const char* codecClassConfig;  // the codec package's class configuration, or nullptr
    int memType;                   // 0: the engine's default
};

struct Engine_Desc {
    const char* name;
    const Engine_AlgDesc* algTab;  // terminated by a row whose name is nullptr
    const char* serverName;        // nullptr: no server image, everything local
    const char* memMap;
    int heapId;
};

struct Engine_Config {
    const Engine_Desc* engineTab;  // terminated by a row whose name is nullptr
    const char* localEngine;
};

// ---- runtime ----------------------------------------------------------------------------------
// Trace module: start, and apply a trace mask.
void GT_init(void);
void GT_set(const char* mask);
// Trace of the codec processor: its mask, and whether it is collected at all.
void Global_setDspTraceMask(const char* mask);
void Global_setDspTraceCollect(int on);
// Argument checking of the codec calls (off unless switched on).
void Global_setArgChecking(int on);
// Hands the engine table to the runtime; the Engine module reads it when it starts.
void Engine_setConfig(const Engine_Config* config);
// Starts one of the kit's modules by name ("Global", "Sem", ..., "Engine", "Server").
void CE_moduleInit(const char* module);
// Runs the exit functions of the started modules.
void Global_exit(void);

// ---- engine and encoders --------------------------------------------------------------------------
struct Engine_Obj;
struct VIDENC1_Obj;
struct IMGENC1_Obj;
typedef Engine_Obj* Engine_Handle;
typedef VIDENC1_Obj* VIDENC1_Handle;
typedef IMGENC1_Obj* IMGENC1_Handle;
typedef void Engine_Attrs;

enum {
    Engine_EOK = 0,
    Engine_ENOTFOUND = 5,  // no such engine or algorithm
    Engine_ENOCOMM = 10,   // runtime not started
    Engine_EINUSE = 13,
    Engine_ECODECCREATE = 14,
};

// nullptr when the name is not configured or the runtime is not started; *ec (may be null)
// gets the reason.
Engine_Handle Engine_open(const char* name, const Engine_Attrs* attrs, int* ec);
// Closes the engine; its encoders must be deleted first.
void Engine_close(Engine_Handle engine);
// Reason of the last failure on this engine.
int Engine_getLastError(Engine_Handle engine);

// nullptr when the engine is null, the algorithm is not in the engine or the record is refused.
VIDENC1_Handle VIDENC1_create(Engine_Handle engine, const char* name, const VIDENC1_Params* params);
int VIDENC1_control(VIDENC1_Handle handle, int cmd, VIDENC1_DynamicParams* params, VIDENC1_Status* status);
// Encodes one picture into outBufs->descs[0]; never writes past its bufSize (an output that
// does not fit fails with XDM_ERR_INSUFFICIENT_OUTPUT).
int VIDENC1_process(VIDENC1_Handle handle, IVIDEO1_BufDescIn* inBufs, XDM_BufDescs* outBufs,
                    VIDENC1_InArgs* inArgs, VIDENC1_OutArgs* outArgs);
void VIDENC1_delete(VIDENC1_Handle handle);

IMGENC1_Handle IMGENC1_create(Engine_Handle engine, const char* name, const IMGENC1_Params* params);
int IMGENC1_control(IMGENC1_Handle handle, int cmd, IMGENC1_DynamicParams* params, IMGENC1_Status* status);
// Encodes one picture given as its planes (luma, chroma) into the output buffers laid one after
// another; never writes past their sizes.
int IMGENC1_process(IMGENC1_Handle handle, XDM_BufDescs* inBufs, XDM_BufDescs* outBufs,
                    IMGENC1_InArgs* inArgs, IMGENC1_OutArgs* outArgs);
void IMGENC1_delete(IMGENC1_Handle handle);
