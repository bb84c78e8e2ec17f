/*
 * Builds the text list of .drv files and puts it in ascending order of the sequence number taken
 * from each name. make_drv_list deletes the old list, lets find_file_drv fill a new one and passes
 * it to sort_drv_file when at least one file was found. That function reads the names from a copy
 * at DRV_CMP, sorts them in memory and rewrites the list. The longer loops poll sort_stop, so a
 * quit, terminate or format request ends them early.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "drvfile.h"
#include "file_remove.h"
#include "file_utils.h"
#include "global_data.h"
#include "media_scan.h"
#include "overwrite.h"
#include "storage_util.h"

namespace {
void kick_watchdog() {
    if (ow_services().wdt_update) ow_services().wdt_update(OW_THREAD_ID);
}

bool sort_stop() {
    if (!gbl) return false;
    return GetGlobalStatus()->GetThreadQuit() >= 1 ||
           (GetGlobalRegister()->sys_status.load() & (SYS_STATUS_TERMINATE | SYS_STATUS_FORMAT)) != 0;
}
}  // namespace

void make_drv_list(int kick) {
    if (!gbl || GetGlobalSystem()->GetValidSD() != 1 ||
        (GetGlobalRegister()->sys_status.load() & SYS_STATUS_TERMINATE) != 0)
        return;
    LOG_D("Create New drv list\n");
    // The scan below is given mode "a", so names of an earlier run would stay in front of the new
    // ones if the old list were still there.
    _remove(DRV_LIST);
    int found = find_file_drv(drv_folder().c_str(), ".drv", DRV_LIST, "a");
    if (kick) kick_watchdog();
    LOG_D("found drv count %d\n", found);
    if (found >= 1) sort_drv_file(const_cast<char*>(DRV_LIST), kick);
    struct stat st;
    if (bsp_stat(DRV_LIST, &st) != 0)
        LOG_D("create fail drv list\n");
    else if (st.st_size == 0)
        LOG_D("%s, size zero!\n", DRV_LIST);
}

// Exchange sort that swaps keys and order together, so order stays a permutation of 0..n-1 even
// when a stop cuts the work short. Keys {30, 10, 20} end as {10, 20, 30} with order {1, 2, 0}: the
// first output is the name at index 1.
void sequence_sort_drv(uint64_t* keys, int* order, int n) {
    for (int i = 0; i < n; i++) order[i] = i;
    for (int i = 0; i < n; i++) {
        for (int j = i; j < n; j++) {
            if (sort_stop()) break;
            if (keys[j] < keys[i]) {
                uint64_t k = keys[i];
                keys[i] = keys[j];
                keys[j] = k;
                int o = order[i];
                order[i] = order[j];
                order[j] = o;
            }
        }
    }
}

void sort_drv_file(char* list, int kick) {
    if (!list) return;
    _remove(DRV_CMP);
    if (copyFile2(list, DRV_CMP) != 0) {
        LOG_D("Failed to get stats /tmp/drv_cmp - %s\n", "copy failed");
        return;
    }
    std::string text;
    if (file_read_all(DRV_CMP, &text, 64u << 20) < 0) {
        LOG_D("Failed to get stats /tmp/drv_cmp - %s\n", strerror(errno));
        _remove(DRV_CMP);
        return;
    }
    LOG_D("drv_cmp total_cnt = %u, file_size = %u, folder_type_len = %u\n", (unsigned)(text.size() / DRV_LIST_LINE),
          (unsigned)text.size(), (unsigned)DRV_LIST_LINE);
    // Every line of the copy is read (a short foreign line must not hide a real name behind it).
    std::vector<std::string> names;
    size_t at = 0;
    int k = 0;
    while (at < text.size()) {
        if (sort_stop()) break;
        if (kick && k % 100 == 0) kick_watchdog();
        k++;
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(at, end - at);
        at = end;
        // DRV_LIST_LINE counts the line end too, which pop_back then takes off.
        if ((int)line.size() != DRV_LIST_LINE) {
            LOG_D("strlen(fname):%d != %d\n", (int)line.size(), DRV_LIST_LINE);
            continue;
        }
        line.pop_back();
        names.push_back(line);
    }
    const int n = (int)names.size();
    std::vector<uint64_t> keys((size_t)n);
    std::vector<int> order((size_t)n);
    for (int i = 0; i < n; i++) {
        uint64_t seq = 0;
        // A name that fails the check is kept with key 0, so it sorts to the front instead of
        // being dropped.
        keys[(size_t)i] = IsValidFileNameDRV(names[(size_t)i].c_str(), &seq) ? seq : 0;
    }
    sequence_sort_drv(keys.data(), order.data(), n);
    // Mode "w" empties the list; from here the names exist in memory and in the DRV_CMP copy.
    FILE* out = bsp_fopen(list, "w");
    if (!out) {
        LOG_D("error : file open [ %s]\n", list);
        _remove(DRV_CMP);
        return;
    }
    fork_prevent_dup_fp(out);
    for (int pos = 0; pos < n; pos++) {
        if (sort_stop()) break;
        if (kick && pos % 100 == 0) kick_watchdog();
        fprintf(out, "%s\n", names[(size_t)order[(size_t)pos]].c_str());
    }
    fclose(out);
    _remove(DRV_CMP);
    LOG_D("debug\n");
}
