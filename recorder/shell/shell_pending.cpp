#include "shell_pending.h"

#include "dr_log.h"

// TODO(build-order): placeholders; see shell_pending.h.

void Overwrite_Init() {}

void* DeleteFileThread(void* arg) {
    (void)arg;
    return nullptr;
}

int SD_Format_Process() {
    return 0;
}

int CreateCorruptedSD(int card) {
    (void)card;
    return 0;
}

int CheckCorruptedSD(int mode, int card, char* answer) {
    (void)mode;
    (void)card;
    if (answer) *answer = 0;
    return 0;
}

// Without record control nothing records, so the off request is complete at once.
void RecordOff(int by_error) {
    (void)by_error;
}

int Check_RecordOff_Complete() {
    return 1;
}

void record_ctrl_notify_deque_init() {}

void IFirstMdtList_SetNotify(int on) {
    (void)on;
}

void sound_thread_set_mute(int on) {
    (void)on;
}

void gps_notify_powerloss_detect(int on) {
    (void)on;
    LOG_D("[GPS function] SKIP PowerLoss reset\n");
}

int check_deviceInfo_angleInfo_update() {
    return 0;
}
