// The recorder's codec-engine configuration: which engines and algorithms exist, how the kit's
// modules are set, and the runtime start and exit around the engine's first open and last close.
#pragma once

#include <stdint.h>

#include "codec_engine.h"

extern "C" {
// Starts the kit's runtime (trace set from CE_DEBUG, CE_CHECK and CE_TRACE, then the modules).
void CERuntime_init(void);
void ti_sdo_ce_CERuntime_init__F(void);  // the same, by its generated name
void CERuntime_exit(void);

// Hooks the kit's modules call.
int RMAN_autoRegister(void);
void IPC_generatedInit(void);
void DMAN3_CE_init(void);
void DMAN3_CE_exit(void);
int DMAN3_grantDmaChannels(int groupId, void** algHandles, void** dmaFxns, int numAlgs);
int DMAN3_releaseDmaChannels(void** algHandles, void** dmaFxns, int numAlgs);
}

extern const Engine_Config Engine_config;

// Resource manager settings.
typedef bool (*RMAN_PersistentAllocFxn)(void** memory, int size, int align);
typedef void (*RMAN_PersistentFreeFxn)(void* memory, int size);
struct RMAN_Params {
    int maxAlgs;  // registries
    RMAN_PersistentAllocFxn allocFxn;
    RMAN_PersistentFreeFxn freeFxn;
    void (*yieldFxn)(int, void*, void*);
    int yieldSamePriority;
};
extern const RMAN_Params RMAN_PARAMS;

// One registered resource manager: its name and its parameter record.
struct RMAN_Registry {
    const char* name;
    RMAN_Params params;
};
constexpr int RMAN_MAX_REGISTRY = 6;
extern int RMAN_numRegistryEntries;
extern RMAN_Registry RMAN_registryEntries[RMAN_MAX_REGISTRY];

// One module setting of the configuration.
struct CE_ModuleSetting {
    const char* module;
    const char* setting;
    uint32_t value;
};
extern const CE_ModuleSetting CE_moduleSettings[];
extern const int CE_moduleSettingCount;

// Words of the EDMA3 parameter record, in order (the two function words are the persistent
// allocate and free of the resource manager settings).
extern const uint32_t EDMA3_PARAMS_WORDS[8];

// Packages of the configuration with their versions.
extern const char* const Global_buildInfo[];
