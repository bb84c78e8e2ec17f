// net_zlx4: the version 4 fleet client that the recorder starts as its child for service type 4.
// No arguments of its own; it ends with the recorder (SIGTERM) or on the power-off order.
#include <signal.h>
#include <sys/prctl.h>

#include "board.h"
#include "dr_log.h"
#include "gst_buffer.h"
#include "net_signals.h"
#include "zlx4_app.h"

int main(int argc, char** argv) {
    (void)argc;
    if (board_check_root("net_zlx4") != 0) return 1;
    // Pictures and sensor blocks held for clips and the uploader share a 10 MB budget. The
    // statistics semaphore starts at 1 when the program loads.
    gst_init(10);
    net_signals_install("net_zlx4");
    bsp_openlog(dr_basename(argv[0]), true);
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    {
        CZlx4App app;
        net_signals_publish(&app);
        app.Run();
        net_signals_publish(nullptr);
        net_end_if_worker_left(nullptr);
        net_signals_restore();
            gst_uninit();
    }
    return 0;
}
