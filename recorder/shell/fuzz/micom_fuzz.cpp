// Fuzz entry for the micro-controller frame parser. The input is cut into arrivals (a control
// byte, then up to 15 bytes; control bit 7 makes a failing read), fed through the receive
// passes, then two good frames follow as separate arrivals: whatever came before, the second
// must be reported. Built as a libFuzzer target with clang; the unit tests replay corpus/.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "micom_fake_port.h"

namespace {
std::vector<std::pair<uint8_t, uint32_t>>* g_fuzz_seen = nullptr;

int fuzz_on_report(uint8_t type, uint32_t data) {
    // Only report types ever reach the callback; replies and unknown types never do.
    bool report = (type >= 49 && type <= 53) || (type >= 55 && type <= 58) || type == 70 || type == 80 ||
                  type == 81 || type == 85 || (type >= 90 && type <= 92);
    if (!report) abort();
    if (g_fuzz_seen) g_fuzz_seen->emplace_back(type, data);
    return 0;
}

std::vector<uint8_t> good_frame(uint8_t type, uint8_t value, bool checksum) {
    std::vector<uint8_t> f = {0x5D, 4, 0xAA, type, value, 0, 0, 0};
    if (checksum) f.push_back((uint8_t)(0x100 - ((4 + 0xAA + type + value) & 0xFF)));
    return f;
}

// Passes until the line is drained; a pass that never ends would be a parser that never
// consumes, so the count is bounded.
void drain(CMicomScriptedLine& line) {
    for (int i = 0; i < 100000 && !line.Drained(); i++) {
        line.ReceivePass();
        int s = line.ReceiveState();
        if (s < 0 || s > 2) abort();
    }
    // A header with a short length is dispatched on the pass after it, without a read.
    for (int i = 0; i < 3; i++) line.ReceivePass();
    if (!line.Drained()) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::pair<uint8_t, uint32_t>> seen;
    g_fuzz_seen = &seen;
    CMicomScriptedLine line;
    MicomProtocolCallbacks cb = {fuzz_on_report, nullptr, nullptr, nullptr};
    line.SetCallBack(&cb);
    bool checksum = size > 0 && (data[0] & 1);
    line.SetChecksumMode(checksum ? 1 : 0);
    size_t i = size > 0 ? 1 : 0;
    while (i < size) {
        uint8_t ctl = data[i++];
        size_t n = ctl & 0x0F;
        if (n > size - i) n = size - i;
        line.Arrive(std::vector<uint8_t>(data + i, data + i + n), (ctl & 0x80) != 0);
        i += n;
    }
    drain(line);
    seen.clear();
    line.Arrive(good_frame(80, 0x11, checksum));
    drain(line);
    line.Arrive(good_frame(85, 0x22, checksum));
    drain(line);
    if (seen.empty() || seen.back() != std::make_pair((uint8_t)85, (uint32_t)0x22)) abort();
    g_fuzz_seen = nullptr;
    return 0;
}
