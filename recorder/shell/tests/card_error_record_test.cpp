// Where the card-error record of a failing card goes: to a usable card, never to the failing one
// while another is usable, and never to a card that holds no role while one is usable or failing.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "board.h"
#include "card_write_fail.h"
#include "corrupt_flag.h"
#include "dr_log.h"
#include "force_unmount.h"
#include "log_fixture.h"
#include "log_records.h"
#include "recorder_fixture.h"
#include "sd_card.h"
#include "sim_card.h"
#include "sim_fault.h"
#include "state_monitor.h"
#include "sys_log.h"

namespace {
const char* const kErrCidA = "0353445352313647801a2b3c4d00c1a1";  // slot 0
const char* const kErrCidB = "0353445352313647801a2b3c4d00c1b2";  // slot 1

// Card-error records (LOG_ERR_SD) in an error.log image.
int card_error_records(const std::string& file) {
    int n = 0;
    for (size_t at = LOG_FIRST_SLOT; at + sizeof(SYSTEM_LOG) <= file.size(); at += LOG_SLOT_SIZE) {
        SYSTEM_LOG r;
        memcpy(&r, file.data() + at, sizeof r);
        int32_t code = 0;
        memcpy(&code, r.data, sizeof code);
        if (r.magic == LOG_RECORD_MAGIC && r.type == LOG_TYPE_ERROR && code == LOG_ERR_SD) n++;
    }
    return n;
}

long long g_err_monitor_ms = 0;
long long err_monitor_clock() {
    return g_err_monitor_ms;
}
int err_raise_event(int) {
    return 0;
}

void insert_card(int slot, const char* cid, uint64_t capacity_kb = 64ULL << 20, bool locked = false) {
    st_SIM_CARD c;
    c.cid = cid;
    c.capacity_kb = capacity_kb;
    c.write_protect = locked;
    c.read_only = locked;
    ASSERT_EQ(sim_card_insert(slot, c), 0);
    // The folders the start-up check asks for, and the log folder.
    for (const char* d : {"", "/config", "/media", "/media/normal", "/media/event", "/driving", "/log"}) {
        const std::string path = "/mnt/mmc" + std::to_string(slot) + d;
        bsp_mkdir(path.c_str(), 0777);
    }
}

class CardErrorRecordWindow : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        state_monitor_clear();
        force_unmount_clear();
        state_monitor_set_event_raiser(err_raise_event);
        sd_write_fail_set_clock(err_monitor_clock);
    }
    void TearDown() override {
        sim_fault_clear_path_faults();
        sim_fault_disable();
        sd_write_fail_set_clock(nullptr);
        state_monitor_clear();
        force_unmount_clear();
        state_monitor_set_event_raiser(nullptr);
        RecorderTest::TearDown();
    }
};

// The primary card (slot 1) fails its writes for the last time: while its NAND flag is written
// (slowed here), a main-loop pass runs. The card-error record lands on the other usable card,
// never on the failing one.
TEST_F(CardErrorRecordWindow, RecordOfAFailingPrimaryLandsOnTheOtherCard) {
    model_ctx_set_type(MODEL_RZ6);
    SYS.usr_cfg.autoformat = 1;
    m_root->mkdirs("/mnt/user0");
    insert_card(0, kErrCidA);
    insert_card(1, kErrCidB);
    m_root->write("/mnt/user0/corrupted_sd1", std::string("E\ncid:") + kErrCidB + "\nw\n");
    SD_probe();
    LoadCorruptedSD();
    CGlobalSystem* sys = GetGlobalSystem();
    ASSERT_EQ(SD_slot_valid(0), 1);
    ASSERT_EQ(SD_slot_valid(1), 1);
    sys->SetSD_P1_idx(1);
    sys->SetValidSD(1);
    sys->SetBTNSDFormatTimeOut(1);
    reg()->log_ready = 1;

    time_t now = 1700000000;
    g_err_monitor_ms = (long long)now * 1000;
    ASSERT_EQ(state_monitor_second(now, 0), 1);
    sys->AddSDWriteFail(1, 1);
    g_err_monitor_ms += 1000;
    ASSERT_EQ(state_monitor_second(++now, 0), 1);  // the failure first seen
    g_err_monitor_ms += 1000;
    sim_fault_stall_writes("/mnt/user0", 1500);

    std::atomic<bool> done{false};
    std::thread monitor([&] {
        state_monitor_second(now + 1, 0);
        done = true;
    });
    // Passes of the main loop while the failure is acted on: from the cards marked invalid to
    // the end of the monitor's pass.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sys->GetValidSD() != 0 && !done && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    int passes = 0;
    while (!done && std::chrono::steady_clock::now() < until) {
        ManageSDErrCode(sys->GetSDError());
        passes++;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    monitor.join();
    sim_fault_clear_path_faults();
    EXPECT_GT(passes, 0);
    ManageSDErrCode(sys->GetSDError());
    sys_log_deferred_flush(20000);
    EXPECT_EQ(sys->GetSDError() & 8, 8u);
    EXPECT_EQ(card_error_records(m_root->read("/mnt/mmc1/log/error.log")), 0);
    EXPECT_EQ(card_error_records(m_root->read("/mnt/mmc0/log/error.log")), 1);
}

}  // namespace

namespace logtest {
namespace {

// The primary card (slot 1) is being given up, and slot 0's card holds no role: the failure's
// record goes to the failing primary (the only card that holds roles), never to the card with no
// role. With no card usable or failing, the card with no role is still written (the record is the
// only word of why recording stopped).
class CardErrorRecordChoice : public LogFixture {};

TEST_F(CardErrorRecordChoice, CardWithNoRoleComesAfterTheFailingPrimary) {
    enum Kind { GivenUpEarlier, WriteProtected, TooSmall };
    const struct {
        Kind kind;
        const char* name;
    } rows[] = {
        {GivenUpEarlier, "given up earlier"}, {WriteProtected, "write-protected"}, {TooSmall, "too small"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const char* f : {"/mnt/mmc0/log/error.log", "/mnt/mmc1/log/error.log"}) bsp_unlink(f);
        insert_card(0, kErrCidA, row.kind == TooSmall ? 2ULL << 20 : 64ULL << 20, row.kind == WriteProtected);
        insert_card(1, kErrCidB);
        SD_probe();
        if (row.kind == GivenUpEarlier) {
            ASSERT_EQ(SD_slot_valid(0), 1);
            ASSERT_EQ(SD_leave_unused(0), 1);
        }
        ASSERT_EQ(SD_slot_valid(0), 0);
        ASSERT_EQ(SD_slot_valid(1), 1);
        ASSERT_EQ(SD_get_IsMounted(0), 1);
        GetGlobalSystem()->SetSD_P1_idx(1);
        GetGlobalSystem()->SetValidSD(0);
        SD_give_up_pending(1, 1);
        WriteErrorLogEx(LOG_ERR_SD, 1, 4);
        SD_give_up_pending(1, 0);
        EXPECT_FALSE(m_root.exists("/mnt/mmc0/log/error.log"));
        EXPECT_EQ(card_error_records(m_root.read("/mnt/mmc1/log/error.log")), 1);

        // The card in use pulled: only the card with no role is left, and it takes the record.
        SD_set_IsMounted(SD_get_diskMgr(), 1, 0);
        WriteErrorLogEx(LOG_ERR_SD, 1, 4);
        EXPECT_EQ(card_error_records(m_root.read("/mnt/mmc0/log/error.log")), 1);
    }
}

}  // namespace
}  // namespace logtest
