// 3G module shutdown.
#pragma once

// TODO(build-order): the modem control is not built yet.
// Above 0 once the 3G module has shut down.
int button_3g_shutdown();
// Shuts the 3G module down during the recorder's shutdown.
void terminate_3g_shutdown();
