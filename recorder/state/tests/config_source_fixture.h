// A simulated board for the settings and identity tests: a fresh root with the card folders
// /mnt/mmc0 and /mnt/mmc1, the NAND user partition /mnt/user0 and /opt/app, a global state
// object behind `gbl`, and no later-layer services installed.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "file_utils.h"
#include "global_data.h"
#include "power_cut_sweep.h"
#include "state_services.h"
#include "temp_root.h"

class ConfigRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root.mkdirs("/mnt/mmc0");
        m_root.mkdirs("/mnt/mmc1");
        m_root.mkdirs("/mnt/user0");
        m_root.mkdirs("/opt/app/default_config");
        m_gbl.reset(new GlobalData);
        gbl = m_gbl.get();
        state_set_services(nullptr);
        sim_fault_disable();
    }
    void TearDown() override {
        sim_fault_disable();
        state_set_services(nullptr);
        gbl = nullptr;
    }
    // Cards present: count 0, 1 or 2 with the P1 and P2 mmc indexes.
    void Cards(int count, int p1 = 0, int p2 = 1) {
        GetGlobalSystem()->SetSD_count(count);
        GetGlobalSystem()->SetValidSD(count > 0 ? 1 : 0);
        GetGlobalSystem()->SetSD_P1_idx(p1);
        GetGlobalSystem()->SetSD_P2_idx(p2);
    }
    ino_t Inode(const std::string& logical) const {
        struct stat st;
        return ::stat(m_root.host(logical).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // The file calls (sim_fault_write_count) that `run` makes after `prepare`; the layer is idle
    // afterwards. A file written through a temporary name ends with its folder's flush: a cut
    // there finds the rename done but not known to be on the card.
    static uint64_t CountWrites(const std::function<void()>& prepare, const std::function<void()>& run) {
        prepare();
        sim_fault_reset();
        run();
        const uint64_t n = sim_fault_write_count();
        sim_fault_disable();
        return n;
    }
    mode_t Mode(const std::string& logical) const {
        struct stat st;
        return ::stat(m_root.host(logical).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    TempRoot m_root;
    std::unique_ptr<GlobalData> m_gbl;
};
