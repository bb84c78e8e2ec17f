#include "micom.h"

// TODO(build-order): static micro-controller parameters.
void micom_load_StaticParam() {}
// TODO(build-order): reset the link context so that it is configured again.
void clear_micom_ctx() {}
