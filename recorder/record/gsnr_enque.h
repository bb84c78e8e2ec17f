// The driving-packet builder's intake of the rebuilt G-sensor blocks (driving_process).
#pragma once

#include "drv_packet.h"
