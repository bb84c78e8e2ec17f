// Whole-record dump of what the settings parsers produce, for golden comparisons: every field
// of System_Config and the global-state words the parsers set, one "name=value" line each.
#pragma once

#include <string>

#include "system_config.h"

std::string settings_dump(const System_Config& cfg);
