// A power loss or a stop decided while the network program's work moves to the new primary card
// ends the move; the program is then not started again: the shutdown follows in the same pass.
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include "card_work_move.h"
#include "dr_log.h"
#include "global_data.h"
#include "net_process.h"
#include "net_restart.h"
#include "net_service.h"
#include "recorder_fixture.h"
#include "sd_card.h"
#include "shutdown.h"
#include "sim_fault.h"

namespace {

class NetRestartCutTest : public RecorderTest {
protected:
    void TearDown() override {
        sim_fault_clear_path_faults();
        sim_fault_disable();
        for (pid_t p : {pid_network.load(), m_first})
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        pid_network = 0;
        net_restart_reset();
        for (int slot = 0; slot < 2; slot++) SD_set_IsMounted(SD_get_diskMgr(), slot, m_mounted[slot]);
        RecorderTest::TearDown();
    }
    // The program worked on card 1 (`queued` there), card 0 is the primary now: the restart has
    // stopped and reaped it, and the move is listed. The new card's writes are slow from here, so
    // that a pass copies only a part of a large file.
    void MoveListed(const std::vector<std::pair<std::string, std::string>>& queued) {
        FreshState();
        net_restart_reset();
        for (const char* d : {"/mnt/mmc0/tmp/work", "/mnt/mmc1/tmp/work"}) m_root->mkdirs(d);
        m_root->write("/dev/mmcblk0", "");
        m_root->write("/dev/mmcblk1", "");
        for (int slot = 0; slot < 2; slot++) SD_set_IsMounted(SD_get_diskMgr(), slot, 1);
        for (const auto& q : queued) m_root->write("/mnt/mmc1" + q.first, q.second);
        GetGlobalSystem()->SetSD_P1_idx(1);
        make_net_config();
        m_root->write("/opt/app/net_zlx", "#!/bin/sh\nexec sleep 30\n", 0755);
        reg()->net_service_type = 1;
        GetGlobalStatus()->SetACCStatus(1);
        m_first = net_process_launch(1);
        ASSERT_GT(m_first, 0);
        pid_network = m_first;
        GetGlobalSystem()->SetSD_P1_idx(0);
        net_restart_request();
        ASSERT_EQ(net_restart_step(0), 1);  // SIGTERM
        siginfo_t info;
        ASSERT_EQ(waitid(P_PID, (id_t)m_first, &info, WEXITED | WNOWAIT), 0);
        sim_fault_reset();
        sim_fault_stall_writes("/mnt/mmc0", 100);
        ASSERT_EQ(net_restart_step(10), 1);  // reaped: the move begins
        m_first = 0;
    }
    pid_t m_first = 0;
    int m_mounted[2] = {SD_get_IsMounted(0), SD_get_IsMounted(1)};
};

const char* const kCutWork = "/tmp/work/20261214_120002_001.mdt";

TEST_F(NetRestartCutTest, AMoveEndedByTheShutdownStartsNoProgram) {
    const struct {
        const char* name;
        void (*cut)();
    } rows[] = {
        {"power loss", [] { GetGlobalRegister()->power_loss_decided = 1; }},
        {"stop", [] { GetGlobalRegister()->sys_status |= SYS_STATUS_TERMINATE; }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string clip(1 << 20, 'c');
        ASSERT_NO_FATAL_FAILURE(MoveListed({{kCutWork, clip}}));
        ASSERT_EQ(net_restart_step(20), 1);  // a pass of the move
        ASSERT_LE(pid_network.load(), 0) << "started before the move ended";
        r.cut();
        net_restart_step(30);
        sim_fault_clear_path_faults();
        EXPECT_LE(pid_network.load(), 0) << "the program started again during the shutdown";
        EXPECT_EQ(m_root->read(std::string("/mnt/mmc1") + kCutWork), clip) << "the original went";
        EXPECT_FALSE(m_root->exists(std::string("/mnt/mmc0/tmp/work_move.part")));
        EXPECT_FALSE(m_root->exists(std::string("/mnt/mmc0") + kCutWork));
    }
}

// What the supervision loop does: once a stop or a decided power loss is seen it runs no more
// restart steps (the shutdown follows in the same pass), and a forced unmount ends the move at its
// next step. With a file's copy under way between two passes, each ends the move on its failure
// path there, before any card is unmounted: the temporary copy goes, the originals stay, one line
// says what stays on the old card, and the program is not started again.
TEST_F(NetRestartCutTest, TheMainLoopEndsAMoveLeftBetweenPassesOnItsFailurePath) {
    const struct {
        const char* name;
        void (*cut)();
        const char* line;
    } rows[] = {
        {"stop", [] { ASSERT_TRUE(reg_request_stop(3, STOP_REQ_USER_BREAK)); },
         "network work: stop; 2 queued files stay on card 1"},
        {"power loss",
         [] {
             // As the power-loss decision makes it: the stop asked, then the flag.
             ASSERT_TRUE(reg_request_stop(0, STOP_REQ_POWER_LOSS));
             GetGlobalRegister()->power_loss_decided = 1;
         },
         "network work: power loss; 2 queued files stay on card 1"},
        {"forced unmount", [] { GetGlobalStatus()->SetForceUnmount(1); },
         "network work: forced unmount; 2 queued files stay on card 1"},
    };
    const std::string clip(1 << 20, 'c');
    const std::string older = "/tmp/work/20261214_120001_001.event";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(MoveListed({{kCutWork, clip}, {older, "event record"}}));
        st_MAIN_CTX ctx;
        CMainLoop loop(&ctx);
        loop.CheckNetwork();  // a pass: the newest file's copy under way
        ASSERT_TRUE(m_root->exists(std::string("/mnt/mmc0/tmp/work_move.part"))) << "no copy under way";
        ASSERT_EQ(card_work_pending(), 2);
        CLogCapture log;
        r.cut();
        loop.CheckNetwork();
        sim_fault_clear_path_faults();
        EXPECT_FALSE(m_root->exists(std::string("/mnt/mmc0/tmp/work_move.part")))
            << "the copy under way stayed";
        EXPECT_EQ(m_root->read(std::string("/mnt/mmc1") + kCutWork), clip) << "the original went";
        EXPECT_EQ(m_root->read("/mnt/mmc1" + older), "event record");
        EXPECT_FALSE(m_root->exists(std::string("/mnt/mmc0") + kCutWork));
        EXPECT_FALSE(m_root->exists("/mnt/mmc0" + older));
        EXPECT_EQ(count_of(log.Text(), r.line), 1) << log.Text();
        EXPECT_EQ(card_work_pending(), 0);
        EXPECT_LE(pid_network.load(), 0) << "the program started again";
        GetGlobalStatus()->SetForceUnmount(0);
    }
}

}  // namespace
