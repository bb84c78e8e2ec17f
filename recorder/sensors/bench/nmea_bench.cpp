// NMEA parsing throughput (the GPS thread's path: one line at a time through NmeaDecode, a GPS
// record per RMC sentence) against a plain checksum-only pass over the same sentences. The
// ratio of the two is printed at the end of the run.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "nmea.h"

namespace {

std::string with_sum(const std::string& body) {
    unsigned c = 0;
    for (char ch : body) c ^= (unsigned char)ch;
    char sum[8];
    snprintf(sum, sizeof sum, "*%02X\r\n", c);
    return "$" + body + sum;
}

// 600 epochs of a typical receiver: GGA, GSA, three GSV and RMC each.
std::vector<std::string> make_lines() {
    std::vector<std::string> out;
    for (int e = 0; e < 600; ++e) {
        char hms[24], buf[160];
        snprintf(hms, sizeof hms, "%02d%02d%02d.00", 10 + e / 3600, (e / 60) % 60, e % 60);
        snprintf(buf, sizeof buf, "GNGGA,%s,3723.%04d,N,12700.%04d,E,1,09,0.8,123.6,M,18.1,M,,", hms, e % 10000,
                 (e * 7) % 10000);
        out.push_back(with_sum(buf));
        out.push_back(with_sum("GNGSA,A,3,01,02,03,04,05,06,07,08,09,,,,1.6,0.9,1.3"));
        for (int m = 1; m <= 3; ++m) {
            snprintf(buf, sizeof buf, "GPGSV,3,%d,12,%02d,10,040,30,%02d,13,080,32,%02d,16,120,34,%02d,19,160,36", m,
                     m * 4 - 3, m * 4 - 2, m * 4 - 1, m * 4);
            out.push_back(with_sum(buf));
        }
        snprintf(buf, sizeof buf, "GNRMC,%s,A,3723.%04d,N,12700.%04d,E,%d.5,87.6,141226,,,A", hms, e % 10000,
                 (e * 7) % 10000, e % 60);
        out.push_back(with_sum(buf));
    }
    return out;
}

const std::vector<std::string>& lines() {
    static const std::vector<std::string> l = make_lines();
    return l;
}

size_t total_bytes() {
    size_t n = 0;
    for (const auto& s : lines()) n += s.size();
    return n;
}

int hex(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// The baseline: find each sentence's checksum field and compare it with the XOR of its body.
int checksum_pass() {
    int good = 0;
    for (const std::string& s : lines()) {
        const char* p = s.data() + 1;
        unsigned c = 0;
        while (*p != '*') c ^= (unsigned char)*p++;
        good += (unsigned)(hex(p[1]) << 4 | hex(p[2])) == c;
    }
    return good;
}

int parse_pass() {
    int records = 0;
    st_GPS gps;
    for (const std::string& s : lines()) {
        if (NmeaDecode(s.data(), (int)s.size()) == 0) records += GetGpsInfo(nullptr, 0, 0, 0, &gps) == 0;
    }
    return records;
}

void BM_ChecksumOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(checksum_pass());
    state.SetBytesProcessed((int64_t)(state.iterations() * total_bytes()));
}
BENCHMARK(BM_ChecksumOnly);

void BM_NmeaParse(benchmark::State& state) {
    NmeaInit(nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(parse_pass());
    state.SetBytesProcessed((int64_t)(state.iterations() * total_bytes()));
}
BENCHMARK(BM_NmeaParse);

double best_seconds(int (*pass)(), int rounds) {
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(pass());
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    NmeaInit(nullptr);
    const double sum = best_seconds(checksum_pass, 200);
    const double parse = best_seconds(parse_pass, 200);
    const double mb = total_bytes() / 1e6;
    printf("NMEA parsing %.1f MB/s, checksum-only pass %.1f MB/s over the same %zu sentences: ratio %.3f "
           "(parse throughput / checksum throughput; best of 200 rounds each)\n",
           mb / parse, mb / sum, lines().size(), sum / parse);
    benchmark::Shutdown();
    return 0;
}
