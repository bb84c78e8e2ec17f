// Fuzz entry for the UBX frame parser: any bytes, then 4 KiB of zeros (the longest a frame can
// hold the parser), then an acknowledgement that must be recognised. Built as a libFuzzer target
// by run_fuzz.sh; the unit tests replay corpus/ubx.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ubx.h"

int ubx_fuzz_one(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> store(UBX_FRAME_MAX);
    UbxInit(nullptr);
    for (size_t i = 0; i < size; ++i) {
        int r = UbxDecodeChar(data[i], store.data(), 0);
        if (r < 0 || r > 0x40) abort();
    }
    UbxDecode(reinterpret_cast<const char*>(data), (int)size, store.data(), 0);
    for (int i = 0; i < UBX_FRAME_MAX; ++i) UbxDecodeChar(0, store.data(), 0);
    const uint8_t ack[] = {0xB5, 0x62, 0x05, 0x01, 0x02, 0x00, 0x06, 0x23, 0x31, 0x5A};
    int got = 0;
    for (uint8_t c : ack) got |= UbxDecodeChar(c, store.data(), 0);
    if (got != 1 || memcmp(store.data(), ack, sizeof ack) != 0) abort();
    return 0;
}

#ifdef DR_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return ubx_fuzz_one(data, size); }
#endif
