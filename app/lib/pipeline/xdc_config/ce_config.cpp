/*
 * Holds the codec engine's constant tables (algorithms, engines, module settings) and the code
 * that starts the runtime with them. CERuntime_init sets tracing from the environment, hands
 * Engine_config to the engine, then initialises the modules in table order. RMAN_autoRegister
 * fills the resource manager registry from a name list and the shared allocators. The DMAN3 and
 * IPC hooks do no work; those with a result return 0.
 */
#include "ce_config.h"

#include <stdlib.h>

namespace {

// The 32-bit identifier of an algorithm: FNV-1a of its function table's name.
constexpr uint32_t alg_id(const char* s, uint32_t h = 2166136261u) {
    // Each byte is xored in before the multiply, and the arithmetic wraps at 32 bits. The uint8_t
    // cast keeps a negative char from sign-extending into the hash.
    return *s ? alg_id(s + 1, (h ^ (uint8_t)*s) * 16777619u) : h;
}

// Four ASCII letters read as a little-endian word.
constexpr uint32_t key(const char (&k)[5]) {
    // The first letter lands in the lowest byte: "HDVI" gives 0x49564448.
    return (uint32_t)(uint8_t)k[0] | (uint32_t)(uint8_t)k[1] << 8 | (uint32_t)(uint8_t)k[2] << 16 |
           (uint32_t)(uint8_t)k[3] << 24;
}

// posix_memalign needs a power of two that is a multiple of the pointer size, so smaller
// alignments are raised to it. A larger one that is no power of two fails. Callers must test the
// result, not the pointer, because *memory is not set on failure.
bool persist_alloc(void** memory, int size, int align) {
    if (size <= 0) return false;
    if (align < (int)sizeof(void*)) align = sizeof(void*);
    return posix_memalign(memory, (size_t)align, (size_t)size) == 0;
}

// Memory from posix_memalign is released with plain free, so the size is not needed.
void persist_free(void* memory, int) {
    free(memory);
}

// The table carries no count: the row with a null name ends it and must stay last. The id is
// hashed from the same string as the third column, so change both together.
const Engine_AlgDesc kCodecAlgs[] = {
    {"h264enc", alg_id("H264VENC_TI_IH264VENC"), "H264VENC_TI_IH264VENC", nullptr, "H264VENC_TI_IRES",
     "ti.sdo.ce.video1.IVIDENC1", 1, 0, 0, "h264enc codec package", 0},
    {"h264dec", alg_id("H264VDEC_TI_IH264VDEC"), "H264VDEC_TI_IH264VDEC", nullptr, "H264VDEC_TI_IRES",
     "ti.sdo.ce.video2.IVIDDEC2", 1, 0, 0, "h264dec codec package", 0},
    {"g711enc", alg_id("G711ENC_SUN_IG711ENC"), "G711ENC_SUN_IG711ENC", nullptr, nullptr,
     "ti.sdo.ce.speech1.ISPHENC1", 1, 1, 0, nullptr, 0},
    {"g711dec", alg_id("G711DEC_SUN_IG711DEC"), "G711DEC_SUN_IG711DEC", nullptr, nullptr,
     "ti.sdo.ce.speech1.ISPHDEC1", 1, 2, 0, nullptr, 0},
    {"jpegenc", alg_id("JPEGENC_TI_IJPEGENC"), "JPEGENC_TI_IJPEGENC", nullptr, "JPEGENC_TI_IRES",
     "ti.sdo.ce.image1.IIMGENC1", 1, 0, 1, "jpegenc codec package", 0},
    {"jpegdec", alg_id("JPEGDEC_TI_IJPEGDEC"), "JPEGDEC_TI_IJPEGDEC", nullptr, "JPEGDEC_TI_IRES",
     "ti.sdo.ce.image1.IIMGDEC1", 1, 0, 1, "jpegdec codec package", 0},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

const Engine_AlgDesc kLocalAlgs[] = {
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// Also ended by a null row. "local" has no algorithms of its own.
const Engine_Desc kEngines[] = {
    {"codec", kCodecAlgs, nullptr, nullptr, 0},
    {"local", kLocalAlgs, nullptr, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, 0},
};

// The kit's modules in the order they start.
const char* const kModules[] = {"Global",    "Sem",    "SemMP",     "Memory",   "Queue", "Comm",   "Thread",
                                "Processor", "LockMP", "Algorithm", "XdmUtils", "Lock",  "Engine", "Server"};

// A seventh name would not compile; a missing one would leave a null name for RMAN_autoRegister to
// copy.
const char* const kResourceManagers[RMAN_MAX_REGISTRY] = {"HDVICP",    "VICP2",  "ADDRSPACE",
                                                          "EDMA3CHAN", "MEMTCM", "GROUPUTILS"};

}  // namespace

const Engine_Config Engine_config = {kEngines, "local"};

const RMAN_Params RMAN_PARAMS = {11, persist_alloc, persist_free, nullptr, 0};

// Stays 0, with empty entries, until RMAN_autoRegister runs.
int RMAN_numRegistryEntries = 0;
RMAN_Registry RMAN_registryEntries[RMAN_MAX_REGISTRY];

const CE_ModuleSetting CE_moduleSettings[] = {
    {"HDVICP", "register base", 0x1E00000},
    {"HDVICP", "memory base", 0x1F00000},
    {"HDVICP", "number of resources", 1},
    {"HDVICP", "ipc key base", key("HDVI")},
    {"VICP2", "co-processor configuration base", 0x1CA0000},
    {"VICP2", "ipc key base", key("VICP")},
    {"VICPSYNC", "DM365", 1},
    {"VICPSYNC", "DM355", 0},
    {"EDMA3", "ipc key base", key("DMA3")},
    {"EDMA3", "max requests", 64},
    {"MEMTCM", "block", 1},
    {"MEMTCM", "size", 28672},
    {"MEMTCM", "ipc key base", key("MTCM")},
    {"GROUPUTILS", "ipc key base", key("TILS")},
    {"framework", "multi-process", 1},
    {"algorithm", "max groups", 20},
    {"algorithm", "ipc key", key("ALGO")},
    {"algorithm", "groups in use", 0x7},  // groups 0, 1 and 2
    {"algorithm", "use heap", 0},
    {"algorithm", "use cache", 0},
    {"os", "semaphore key", key("OSAL")},
    {"os", "max callbacks", 100},
    {"address space", "no translation", 0},
};
// Derived from the array, so a new row needs no other edit.
const int CE_moduleSettingCount = (int)(sizeof(CE_moduleSettings) / sizeof(CE_moduleSettings[0]));

const uint32_t EDMA3_PARAMS_WORDS[8] = {1, 0, 1, 1, 0, 0, 0, 1};

const char* const Global_buildInfo[] = {
    "dvsdk 4.02.00.06",
    "codec engine 2.26.02.11",
    "framework components 2.26.00.01",
    "linuxutils 2.26.01.02",
    "xdais 6.26.01.03",
    "dm365 codecs 4.02.00.00",
    "dmai 2.20.00.15",
    nullptr,
};

// GT_init comes before the masks are set. CE_TRACE is applied last, after the presets of CE_DEBUG
// and CE_CHECK. The engine gets its configuration before the first module starts.
void CERuntime_init(void) {
    GT_init();
    const char* debug = getenv("CE_DEBUG");
    // Being set is enough to collect DSP trace: an empty value or another first character takes
    // the last branch.
    if (debug) {
        Global_setDspTraceCollect(1);
        if (debug[0] == '1') {
            GT_set("*+67,CE-3,GT_time=0,GT_prefix=1235");
            Global_setDspTraceMask("*+67,GT_prefix=1235,GT_time=3");
        } else if (debug[0] == '2') {
            GT_set(
                "*+01234567,CE-3,ti.sdo.ce.osal.SemMP=67,OG=467,OM=4567,OC=67,GT_time=0,"
                "GT_prefix=1235");
            Global_setDspTraceMask(
                "*+01234567,CR=67,ti.sdo.fc.dman3-2,ti.sdo.fc.dskt2-2,GT_prefix=1235,GT_time=3");
        } else {
            GT_set("*+01234567,CE-3,GT_time=0,GT_prefix=12345");
            Global_setDspTraceMask("*+01234567,GT_prefix=12345,GT_time=3");
        }
    }
    const char* check = getenv("CE_CHECK");
    // Unset, or with another first character, argument checking keeps its current state.
    if (check && check[0] == '1') {
        Global_setArgChecking(1);
        GT_set("*+7");
    } else if (check && check[0] == '0') {
        Global_setArgChecking(0);
    }
    const char* trace = getenv("CE_TRACE");
    if (trace) GT_set(trace);
    Engine_setConfig(&Engine_config);
    for (const char* module : kModules) CE_moduleInit(module);
}

void ti_sdo_ce_CERuntime_init__F(void) {
    CERuntime_init();
}

void CERuntime_exit(void) {
    Global_exit();
}

// Each record is cleared first and takes only the two allocators from RMAN_PARAMS, so maxAlgs
// stays 0 and yieldFxn null. A repeated call writes the same values.
int RMAN_autoRegister(void) {
    RMAN_numRegistryEntries = RMAN_MAX_REGISTRY;
    for (int i = 0; i < RMAN_MAX_REGISTRY; ++i) {
        RMAN_registryEntries[i].name = kResourceManagers[i];
        RMAN_registryEntries[i].params = RMAN_Params{};
        RMAN_registryEntries[i].params.allocFxn = RMAN_PARAMS.allocFxn;
        RMAN_registryEntries[i].params.freeFxn = RMAN_PARAMS.freeFxn;
    }
    return 0;
}

void IPC_generatedInit(void) {}
void DMAN3_CE_init(void) {}
void DMAN3_CE_exit(void) {}
// Returns 0 without reading the handles or granting a channel.
int DMAN3_grantDmaChannels(int, void**, void**, int) {
    return 0;
}
int DMAN3_releaseDmaChannels(void**, void**, int) {
    return 0;
}
