// Overwrite soak: a simulated card that passes the disk check, pre-filled with sparse recordings
// to just below its limits, is recorded onto at stream pace by a synthetic writer (as the record
// thread does: files, counters, hour markers) while the real delete thread runs its passes on a
// fast clock. At the end it checks that the recordings that must stay are there, that recording
// never stopped and that no recording is torn, and prints the passes, the stream time covered and
// the wall time.
//
//   overwrite_soak [--minutes N] [--speed S] [--mode 1|2|4] [--count-limit] [--two-cards]
//                  [--root-parent DIR]
//
// --count-limit pre-fills short recordings up to the continuous-recording count limit with room
// to spare: the run then goes over the count, and only continuous recordings may go (no event
// recording). --two-cards adds a second card whose driving folder is at the count limit, and a
// driving size limit of 1 MiB that the open driving file alone passes: the housekeeping trims
// the primary card by its own files and never removes the file being written.
//
// The board root is made under DIR (default /tmp; a tmpfs such as /dev/shm keeps the host's own
// file system from slowing the clock down) and removed at the end.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "delete_thread.h"
#include "disk_check.h"
#include "drvfile.h"
#include "global_data.h"
#include "hour_marker.h"
#include "model.h"
#include "overwrite.h"
#include "overwrite_lists.h"
#include "sim_card.h"
#include "storage_util.h"
#include "system_config.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr long long kRate = 512 * 1024;  // bytes a stream second (4 Mbit/s)
constexpr int kBlock = 512;              // stamped block written every stream second
constexpr int kRecSeconds = 60;          // a continuous recording per minute
constexpr int kEventSeconds = 30;
constexpr int kEventEvery = 7 * 60;
constexpr int kIndexPerSecond = 16;

int g_speed = 100;
time_t g_t0 = 0;
Clock::time_point g_real0;
std::atomic<long long> g_record_off{0};
std::atomic<long long> g_event_off{0};

long long stream_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_real0).count() * g_speed;
}
time_t soak_now() { return g_t0 + (time_t)(stream_ms() / 1000); }
void soak_sleep(int ms) {
    long long us = (long long)ms * 1000 / g_speed;
    if (us > 0) usleep((useconds_t)us);
}

std::string block_text(const char* kind, unsigned long long seq, int sec) {
    char b[64];
    snprintf(b, sizeof b, "%s %010llu %05d", kind, seq, sec);
    return b;
}

struct Recording {
    std::string kind;  // "normal" or "event"
    unsigned long long seq = 0;
    int seconds = 0;   // written so far
    int length = 0;    // planned length
    std::string mdt, mdx;
    int fd = -1, fdx = -1;
    bool closed = false;
    bool prefill = false;
};

std::string base_name(unsigned long long seq, const struct tm& tm) {
    char n[48];
    snprintf(n, sizeof n, "%010llu_%04d%02d%02d_%02d%02d%02d_001", seq, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return n;
}

void mkdirs(const std::string& p) {
    for (size_t i = 1; i <= p.size(); i++)
        if (i == p.size() || p[i] == '/') bsp_mkdir(p.substr(0, i).c_str(), 0777);
}

// Opens a recording as the engine does: folders, files, counters, next sequence, hour marker.
Recording open_recording(const char* kind, unsigned long long seq, time_t start, int length, bool prefill) {
    struct tm tm;
    localtime_r(&start, &tm);
    char day[64], hour[8];
    snprintf(day, sizeof day, "/mnt/mmc0/media/%s/%04d%02d%02d", kind, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    snprintf(hour, sizeof hour, "/%02d", tm.tm_hour);
    mkdirs(std::string(day) + hour);
    Recording r;
    r.kind = kind;
    r.seq = seq;
    r.length = length;
    r.prefill = prefill;
    const std::string base = std::string(day) + hour + "/" + base_name(seq, tm);
    r.mdt = base + ".mdt";
    r.mdx = base + ".mdx";
    r.fd = bsp_open(r.mdt.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    r.fdx = bsp_open(r.mdx.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    CGlobalSystem* sys = GetGlobalSystem();
    const bool normal = !strcmp(kind, "normal");
    if (normal) {
        sys->AddNormalFileCount(1);
        sys->SetNormalFileSeqNum(seq + 1);
        update_rtx_normal_2SD(day, &tm, seq, 1);
    } else {
        sys->AddEventFileCount(1);
        sys->SetEventFileSeqNum(seq + 1);
        update_rtx_event_2SD(day, &tm, seq, 2);
    }
    return r;
}

// Writes the next stream second; false when a write failed.
bool write_second(Recording& r) {
    std::string b = block_text(r.kind.c_str(), r.seq, r.seconds);
    b.resize(kBlock, '.');
    bool ok = bsp_pwrite(r.fd, b.data(), b.size(), (off_t)r.seconds * kRate) == (ssize_t)b.size();
    char idx[kIndexPerSecond];
    memset(idx, 'i', sizeof idx);
    ok = ok && bsp_pwrite(r.fdx, idx, sizeof idx, (off_t)r.seconds * kIndexPerSecond) == (ssize_t)sizeof idx;
    r.seconds++;
    return ok;
}

// Closes with the end block, synced as a recording is at its close.
bool close_recording(Recording& r) {
    std::string b = block_text(r.kind.c_str(), r.seq, 99999);
    b.resize(kBlock, '#');
    bool ok = bsp_pwrite(r.fd, b.data(), b.size(), (off_t)r.seconds * kRate) == (ssize_t)b.size();
    ok = bsp_fsync(r.fd) == 0 && ok;
    ok = bsp_fsync(r.fdx) == 0 && ok;
    bsp_close(r.fd);
    bsp_close(r.fdx);
    r.fd = r.fdx = -1;
    r.closed = true;
    return ok;
}

bool exists(const std::string& p) {
    struct stat st;
    return bsp_stat(p.c_str(), &st) == 0;
}

// A recording is whole when its size is what was written, every second's block carries its own
// stamp, the end block is there, and its index is complete.
bool whole(const Recording& r, std::string* why) {
    struct stat st;
    if (bsp_stat(r.mdt.c_str(), &st) != 0) return *why = "data file missing", false;
    const off_t want = (off_t)r.seconds * kRate + kBlock;
    if (st.st_size != want) return *why = "size " + std::to_string(st.st_size), false;
    struct stat sx;
    if (bsp_stat(r.mdx.c_str(), &sx) != 0) return *why = "index file missing", false;
    if (sx.st_size != (off_t)r.seconds * kIndexPerSecond) return *why = "index size", false;
    FILE* f = bsp_fopen(r.mdt.c_str(), "rb");
    if (!f) return *why = "unreadable", false;
    char b[kBlock];
    bool ok = true;
    for (int s = 0; s <= r.seconds && ok; s++) {
        std::string want_text = block_text(r.kind.c_str(), r.seq, s == r.seconds ? 99999 : s);
        if (fseeko(f, (off_t)s * kRate, SEEK_SET) != 0 || fread(b, 1, kBlock, f) != (size_t)kBlock ||
            memcmp(b, want_text.data(), want_text.size()) != 0) {
            ok = false;
            *why = "block " + std::to_string(s);
        }
    }
    fclose(f);
    return ok;
}

int usage() {
    fprintf(stderr,
            "usage: overwrite_soak [--minutes N] [--speed S] [--mode 1|2|4] [--count-limit] [--two-cards] "
            "[--root-parent DIR]\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    int minutes = 30, mode = 1;
    bool count_limit = false, two_cards = false;
    std::string parent = "/tmp";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--minutes" && i + 1 < argc)
            minutes = atoi(argv[++i]);
        else if (a == "--speed" && i + 1 < argc)
            g_speed = atoi(argv[++i]);
        else if (a == "--mode" && i + 1 < argc)
            mode = atoi(argv[++i]);
        else if (a == "--count-limit")
            count_limit = true;
        else if (a == "--two-cards")
            two_cards = true;
        else if (a == "--root-parent" && i + 1 < argc)
            parent = argv[++i];
        else
            return usage();
    }
    if (minutes <= 0 || g_speed <= 0 || (mode != 1 && mode != 2 && mode != 4)) return usage();
    const auto wall0 = Clock::now();

    // A board root as `board-sim prepare` makes one.
    std::string tmpl = parent + "/dr_soak_XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
        perror("soak: mkdtemp");
        return 1;
    }
    const std::string root = tmpl;
    for (const char* sub : {"/dev", "/tmp", "/mnt", "/proc", "/sys", "/opt/app", "/sbin"})
        std::filesystem::create_directories(root + sub);
    if (FILE* mark = fopen((root + "/" + BOARD_SIM_ROOT_MARK).c_str(), "w")) {
        fputs("an overwrite soak board root\n", mark);
        fclose(mark);
    }
    setenv("DR_ROOT", root.c_str(), 1);
    board_set_root(root.c_str());
    GlobalData global;
    gbl = &global;
    gbl_set_start_values(&global);
    memset(&SYS, 0, sizeof SYS);
    model_init();
    SYS.usr_cfg.overwrite = 1;
    SYS.usr_cfg.sd_driving_enable = 1;
    SYS.usr_cfg.driving_write_overwrite = 1;
    SYS.usr_cfg.sd_driving_maxsize = two_cards ? 1 : 120;
    SYS.usr_cfg.sd_driving_max_count = 500;
    SYS.usr_cfg.sd_normal_ratio = 5;
    GetGlobalRegister()->record_type = mode;
    storage_set_sleep(soak_sleep);
    ow_set_clock(soak_now);
    st_OVERWRITE_SERVICES services = {};
    services.record_off = [](int) { g_record_off++; };
    services.event_change_status = [](int) {
        g_event_off++;
        return 0;
    };
    ow_set_services(&services);

    // The card: 8 GB, 32 KiB clusters, formatted by the recorder.
    st_SIM_CARD card;
    card.capacity_kb = 7800000;
    if (sim_card_insert(0, card) != 0) return 1;
    for (const char* d : {"/config", "/media/normal", "/media/event", "/driving", "/ecall", "/tmp/work"})
        mkdirs(std::string("/mnt/mmc0") + d);
    int fit_flags = 0;
    if (Check_DiskFS("/mnt/mmc0", &fit_flags) != 1) {
        fprintf(stderr, "soak: the card does not pass the disk check (flags 0x%x)\n", fit_flags);
        return 1;
    }
    if (two_cards) {
        // The second card only holds an earlier run's driving files, at the count limit.
        st_SIM_CARD second;
        second.capacity_kb = 1000000;
        if (sim_card_insert(1, second) != 0) return 1;
        for (const char* d : {"/config", "/media/normal", "/media/event", "/driving"})
            mkdirs(std::string("/mnt/mmc1") + d);
    }
    CGlobalSystem* sys = GetGlobalSystem();
    sys->SetSD_count(two_cards ? 2 : 1);
    sys->SetSD_P1_idx(0);
    sys->SetSD_P2_idx(1);
    sys->SetSD_normal_idx(0);
    sys->SetSD_event_idx(0);
    sys->SetValidSD(1);
    GetGlobalRegister()->drv_sd_usable = 1;

    // Stream time starts at 08:45 local time, so the run crosses an hour.
    struct tm t0 = {};
    t0.tm_year = 2026 - 1900;
    t0.tm_mon = 11;
    t0.tm_mday = 14;
    t0.tm_hour = 8;
    t0.tm_min = 45;
    t0.tm_isdst = -1;
    g_t0 = mktime(&t0);
    g_real0 = Clock::now();

    // Pre-fill, as an earlier run left it: e-call recordings, 499 driving files of 240 KB, and
    // one-minute recordings (an event recording every 7 minutes) going back from 08:44 until the
    // free space is just above the overwrite limit.
    std::vector<std::string> ecall;
    for (int i = 1; i <= 3; i++) {
        char p[96];
        snprintf(p, sizeof p, "/mnt/mmc0/ecall/%010d_20261214_06%02d00_001.mdt", i, i);
        int fd = bsp_open(p, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        bsp_ftruncate(fd, 8 << 20);
        bsp_close(fd);
        ecall.push_back(p);
    }
    const int primary_drv = two_cards ? 2 : 499;
    for (int i = 1; i <= primary_drv; i++) {
        char p[96];
        snprintf(p, sizeof p, "/mnt/mmc0/driving/%010d_20261213_%02d0000.drv", i, i % 24);
        int fd = bsp_open(p, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        bsp_ftruncate(fd, 240 * 1024);
        bsp_close(fd);
    }
    std::vector<std::string> other_drv;
    for (int i = 1; two_cards && i <= 500; i++) {
        char p[96];
        snprintf(p, sizeof p, "/mnt/mmc1/driving/%010d_20261212_%02d0000.drv", 1000 + i, i % 24);
        int fd = bsp_open(p, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        bsp_ftruncate(fd, 240 * 1024);
        bsp_close(fd);
        other_drv.push_back(p);
    }
    unsigned long long normal_seq = 1, event_seq = 1;
    std::vector<Recording> all;
    // The overwrite limit: the reserve of the cards, the room the driving files may still take
    // (the driving limit plus 11 MB, less the primary card's files) and the network reserve.
    drvfile_init();
    const long long limit_k = (two_cards ? 3 : 1) * 307200LL + ow_driving_allowance_k() + 102400;
    uint32_t total_k = 0, free_k = 0, free1_k = 0;
    if (two_cards) GetDiskSizeKEx("/mnt/mmc1", &total_k, &free1_k);
    GetDiskSizeKEx("/mnt/mmc0", &total_k, &free_k);
    // Filled back in time from 08:44 until one more minute would bring the card within 20 MB of
    // the limit (sizes in 32 KiB clusters: data, end block and index; a few folders besides).
    auto size_k = [](int seconds) {
        long long data = ((long long)seconds * kRate + kBlock + 32767) / 32768 * 32;
        return data + 32;
    };
    std::vector<int> lengths;  // index 0 = the minute before 08:45
    long long left = (long long)free_k + free1_k - limit_k - 20 * 1024 - 64 * 32;
    if (count_limit) {
        // Short recordings, exactly as many continuous ones as the count limit allows.
        int normals = 0;
        for (int i = 1; normals < 1000; i++) {
            lengths.push_back(i % 7 == 0 ? -2 : 2);
            if (i % 7 != 0) normals++;
        }
    }
    for (int i = 1; !count_limit; i++) {
        int len = i % 7 == 0 ? kEventSeconds : kRecSeconds;
        if (left < size_k(len)) break;
        left -= size_k(len);
        lengths.push_back(len);
    }
    const int prefill = (int)lengths.size();
    for (int i = prefill; i >= 1; i--) {  // oldest first: sequence numbers ascend with the time
        const int len = lengths[(size_t)i - 1];
        const bool ev = len == kEventSeconds || len < 0;
        Recording r = open_recording(ev ? "event" : "normal", ev ? event_seq++ : normal_seq++,
                                     g_t0 - (time_t)i * 60, len < 0 ? -len : len, true);
        while (r.seconds < r.length) write_second(r);
        close_recording(r);
        all.push_back(r);
    }
    GetDiskSizeKEx("/mnt/mmc0", &total_k, &free_k);
    printf(
        "soak: card %u KB, %d recordings pre-filled (%d continuous), %u KB free%s, overwrite limit %lld KB\n",
        total_k, prefill, (int)normal_seq - 1, free_k, two_cards ? " on the primary card" : "", limit_k);

    // Start-up as the recorder runs it: driving totals, hour lists, the start-up pass, the thread.
    g_real0 = Clock::now();
    drvfile_init();
    make_rtx_list_2SD(3);
    Overwrite_Init();
    std::thread deleter([] { DeleteFileThread(nullptr); });

    // Recording at stream pace: the current continuous recording rolls over each minute; an event
    // recording runs beside it now and then; a driving file grows and a new one starts each hour.
    const int total_s = minutes * 60;
    Recording cur, ev;
    bool ev_open = false;
    int written = 0, write_failures = 0, in_progress_lost = 0;
    std::string drv_path;
    int drv_fd = -1, drv_hour = -1, drv_open_lost = 0;
    while (written < total_s) {
        const long long due = stream_ms() / 1000;
        if (written >= due) {
            usleep(200);
            continue;
        }
        const time_t now = g_t0 + written;
        if (written % kRecSeconds == 0) {
            if (written > 0) {
                if (!close_recording(cur)) write_failures++;
                all.push_back(cur);
            }
            cur = open_recording("normal", normal_seq++, now, kRecSeconds, false);
        }
        if (written % kEventEvery == 100) {
            ev = open_recording("event", event_seq++, now, kEventSeconds, false);
            ev_open = true;
        }
        struct tm tm;
        localtime_r(&now, &tm);
        if (tm.tm_hour != drv_hour) {
            if (drv_fd >= 0) {
                bsp_close(drv_fd);
                drv_set_open_file(nullptr);
            }
            char p[96];
            snprintf(p, sizeof p, "/mnt/mmc0/driving/%010llu_%04d%02d%02d_%02d%02d%02d.drv",
                     (unsigned long long)sys->GetDrvFileSeqNum(), tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            sys->AddDrvFileSeqNum(1);
            drv_path = p;
            drv_fd = bsp_open(p, O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
            drv_set_open_file(p);
            sys->AddDRVFileCount_SD();
            drv_hour = tm.tm_hour;
        }
        // The driving file being written must never be taken away either.
        if (!exists(drv_path)) drv_open_lost++;
        char pkt[1344];
        memset(pkt, 'd', sizeof pkt);
        if (bsp_write(drv_fd, pkt, sizeof pkt) == (ssize_t)sizeof pkt) sys->AddDRVFileSize_SD(sizeof pkt);
        // The recordings being written must never be taken away.
        if (!exists(cur.mdt) || !exists(cur.mdx)) in_progress_lost++;
        if (!write_second(cur)) write_failures++;
        if (ev_open) {
            if (!exists(ev.mdt)) in_progress_lost++;
            if (!write_second(ev)) write_failures++;
            if (ev.seconds == ev.length) {
                if (!close_recording(ev)) write_failures++;
                all.push_back(ev);
                ev_open = false;
            }
        }
        written++;
    }
    const long long stream_covered_ms = stream_ms();
    GetGlobalStatus()->SetThreadQuit(1);
    GetGlobalStatus()->SetShutdown(31);
    deleter.join();
    if (!close_recording(cur)) write_failures++;
    all.push_back(cur);
    if (ev_open) {
        close_recording(ev);
        all.push_back(ev);
    }
    if (drv_fd >= 0) bsp_close(drv_fd);
    drv_set_open_file(nullptr);

    // What must be there, what went, and whether anything is torn.
    // Within each kind the oldest went first: every removed recording is older than every kept one.
    int problems = 0, removed = 0, kept = 0, torn = 0, removed_this_run = 0;
    std::map<std::string, unsigned long long> newest_removed, oldest_kept;
    for (const Recording& r : all) {
        if (!exists(r.mdt)) {
            removed++;
            if (!r.prefill) removed_this_run++;
            unsigned long long& m = newest_removed[r.kind];
            if (r.seq > m) m = r.seq;
            if (exists(r.mdx)) {
                printf("soak: FAIL index without its data file: %s\n", r.mdx.c_str());
                problems++;
            }
            continue;
        }
        kept++;
        unsigned long long& k = oldest_kept[r.kind];
        if (k == 0 || r.seq < k) k = r.seq;
        std::string why;
        if (!whole(r, &why)) {
            torn++;
            printf("soak: FAIL torn recording %s (%s)\n", r.mdt.c_str(), why.c_str());
        }
    }
    for (const auto& kv : newest_removed) {
        auto k = oldest_kept.find(kv.first);
        if (k != oldest_kept.end() && kv.second > k->second) {
            printf("soak: FAIL %s recording %llu removed while the older %llu was kept\n", kv.first.c_str(), kv.second,
                   k->second);
            problems++;
        }
    }
    problems += torn;
    for (const std::string& e : ecall)
        if (!exists(e)) {
            printf("soak: FAIL e-call recording removed: %s\n", e.c_str());
            problems++;
        }
    // The current and the previous hour keep their folders and markers.
    const time_t end = g_t0 + total_s - 1;
    for (time_t t : {end, end - 3600}) {
        struct tm tm;
        localtime_r(&t, &tm);
        char folder[64];
        snprintf(folder, sizeof folder, "/mnt/mmc0/media/normal/%04d%02d%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour);
        if (!exists(folder)) {
            printf("soak: FAIL hour folder removed: %s\n", folder);
            problems++;
        }
    }
    if (in_progress_lost) printf("soak: FAIL the recording in progress vanished %d times\n", in_progress_lost);
    if (drv_open_lost) printf("soak: FAIL the open driving file vanished (%d s without it)\n", drv_open_lost);
    problems += drv_open_lost ? 1 : 0;
    int events_removed = 0, other_drv_removed = 0;
    for (const Recording& r : all)
        if (r.kind == "event" && !exists(r.mdt)) events_removed++;
    for (const std::string& d : other_drv)
        if (!exists(d)) other_drv_removed++;
    if (count_limit && events_removed) {
        printf("soak: FAIL %d event recordings removed while only the continuous count was over\n",
               events_removed);
        problems++;
    }
    if (other_drv_removed) {
        printf("soak: FAIL %d driving files of the other card removed\n", other_drv_removed);
        problems++;
    }
    const int normal_end = sys->GetNormalFileCount();
    if (count_limit && normal_end > 1000 + 2) {
        printf("soak: FAIL %d continuous recordings at the end, over the limit of 1000\n", normal_end);
        problems++;
    }
    if (write_failures) printf("soak: FAIL %d writes failed\n", write_failures);
    const bool stopped = g_record_off.load() > 0 || regGet_recordOndisable_SDfull() != 0 || OW_get_info()->check_stop;
    if (stopped) printf("soak: FAIL recording was stopped (card-full stop)\n");
    problems += in_progress_lost + write_failures + (stopped ? 1 : 0);
    unsigned long long drv_size = 0;
    int drv_count = 0;
    sys->GetDRVFileInfo_SD(&drv_size, &drv_count);
    GetDiskSizeKEx("/mnt/mmc0", &total_k, &free_k);

    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    printf("soak: mode %d, passes %u, stream time %lld s (%d min asked, %d s recorded), wall time %.1f s\n", mode,
           delete_thread_passes(), stream_covered_ms / 1000, minutes, written, wall);
    printf(
        "soak: recordings %zu, removed %d (%d of them made in this run, %d events), kept %d, torn %d; "
        "continuous at the end %d (%d events); e-call kept %zu; driving files %d (%llu KB) on the primary "
        "card%s; free at the end %u KB\n",
        all.size(), removed, removed_this_run, events_removed, kept, torn, normal_end,
        sys->GetEventFileCount(), ecall.size(), drv_count, drv_size / 1024,
        two_cards ? (", other card's " + std::to_string(other_drv.size() - other_drv_removed) + " of " +
                     std::to_string(other_drv.size()) + " kept")
                        .c_str()
                  : "",
        free_k);
    if (removed == 0) {
        printf("soak: FAIL the overwrite never removed anything\n");
        problems++;
    }
    printf("soak: %s\n", problems ? "FAILED" : "PASSED");
    ow_set_services(nullptr);
    ow_set_clock(nullptr);
    storage_set_sleep(nullptr);
    gbl = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return problems ? 1 : 0;
}
