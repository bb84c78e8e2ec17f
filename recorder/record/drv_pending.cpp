#include "drv_pending.h"

#include <atomic>

#include "dr_log.h"
#include "drive_write.h"
#include "global_data.h"

// Plain words: one writer sets a whole word, the driving writer reads it once per pass.
namespace {
std::atomic<int> s_deque_enable{0};
std::atomic<int> s_close_time{0};
std::atomic<int> s_deque_stop{0};
}  // namespace

// TODO(build-order): record control keeps the drive control block.
int drive_ctrl_Get_deque_normal_enable() {
    return s_deque_enable;
}
// TODO(build-order): record control keeps the drive control block.
int drive_ctrl_Set_deque_normal_enable(int v) {
    s_deque_enable = v;
    return v;
}
// TODO(build-order): record control keeps the drive control block.
int drive_ctrl_Get_request_close_time() {
    return s_close_time;
}
// TODO(build-order): record control keeps the drive control block.
int drive_ctrl_Set_request_close_time(int v) {
    s_close_time = v;
    return v;
}
// TODO(build-order): record control keeps the drive control block.
int drive_ctrl_Get_request_deque_stop() {
    return s_deque_stop;
}
// TODO(build-order): record control keeps the drive control block.
int drive_ctrl_Set_request_deque_stop(int v) {
    s_deque_stop = v;
    return v;
}
// TODO(build-order): record control's stop-request step of the driving writer.
void drive_ctrl_update_deque_status() {
    if (s_deque_stop != 1) return;
    if (!drive_file_is_open()) {
        LOG_D("drv file already closed. deque stop\n");
        s_deque_enable = 0;
    }
    s_deque_stop = 0;
}
// TODO(build-order): record control answers by record mode; only the record status for now.
int IsSystemRecordStatus(long t) {
    (void)t;
    return GetGlobalSystem()->GetRecordStatus();
}
// TODO(build-order): the per-second gyro queue; empty until the gyro subsystem exists.
int gyro_queue_drv_get_data(int second, st_DRV_GYRO_DATA_INFO* out) {
    (void)second;
    (void)out;
    return 0;
}
