/*
 * Forwards each call to a function installed at start-up, or takes a modest fallback when the
 * entry is empty. One table, g_services, holds all entries, and state_set_services replaces it as
 * a whole. Calls made before the installation therefore get the fallbacks.
 */
#include "state_services.h"

#include <stdio.h>
#include <string.h>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"

namespace {
st_STATE_SERVICES g_services = {};
}

void state_set_services(const st_STATE_SERVICES* services) {
    // A new table is not merged with the old one: entries left empty in it become empty here too.
    g_services = services ? *services : st_STATE_SERVICES{};
}

int state_sd_card_count() {
    if (g_services.sd_card_count) return g_services.sd_card_count();
    // Start-up installs the card manager's count; without it no card record exists.
    LOG_D("no card manager record: read-only cards are not checked\n");
    // Config_SD_ReadOnly_Check_Exist acts only on counts 1 and 2, so -1 ends its search.
    return -1;
}

int state_sd_check_ro_mount(int slot) {
    return g_services.sd_check_ro_mount ? g_services.sd_check_ro_mount(slot) : 0;
}

int state_mount_check(const char* text) {
    if (g_services.mount_check) return g_services.mount_check(text);
    if (!text) return 0;
    int found = 0;
    if (FILE* f = bsp_fopen("/proc/mounts", "r")) {
        char line[512];
        // A plain substring test on the whole line, so the text may match the device or option
        // fields as well as the mount point.
        while (!found && fgets(line, sizeof line, f))
            if (strstr(line, text)) found = 1;
        fclose(f);
    }
    LOG_D("mount[%s] = %d\n", text, found);
    return found;
}

int state_remove_file(const char* path) {
    if (g_services.remove_file) return g_services.remove_file(path);
    return file_unlink(path);
}

void state_log_cfg_update(unsigned char item, unsigned char origin, unsigned char target, char result) {
    if (g_services.log_cfg_update) g_services.log_cfg_update(item, origin, target, result);
}

void state_log_time_set(int64_t clock_after, int64_t time_set) {
    if (g_services.log_time_set) g_services.log_time_set(clock_after, time_set);
}

int state_rtc_ready() {
    return g_services.rtc_settime ? 1 : 0;
}

int state_rtc_settime(time_t t) {
    if (g_services.rtc_settime) return g_services.rtc_settime(t);
    LOG_D("no real-time clock writer: clock not set\n");
    return -1;
}

void state_fs_sync() {
    if (g_services.fs_sync) g_services.fs_sync();
}

int state_net_zlx_enable() {
    if (g_services.net_zlx_enable) return g_services.net_zlx_enable();
    return gbl && GetGlobalRegister()->net_service_type.load() == 1 ? 1 : 0;
}

int state_card_identity(int slot, char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    // Emptied first, so without an installed service the caller finds an empty string, not old
    // bytes.
    buf[0] = 0;
    return g_services.card_identity ? g_services.card_identity(slot, buf, size) : 0;
}
