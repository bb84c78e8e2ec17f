#include "net_restart.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>

#include "card_work_move.h"
#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"
#include "net_process.h"
#include "net_service.h"

namespace {
enum { IDLE, ASKED, STOPPING, KILLED, MOVING };
std::atomic<bool> g_asked{false};
int g_state = IDLE;  // the main loop's alone
long long g_since = 0;
bool g_kill_late_logged = false;
int g_from_card = -1;  // the primary card the stopped program worked on
int g_end_status = 0;  // how it ended, logged once it is started again

// The stop waits while the program's work must not be cut or the cards are not there to start on
// (the hand-over's record-off request, a forced unmount). A slot's own taken-off mark is no hold:
// a failed mount back keeps it for good.
bool held() {
    CGlobalStatus* st = GetGlobalStatus();
    return st->GetACCStatus() != 1 || st->GetRecordOffRequest() != 0 || st->GetForceUnmount() != 0;
}

void relaunch(int status) {
    g_state = IDLE;
    LOG_I("network program: stopped for the restart (status 0x%x)\n", status);
    if (GetGlobalStatus()->GetForceUnmount() != 0) {
        LOG_D_RED("Network Process re-launch reject by force SD umount function.");
        return;
    }
    // A power loss or a stop decided during the move (which it ended): the shutdown follows in
    // this pass, and a program started now would only hold it up.
    GlobalRegister* reg = GetGlobalRegister();
    if (reg->power_loss_decided == 1 || (reg->sys_status.load() & SYS_STATUS_TERMINATE)) {
        LOG_I("network program: not started again, the recorder is going down\n");
        return;
    }
    const int type = reg->net_service_type;
    // The cards freed by the old program say nothing about the new one.
    net_process_complete_sd_access = 0;
    pid_t pid = net_process_launch(type);
    pid_network = pid > 0 ? pid : 0;
    if (pid <= 0)
        LOG_E("network program: fork for the restart failed\n");
    else
        LOG_I("network program: started again on card %d, pid %d\n", GetGlobalSystem()->GetSD_P1_idx(),
              (int)pid);
}
}  // namespace

void net_restart_request() {
    g_asked = true;
}

int net_restart_step(long long now_ms) {
    if (g_state == IDLE && g_asked.exchange(false)) g_state = ASKED;
    if (g_state == IDLE) return 0;
    if (g_state == ASKED) {
        if (GetGlobalRegister()->net_service_type <= 0 || pid_network.load() <= 0) {
            g_state = IDLE;
            return 0;
        }
        if (held()) return 0;
        // The card the running program was started on, as its settings file names it.
        g_from_card = GetPrivateProfileInt("SYSTEM_INFO", "SD_P1_INDEX", -1, NET_CONFIG_PATH);
        make_net_config();
        LOG_I("network program: primary card now %d; restarting it\n", GetGlobalSystem()->GetSD_P1_idx());
        net_process_signal_network(SIGTERM);
        g_state = STOPPING;
        g_since = now_ms;
        return 1;
    }
    if (g_state == MOVING) {
        // At most one file and about half a second a pass (a large file goes on at the next):
        // the main loop is not held for the queue nor for one file. A forced unmount takes the
        // cards, and a power loss or a stop ends the move: what is left stays on the old card.
        if (GetGlobalStatus()->GetForceUnmount() == 0 && card_work_move_next() > 0) return 1;
        // Ended by a forced unmount between two passes, the move says so (a move that ended
        // itself has nothing left).
        card_work_abandon();
        relaunch(g_end_status);
        return 1;
    }
    int status = 0;
    if (net_process_reap_network(&status)) {
        // The program is gone: its queued work moves to the new primary card before it starts
        // there, or it would stay on the old card (left unused from now on) for good.
        const int to = GetGlobalSystem()->GetSD_P1_idx();
        if ((g_from_card == 0 || g_from_card == 1) && g_from_card != to && (to == 0 || to == 1) &&
            GetGlobalStatus()->GetForceUnmount() == 0)
            card_work_list(g_from_card, to);
        g_from_card = -1;
        if (card_work_pending() > 0) {
            g_state = MOVING;
            g_end_status = status;
            return 1;
        }
        relaunch(status);
        return 1;
    }
    if (g_state == STOPPING && now_ms - g_since >= kNetRestartStopMs) {
        LOG_E("network program: not ended %d ms after SIGTERM; killed\n", kNetRestartStopMs);
        net_process_signal_network(SIGKILL);
        g_state = KILLED;
        g_kill_late_logged = false;
    } else if (g_state == KILLED && !g_kill_late_logged &&
               now_ms - g_since >= kNetRestartStopMs + kNetRestartKillMs) {
        // Blocked in the kernel (on the failing card): reaped, without blocking, on later
        // passes and started again then.
        LOG_E("network program: not ended %d ms after SIGKILL; started again once it ends\n",
              kNetRestartKillMs);
        g_kill_late_logged = true;
    }
    return 1;
}

void net_restart_going_down() {
    // Any other state has no move: the shutdown ends the program it finds.
    if (g_state != MOVING) return;
    card_work_abandon();
    g_state = IDLE;
    LOG_I("network program: stopped for the restart (status 0x%x)\n", g_end_status);
    LOG_I("network program: not started again, the recorder is going down\n");
}

void net_restart_reset() {
    g_asked = false;
    g_state = IDLE;
    g_from_card = -1;
    card_work_clear();
}
