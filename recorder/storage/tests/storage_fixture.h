// A fresh board root, global state and card slots for one storage test; pauses run at once
// and are counted.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "global_data.h"
#include "model.h"
#include "sd_card.h"
#include "sim_card.h"
#include "storage_util.h"
#include "system_config.h"
#include "temp_root.h"

inline int g_storage_pauses = 0;
inline int g_storage_paused_ms = 0;
inline void storage_test_sleep(int ms) {
    g_storage_pauses++;
    g_storage_paused_ms += ms;
}

class StorageTest : public ::testing::Test {
public:
    StorageTest() : m_data(new GlobalData()) {
        memset(&SYS, 0, sizeof SYS);
        model_init();
        gbl = m_data.get();
        storage_set_sleep(storage_test_sleep);
        g_storage_pauses = g_storage_paused_ms = 0;
        // The card manager's record, its pending give-ups and the dual-card flag are the
        // process's: back to the start's (nothing probed yet), whatever an earlier test left (a
        // slot without a card in the record skips the automatic format; the dual-card flag sends
        // file counts to the per-card words). The flag is worked out again from this state: no
        // usable card, so nothing is written.
        *SD_get_diskMgr() = stSDInfo_t{};
        for (int slot = 0; slot < 2; ++slot) SD_give_up_pending(slot, 0);
        SD_update_master_ini();
    }
    ~StorageTest() override {
        storage_set_sleep(nullptr);
        gbl = nullptr;
    }
    // A card formatted by the recorder: the five folders.
    void formatted_card(int slot, st_SIM_CARD card = st_SIM_CARD()) {
        ASSERT_EQ(sim_card_insert(slot, card), 0);
        std::string m = "/mnt/mmc" + std::to_string(slot);
        for (const char* d : {"/config", "/media/normal", "/media/event", "/driving"}) root.mkdirs(m + d);
    }
    void wipe(const std::string& logical) {
        std::error_code ec;
        std::filesystem::remove_all(root.host(logical), ec);
    }
    void sparse(const std::string& logical, off_t size) {
        root.write(logical, "");
        ASSERT_EQ(truncate(root.host(logical).c_str(), size), 0);
    }
    off_t size_of(const std::string& logical) {
        struct stat st;
        return lstat(root.host(logical).c_str(), &st) == 0 ? st.st_size : -1;
    }
    // A recording and its index file in the day and hour folders of its start time.
    void recording(int slot, const char* kind, unsigned long long seq, const char* day, const char* hour,
                   bool with_mdt = true) {
        char name[64];
        snprintf(name, sizeof name, "%010llu_%s_%s0000_001", seq, day, hour);
        std::string folder = "/mnt/mmc" + std::to_string(slot) + "/media/" + kind + "/" + day + "/" + hour + "/";
        if (with_mdt) root.write(folder + name + ".mdt", "m");
        root.write(folder + name + ".mdx", "x");
    }

    TempRoot root;
    std::unique_ptr<GlobalData> m_data;
};
