// CRC-16/X-25 of the log records, and the standard CRC-32.
#pragma once

#include <stdint.h>

// CRC-16/X-25: reflected polynomial 0x1021 (table of 0x8408), initial 0xFFFF, final XOR 0xFFFF.
unsigned short CRC_CalcCRC16(const unsigned char* data, unsigned short length);
// One table step over `length` bytes from the running value `crc`, without the initial value
// or the final inversion: the caller starts from 0xFFFF and inverts at the end.
unsigned short CRC_CalcCRC16_recursive(const unsigned char* data, unsigned short length, unsigned short crc);

// Mirrors the low `bits` bits of `value`.
uint32_t Reflect(uint32_t value, int bits);
// Builds the reflected table of polynomial 0x04C11DB7 (Get_CRC32 builds it on first use too).
void Init_CRC32_Table();
// Standard CRC-32: starts from 0xFFFFFFFF and returns the inverted value.
uint32_t Get_CRC32(const unsigned char* data, uint32_t length);
