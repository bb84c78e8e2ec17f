// Serial settings of a port as codes, taken from the settings record's serial blocks.
#pragma once

#include <stdint.h>

struct SERIALEnv {
    int32_t port;    // port number
    int32_t kind;    // 1 first serial block, 2 second, 0 none
    int32_t baud;    // 0..4: 4800, 9600, 19200, 38400, 115200
    int32_t data;    // 0..3: 5..8 data bits
    int32_t parity;  // 0 none, 1 odd, 2 even
    int32_t stop;    // 0 one stop bit, 1 two
};
static_assert(sizeof(SERIALEnv) == 24, "SERIALEnv is six 32-bit fields");

// Fills `env` for `port` from serial block `kind` (1 or 2) of the settings record. Kind 0
// stores kind 0; any other kind stores kind 2 and logs "serial port error". Returns 0.
int ConvSerialEnv(int port, int kind, SERIALEnv* env);
