// The recorder program: start-up, the supervision loop and the shutdown. No arguments.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "adc.h"
#include "board.h"
#include "bsp_sound.h"
#include "global_data.h"
#include "main_loop.h"
#include "micom.h"
#include "shutdown.h"
#include "startup.h"
#include "sys_log.h"

int main() {
    // The sim build never runs against the host's own /dev, /mnt and /tmp.
    if (board_check_root("recorder") != 0) return 1;
    // The sound configuration is put in place before any thread runs: the layer names it to ALSA
    // through the environment, which must not change while other threads read it.
    bsp_sound_prepare();

    st_MAIN_CTX ctx;
    if (recorder_startup(&ctx) < 0) app_exit();

    CMainLoop loop(&ctx);
    loop.set_remount_pending(true);
    CShutdown shutdown(&ctx);
    loop.Run(shutdown);
    st_LEAVE leave = shutdown.Leave();
    // The log writer and a micro-controller caller left by its stop are not joined: they count
    // as running until the writer's queue is empty and the link had no caller left inside.
    if (!shutdown.threads_ended() || micom_link_left() || sys_log_deferred_flush(2000) != 0) {
        // A thread still running (one slow to finish its stop) would meet the destructors of the
        // globals it uses: the process ends without running them, which ends that thread too.
        // Only the console's streams: a card file's stream may be inside that thread's slow write.
        fflush(stdout);
        fflush(stderr);
        _exit(leave.status);
    }
    if (leave.exit_now) exit(leave.status);

    // User break: release what main owns; every thread has ended.
    GlobalData* g = gbl;
    gbl = nullptr;
    delete g;
    delete ctx.adc;
    return leave.status;
}
