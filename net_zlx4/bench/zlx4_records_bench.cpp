// Encoding and decoding the largest v4 messages: an UploadMdt request with a 20 MB recording
// (size pass, one allocation of exactly that size, write pass), and a command answer whose
// argument is a 2 MiB block.
//   build/plain/net_zlx4/dr_zlx4_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "zlx4_records.h"

using namespace zlx4;

namespace {

// The strings are heap copies because the record that holds them frees them in its destroy call; a
// literal here would be passed to free.
void fill_common(ZLX_COMMON& c) {
    c.id.recorder_id = strdup("DR-0001");
    c.id.vehicle_id = strdup("BUS-7");
    c.id.driver_id = strdup("D-42");
    c.id.phone_number = strdup("+821012345678");
    c.datetime.year = 2024;
    c.datetime.month = 3;
    c.datetime.day = 5;
    c.gps.latitude = 3735.1234;
    c.gps.longitude = 12700.5;
}

void BM_EncodeUploadMdt20MB(benchmark::State& state) {
    UploadMdtRequest q;
    UploadMdtRequest_initialize(&q);
    fill_common(q.common);
    q.cmdSeq = 3;
    q.mdt_len = 20 * 1000 * 1000;
    // The request owns this block from here on, and UploadMdtRequest_destroy releases it after the
    // loop.
    q.mdt = static_cast<char*>(malloc((size_t)q.mdt_len));
    memset(q.mdt, 0x5A, (size_t)q.mdt_len);
    for (auto _ : state) {
        // With a null buffer the encoder only counts, so the allocation below fits exactly and the
        // write pass must return the same number.
        const int size = UploadMdtRequest_to_buffer(nullptr, 0, &q);
        char* body = static_cast<char*>(malloc((size_t)size));
        const int written = UploadMdtRequest_to_buffer(body, size, &q);
        benchmark::DoNotOptimize(body);
        free(body);
        if (written != size) state.SkipWithError("write pass differs from the size pass");
    }
    // Throughput counts the recording's 20,000,000 bytes per pass, not the few bytes of ids and
    // framing around them.
    state.SetBytesProcessed(state.iterations() * (int64_t)q.mdt_len);
    UploadMdtRequest_destroy(&q);
}
BENCHMARK(BM_EncodeUploadMdt20MB)->Unit(benchmark::kMillisecond);

void BM_DecodeCommandWith2MiBArgument(benchmark::State& state) {
    ZLX_SERVERCOMMAND c;
    ZLX_SERVERCOMMAND_initialize(&c);
    c.cmd = DOWNLOADSETTING;
    // 2 << 20 is 2,097,152 bytes.
    c.arg_len = 2 << 20;
    c.arg = static_cast<char*>(calloc(1, (size_t)c.arg_len));
    std::vector<char> wire((size_t)ZLX_SERVERCOMMAND_to_buffer(nullptr, 0, &c));
    ZLX_SERVERCOMMAND_to_buffer(wire.data(), (int)wire.size(), &c);
    ZLX_SERVERCOMMAND_destroy(&c);
    for (auto _ : state) {
        UploadMdtResponse r;
        UploadMdtResponse_initialize(&r);
        // The bytes were encoded as a bare command but are decoded as a response, so the two
        // layouts must match; a count other than the full wire size fails the run.
        if (UploadMdtResponse_from_buffer(wire.data(), (int)wire.size(), &r) != (int)wire.size())
            state.SkipWithError("decode failed");
        UploadMdtResponse_destroy(&r);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)wire.size());
}
BENCHMARK(BM_DecodeCommandWith2MiBArgument)->Unit(benchmark::kMicrosecond);

}  // namespace

// The other benchmark sources built into this program define no main, so this must stay the only
// one.
BENCHMARK_MAIN();
