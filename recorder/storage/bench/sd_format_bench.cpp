// The backup of the kept items before a card format (settings and 8 MiB of logs into RAM), as
// SD_format_backup runs it on the main thread, against a plain read/write copy of the same files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "file_utils.h"
#include "global_data.h"
#include "model.h"
#include "sd_card.h"
#include "sd_format.h"
#include "sim_card.h"
#include "storage_util.h"
#include "system_config.h"
#include "temp_root.h"

namespace {
// Eight files of 1 MiB plus the 6000 bytes of settings make 8,394,608 bytes for each pass.
constexpr int kLogFiles = 8;
constexpr size_t kLogBytes = 1 << 20;

// A simulated card in slot 0 under a temporary root, holding the settings and the logs. The list
// of paths lets the baseline copy the same files that the backup is given.
struct Card {
    TempRoot root;
    std::unique_ptr<GlobalData> data{new GlobalData()};
    std::vector<std::string> files;
    Card() {
        memset(&SYS, 0, sizeof SYS);
        model_init();
        gbl = data.get();
        // Storage waits become no-ops, so the timing holds work and not sleeping. The replacement
        // is process-wide, which is why the destructor takes it out again.
        storage_set_sleep([](int) {});
        sim_card_insert(0, st_SIM_CARD());
        for (const char* d : {"/config", "/media/normal", "/media/event", "/driving", "/log"})
            root.mkdirs(std::string("/mnt/mmc0") + d);
        root.write("/mnt/mmc0/config/setting.ini", std::string(6000, 's'));
        files.push_back("/mnt/mmc0/config/setting.ini");
        for (int i = 0; i < kLogFiles; i++) {
            std::string p = "/mnt/mmc0/log/log" + std::to_string(i) + ".log";
            root.write(p, std::string(kLogBytes, (char)('a' + i)));
            files.push_back(p);
        }
        root.mkdirs("/tmp/system");
        // Comes last, once the card is inserted and its folders exist, so that the disk manager
        // handed to the backup has already looked at this card.
        SD_probe();
    }
    ~Card() {
        storage_set_sleep(nullptr);
        gbl = nullptr;
    }
};

void BM_FormatBackup(benchmark::State& state) {
    Card card;
    for (auto _ : state) {
        if (SD_format_backup(SD_get_diskMgr(), 0, "/tmp/system") != 1) state.SkipWithError("backup failed");
        // The copy is removed inside the timed loop so that every pass starts from an empty
        // target; the baseline removes its own copy in the same place, and both figures carry that
        // cost.
        file_remove_tree("/tmp/system/format_backup");
    }
    // The 6000 repeats the size of the settings file written in Card, so the two must change
    // together.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(kLogFiles * kLogBytes + 6000));
}
BENCHMARK(BM_FormatBackup)->Unit(benchmark::kMillisecond);

// Baseline: the same bytes read and written with plain calls, no temporary names, no sync.
void BM_RawCopyBaseline(benchmark::State& state) {
    Card card;
    std::vector<char> buf(8192);
    for (auto _ : state) {
        file_mkdir("/tmp/system/raw", 0755);
        for (size_t i = 0; i < card.files.size(); i++) {
            int in = bsp_open(card.files[i].c_str(), O_RDONLY | O_CLOEXEC);
            int out = bsp_open(("/tmp/system/raw/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // With the 8192-byte buffer a 1 MiB log takes 128 full reads, and one more returning 0
            // ends the loop.
            ssize_t n;
            while ((n = bsp_read(in, buf.data(), buf.size())) > 0) bsp_write(out, buf.data(), (size_t)n);
            bsp_close(in);
            bsp_close(out);
        }
        file_remove_tree("/tmp/system/raw");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(kLogFiles * kLogBytes + 6000));
}
BENCHMARK(BM_RawCopyBaseline)->Unit(benchmark::kMillisecond);
}  // namespace
