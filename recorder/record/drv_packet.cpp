#include "drv_packet.h"

// TODO(build-order): choose the driving file format by model.
void initDrvFileType() {}
// TODO(build-order): clear the per-second collector slots.
void reset_drv_data_queue() {}
