// net_tramo: the e-mail and SMS notification program that the recorder starts.
#include <signal.h>
#include <sys/prctl.h>

#include "board.h"
#include "dr_log.h"
#include "mp4_clip_writer.h"
#include "net_signals.h"
#include "tramo_app.h"

int main() {
    // Before anything touches /tmp or the cards: never the host's own folders.
    if (board_check_root("net_tramo") != 0) return 1;
    // Stop signals only end the loop; its caller tells the sender thread.
    net_signals_install("net_tramo");
    dr_log_use_syslog("net_tramo");
    bsp_openlog("net_tramo", true);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    register_tmp_file_protocol();
    CTramoApp* app = new CTramoApp();
    net_signals_publish(app);
    app->Run();
    net_signals_publish(nullptr);
    net_end_if_worker_left(nullptr);
    net_signals_restore();
    delete app;
    return 0;
}
