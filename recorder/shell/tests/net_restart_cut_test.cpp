// A power loss or a stop decided while the network program's work moves to the new primary card
// ends the move; the program is then not started again: the shutdown follows in the same pass.
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "global_data.h"
#include "net_process.h"
#include "net_restart.h"
#include "net_service.h"
#include "recorder_fixture.h"
#include "sd_card.h"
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
        FreshState();
        net_restart_reset();
        for (const char* d : {"/mnt/mmc0/tmp/work", "/mnt/mmc1/tmp/work"}) m_root->mkdirs(d);
        m_root->write("/dev/mmcblk0", "");
        m_root->write("/dev/mmcblk1", "");
        for (int slot = 0; slot < 2; slot++) SD_set_IsMounted(SD_get_diskMgr(), slot, 1);
        const std::string clip(1 << 20, 'c');
        m_root->write(std::string("/mnt/mmc1") + kCutWork, clip);
        // The program worked on card 1; card 0 is the primary now.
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
        sim_fault_stall_writes("/mnt/mmc0", 100);  // a pass copies a part of the file
        ASSERT_EQ(net_restart_step(10), 1);        // reaped: the move begins
        m_first = 0;
        ASSERT_EQ(net_restart_step(20), 1);  // a pass of the move
        ASSERT_LE(pid_network.load(), 0) << "started before the move ended";
        r.cut();
        net_restart_step(30);
        sim_fault_clear_path_faults();
        EXPECT_LE(pid_network.load(), 0) << "the program started again during the shutdown";
        EXPECT_EQ(m_root->read(std::string("/mnt/mmc1") + kCutWork), clip) << "the original went";
        EXPECT_FALSE(m_root->exists(std::string("/mnt/mmc0") + kCutWork + ".tmp"));
        EXPECT_FALSE(m_root->exists(std::string("/mnt/mmc0") + kCutWork));
    }
}

}  // namespace
