// Calls of the driving writer and the packet builder into modules that are being built beside
// them: record control (driving dequeue flags, the recorded-second test) and the per-second
// gyro queue. Declared with the signatures their owners give them.
#pragma once

#include "sensor_records.h"

// Record control: the driving writer's dequeue enable, its pending close-request time (0 none)
// and the per-pass update of its stop request.
int drive_ctrl_Get_deque_normal_enable();
int drive_ctrl_Set_deque_normal_enable(int v);
int drive_ctrl_Get_request_close_time();
int drive_ctrl_Set_request_close_time(int v);
int drive_ctrl_Get_request_deque_stop();
int drive_ctrl_Set_request_deque_stop(int v);
void drive_ctrl_update_deque_status();
// 1 when second `t` counts as recorded under the current record mode.
int IsSystemRecordStatus(long t);

// Per-second gyro queue: drops gyro seconds older than `second`; 0 when the queue is then
// empty, else the second of its oldest entry, which is copied into `out` and freed when it is
// `second` itself.
int gyro_queue_drv_get_data(int second, st_DRV_GYRO_DATA_INFO* out);
