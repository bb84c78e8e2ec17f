// Mail composition and MIME parsing throughput, as ratios to the bare codec on the same bytes
// in the same run: the Base64 part writer against EncodeBase64 of the whole block, and the
// parser reading a composed mail against DecodeBase64 of its Base64 body.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base64.h"
#include "benchmark/benchmark.h"
#include "email.h"
#include "mime.h"
#include "pdu.h"

namespace {
constexpr int kAttachment = 4 << 20;

// The bytes depend on the index alone, so the benchmarks work on the same data and their rates can
// be compared.
std::string payload() {
    std::string s(kAttachment, 0);
    for (size_t i = 0; i < s.size(); i++) s[i] = (char)(i * 2654435761u >> 13);
    return s;
}

std::string composed_mail(const std::string& data) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    email_from_header(f, "unit@fleet.example");
    email_rcpt_header(f, "ann@x.example");
    email_subject_header(f, "bench");
    email_mime_header(f, "----BENCH.tramo");
    // Parsed as the settings attachment, so the parser decodes and keeps all of it.
    email_attach_mem(f, data.data(), (int)data.size(), "----BENCH.tramo", "application/octet-stream", "x",
                     nullptr, 1);
    email_close_boundary(f, "----BENCH.tramo");
    // The stream gives buf and len their final values at fclose, so they are read after it; the
    // buffer is then the caller's to free.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    size_t at = s.find("filename=\"");
    // The 10 steps over the searched text itself, so the file name now begins with setting.ini,
    // which BM_MimeParse asks for.
    if (at != std::string::npos) s.insert(at + 10, "setting.ini ");
    return s;
}

void BM_Base64Baseline(benchmark::State& state) {
    std::string data = payload();
    // Base64 turns 3 bytes into 4 characters. 4194304 bytes give 1398101 whole groups, 5592404
    // characters, and one byte left over that takes 4 more; the 8 covers those with 4 to spare.
    std::vector<char> out(data.size() / 3 * 4 + 8);
    for (auto _ : state) benchmark::DoNotOptimize(EncodeBase64(data.data(), (int)data.size(), out.data(), (int)out.size()));
    state.SetBytesProcessed(state.iterations() * (int64_t)data.size());
}
BENCHMARK(BM_Base64Baseline)->Unit(benchmark::kMillisecond);

void BM_AttachMemBase64(benchmark::State& state) {
    std::string data = payload();
    // The write callback reports the bytes as taken and drops them, so the loop times the part
    // writer and stdio rather than a disk.
    cookie_io_functions_t drop = {nullptr, [](void*, const char*, size_t n) -> ssize_t { return (ssize_t)n; },
                                  nullptr, nullptr};
    FILE* sink = fopencookie(nullptr, "w", drop);
    for (auto _ : state)
        email_attach_mem(sink, data.data(), (int)data.size(), "B", "video/mp4", "clip.mp4", nullptr, 1);
    fclose(sink);
    state.SetBytesProcessed(state.iterations() * (int64_t)data.size());
}
BENCHMARK(BM_AttachMemBase64)->Unit(benchmark::kMillisecond);

void BM_DecodeBaseline(benchmark::State& state) {
    std::string data = payload();
    std::vector<char> b64(data.size() / 3 * 4 + 8);
    // Encoding happens once, outside the timed loop; n is the encoded length the decoder is given.
    int n = EncodeBase64(data.data(), (int)data.size(), b64.data(), (int)b64.size());
    std::vector<char> out(data.size() + 8);
    for (auto _ : state) benchmark::DoNotOptimize(DecodeBase64(b64.data(), n, out.data(), (int)out.size()));
    state.SetBytesProcessed(state.iterations() * (int64_t)data.size());
}
BENCHMARK(BM_DecodeBaseline)->Unit(benchmark::kMillisecond);

void BM_MimeParse(benchmark::State& state) {
    std::string data = payload();
    std::string mail = composed_mail(data);
    for (auto _ : state) {
        FILE* f = fmemopen(mail.data(), mail.size(), "rb");
        mime_s* root = mime_create();
        mime_parsing(root, f, nullptr);
        mime_s* ini = mime_get_attach_file(root, 0, "setting.ini");
        // A parser that skipped the attachment would look fast, so a missing body or a wrong
        // length marks the run as failed. The cleanup below still runs.
        if (!ini || ini->body_length != (int)data.size()) state.SkipWithError("attachment not decoded");
        mime_destroy(root);
        fclose(f);
    }
    // Counts decoded bytes, not the longer mail, to match the baseline's unit.
    state.SetBytesProcessed(state.iterations() * (int64_t)data.size());
}
BENCHMARK(BM_MimeParse)->Unit(benchmark::kMillisecond);

void BM_PduGenerate(benchmark::State& state) {
    PDU pdu;
    // 160 characters fill one SMS in the GSM 7-bit alphabet, packed into 140 bytes.
    pdu.setMessage(std::string(160, 'a').c_str());
    pdu.setSMSC("+82109876");
    pdu.setNumber("4917098765432");
    for (auto _ : state) benchmark::DoNotOptimize(pdu.generate());
}
BENCHMARK(BM_PduGenerate);
}  // namespace

BENCHMARK_MAIN();
