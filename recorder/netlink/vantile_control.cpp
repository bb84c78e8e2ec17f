#include "vantile_control.h"

// TODO(build-order): start the control thread on MW4200T.
int vantilecontrol_thread_create() {
    return 0;
}
// TODO(build-order): stop the control thread.
void vantilecontrol_thread_destroy() {}

void vantilecontrol_on_event() {}
