#include "net_3g.h"

// TODO(build-order): report the modem's shutdown state.
int button_3g_shutdown() {
    return 1;
}
// TODO(build-order): modem power-down sequence (fast shutdown when supported).
void terminate_3g_shutdown() {}
