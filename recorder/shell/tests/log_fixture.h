// Shared set-up of the log file tests: a fresh root with card 0 as the valid P1 card, the
// global state, a fixed clock in UTC and the log marked ready.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>

#include "card_unmount.h"
#include "crc.h"
#include "global_data.h"
#include "power_cut_sweep.h"
#include "sd_card.h"
#include "sys_log.h"
#include "temp_root.h"

namespace logtest {

constexpr time_t kNow = 0x65000000;  // 2023-09-12 05:38:40 UTC

inline time_t fixed_clock() {
    return kNow;
}

inline void set_tz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// Bytes of `s` as lower-case hex, for readable golden comparisons.
inline std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

inline SYSTEM_LOG_HEADER header_of(const std::string& file) {
    SYSTEM_LOG_HEADER h;
    memset(&h, 0, sizeof(h));
    if (file.size() >= sizeof(h)) memcpy(&h, file.data(), sizeof(h));
    return h;
}

inline SYSTEM_LOG record_at(const std::string& file, size_t offset) {
    SYSTEM_LOG r;
    memset(&r, 0, sizeof(r));
    if (file.size() >= offset + sizeof(r)) memcpy(&r, file.data() + offset, sizeof(r));
    return r;
}

inline uint16_t crc62(const void* p) {
    return CRC_CalcCRC16(static_cast<const unsigned char*>(p), 62);
}

// A record as the writer leaves it on the card.
inline SYSTEM_LOG sealed_record(uint32_t index, uint32_t type, uint32_t time = kNow) {
    SYSTEM_LOG r;
    memset(&r, 0, sizeof(r));
    r.magic = LOG_RECORD_MAGIC;
    r.index = index;
    r.type = type;
    r.time = time;
    r.crc = crc62(&r);
    return r;
}

class LogFixture : public ::testing::Test {
public:
    void SetUp() override {
        set_tz("UTC0");
        m_state.reset(new GlobalData());
        gbl = m_state.get();
        m_root.mkdirs("/mnt/mmc0");
        // The card manager's record and the take-off marks are the process's: an earlier test
        // may have left a slot mounted, given up or taken off. Probe this root (nothing mounted).
        for (int slot = 0; slot < 2; ++slot) SD_give_up_pending(slot, 0);
        card_unmount_reset();
        SD_probe();
        GetGlobalSystem()->SetValidSD(1);
        GetGlobalSystem()->SetSD_P1_idx(0);
        ASSERT_EQ(0, sys_log_sem_init());
        clear_log_temp_buffer();
        sim_fault_disable();
        sys_log_set_clock(fixed_clock);
        // Written here, not through the log's writer, whatever an earlier test left on this thread.
        sys_log_defer_this_thread(false);
        GetGlobalRegister()->log_ready = 1;
    }
    void TearDown() override {
        sys_log_deferred_flush(20000);  // records handed to the log's writer land in this root
        sim_fault_disable();
        sys_log_set_clock(nullptr);
        clear_log_temp_buffer();
        gbl = nullptr;
        set_tz("UTC0");
    }

    std::string system_log() const { return m_root.read("/mnt/mmc0/log/system.log"); }
    std::string error_log() const { return m_root.read("/mnt/mmc0/log/error.log"); }

    // Writes a log file image built from the given header offset and records at their slots.
    void put_file(const char* logical, uint32_t newest, const std::string& slots_image, uint16_t kind = 0,
                  bool good_crc = true) {
        SYSTEM_LOG_HEADER h;
        memset(&h, 0, sizeof(h));
        h.magic = LOG_HEADER_MAGIC;
        h.offset = newest;
        h.version = 2;
        h.kind = kind;
        h.crc = crc62(&h);
        if (!good_crc) h.crc ^= 0x0101;
        std::string image(reinterpret_cast<const char*>(&h), sizeof(h));
        image += slots_image;
        m_root.write(logical, image);
    }

    // Slots 64..64000 with `count` consecutive records from the first slot, indexes from `first`.
    static std::string slots_with(int count, uint32_t first = 0) {
        std::string s(LOG_SLOT_COUNT * LOG_SLOT_SIZE, '\0');
        for (int i = 0; i < count; ++i) {
            SYSTEM_LOG r = sealed_record(first + i, 4, kNow + i);
            memcpy(&s[i * LOG_SLOT_SIZE], &r, sizeof(r));
        }
        return s;
    }

    static void put_slot(std::string* slots, uint32_t offset, const SYSTEM_LOG& r) {
        memcpy(&(*slots)[offset - LOG_FIRST_SLOT], &r, sizeof(r));
    }

    TempRoot m_root;
    std::unique_ptr<GlobalData> m_state;
};

}  // namespace logtest
