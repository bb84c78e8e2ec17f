#include "micom_protocol.h"

// TODO(build-order): read the version member of the protocol object behind `h`.
int MicomGetProtocolVersion(void* h) {
    (void)h;
    return -1;
}

// TODO(build-order): ask the link created by the micro-controller start-up.
int micom_current_protocol_version() {
    return MicomGetProtocolVersion(nullptr);
}
