// The recorder program: start-up, the supervision loop and the shutdown. No arguments.
#include <stdlib.h>

#include "adc.h"
#include "board.h"
#include "bsp_sound.h"
#include "global_data.h"
#include "main_loop.h"
#include "shutdown.h"
#include "startup.h"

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
    if (leave.exit_now) exit(leave.status);

    // User break: release what main owns. The global state goes only when no thread is left
    // that could still reach it.
    if (shutdown.threads_ended()) {
        GlobalData* g = gbl;
        gbl = nullptr;
        delete g;
    }
    delete ctx.adc;
    return leave.status;
}
