/*
 * Names the places where the settings and identity files live, and copies, checks and removes
 * files there. Each path function holds one row of fixed locations and lets fill_path pick by
 * kind; card paths get the P1 card's index at the time of the call, so a path kept by a caller
 * does not follow a later change of index. The copy functions take finished paths and do not build
 * them. The folder functions prepare card directories, clear out what an earlier run left, and do
 * nothing once termination has been requested.
 */
#include "config_paths.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"
#include "state_services.h"

namespace {

// Card folders are vfat; the modes matter only on the host.
constexpr mode_t CARD_DIR_MODE = 0777;

// Without the global state there is no status to read, so the answer is false and folder work goes
// ahead.
bool stop_requested() {
    return gbl && (GetGlobalRegister()->sys_status.load() & SYS_STATUS_TERMINATE);
}

// Falls back to index 0 without the global state, which makes the card paths start with
// "/mnt/mmc0".
int p1_index() {
    return gbl ? GetGlobalSystem()->GetSD_P1_idx() : 0;
}

struct st_PATH_ROW {
    const char* ldi;
    const char* nsr;
    const char* nand;
    const char* device_info;  // after the P1 card's "/mnt/mmc%d"
};

// Returns out even when no path was found, so a caller detects a missing place by an empty string
// and not by null. A len of zero or less returns out unwritten. A path longer than len - 1 is cut
// by snprintf without a log line.
char* fill_path(const char* func, const st_PATH_ROW& row, en_INI_NAME_TYPE kind, char* out, int len) {
    if (!out) return nullptr;
    if (len <= 0) return out;
    memset(out, 0, (size_t)len);
    switch (kind) {
        case INI_NAME_TYPE_LDI:
            if (row.ldi) snprintf(out, (size_t)len, "%s", row.ldi);
            break;
        case INI_NAME_TYPE_NSR:
            if (row.nsr) snprintf(out, (size_t)len, "%s", row.nsr);
            break;
        case INI_NAME_TYPE_NAND:
            if (row.nand) snprintf(out, (size_t)len, "%s", row.nand);
            break;
        case INI_NAME_TYPE_DEVICEINFO:
            if (row.device_info) snprintf(out, (size_t)len, "/mnt/mmc%d%s", p1_index(), row.device_info);
            break;
    }
    if (out[0] == '\0') LOG_D("[%s] unknown ini_name_type!!!(%d)\n", func, (int)kind);
    return out;
}

// Creates a missing card folder: 0 when it exists afterwards.
int make_card_dir(const char* path) {
    // The result of the call is not used: the directory test below decides, so a folder that is
    // already there counts as success.
    file_mkdir(path, CARD_DIR_MODE);
    if (dir_exists(path)) {
        LOG_D("now created directory : %s\n", path);
        file_chmod_tree(path, CARD_DIR_MODE, CARD_DIR_MODE);
        return 0;
    }
    LOG_D("cannot make directory : %s\n", path);
    return -1;
}

// Tries up to three times. The second attempt follows the first at once; after the second and the
// third there is a 200 ms pause, so a card that stays unwritable costs about 400 ms before the
// last test gives -1.
int make_net_dir(const char* path) {
    for (int attempt = 1; attempt <= 3 && !dir_exists(path); ++attempt) {
        make_card_dir(path);
        if (attempt >= 2) usleep(200 * 1000);
    }
    return dir_exists(path) ? 0 : -1;
}

bool ends_with(const char* name, const char* suffix) {
    size_t n = strlen(name), s = strlen(suffix);
    // The length test comes first because name + n - s would point before the string for a name
    // shorter than the suffix.
    return n >= s && strcmp(name + n - s, suffix) == 0;
}

}  // namespace

// The path table: one function per file with its places of kinds 0 to 3 (null: the file has
// no such place; kind 3 follows the P1 card's "/mnt/mmc%d").
#define DR_INI_PATH_FUNCTION(name, ldi, nsr, nand, device_info)       \
    char* name(en_INI_NAME_TYPE kind, char* out, int len) {           \
        static const st_PATH_ROW row = {ldi, nsr, nand, device_info}; \
        return fill_path(__func__, row, kind, out, len);              \
    }

// The macro expands __func__ inside each generated function, so the log line of fill_path names
// the accessor that was called. With P1 index 1, kind 3 of this one gives
// "/mnt/mmc1/device_info/vehicleid.ini". Rows with nullptr have no place of that kind:
// get_path_drid for NAND leaves out empty. A new file needs a row here and a declaration in the
// header.
DR_INI_PATH_FUNCTION(get_path_vehicleid, "/tmp/system/loading_info/vehicleid.ini",
                     "/tmp/system/nand_store_req/vehicleid.ini", "/mnt/user0/vehicleid.ini",
                     "/device_info/vehicleid.ini")
DR_INI_PATH_FUNCTION(get_path_setting, "/tmp/system/loading_info/setting.ini",
                     "/tmp/system/nand_store_req/setting.ini", "/mnt/user0/config/setting.ini",
                     "/device_info/setting.ini")
DR_INI_PATH_FUNCTION(get_path_drid, "/tmp/system/loading_info/drid.ini", nullptr, nullptr,
                     "/device_info/drid.ini")
DR_INI_PATH_FUNCTION(get_path_dmi, "/tmp/system/loading_info/dmi.ini", nullptr, nullptr,
                     "/device_info/dmi.ini")
DR_INI_PATH_FUNCTION(get_path_phonenumber, "/tmp/system/loading_info/phonenumber.ini", nullptr, nullptr,
                     "/device_info/phonenumber.ini")
DR_INI_PATH_FUNCTION(get_path_driver, "/tmp/system/loading_info/driver.inf", nullptr, nullptr,
                     "/device_info/driver.inf")
DR_INI_PATH_FUNCTION(get_path_sdid, "/tmp/system/loading_info/sdid.ini", nullptr, nullptr,
                     "/device_info/sdid.ini")
DR_INI_PATH_FUNCTION(get_path_version, "/tmp/system/loading_info/version.ini", nullptr, nullptr,
                     "/device_info/version.ini")
DR_INI_PATH_FUNCTION(get_path_angleInfo, "/tmp/system/loading_info/angleInfo.ini", nullptr,
                     "/mnt/user0/angleInfo.ini", "/device_info/angleInfo.ini")

#undef DR_INI_PATH_FUNCTION

char* get_deviceInfo_path(char* out, int len) {
    // Gives the mount point alone, without the "/device_info" folder; a len of zero or less leaves
    // out as it was.
    if (!out) return nullptr;
    if (len > 0) snprintf(out, (size_t)len, "/mnt/mmc%d", p1_index());
    return out;
}

char* get_path_format_folder(char* out, int len) {
    if (!out) return nullptr;
    if (len > 0) snprintf(out, (size_t)len, "%s", "/tmp/system");
    return out;
}

char* get_path_program_dir(char* out, int len) {
    if (!out) return nullptr;
    if (len > 0) snprintf(out, (size_t)len, "/mnt/mmc%d/program", p1_index());
    LOG_D("program dir : %s\n", out);
    return out;
}

// ---- copies -------------------------------------------------------------------------------

namespace {
// Shared by the two plain copies; func carries the public function's name into the log. A null
// name and a missing source both give -1 before the target is touched.
int backup_copy(const char* func, const char* src, const char* dst) {
    if (!src || !dst) {
        LOG_D("[%s], src name is NULL\n", func);
        return -1;
    }
    if (!file_exists(src)) {
        LOG_D("[%s], %s is not exist\n", func, src);
        return -1;
    }
    // The old target stays until the new copy is complete and renamed over it.
    return copyFile2(src, dst);
}
}  // namespace

int config_backup_fileToSystem(const char* src, const char* dst) {
    return backup_copy(__func__, src, dst);
}

int config_store_SystemToSD(const char* src, const char* dst) {
    return backup_copy(__func__, src, dst);
}

int config_store_SystemToNand(const char* src, const char* dst) {
    if (!src || !dst) {
        LOG_D("[%s], src name is NULL\n", __func__);
        return -1;
    }
    if (!file_exists(src)) {
        LOG_D("[%s], %s is not exist\n", __func__, src);
        return -1;
    }
    // Names of three characters or fewer are refused, so a bare "/" or a similar stub can never be
    // a copy target here.
    if (strlen(src) <= 3 || strlen(dst) <= 3) {
        LOG_D("[%s], name is too small, src : %s, dst : %s\n", __func__, src, dst);
        return -1;
    }
    // Equal content returns 1 and writes nothing to the NAND. Callers must therefore not treat
    // every nonzero result as a failure; only a missing or different target reaches the copy.
    if (file_exists(dst) && CompareFile(src, dst) == 0) return 1;
    return copyFile2(src, dst);
}

// ---- checks -------------------------------------------------------------------------------

int check_file_exist(const char* path) {
    if (!path) {
        LOG_D("check :\t\t\t\t          [FAIL], file name is null\n");
        return 0;
    }
    if (file_exists(path)) {
        LOG_D("check : %s\t\t\t         [OK]\n", path);
        return 1;
    }
    LOG_D("check : %s\t\t\t         [NONE]\n", path);
    return 0;
}

// A missing file is told apart from a failed removal, -2 against -1, so a caller can accept the
// first and still report the second.
int remove_file_exist(const char* path) {
    if (!path) return -1;
    if (!file_exists(path)) {
        LOG_D("remove : %s\t\t\t         [NONE]\n", path);
        return -2;
    }
    if (state_remove_file(path) != 0) return -1;
    LOG_D("remove : %s\t\t\t         [OK]\n", path);
    return 0;
}

// The quiet variant: it logs nothing itself, and a missing file gives -1 like a null name, so the
// result does not tell whether there was anything to remove.
int remove_file_device_info(const char* path) {
    if (!path) return -1;
    if (!file_exists(path)) return -1;
    return state_remove_file(path);
}

// ---- folders ------------------------------------------------------------------------------

int make_folder_device_info() {
    if (stop_requested()) return -1;
    char dir[64];
    snprintf(dir, sizeof dir, "/mnt/mmc%d/device_info/", p1_index());
    LOG_D("device_info dir : %s\n", dir);
    int rc = 0;
    if (!dir_exists(dir)) {
        rc = make_card_dir(dir);
    } else {
        // The boot backup writes these anew; dmi.ini, phonenumber.ini and sdid.ini stay.
        static const char* const renewed[] = {"vehicleid.ini", "setting.ini", "angleInfo.ini",
                                              "drid.ini",      "driver.inf",  "version.ini"};
        // Removal results are ignored, so rc stays 0 for an existing folder even when an old file
        // could not be deleted. dir ends in a slash, which is why the names can be appended
        // directly.
        for (const char* name : renewed) {
            std::string path = std::string(dir) + name;
            if (file_exists(path.c_str())) state_remove_file(path.c_str());
        }
    }
    LOG_D("~%s\n", __func__);
    return rc;
}

int make_folder_net_tmp() {
    // Stopping or a disabled network function counts as success here, unlike the other two folder
    // functions, which return -1 when stopping.
    if (stop_requested() || !state_net_zlx_enable()) return 0;
    char tmp_dir[64], work_dir[64];
    snprintf(tmp_dir, sizeof tmp_dir, "/mnt/mmc%d/tmp/", p1_index());
    snprintf(work_dir, sizeof work_dir, "/mnt/mmc%d/tmp/work", p1_index());
    LOG_D("network tmp dir : %s\n", tmp_dir);
    // The parent has to come first, since work lies inside it. Its result is not needed: if it
    // could not be made, the test on work_dir below fails as well.
    make_net_dir(tmp_dir);
    LOG_D("network tmp work dir : %s\n", work_dir);
    make_net_dir(work_dir);
    if (!dir_exists(work_dir)) return -1;

    // Stale network clips of the last run: only files ending in ".mdn"; links are removed as
    // links, folders are left alone.
    LOG_D("CMD : rm -f %s/*.mdn\n", work_dir);
    // The deletion is done by this loop; the CMD line above is log text only and no shell is
    // started.
    std::vector<std::string> entries;
    if (file_list_dir(work_dir, &entries) != 0) return -1;
    int rc = 0;
    for (const std::string& path : entries) {
        const char* name = path.c_str() + path.rfind('/') + 1;
        struct stat st;
        // Hidden names are skipped, as the shell pattern in the log line would do. bsp_lstat looks
        // at the link itself, so a link to a folder is not taken for a folder and is unlinked.
        if (name[0] == '.' || !ends_with(name, ".mdn") || bsp_lstat(path.c_str(), &st) != 0 ||
            S_ISDIR(st.st_mode))
            continue;
        // One failed unlink does not stop the loop; the remaining files are still removed and the
        // result becomes -1.
        if (file_unlink(path.c_str()) != 0) rc = -1;
    }
    return rc;
}

// Leaves an empty folder at path by deleting the whole tree that is there and creating it again.
// Pass only a folder whose entire content may be lost: apart from null and empty, the path is not
// checked. A failed removal returns -1 before anything is created, so old and new program files do
// not mix.
int make_folder_program(const char* path) {
    if (stop_requested() || !path || !*path) return -1;
    LOG_D("program dir : %s\n", path);
    if (dir_exists(path)) {
        if (file_remove_tree(path) != 0) {
            LOG_D("%s remove fail\n", path);
            return -1;
        }
        LOG_D("%s remove ..\n", path);
        state_fs_sync();
    }
    if (file_mkdir(path, CARD_DIR_MODE) != 0 && !dir_exists(path)) {
        LOG_D("cannot make directory : %s\n", path);
        return -1;
    }
    LOG_D("now created directory : %s\n", path);
    file_chmod_tree(path, CARD_DIR_MODE, CARD_DIR_MODE);
    LOG_D("~%s\n", __func__);
    return 0;
}

// Takes the text after the last slash up to the first ".img": "/mnt/mmc0/fw.img.bak" gives
// "fw.img". A bare "fw.img" without a slash fails. out is cleared before src is read, so the two
// buffers must not overlap; failures after that point leave it empty.
int get_str_parse_new_fw_name(const char* src, char* out, int len) {
    if (!src) return -1;
    if (out && len > 0) memset(out, 0, (size_t)len);
    LOG_D("SRC NAME : %s\n", src);
    const char* slash = strrchr(src, '/');
    if (!slash) {
        LOG_D("name miss-match\n");
        return -1;
    }
    // The length includes the slash: "/fw.img" counts 7, so len must be at least 8. The slash is
    // not copied, which leaves one byte to spare after the terminator. The log text below also
    // covers a null out and a name that is too short.
    int name_len = (int)strlen(slash);
    if (!out || name_len <= 4 || name_len >= len) {
        LOG_D("file-name length too long, %d\n", name_len);
        return -1;
    }
    const char* name = slash + 1;
    LOG_D("find name : %s\n", name);
    const char* img = strstr(name, ".img");
    if (!img) {
        LOG_D("file name is not exist .img (%s)\n", name);
        return -1;
    }
    snprintf(out, (size_t)len, "%.*s.img", (int)(img - name), name);
    LOG_D("CHECK OK. dst : %s\n", out);
    return 0;
}
