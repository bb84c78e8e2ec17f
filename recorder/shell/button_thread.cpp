#include "button_thread.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "ipc.h"
#include "power_off.h"
#include "system_config.h"
#include "thread_table.h"
#include "timer.h"

namespace {
constexpr uint32_t IPC_EVENT_POWER_OFF = 0x2000;  // high word of the event flags
}

CButtonThread::CButtonThread() : CThread(RECORDER_THREAD_STACK) {}

CButtonThread::~CButtonThread() {
    if (m_fd >= 0) bsp_close(m_fd);
}

CButtonThread* button_thread_create() {
    return new CButtonThread();
}

void CButtonThread::OnKeyChanged(int code, int value, struct timeval now) {
    if (code != KEY_CODE_POWER) return;
    m_power_pressed = value ? 1 : 0;
    if (value) m_power_count = 0;
    int count = m_power_count;
    if (m_power_pressed) m_power_count++;
    OnKey(code, m_power_pressed, count, now);
}

void CButtonThread::OnTimer(struct timeval now) {
    if (!m_power_pressed) return;
    int count = m_power_count++;
    OnKey(KEY_CODE_POWER, 1, count, now);
}

void CButtonThread::OnKey(int code, int pressed, int count, struct timeval now) {
    (void)now;
    if (code != KEY_CODE_POWER) return;
    GlobalRegister* reg = GetGlobalRegister();
    // A setting under 100 ms still needs one tick, or the decision would never come.
    int n = SYS.usr_cfg.power_off_decision_duration / 100;
    if (n < 1) n = 1;
    if (pressed) {
        if (count == 0) {
            if (!m_dc_low) {
                LOG_I("Current DC status Set Low!!\n");
                m_dc_low = 1;
            }
            check_power_off_time(POWER_OFF_DC_OFF);
            GetGlobalStatus()->SetDC_PowerLoss(1);
        } else if (count < n) {
            LOG_I("Power Loss Detect!! %d msec\n", count * 100);
        } else if (count == n) {
            LOG_I("Power Loss decision!!. Terminate Now!! %d msec\n", count * 100);
            GetGlobalSystem()->ShutDown_SetMode(SHUTDOWN_POWEROFF);
            reg->power_loss_decided = 1;
            reg->sys_status |= SYS_STATUS_TERMINATE;
            reg->terminate_reason = 0;
            check_power_off_time(POWER_OFF_TERMINATE_START);
            LOG_D("IPC send IPC_EVENT_POWER_OFF\n");
            // Event message data: u32 time (none for this report), then the 64-bit event word.
            uint32_t no_time = 0;
            uint64_t flags = (uint64_t)IPC_EVENT_POWER_OFF << 32;
            if (ipc_send(ipc_new_event, &no_time, sizeof no_time, &flags, sizeof flags) < 0)
                LOG_D("gsnr IPC send error\n");
        }
        return;
    }
    LOG_T("%s is released\n", "SIGNAL_POWER");
    if (GetGlobalStatus()->GetDC_PowerLoss() == 1 && reg->power_loss_decided == 0) {
        GetGlobalStatus()->SetDC_PowerLoss(0);
        check_power_off_time(POWER_OFF_DC_ON);
    }
    if (m_dc_low) {
        m_dc_low = 0;
        LOG_I("Current DC status Set High!!\n");
        GetGlobalStatus()->SetDCRecovery(1);
    }
}

int CButtonThread::OnThread() {
    // Non-blocking open: on the host the input may be a FIFO whose writer comes later.
    m_fd = bsp_open("/dev/input/event0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) dr_log_printf("Failed to open(%s)\n", "/dev/input/event0");
    if (!thread_life_enter(THREAD_ID_KEY)) return 0;
    for (;;) {
        g_cnt_btn++;
        thread_life_round(THREAD_ID_KEY);
        if (thread_life_quit_requested()) break;
        struct timeval now;
        if (m_fd < 0) {
            usleep(100 * 1000);
            continue;
        }
        struct pollfd p = {m_fd, POLLIN, 0};
        int r = bsp_poll(&p, 1, 100);
        gettimeofday(&now, nullptr);
        if (r > 0 && (p.revents & POLLIN)) {
            struct input_event ev[8];
            ssize_t got = bsp_read(m_fd, ev, sizeof ev);
            if (got < (ssize_t)sizeof ev[0]) {
                LOG_D("key pad event read failed ret(%d)\n", (int)got);
                if (got <= 0) usleep(100 * 1000);
                continue;
            }
            for (int i = 0; i < (int)(got / (ssize_t)sizeof ev[0]); i++)
                if (ev[i].type == EV_KEY) OnKeyChanged(ev[i].code, ev[i].value, now);
        } else {
            // A hung-up FIFO reports at once; keep the 100 ms tick.
            if (r > 0) usleep(100 * 1000);
            OnTimer(now);
        }
    }
    thread_life_quit_ready(THREAD_ID_KEY);
    thread_life_wait_end(THREAD_ID_KEY);
    return 0;
}
