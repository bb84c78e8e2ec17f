/*
 * Settles the vendor and rebuilds the /tmp/system tree, then picks one settings file, parses it
 * into the configuration record and, on request, stores it in NAND. check_firmware_fixedVendor
 * comes first, because the load depends on the default path and the fixed vendor it leaves behind.
 * load_config_dr then tries card, NAND, read-only card and firmware default until one file parses.
 * Config_NAND_Update runs last and acts on what the load left in shared state: the request flags
 * in SYS, the source in the global register and the load path in the global system object. It
 * therefore sees the requests only if the load was made into SYS.
 */
#include "settings_source.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "config_paths.h"
#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"
#include "model.h"
#include "settings_device.h"
#include "settings_event.h"
#include "settings_network.h"
#include "settings_record.h"
#include "settings_system.h"
#include "state_services.h"

namespace {

constexpr const char* DEFAULT_SETTING = "/tmp/system/default/setting.ini";
constexpr const char* NAND_SETTING = "/mnt/user0/config/setting.ini";
constexpr const char* NAND_CRC = "/mnt/user0/config/setting.crc";
constexpr const char* NAND_CONFIG_DIR = "/mnt/user0/config/";
constexpr const char* BASE_DEFAULT = "/opt/app/default_config/setting.ini";
// /tmp/system holds settings with credentials and copies that later go into NAND: only the
// recorder may read or plant files there.
constexpr mode_t SYSTEM_DIR_MODE = 0700;
constexpr mode_t NAND_DIR_MODE = 0700;
constexpr mode_t NAND_FILE_MODE = 0600;

struct st_VENDOR_NAME {
    int code;
    const char* name;
};
// Doubles as the list of valid vendor numbers: a fixed vendor without a row here is reset to 0 by
// check_firmware_fixedVendor.
const st_VENDOR_NAME VENDOR_NAMES[] = {
    {0, "ORVA"},    {20, "QRV"},    {21, "J7P"},     {22, "WBT"},     {23, "NVK"},
    {24, "VELMOR"}, {40, "KL6100"}, {41, "UNKNOWN"}, {42, "MW4200D"},
};

// Decides from the first line of the model file alone. A file that cannot be opened, an empty file
// and an unknown model all give HW_CLASS_DEFAULT, so a caller cannot tell a failed read from
// default hardware.
int hardware_class() {
    FILE* f = bsp_fopen("/proc/orva_model", "r");
    if (!f) return HW_CLASS_DEFAULT;
    char line[64] = {};
    // After a read error the content of the buffer is indeterminate, so it is emptied before
    // strstr searches it.
    if (!fgets(line, sizeof line, f)) line[0] = '\0';
    fclose(f);
    if (strstr(line, "ZN3300T")) {
        LOG_D("H/W CHECK : ZN3300T\n");
        return HW_CLASS_ZN3300T;
    }
    if (strstr(line, "PAVON")) {
        LOG_D("H/W CHECK : PAVNO or MW4200T\n");
        return HW_CLASS_PAVON;
    }
    LOG_D("H/W CHECK : ZN3300 or RZ6\n");
    return HW_CLASS_DEFAULT;
}

// Without the global object the value is dropped and get_source answers 0, which makes
// Config_NAND_Update do nothing.
void set_source(int source) {
    if (gbl) GetGlobalRegister()->config_source = source;
}
int get_source() {
    return gbl ? GetGlobalRegister()->config_source.load() : 0;
}

// The vendor's default settings as this run reads them: the copy in /tmp/system, or the
// firmware's own file when that copy could not be made.
std::string g_default_path = DEFAULT_SETTING;

// Config_NAND_Update reads this path back to find the card file it may remove, so it has to name
// the file really loaded.
void set_load_path(const char* path) {
    if (gbl) GetGlobalSystem()->SetLoadConfigPath(path);
}

// The group parsers of one loaded file, then the fields no key sets.
void parse_groups(System_Config* cfg, CSettingIni* ini) {
    // The order matters: the RECORD parser relies on the channel flags that the DEVICE parser
    // stores. CONFIG has no parser in this list, so the request flags read earlier survive the
    // parsing of the chosen file.
    int (*const parsers[])(System_Config*, CSettingIni*) = {
        parse_setting_ini_device, parse_setting_ini_record, parse_setting_ini_event,
        parse_setting_ini_system, parse_setting_ini_3glte,  parse_setting_ini_pelinor,
        parse_setting_ini_tramo,  parse_setting_ini_zlx,    parse_setting_ini_zlx4,
        parse_setting_ini_dev,
    };
    for (auto parse : parsers) {
        parse(cfg, ini);
        usleep(1000);
    }
    // These assignments stand after the loop so that they win over anything a parser stored in the
    // same fields.
    User_Config& u = cfg->usr_cfg;
    u.channel_loaded = 1;
    u.serial_loaded = 1;
    u.serial[0].baud = 1;
    u.serial[0].data_bits = 3;
    u.serial[0].parity = 0;
    u.serial[0].stop_bits = 0;
    u.driving_reserved = 0;
    // With net_zlx4_enable at 0 the image quality is forced to 3, whatever the file asked for.
    if (u.net_zlx4_enable == 0) u.net_image_quality = 3;
}

// Loads one settings file into the record; 0, or -1 when it could not be read.
int parse_file(System_Config* cfg, const char* path) {
    // Set before the load, so a file that fails is named here only until the next attempt sets its
    // own path.
    set_load_path(path);
    CPavonSettingIni ini;
    // Returning before parse_groups leaves the group fields of the record as they were, so the
    // next source does not start from half a file.
    if (ini.Load(path) != 0) {
        LOG_D("fail to access(%s)\n", path);
        return -1;
    }
    parse_groups(cfg, &ini);
    return 0;
}

// Reads only the [CONFIG] group of a file.
void read_config_group(System_Config* cfg, const char* path) {
    CPavonSettingIni ini;
    // The result is not checked here. If the same file is then chosen, parse_file loads it again
    // and reports the failure.
    ini.Load(path);
    parse_setting_ini_config(cfg, &ini);
}

std::string card_setting_path(int mmc) {
    char path[64];
    snprintf(path, sizeof path, "/mnt/mmc%d/config/setting.ini", mmc);
    return path;
}

}  // namespace

// A null result is also the validity test for a vendor number, so callers must check it before
// printing the name.
const char* settings_vendor_name(int vendor) {
    for (const st_VENDOR_NAME& v : VENDOR_NAMES)
        if (v.code == vendor) return v.name;
    return nullptr;
}

// The pointer belongs to g_default_path and may dangle once check_firmware_fixedVendor assigns
// that string again; fetch it anew instead of keeping it.
const char* get_default_config_path() {
    return g_default_path.c_str();
}

// The vendor number comes from /opt/app/vendor.ini when that file exists; only without the file
// does PAVON hardware imply vendor 24. The number then selects the default settings file that is
// copied into the fresh /tmp/system tree.
int check_firmware_fixedVendor() {
    User_Config& u = SYS.usr_cfg;
    u.fixed_vendor = 0;
    u.vendor_code = 0;
    u.vendor_option = 0;
    g_default_path = DEFAULT_SETTING;
    int hw_class = hardware_class();

    if (!file_exists("/opt/app/vendor.ini")) {
        if (hw_class == HW_CLASS_PAVON) {
            u.fixed_vendor = 24;
            u.vendor_code = 24;
            LOG_D("HW PAVON, fw default set MW4200T\n");
        } else {
            LOG_D("fixed vendor not exist\n");
        }
    } else {
        int number = 0;
        FILE* f = bsp_fopen("/opt/app/vendor.ini", "r");
        // The width in the format stops the read after four characters, so a file holding 24001
        // yields 2400.
        if (f && fscanf(f, "%04d", &number) == 1) {
            // The last two digits are dropped: 2405 / 100 gives vendor 24. If the number cannot be
            // parsed, the vendor stays 0 from the reset above.
            u.fixed_vendor = number / 100;
            LOG_D("fixed vendor exist. value(%d).\n", number);
        } else {
            LOG_D("fixed vendor exist. but cant parsing.\n");
        }
        if (f) fclose(f);
        u.vendor_code = u.fixed_vendor;
    }
    model_update_type(hw_class, u.fixed_vendor);
    // Example: 9900 in vendor.ini gives 99, which has no table row, so both fields go back to 0.
    // With fixed_vendor at 0 the SYSTEM parser later takes the vendor from the settings file
    // instead.
    if (u.vendor_code != 0 && !settings_vendor_name(u.vendor_code)) {
        LOG_D("====== INVALID FIXED VENDOR(%d), Set VENDOR zero ======\n", u.vendor_code);
        u.vendor_code = 0;
        u.fixed_vendor = 0;
    }
    // Never null: the code is now either 0 or one found in the table, and both have a name. The
    // log calls below print it with %s.
    const char* name = settings_vendor_name(u.vendor_code);
    LOG_D("====== FIXED VENDOR %2d, DEFAULT VENDOR %02d, %s ======\n", u.fixed_vendor, u.vendor_code, name);

    // The tree is rebuilt at every start; removal never follows links out of it.
    file_remove_tree("/tmp/system");
    // Parents are listed before their children, since each folder needs the one above it. A
    // failure is only logged; a default copy that then cannot be written is handled further down.
    for (const char* dir : {"/tmp/system/", "/tmp/system/default/", "/tmp/system/nand_store_req/",
                            "/tmp/system/loading_info/", "/tmp/system/etc/"}) {
        if (file_mkdir(dir, SYSTEM_DIR_MODE) != 0) LOG_D("mkdir fail - %s\n", strerror(errno));
    }

    std::string chosen = BASE_DEFAULT;
    if (u.vendor_code != 0) {
        char vendor_file[64];
        // Multiplying by 100 restores the four-digit form: vendor 24 looks for 2400.ini. A vendor
        // without such a file falls back to the base default and keeps its vendor number.
        snprintf(vendor_file, sizeof vendor_file, "/opt/app/default_config/%04d.ini", u.vendor_code * 100);
        if (file_exists(vendor_file))
            chosen = vendor_file;
        else
            LOG_D("default config of %s is not ready. use base default-config.\n", name);
    }
    // On this failure g_default_path still names the copy under /tmp/system, which the rebuild has
    // cleared. Unless another source is found, the load then ends with every key at its default.
    if (!file_exists(chosen.c_str())) {
        LOG_D("system err : default config none!!!(%s)\n", chosen.c_str());
        return -1;
    }
    // Without the copy the run reads the firmware's file itself: the vendor's defaults hold the
    // server settings, and a run on no settings at all would record nothing.
    if (copyFile(chosen.c_str(), DEFAULT_SETTING) != 0 || !file_exists(DEFAULT_SETTING)) {
        LOG_D("default config copy fail, %s used in place\n", chosen.c_str());
        g_default_path = chosen;
    }
    return 0;
}

// All three flags are written on each call, so the requests of the file read last replace those of
// an earlier one.
int parse_setting_ini_config(System_Config* cfg, CSettingIni* ini) {
    ini->Group("CONFIG");
    cfg->usr_cfg.config_store_enable = ini->GetBool(0, "CONFIG_STORE_ENABLE");
    cfg->usr_cfg.config_sd_delete = ini->GetBool(0, "CONFIG_SD_DELETE");
    cfg->usr_cfg.config_nand_reset = ini->GetBool(0, "CONFIG_NAND_RESET");
    return 0;
}

int Config_SD_Check_Exist(int* mmc) {
    int count = gbl ? GetGlobalSystem()->GetSD_count() : 0;
    int valid = gbl ? GetGlobalSystem()->GetValidSD() : 0;
    LOG_D("SD COUNT %d, valid %d\n", count, valid);
    if (count <= 0) {
        LOG_D("SD is not Valid!!!(%d).\n", valid);
        return 0;
    }
    int found = -1;
    // The global object is not tested again here: count is above 0 only when it exists.
    int indexes[2] = {GetGlobalSystem()->GetSD_P1_idx(), GetGlobalSystem()->GetSD_P2_idx()};
    // P1 is tried before P2 and the first settings file found wins. An index other than 0 or 1 is
    // skipped without giving up on the other one. When nothing is found, *mmc keeps its old value.
    for (int i = 0; i < count && i < 2 && found < 0; ++i) {
        LOG_D("Try loading P%d setting.ini\n", i + 1);
        if (indexes[i] != 0 && indexes[i] != 1) {
            LOG_D("ERROR!!!. Unknown Disk Index %d\n", indexes[i]);
            continue;
        }
        std::string path = card_setting_path(indexes[i]);
        if (file_exists(path.c_str()))
            found = indexes[i];
        else
            LOG_D("fail to access(%s)\n", path.c_str());
    }
    LOG_D("SD count is %d\n", count);
    if (found < 0) {
        LOG_D("SD Config empty.\n");
        return 0;
    }
    LOG_D("SD Config Detected. /mnt/mmc%d\n", found);
    if (mmc) *mmc = found;
    return 1;
}

int Config_NAND_Check_Exist(int* user) {
    if (user) *user = 0;
    if (file_exists(NAND_SETTING)) {
        LOG_D("NAND Config Detected. %s\n", NAND_SETTING);
        return 1;
    }
    LOG_D("NAND Config empty.\n");
    return 0;
}

// Considers only cards mounted read-only that also hold a settings file. A count of -1, which
// means there is no card manager, matches neither branch below and gives 0.
int Config_SD_ReadOnly_Check_Exist(int* mmc) {
    int count = state_sd_card_count();
    auto qualifies = [](int slot) {
        return state_sd_check_ro_mount(slot) == 1 && file_exists(card_setting_path(slot).c_str());
    };
    int found = -1;
    if (count == 1) {
        // With a single card, a read-only mount in slot 0 settles the matter: if it has no
        // settings file, slot 1 is not looked at.
        if (state_sd_check_ro_mount(0) == 1) {
            if (qualifies(0)) found = 0;
        } else if (qualifies(1)) {
            found = 1;
        }
    } else if (count == 2) {
        bool q0 = qualifies(0), q1 = qualifies(1);
        if (q0 && q1) {
            // Two qualifying cards are ambiguous, so master.ini has to name one. Slot 0 wins if
            // both carry it; if neither does, no card is chosen and the function returns 0.
            if (file_exists("/mnt/mmc0/config/master.ini"))
                found = 0;
            else if (file_exists("/mnt/mmc1/config/master.ini"))
                found = 1;
        } else if (q0) {
            found = 0;
        } else if (q1) {
            found = 1;
        }
    }
    if (found < 0) return 0;
    if (mmc) *mmc = found;
    return 1;
}

int Config_Check_Upload() {
    return SYS.usr_cfg.config_store_enable;
}
int Config_SD_Check_Remove() {
    return SYS.usr_cfg.config_sd_delete;
}
int Config_NAND_Check_Clean() {
    return SYS.usr_cfg.config_nand_reset;
}

// Each pass picks the best source not yet ruled out, and each failed load sets one skip flag, so
// there are at most four failures before the last branch returns. Example: a card file without
// requests and an unreadable NAND file. Pass one picks NAND, fails and sets skip_nand; pass two
// finds the same card and loads it as source 1.
int dr_config_init2(System_Config* cfg) {
    set_source(0);
    User_Config& u = cfg->usr_cfg;
    int source = 0;
    std::string loaded;
    int mmc = 0, user = 0;
    bool read_only = false;
    // A file that is there but cannot be read counts as missing: the next source is tried.
    bool skip_card = false, skip_nand = false, skip_ro = false, skip_default = false;

    for (;;) {
        source = 0;
        // Reset on every pass: after a read-only card has failed, a stale true would send the next
        // source through the refusal step below.
        read_only = false;
        if (!skip_card && Config_SD_Check_Exist(&mmc)) {
            std::string card = card_setting_path(mmc);
            // The requests must be known before the source is chosen, because they decide whether
            // the card overrides NAND.
            read_config_group(cfg, card.c_str());
            // CONFIG_SD_DELETE is not a reason to prefer the card: alone, it leaves an existing
            // NAND file in charge.
            if (u.config_store_enable || u.config_nand_reset) {
                LOG_D("%s\n", u.config_store_enable ? "Config Detected [SD card] with NAND Upload"
                                                    : "Config Detected [SD card] with NAND Clean");
                LOG_D("Load Config from SD, mmc%d\n", mmc);
                loaded = card;
                source = 1;
            } else if (!skip_nand && Config_NAND_Check_Exist(&user)) {
                // A card file without requests does not override an existing NAND file.
                LOG_D("Config Detected [SD card], [NAND]\n");
                LOG_D("Load Config from NAND, /mnt/user0\n");
                loaded = NAND_SETTING;
                source = 2;
            } else {
                LOG_D("Load Config from SD, mmc%d\n", mmc);
                loaded = card;
                source = 1;
            }
        } else if (!skip_nand && Config_NAND_Check_Exist(&user)) {
            loaded = NAND_SETTING;
            source = 2;
        } else if (!skip_ro && Config_SD_ReadOnly_Check_Exist(&mmc)) {
            LOG_D("Config Detected [ReadOnly SD card]\n");
            LOG_D("Load Config from SD, mmc%d\n", mmc);
            loaded = card_setting_path(mmc);
            source = 1;
            read_only = true;
        } else if (!skip_default && file_exists(get_default_config_path())) {
            LOG_D("Default Config Check       [OK]\n");
            LOG_D("Now load default config in firmware\n");
            loaded = get_default_config_path();
            source = 3;
        } else {
            // No file could be read, not even the firmware's: every key takes its default (a
            // record left zero would record nothing), and the recorder shows that it runs on
            // default settings.
            LOG_D("Default Config Check       [FAIL]\n");
            // An ini object that was never loaded holds no keys, so the parsers fall back to their
            // defaults. This branch returns at once, since there is no file to back up to tmpfs.
            CPavonSettingIni none;
            set_load_path(get_default_config_path());
            parse_groups(cfg, &none);
            set_source(3);
            return 3;
        }
        if (parse_file(cfg, loaded.c_str()) == 0) break;
        if (source == 3) {
            skip_default = true;
        } else if (read_only) {
            skip_ro = true;
        } else if (source == 2) {
            skip_nand = true;
        } else {
            // The requests of a card file that cannot be loaded are not acted on.
            skip_card = true;
            u.config_store_enable = 0;
            u.config_nand_reset = 0;
            u.config_sd_delete = 0;
        }
    }

    // The flags are read here because parse_groups does not touch them; clearing them makes
    // Config_NAND_Update stop before any store, although the source is 1.
    if (read_only) {
        // A read-only card cannot take part in a store: its requests are refused.
        read_config_group(cfg, loaded.c_str());
        if (u.config_nand_reset) LOG_D("RO-Config NAND reset checked.          [Reject]\n");
        if (u.config_store_enable) LOG_D("RO-Config Strore checked.              [Reject]\n");
        if (u.config_sd_delete) LOG_D("RO-Config SD config remove checked.   [Reject]\n");
        u.config_nand_reset = 0;
        u.config_store_enable = 0;
        u.config_sd_delete = 0;
    }
    set_source(source);

    char ldi[96];
    // do_upload later takes this tmpfs copy, not the card file, as the source of the store.
    get_path_setting(INI_NAME_TYPE_LDI, ldi, sizeof ldi);
    LOG_D("now backup loaded config to tmpfs from %s.\n", loaded.c_str());
    copyFile(loaded.c_str(), ldi);
    if (!file_exists(ldi)) LOG_D("/tmp/config backup fail!!!!!\n");
    if (source == 1 && u.config_store_enable) {
        char nand[96];
        get_path_setting(INI_NAME_TYPE_NAND, nand, sizeof nand);
        config_backup_fileToSystem(ldi, nand);
    }
    return source;
}

int load_config_dr(System_Config* cfg) {
    LOG_D("merrow config start..\n");
    static const uint8_t ORDER[8] = {4, 3, 2, 1, 0, 0, 0, 0};
    memcpy(cfg->usr_cfg.load_order, ORDER, sizeof ORDER);
    int source = dr_config_init2(cfg);
    set_source(source);
    if (source == 0) LOG_D("Setting.ini load fail.\n");
    return source;
}

void Config_NAND_Do_Clean() {
    // With a store following, the old NAND file stays until the new copy replaces it, so a
    // power cut in between never leaves the NAND without settings.
    if (!SYS.usr_cfg.config_store_enable && file_exists(NAND_SETTING)) state_remove_file(NAND_SETTING);
    // This file goes in both cases, even when setting.ini is kept for the store that follows.
    if (file_exists(NAND_CRC)) state_remove_file(NAND_CRC);
}

namespace {
// The upload half of the store step: 1 copied, 2 already equal, 0 failed, -1 no folder.
int do_upload() {
    char src[96];
    get_path_setting(INI_NAME_TYPE_LDI, src, sizeof src);
    LOG_D("[%s] setting src path : %s\n", __func__, src);
    if (!dir_exists(NAND_CONFIG_DIR)) {
        // A failed mkdir is accepted if the folder exists by now; only a folder that is really
        // absent ends the upload.
        if (file_mkdir(NAND_CONFIG_DIR, NAND_DIR_MODE) != 0 && !dir_exists(NAND_CONFIG_DIR)) {
            LOG_D("cannot make directory : %s\n", NAND_CONFIG_DIR);
            return -1;
        }
        // Modes are set only on a folder just created; an existing one keeps what it has.
        file_chmod_tree(NAND_CONFIG_DIR, NAND_DIR_MODE, NAND_FILE_MODE);
        LOG_D("now created directory : %s\n", NAND_CONFIG_DIR);
    } else {
        LOG_D("already exist. skip create %s\n", NAND_CONFIG_DIR);
    }
    int result;
    // CompareFile returns 0 for equal files. Equal content is not written again, and result 2
    // still counts as stored in Config_NAND_Update.
    if (file_exists(NAND_SETTING) && CompareFile(NAND_SETTING, src) == 0) {
        LOG_D("NAND CONFIG SAME CHECK:       [YES,SKIP]\n");
        result = 2;
    } else {
        LOG_D("NAND CONFIG SAME CHECK:       [NO,UPDATE]\n");
        // The copy replaces the old file in one rename; it is never removed beforehand.
        int rc = copyFile2(src, NAND_SETTING);
        result = rc == 0 && file_exists(NAND_SETTING) ? 1 : 0;
        LOG_D("%s\n", result ? "NAND CONFIG COPY:       [OK]" : "NAND CONFIG COPY:       [FAIL]");
    }
    // Logged for results 0, 1 and 2; the missing-folder exit above returns before this record.
    state_log_cfg_update(0, 0, 2, (char)result);
    return result;
}
}  // namespace

// Uploads without looking at the request flags and drops the outcome; source and load path stay
// unchanged.
void Config_Do_Upload() {
    do_upload();
}

// Works in a fixed order: clean, upload, remove the card file, then switch the source. Only a load
// from a card (source 1) gets past the first line, and success sets the source to 2, so a second
// call does nothing.
void Config_NAND_Update() {
    if (get_source() != 1) return;
    User_Config& u = SYS.usr_cfg;
    if (u.config_nand_reset) {
        LOG_D("Config: NAND Config Clean [Yes]\n");
        Config_NAND_Do_Clean();
    } else {
        LOG_D("Config: NAND Config Clean [No]\n");
    }
    // Leaving here means that a card file is never removed without a store request, even if
    // CONFIG_SD_DELETE is set.
    if (!u.config_store_enable) {
        LOG_D("Config: NAND Config Upload [No]\n");
        return;
    }
    LOG_D("Config: NAND Config Upload [Yes]\n");
    int uploaded = do_upload();
    bool stored = uploaded == 1 || uploaded == 2;  // NAND holds these settings now
    if (u.config_sd_delete) {
        LOG_D("Config: SD Config remove [Yes]\n");
        char loaded[ID_TEXT_LEN + 1] = {};
        // Must be read before set_load_path below: after that call the path names the NAND file,
        // and the removal would delete the settings just stored.
        GetGlobalSystem()->GetLoadConfigPath(loaded);
        // Only once NAND holds these settings may the card's file go; otherwise they would be lost.
        if (stored)
            state_remove_file(loaded);
        else
            LOG_D("NAND store failed, %s kept\n", loaded);
    } else {
        LOG_D("Config: SD Config remove [No]\n");
    }
    if (!stored) {
        // Naming NAND as the source of settings it does not hold would be false.
        LOG_D("NAND store failed, Load Config Path stays\n");
        return;
    }
    set_load_path(NAND_SETTING);
    LOG_D("Change Load Config Path : %s\n", NAND_SETTING);
    set_source(2);
}

// Returns -1 for a null or absent path, otherwise the result of the copy. The new file is not
// parsed here and the source stays as it was, so the running settings do not change.
int Config_Do_Upload_network(const char* path) {
    if (!path || !file_exists(path)) return -1;
    if (!dir_exists(NAND_CONFIG_DIR)) file_mkdir(NAND_CONFIG_DIR, NAND_DIR_MODE);
    // The old file is replaced by the rename of the finished copy, never removed beforehand.
    int rc = copyFile2(path, NAND_SETTING);
    LOG_D("Network UpLoad Config Path : %s\n", path);
    return rc;
}

void Config_Download_SD() {}

// Kinds without a branch that sets ok, and DEFAULT, answer 0 through the initial value. For SD
// only slot 0 is asked about.
int check_ini_storage(KV_CFG_PATH_TYPE kind) {
    int ok = 0;
    switch (kind) {
        case CFG_PATH_TYPE_MTD:
            ok = 1;  // MtdValidCheck is always 1
            break;
        case CFG_PATH_TYPE_HDD:
            ok = gbl && GetGlobalSystem()->GetValidHDD() == 1;
            break;
        case CFG_PATH_TYPE_SD:
            ok = state_mount_check("/mnt/mmc0");
            break;
        case CFG_PATH_TYPE_DEFAULT:
            LOG_D("CFG_PATH_TYPE_DEFAULT is not ready. \n");
            break;
    }
    LOG_D("check type %d, cfg_path device %s\n", (int)kind, ok ? "ok" : "fail");
    return ok;
}

int check_setting_ini(KV_CFG_PATH_TYPE kind, char* out) {
    const char* base = kind == CFG_PATH_TYPE_MTD  ? "/mnt/mtd"
                       : kind == CFG_PATH_TYPE_SD ? "/mnt/mmc0"
                                                  : nullptr;
    // HDD and DEFAULT have no base folder, so they return 0 without a look at the disk.
    if (!base) return 0;
    char path[64];
    snprintf(path, sizeof path, "%s/setting.ini", base);
    LOG_D("test to access(%s)\n", path);
    if (!file_exists(path)) {
        LOG_D("fail to access(%s)\n", path);
        return 0;
    }
    // Nothing limits the length here, so the caller's buffer must hold the longest path:
    // "/mnt/mmc0/setting.ini" takes 21 characters plus the terminator, 22 bytes. On a 0 return the
    // buffer is left untouched.
    if (out) strcpy(out, path);
    return 1;
}
