#include "startup.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "card_work_move.h"
#include "dr_log.h"
#include "ipc.h"
#include "net_process.h"
#include "recorder_fixture.h"
#include "sd_card.h"
#include "serial_env.h"
#include "signals.h"

namespace {

class StartupTest : public RecorderTest {};

TEST_F(StartupTest, ProgramByServiceType) {
    struct {
        int type;
        const char* path;
        const char* name;
    } cases[] = {{1, "/opt/app/net_zlx", "net_zlx"},
                 {3, "/opt/app/net_zlx", "net_zlx"},
                 {5, "/opt/app/net_zlx", "net_zlx"},
                 {2, "/opt/app/net_tramo", "net_tramo"},
                 {4, "/opt/app/net_zlx4", "net_zlx4"},
                 {0, nullptr, nullptr},
                 {6, nullptr, nullptr}};
    for (auto& c : cases) {
        const char* name = "x";
        const char* path = net_program_path(c.type, &name);
        EXPECT_STREQ(path, c.path) << c.type;
        EXPECT_STREQ(name, c.name) << c.type;
    }
}

// The child runs the program under the root by its logical path; a failed exec ends the child
// with 127 (never through the parent's exit handlers).
TEST_F(StartupTest, LaunchRunsTheProgramAndFailedExecEndsWith127) {
    m_root->write("/opt/app/net_tramo", "#!/bin/sh\nexit 7\n", 0755);
    int status = 0;
    pid_t pid = net_process_launch(2);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);

    pid = net_process_launch(1);  // no /opt/app/net_zlx under this root
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST_F(StartupTest, NoNetworkProgramForTypeZeroOrAStop) {
    m_root->write("/opt/app/net_zlx", "#!/bin/sh\nexit 0\n", 0755);
    reg()->net_service_type = 0;
    EXPECT_EQ(start_network_program(), -1);
    EXPECT_EQ(pid_network, 0);
    reg()->net_service_type = 1;
    reg()->sys_status = SYS_STATUS_TERMINATE;
    EXPECT_EQ(start_network_program(), -1);
    EXPECT_EQ(pid_network, 0);
}

// A start with card 0 back as the primary card after a start made without it: the alert mail and
// the event record the network program queued on card 1 then are on card 0 when the program
// starts. Without a network service, or from a read-only card 1 (its files could never be
// removed), nothing moves.
TEST_F(StartupTest, QueuedWorkOnTheOtherCardMovesToThePrimaryBeforeTheProgram) {
    m_root->write("/opt/app/net_zlx4", "#!/bin/sh\nexit 0\n", 0755);
    m_root->write("/dev/mmcblk0", "");  // both cards in their slots
    m_root->write("/dev/mmcblk1", "");
    const char* const queued[] = {"/tmp/outbox/0001_20261214_120000.eml",
                                  "/tmp/work/20261214_120001_001.event"};
    const struct {
        int type;
        int rw;
        bool moved;
    } cases[] = {{4, 1, true}, {0, 1, false}, {4, 0, true}};
    stSDInfo_t* sd = SD_get_diskMgr();
    const stSDInfo_t saved = *sd;
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " rw " + std::to_string(c.rw));
        m_root->mkdirs("/mnt/mmc0/tmp");
        for (const char* q : queued) {
            m_root->write(std::string("/mnt/mmc1") + q, q);
            ::unlink(m_root->host(std::string("/mnt/mmc0") + q).c_str());
        }
        for (int i = 0; i < 2; i++) {
            sd->mount[i].mounted = 1;
            sd->mount[i].valid = 1;
            sd->mount[i].isRw = i == 0 ? 1 : (uint8_t)c.rw;
        }
        sd->p1_idx = 0;
        GetGlobalSystem()->SetSD_P1_idx(0);
        reg()->net_service_type = c.type;
        start_network_program();
        if (pid_network > 0) waitpid(pid_network, nullptr, 0);
        pid_network = 0;
        ipc_exit();
        for (const char* q : queued) {
            EXPECT_EQ(m_root->exists(std::string("/mnt/mmc0") + q), c.moved) << q;
            EXPECT_EQ(m_root->exists(std::string("/mnt/mmc1") + q), !c.moved) << q;
        }
        if (c.moved) {
            EXPECT_EQ(m_root->read(std::string("/mnt/mmc0") + queued[0]), queued[0]);
        }
    }
    *sd = saved;
}

// A stop or a power loss decided while the queued work moves cuts the move, and the network
// program is then not started (the shutdown follows).
TEST_F(StartupTest, NoNetworkProgramAfterAMoveCutByAStop) {
    m_root->write("/opt/app/net_zlx4", "#!/bin/sh\nexit 0\n", 0755);
    m_root->write("/dev/mmcblk0", "");
    m_root->write("/dev/mmcblk1", "");
    const char* const queued = "/tmp/work/20261214_120001_001.event";
    stSDInfo_t* sd = SD_get_diskMgr();
    const stSDInfo_t saved = *sd;
    static int s_cut;
    for (int cut : {0, 1}) {
        SCOPED_TRACE(cut ? "power loss" : "stop");
        s_cut = cut;
        reg()->sys_status = 0;
        reg()->power_loss_decided = 0;
        m_root->mkdirs("/mnt/mmc0/tmp");
        m_root->write(std::string("/mnt/mmc1") + queued, "event");
        for (int i = 0; i < 2; i++) {
            sd->mount[i].mounted = 1;
            sd->mount[i].valid = 1;
            sd->mount[i].isRw = 1;
        }
        sd->p1_idx = 0;
        GetGlobalSystem()->SetSD_P1_idx(0);
        reg()->net_service_type = 4;
        // The stop comes while the move holds the cards.
        st_WORK_MOVE_SERVICES services = {};
        services.io_begin = [](int) {
            if (s_cut)
                GetGlobalRegister()->power_loss_decided = 1;
            else
                GetGlobalRegister()->sys_status = SYS_STATUS_TERMINATE;
            return 0;
        };
        services.io_end = [](int) {};
        card_work_set_services(&services);
        EXPECT_EQ(start_network_program(), -1);
        card_work_set_services(nullptr);
        EXPECT_EQ(pid_network, 0);
        if (pid_network > 0) waitpid(pid_network, nullptr, 0);
        pid_network = 0;
        ipc_exit();
        EXPECT_TRUE(m_root->exists(std::string("/mnt/mmc1") + queued)) << "the original went";
    }
    reg()->sys_status = 0;
    reg()->power_loss_decided = 0;
    *sd = saved;
}

TEST_F(StartupTest, StopSignalsSetTheWordsAndLogLater) {
    reg()->terminate_reason = 0;
    signal_term(SIGTERM);
    EXPECT_EQ(reg()->sys_status, SYS_STATUS_TERMINATE);
    EXPECT_EQ(reg()->terminate_reason, 3);
    CLogCapture log;
    signal_log_pending();
    EXPECT_TRUE(log.Contains("receive sig term"));
    EXPECT_TRUE(log.Contains("break by  SIG_TERM or SIG_INT."));
    log.Clear();
    signal_log_pending();
    EXPECT_FALSE(log.Contains("break by"));
    signal_term(SIGINT);
    signal_log_pending();
    EXPECT_TRUE(log.Contains("receive sig int"));
}

// A stop signalled before the global state exists (or overwritten by its start values) is
// applied when the main thread writes the pending lines.
TEST_F(StartupTest, StopBeforeTheGlobalStateIsKept) {
    GlobalData* state = gbl;
    gbl = nullptr;
    signal_term(SIGTERM);
    gbl = state;
    EXPECT_EQ(reg()->sys_status, 0);
    signal_log_pending();
    EXPECT_EQ(reg()->sys_status, SYS_STATUS_TERMINATE);
    EXPECT_EQ(reg()->terminate_reason, 3);
}

// The stack dump names the thread, its stack and the current position, straight to stderr.
TEST_F(StartupTest, StackDumpLine) {
    signal_install();
    char path[] = "/tmp/dr_stack_dump_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    raise(SIGUSR1);
    dup2(saved, STDERR_FILENO);
    close(saved);
    char buf[4096] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    close(fd);
    signal(SIGUSR1, SIG_DFL);
    signal(SIGUSR2, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGSEGV, SIG_DFL);
    ASSERT_GT(n, 0);
    std::string text(buf);
    EXPECT_NE(text.find("STACK DUMP: pid is "), std::string::npos) << text;
    EXPECT_NE(text.find(" : name is "), std::string::npos) << text;
    EXPECT_NE(text.find(", SP 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("], Cur SP(0x"), std::string::npos) << text;
    EXPECT_NE(text.find(" stack frames.\n"), std::string::npos) << text;
}

// SIGUSR2 counts only from the network program's pid, and sets the flag only on models with
// the reduced card unmount time.
TEST_F(StartupTest, Sigusr2OnlyFromTheNetworkProgram) {
    pid_network = 4242;
    signal_set_usr2_accept(1);
    CLogCapture log;
    signal_sigusr2_from(999);
    signal_log_pending();
    EXPECT_EQ(net_process_complete_sd_access, 0);
    EXPECT_TRUE(log.Contains("SIGUSR2 from pid 999 ignored"));
    pid_network = 0;
    signal_sigusr2_from(0);
    EXPECT_EQ(net_process_complete_sd_access, 0);
    pid_network = 4242;
    signal_set_usr2_accept(0);
    log.Clear();
    signal_sigusr2_from(4242);
    signal_log_pending();
    EXPECT_EQ(net_process_complete_sd_access, 0);
    EXPECT_TRUE(log.Contains("signal receive SIGUSR2.(0)"));
    signal_set_usr2_accept(1);
    log.Clear();
    signal_sigusr2_from(4242);
    signal_log_pending();
    EXPECT_EQ(net_process_complete_sd_access, 1);
    EXPECT_TRUE(log.Contains("signal receive SIGUSR2.(1)"));
    signal_set_usr2_accept(0);
}

// The model is known only after the vendor check of step 7, later than the global state set-up
// (which starts on ZN3300). The network program started afterwards frees the cards with its
// SIGUSR2 exactly on the models with the reduced unmount time.
TEST_F(StartupTest, Sigusr2RuleFollowsTheModelTheVendorCheckChose) {
    m_root->write("/opt/app/net_zlx", "#!/bin/sh\nexec sleep 30\n", 0755);
    struct {
        int model;
        int frees;
    } cases[] = {{MODEL_KL6100, 1}, {MODEL_RZ5, 1}, {MODEL_MW4200D, 1}, {MODEL_ZN3300, 0}, {MODEL_PAVON, 0}};
    for (auto& c : cases) {
        // Whatever an earlier model decided is replaced when the program starts.
        signal_set_usr2_accept(!c.frees);
        model_ctx_set_type(c.model);
        reg()->net_service_type = 1;
        net_process_complete_sd_access = 0;
        start_network_program();
        pid_t child = pid_network.load();
        ASSERT_GT(child, 0);
        signal_sigusr2_from(child);
        EXPECT_EQ(net_process_complete_sd_access, c.frees) << c.model;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        pid_network = 0;
        ipc_exit();
    }
    signal_set_usr2_accept(0);
    net_process_complete_sd_access = 0;
    signal_log_pending();  // drop the pending SIGUSR2 lines
}

TEST_F(StartupTest, SerialSettingsCodes) {
    struct {
        int baud, data, parity, stop;
        SERIALEnv want;
    } cases[] = {
        {4800, 5, 1, 2, {0, 1, 0, 0, 2, 1}},   {9600, 6, 2, 1, {0, 1, 1, 1, 1, 0}},
        {19200, 7, 0, 0, {0, 1, 2, 2, 0, 0}},  {38400, 8, 3, 2, {0, 1, 3, 3, 0, 1}},
        {115200, 9, 0, 0, {0, 1, 4, 3, 0, 0}}, {57600, 0, 0, 0, {0, 1, 1, 3, 0, 0}},
    };
    for (auto& c : cases) {
        SYS.usr_cfg.serial[0].baud = c.baud;
        SYS.usr_cfg.serial[0].data_bits = (uint8_t)c.data;
        SYS.usr_cfg.serial[0].parity = (uint8_t)c.parity;
        SYS.usr_cfg.serial[0].stop_bits = (uint8_t)c.stop;
        SERIALEnv env;
        ConvSerialEnv(0, 1, &env);
        EXPECT_EQ(memcmp(&env, &c.want, sizeof env), 0) << c.baud << " " << c.data;
    }
    SYS.usr_cfg.serial[1].baud = 38400;
    SERIALEnv env;
    ConvSerialEnv(3, 2, &env);
    EXPECT_EQ(env.port, 3);
    EXPECT_EQ(env.kind, 2);
    EXPECT_EQ(env.baud, 3);
    ConvSerialEnv(0, 0, &env);
    EXPECT_EQ(env.kind, 0);
    CLogCapture log;
    ConvSerialEnv(0, 7, &env);
    EXPECT_EQ(env.kind, 2);
    EXPECT_TRUE(log.Contains("serial port error [7]"));
}

}  // namespace
