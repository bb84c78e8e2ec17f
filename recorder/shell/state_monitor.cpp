#include "state_monitor.h"

#include <time.h>
#include <unistd.h>

#include "dr_log.h"
#include "global_data.h"
#include "micom.h"
#include "model.h"
#include "system_config.h"
#include "thread_table.h"

namespace {
// The micro-controller link lives exactly as long as this thread.
void start_micom_link() {
    bool debug_off = SYS.usr_cfg.dbg_dev_disable_junction != 0;
    if (debug_off) LOG_D("dbg_dev_disable_junction(On) SKIP micom-thread init for debug!!!\n");
    if (!IsSupportJunctionBox())
        LOG_D("%s doesn't support Junction Box. Skip micom-init ..\n", get_model_name());
    if (debug_off || !IsSupportJunctionBox()) return;
    static MICOMEnv env;
    env.port = 0;
    LOG_T("MicomEnv.port(%d)\n", env.port);
    StartMicomThread(&env);
}
}  // namespace

// TODO(build-order): the card watch, LED alerts, write-failure and fault checks are not built
// yet; the thread follows the life cycle, runs the micro-controller link and configures it
// once a second.
void* StateMonitorThread(void* arg) {
    (void)arg;
    if (GetGlobalRegister()->sys_status == SYS_STATUS_TERMINATE) return nullptr;
    start_micom_link();
    if (!thread_life_enter(THREAD_ID_STATE_MONITOR)) {
        StopMicomThread();
        return nullptr;
    }
    time_t last = 0;
    for (;;) {
        thread_life_round(THREAD_ID_STATE_MONITOR);
        if (thread_life_quit_requested()) {
            if (thread_life_quit_ready(THREAD_ID_STATE_MONITOR)) FinishMicomThread();
            if (GetGlobalStatus()->GetShutdown() >= THREAD_ID_STATE_MONITOR) break;
        } else {
            time_t now = time(nullptr);
            if (now != last) {
                last = now;
                micom_comm_init_ex();
            }
        }
        usleep(200 * 1000);
    }
    StopMicomThread();
    thread_life_wait_end(THREAD_ID_STATE_MONITOR);
    return nullptr;
}
