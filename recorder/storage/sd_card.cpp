#include "sd_card.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"

// ---- card state and file removal for the log files -----------------------------------------

int SD_get_IsMounted(int slot) {
    // TODO(build-order): the card manager keeps this flag once SD_probe exists; until then the
    // mount table is the record of what is mounted.
    if (slot != 0 && slot != 1) return 0;
    FILE* f = bsp_fopen("/proc/mounts", "r");
    if (!f) return 0;
    char want[16];
    snprintf(want, sizeof(want), "/mnt/mmc%d", slot);
    char line[512];
    int mounted = 0;
    while (!mounted && fgets(line, sizeof(line), f)) {
        char dev[256], dir[256];
        if (sscanf(line, "%255s %255s", dev, dir) == 2 && strcmp(dir, want) == 0) mounted = 1;
    }
    fclose(f);
    return mounted;
}

int _remove(const char* path) {
    if (gbl && (GetGlobalStatus()->GetThreadQuit() == 1 ||
                (GetGlobalRegister()->sys_status.load() & SYS_STATUS_TERMINATE)))
        return 1;
    struct stat st;
    if (!path || !*path || bsp_stat(path, &st) != 0) return -1;
    // Cut to zero first so that a card which fails the removal at least gives the space back.
    bsp_truncate(path, 0);
    if (bsp_unlink(path) == 0) {
        LOG_D("removed: %s\n", path);
        return 0;
    }
    const int e = errno;
    if (e == ENOENT)
        LOG_D("Could not find:  %s - %s\n", path, strerror(e));
    else if (e == EACCES || e == EPERM)
        LOG_D("Access is denied: %s - %s\n", path, strerror(e));
    else
        LOG_D("Unknown error.: %s - %s\n", path, strerror(e));
    return -1;
}
// ---- end of card state and file removal for the log files ----------------------------------
