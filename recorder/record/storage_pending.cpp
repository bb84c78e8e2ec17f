// Storage calls of the recording engine whose owners are not merged yet.
#include <time.h>

#include "dr_log.h"

// TODO(build-order): the hour markers of the storage management; nothing is marked yet.
void update_rtx_normal_2SD(char* hour_folder, struct tm* local_time, unsigned long long sequence, int kind) {
    (void)hour_folder;
    (void)local_time;
    (void)sequence;
    (void)kind;
}
void update_rtx_event_2SD(char* hour_folder, struct tm* local_time, unsigned long long sequence, int kind) {
    (void)hour_folder;
    (void)local_time;
    (void)sequence;
    (void)kind;
}
// TODO(build-order): the two-card switch of the storage management; only the log line.
void SD_Change_Disk() {
    LOG_D("NOW Change Disk\n");
}
