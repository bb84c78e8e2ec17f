// Shared set-up of the start-up, supervision-loop, shutdown and watchdog tests: a fresh root,
// a fresh global state (ZN3300 unless a test picks another model), cleared watchdog tables,
// zeroed settings and no network program.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "boot_mgr.h"
#include "card_unmount.h"
#include "global_data.h"
#include "main_loop.h"
#include "model.h"
#include "net_process.h"
#include "process_sem.h"
#include "sys_log.h"
#include "system_config.h"
#include "temp_root.h"
#include "test_text.h"
#include "watchdog.h"

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        sys_log_deferred_flush(20000);  // an earlier test's records are written before its state goes
        // A supervision loop or shutdown run on this thread by an earlier test left its records
        // going to the log's writer: this test's own are written directly unless it says so.
        sys_log_defer_this_thread(false);
        m_root = std::make_unique<TempRoot>();
        m_state = std::make_unique<GlobalData>();
        gbl = m_state.get();
        gbl_set_start_values(gbl);
        memset(&SYS, 0, sizeof SYS);
        sys_log_sem_init();
        process_sem_init();
        clear_log_temp_buffer();
        model_init();
        model_ctx_set_type(MODEL_ZN3300);
        thread_wdt_ctx_clear();
        data_wdt_ctx_clear();
        hw_wdt_close();
        hw_wdt_set_keepalive_time(0);
        sd_err_code_reset();
        card_unmount_reset();
        pid_network = 0;
        net_process_complete_sd_access = 0;
    }
    void TearDown() override {
        sys_log_deferred_flush(10000);  // records handed to the log's writer land in this root
        thread_stop_slow_overwrite();
        hw_wdt_close();
        gbl = nullptr;
        m_state.reset();
        m_root.reset();
    }
    GlobalRegister* reg() { return GetGlobalRegister(); }
    // A new global state (every part at its start values) for the next case of a table.
    void FreshState() {
        thread_stop_slow_overwrite();
        gbl = nullptr;
        m_state = std::make_unique<GlobalData>();
        gbl = m_state.get();
        gbl_set_start_values(gbl);
    }

    std::unique_ptr<TempRoot> m_root;
    std::unique_ptr<GlobalData> m_state;
};
