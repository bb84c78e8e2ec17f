// Vendor editions and the settings they may force regardless of the file.
#pragma once

#include "system_config.h"

enum en_VendorCode {
    VENDOR_NONE = 0,  // the maker's own edition
    VENDOR_QRV = 20,
    VENDOR_J7P = 21,
    VENDOR_WBT = 22,
    VENDOR_NVK = 23,
    VENDOR_VELMOR = 24,
    VENDOR_KL6100 = 40,
    VENDOR_RZ5 = 41,
    VENDOR_MW4200D = 42,
};

// 1 when `code` is one of en_VendorCode.
int vendor_code_is_known(int code);

// The vendor rule step of start-up, right after the settings are loaded. No edition forces
// anything in this system, so it changes nothing.
void config_updatebyVendor(System_Config* cfg);
// The NVK edition's restrictions on ZN3300 hardware (single camera, NTSC, no TV out, GPS speed,
// no alarm outputs, inputs or signals, no automatic format, no other network services).
// Available, but not applied by config_updatebyVendor.
void config_updatebyZN3300T(System_Config* cfg);
