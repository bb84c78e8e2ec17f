// net_zlx: the fleet client the recorder starts as its child for the fleet services. No
// arguments of its own.
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "board.h"
#include "dr_log.h"
#include "net_signals.h"
#include "thread.h"
#include "zlx_app.h"

int main(int argc, char** argv) {
    (void)argc;
    if (board_check_root("net_zlx") != 0) return 1;
    // Stop signals only end the loop; the loop's end aborts the transfer under way and stops
    // the uploader on the main thread.
    net_signals_install("net_zlx");
    bsp_openlog(dr_basename(argv[0]), true);
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    CPelinorApp* app = new CPelinorApp();
    net_signals_publish(app);
    app->Run();
    net_signals_publish(nullptr);
    net_end_if_worker_left("IPC udp close\n");
    delete app;

    net_signals_restore();
    LOG_I("IPC udp close\n");
    return 0;
}
