// The packet builder's call into the per-second gyro queue, declared with its owner's signature.
#pragma once

#include "record_ctrl.h"
#include "sensor_records.h"

// Per-second gyro queue: drops gyro seconds older than `second`; 0 when the queue is then
// empty, else the second of its oldest entry, which is copied into `out` and freed when it is
// `second` itself.
int gyro_queue_drv_get_data(int second, st_DRV_GYRO_DATA_INFO* out);
