// Cards with recordings, hour markers and lists for the overwrite tests, on a given clock.
#pragma once

#include <time.h>

#include <string>
#include <vector>

#include "disk_check.h"
#include "file_remove.h"
#include "hour_marker.h"
#include "overwrite.h"
#include "overwrite_lists.h"
#include "storage_fixture.h"

// An inline variable is one object across all test sources that include this header, so the clock
// function and the fixture see the same time.
inline time_t g_ow_now = 0;
inline time_t ow_test_clock() { return g_ow_now; }

// Local time of a day and hour (minute 30).
inline time_t local_at(int year, int mon, int day, int hour, int min = 30) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    // With -1, mktime decides itself whether daylight saving time applies; a fixed 0 would shift
    // summer dates by an hour where it is used.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

struct OwCalls {
    // A flag of -1 means record_off has not been called yet.
    int record_off = 0, record_off_flag = -1, event_status = 0, event_value = 0, removed_mdt = 0;
};
inline OwCalls g_ow_calls;

class OverwriteTest : public StorageTest {
public:
    OverwriteTest() {
        // The clock stands at 12:30, so recordings of hour 07 are well outside the current and
        // previous hour.
        g_ow_now = local_at(2014, 3, 21, 12);
        ow_set_clock(ow_test_clock);
        // The counters are global and outlive a test, so they start afresh here.
        g_ow_calls = OwCalls();
        st_OVERWRITE_SERVICES s = {};
        // The lambdas capture nothing and therefore report through the global counters, not
        // through members.
        s.record_off = [](int flag) {
            g_ow_calls.record_off++;
            g_ow_calls.record_off_flag = flag;
        };
        s.event_change_status = [](int v) {
            g_ow_calls.event_status++;
            g_ow_calls.event_value = v;
            return 0;
        };
        s.on_remove_mdt = [] { g_ow_calls.removed_mdt++; };
        ow_set_services(&s);
        SYS.usr_cfg.overwrite = 1;
        SYS.usr_cfg.sd_driving_enable = 1;
        SYS.usr_cfg.driving_write_overwrite = 1;
        SYS.usr_cfg.sd_driving_maxsize = 120;
        SYS.usr_cfg.sd_driving_max_count = 500;
        SYS.usr_cfg.sd_normal_ratio = 5;
        GetGlobalSystem()->SetDRVFileInfo_SD(0, 0);  // driving allowance 131 MiB
        GetGlobalSystem()->SetNormalFileSeqNum(1);
        GetGlobalSystem()->SetEventFileSeqNum(1);
    }
    ~OverwriteTest() override {
        ow_set_services(nullptr);
        ow_set_clock(nullptr);
    }

    // Usable cards in the given slots (P1 first) with the record mode.
    void cards(std::vector<int> slots, int mode) {
        for (int s : slots) formatted_card(s);
        CGlobalSystem* sys = GetGlobalSystem();
        sys->SetSD_count((int)slots.size());
        sys->SetSD_P1_idx(slots[0]);
        // With one card P2 still gets an index, the other slot: for {1} that is 0. This relies on
        // slots being 0 or 1.
        sys->SetSD_P2_idx(slots.size() > 1 ? slots[1] : 1 - slots[0]);
        sys->SetSD_normal_idx(slots[0]);
        // cards({1, 0}, 3) puts normal recordings in slot 1 and events in slot 0; in other modes
        // both go to the first card.
        sys->SetSD_event_idx(mode == 3 && slots.size() > 1 ? slots[1] : slots[0]);
        sys->SetValidSD(1);
        GetGlobalRegister()->drv_sd_usable = 1;
        GetGlobalRegister()->record_type = mode;
    }
    // Declares the card's capacity so that exactly `free_k` KB are free now.
    void set_free_k(int slot, uint64_t free_k) {
        st_SIM_CARD c;
        c.capacity_kb = 64ULL << 20;
        ASSERT_EQ(sim_card_insert(slot, c), 0);
        uint32_t total = 0, f = 0;
        std::string m = "/mnt/mmc" + std::to_string(slot);
        ASSERT_EQ(GetDiskSizeKEx(m.c_str(), &total, &f), 0);
        c.capacity_kb = (uint64_t)(total - f) + free_k;
        ASSERT_EQ(sim_card_insert(slot, c), 0);
    }
    uint32_t free_k(int slot) {
        // Stays 0 if the size query fails without filling it in, as its result is not checked.
        uint32_t total = 0, f = 0;
        std::string m = "/mnt/mmc" + std::to_string(slot);
        GetDiskSizeKEx(m.c_str(), &total, &f);
        return f;
    }
    // A recording made as the engine makes it: files, counters, next sequence, marker and list.
    std::string rec(int slot, bool normal, unsigned long long seq, time_t start, off_t size = 32 << 20) {
        struct tm tm;
        localtime_r(&start, &tm);
        char day[16], hour[4], name[64];
        strftime(day, sizeof day, "%Y%m%d", &tm);
        strftime(hour, sizeof hour, "%H", &tm);
        // Sequence 3 started at 07:00:00 becomes 0000000003_20140321_070000_001.
        snprintf(name, sizeof name, "%010llu_%s_%02d%02d%02d_001", seq, day, tm.tm_hour, tm.tm_min, tm.tm_sec);
        std::string dayf = "/mnt/mmc" + std::to_string(slot) + "/media/" + (normal ? "normal/" : "event/") + day;
        std::string base = dayf + "/" + hour + "/" + name;
        sparse(base + ".mdt", size);
        // The index file is exactly 2 KB, which tests add to the data size when they check freed
        // room.
        root.write(base + ".mdx", std::string(2048, 'x'));
        CGlobalSystem* sys = GetGlobalSystem();
        // Per-card counters apply only with mode 3 and two cards; the common ones serve otherwise.
        bool dual = GetGlobalRegister()->record_type.load() == 3 && sys->GetSD_count() == 2;
        if (normal) {
            if (dual)
                sys->AddNormalFileCount_P1(1);
            else
                sys->AddNormalFileCount(1);
            // The counter follows the latest call, not the highest number: recording 5 and then 3
            // leaves 4 as next.
            sys->SetNormalFileSeqNum(seq + 1);
            // The day folder has to exist by now, which writing the files above ensures; &dayf[0]
            // passes it as a writable, NUL-terminated buffer.
            update_rtx_normal_2SD(&dayf[0], &tm, seq, 1);
        } else {
            if (dual)
                sys->AddEventFileCount_P2(1);
            else
                sys->AddEventFileCount(1);
            sys->SetEventFileSeqNum(seq + 1);
            update_rtx_event_2SD(&dayf[0], &tm, seq, 2);
        }
        return base + ".mdt";
    }
    bool has(const std::string& logical) { return root.exists(logical); }
    // The list's lines, cleared lines as "".
    std::vector<std::string> lines(const char* list) {
        // Text after the last newline is dropped, so an unfinished line does not show up in the
        // result.
        std::string text = root.read(list), line;
        std::vector<std::string> out;
        for (char c : text) {
            if (c == '\n') {
                // A cleared line holds NUL bytes up to its newline; one NUL is enough to report it
                // as empty, which keeps its place in the order.
                out.push_back(line.find('\0') != std::string::npos ? std::string() : line);
                line.clear();
            } else {
                line += c;
            }
        }
        return out;
    }
};
