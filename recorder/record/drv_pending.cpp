#include "drv_pending.h"

// TODO(build-order): the per-second gyro queue; empty until the gyro subsystem exists.
int gyro_queue_drv_get_data(int second, st_DRV_GYRO_DATA_INFO* out) {
    (void)second;
    (void)out;
    return 0;
}
