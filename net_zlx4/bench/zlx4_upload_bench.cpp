// Upload throughput of a large recording window as net_zlx4 sends it when the server asks for
// one (the streamed recording upload: the window's recordings read from the first card into units
// of at most 2 MiB, each posted as an UploadMdt2 call through the fleet calls' libcurl wrapper on
// one handle), to the server at DR_BENCH_UPLOAD_URL. The recordings are written first in the
// recording format on a board root of its own: DR_BENCH_UPLOAD_MB megabytes (default 64) of
// one-minute recordings, two video channels and one audio channel of incompressible payloads.
// DR_BENCH_UPLOAD_DUMP=<host path> also writes the units' bytes there, one after the other, so
// that another client can post the same bytes. sim/bench_upload.py runs it next to curl.
//   DR_BENCH_UPLOAD_URL=http://127.0.0.1:PORT/v4 build/plain/net_zlx4/dr_zlx4_bench
//     --benchmark_filter=RecordingUpload
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "../../netlib/tests/recording_fixture.h"
#include "zlx4_calls.h"
#include "zlx4_mdt_upload.h"

namespace {

constexpr int kFps = 10;
constexpr int kVideo0 = 9000, kVideo1 = 3000, kAudio = 8000;  // bytes per frame, per block
constexpr long kStart = 1782900000;

struct upload_case {
    TempRoot root;
    long from = kStart;
    long to = kStart;
    long long frame_bytes = 0;
};

// Incompressible bytes, as coded video and audio are (a fixed pseudo-random series).
std::string payload(size_t n, uint32_t* x) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        *x ^= *x << 13;
        *x ^= *x >> 17;
        *x ^= *x << 5;
        s[i] = (char)(*x >> 11);
    }
    return s;
}

upload_case& the_case() {
    static upload_case* c = [] {
        upload_case* u = new upload_case;
        setenv("TZ", "UTC0", 1);
        tzset();
        const char* mb = getenv("DR_BENCH_UPLOAD_MB");
        const long long want = (mb && atoi(mb) > 0 ? atoll(mb) : 64) * 1000000LL;
        uint32_t x = 2463534242u;
        int seq = 1;
        while (u->frame_bytes < want) {
            std::vector<fx_frame> frames;
            for (long t = u->to; t < u->to + 60; t++) {
                for (int i = 0; i < kFps; i++) {
                    fx_frame v0 = fx_video(t, 0, i == 0);
                    v0.payload = payload(kVideo0, &x);
                    fx_frame v1 = fx_video(t, 1, i == 0);
                    v1.payload = payload(kVideo1, &x);
                    frames.push_back(v0);
                    frames.push_back(v1);
                }
                fx_frame a = fx_audio(t, 2);
                a.payload = payload(kAudio, &x);
                frames.push_back(a);
            }
            for (const fx_frame& f : frames) u->frame_bytes += (long long)f.payload.size();
            fx_write_recording(u->root, fx_index_path("/mnt/mmc0", "normal", u->to, seq++), u->to, frames);
            u->to += 60;
        }
        return u;
    }();
    return *c;
}

// Posts each unit as the uploader does (its common head left empty: the server here only counts).
class CUnitPoster : public zlx4::IMdt2UnitSender {
public:
    CUnitPoster(CURL* handle, const char* url) : m_handle(handle), m_url(url) {}
    int SendMdt2Unit(zlx4::UploadMdt2Request& req) override {
        zlx4::UploadMdt2Response resp;
        zlx4::UploadMdt2Response_initialize(&resp);
        const int status = zlx4::RemoteUploadMdt2(m_handle, m_url, &req, &resp, 60, &m_cancel, zlx4::ZLX4_COMPRESS_NONE);
        zlx4::UploadMdt2Response_destroy(&resp);
        if (status != 200 && status != 202) {
            failed = status;
            return zlx4::MDT2_UNIT_REFUSED;
        }
        units++;
        bytes += req.data_len;
        return zlx4::MDT2_UNIT_ACCEPTED;
    }
    int units = 0;
    long long bytes = 0;
    int failed = 0;

private:
    CURL* m_handle;
    const char* m_url;
    std::atomic<int> m_cancel{0};
};

class CUnitsToSender : public IMdtBackup {
public:
    explicit CUnitsToSender(zlx4::IMdt2UnitSender* sender) : m_sender(sender) {}
    int OnTransferPartialMdt(int id, long long offset, int index, int last, char* data, int length) override {
        return zlx4::TransferPartialMdt(id, offset, index, last, data, length, nullptr, m_sender);
    }

private:
    zlx4::IMdt2UnitSender* m_sender;
};

// Writes the units one after the other to a host file.
class CUnitsToFile : public IMdtBackup {
public:
    explicit CUnitsToFile(FILE* out) : m_out(out) {}
    int OnTransferPartialMdt(int, long long, int, int, char* data, int length) override {
        if (length > 0 && fwrite(data, 1, (size_t)length, m_out) != (size_t)length) return -1;
        return 0;
    }

private:
    FILE* m_out;
};

void BM_RecordingUpload(benchmark::State& state) {
    const char* url = getenv("DR_BENCH_UPLOAD_URL");
    if (!url || !*url) {
        state.SkipWithError("DR_BENCH_UPLOAD_URL is not set (sim/bench_upload.py starts a server)");
        return;
    }
    upload_case& c = the_case();
    const char* dump = getenv("DR_BENCH_UPLOAD_DUMP");
    if (dump && *dump) {
        FILE* out = fopen(dump, "wb");
        CUnitsToFile to_file(out);
        if (!out || zlx4::UploadMdt2Units(1, 1, c.from, c.to, 0x3, 0x4, &to_file) != 0 || fclose(out) != 0) {
            state.SkipWithError("cannot write the units' bytes");
            return;
        }
    }
    setenv("PROT_CONTENT_TYPE", "application/zlx4", 1);
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* handle = curl_easy_init();
    CUnitPoster poster(handle, url);
    CUnitsToSender units(&poster);
    for (auto _ : state) {
        poster.units = 0;
        poster.bytes = 0;
        zlx4::UploadMdt2Units(1, 1, c.from, c.to, 0x3, 0x4, &units);
        if (poster.failed) {
            state.SkipWithError(("a unit was refused: status " + std::to_string(poster.failed)).c_str());
            break;
        }
    }
    curl_easy_cleanup(handle);
    state.counters["units"] = poster.units;
    state.counters["unit_bytes"] = (double)poster.bytes;
    state.counters["frame_bytes"] = (double)c.frame_bytes;
    state.SetBytesProcessed((int64_t)state.iterations() * poster.bytes);
}
BENCHMARK(BM_RecordingUpload)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The card side of the same upload alone: the window read into units, no call.
class CUnitsCounted : public IMdtBackup {
public:
    int OnTransferPartialMdt(int, long long, int, int, char*, int length) override {
        bytes += length;
        return 0;
    }
    long long bytes = 0;
};

void BM_RecordingUnits(benchmark::State& state) {
    upload_case& c = the_case();
    CUnitsCounted units;
    for (auto _ : state) {
        units.bytes = 0;
        zlx4::UploadMdt2Units(1, 1, c.from, c.to, 0x3, 0x4, &units);
    }
    state.counters["unit_bytes"] = (double)units.bytes;
    state.SetBytesProcessed((int64_t)state.iterations() * units.bytes);
}
BENCHMARK(BM_RecordingUnits)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
