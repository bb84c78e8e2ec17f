#include "corrupt_flag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include "board.h"
#include "config_paths.h"
#include "dr_log.h"
#include "file_remove.h"
#include "file_utils.h"
#include "global_data.h"
#include "sd_card.h"
#include "system_config.h"

namespace {
// The flags only steer whether a card is formatted: nobody else needs to write them.
constexpr mode_t kFlagMode = 0644;

int autoformat_on() { return SYS.usr_cfg.autoformat ? 1 : 0; }

// The RAM copies live in the tmpfs root of the format backup.
void make_ram_folder() {
    char dir[64];
    get_path_format_folder(dir, sizeof dir);
    if (!dir_exists(dir)) file_mkdir(dir, 0755);
}
}  // namespace

int GetCorruptedSDPath(char* buf, int size, int place, int slot) {
    if (slot != 0 && slot != 1) {
        LOG_D_RED("wrong disk index(%d)", slot);
        return -1;
    }
    if (place != CORRUPT_PLACE_NAND && place != CORRUPT_PLACE_RAM) {
        LOG_D_RED("wrong write-position(%d)", place);
        return -1;
    }
    if (!buf || size <= 0) return -1;
    if (place == CORRUPT_PLACE_NAND) {
        snprintf(buf, (size_t)size, "/mnt/user0/corrupted_sd%d", slot);
    } else {
        char dir[32];
        get_path_format_folder(dir, sizeof dir);
        snprintf(buf, (size_t)size, "%s/corrupted_sd%d", dir, slot);
    }
    return 0;
}

int WriteCorruptedSD(const char* path, int mode, char letter) {
    if (!path) return -1;
    char value;
    if (mode == CORRUPT_WRITE_CREATE) {
        // An empty file is a creation that a power cut stopped before its letter: finish it.
        struct stat st;
        if (bsp_stat(path, &st) == 0 && st.st_size > 0) {
            LOG_D("create : %s already exist. skip\n", path);
            return 0;
        }
        value = 'C';
    } else if (mode == CORRUPT_WRITE_ADVANCE) {
        value = (char)(letter + 1);
    } else {
        LOG_D("%s : unknown write_mode(%d)\n", path, mode);
        return -1;
    }
    // One synchronous byte at the start, never truncated: a cut leaves the old or the new letter.
    int fd = bsp_open(path, O_RDWR | O_CREAT | O_SYNC | O_CLOEXEC, kFlagMode);
    if (fd < 0) {
        LOG_D("open %s fail\n", path);
        return -1;
    }
    int rc = bsp_pwrite(fd, &value, 1, 0) == 1 ? 0 : -1;
    if (rc == 0 && mode == CORRUPT_WRITE_ADVANCE && bsp_fsync(fd) != 0) rc = -1;
    bsp_close(fd);
    if (rc != 0) {
        LOG_D("write %s fail\n", path);
        return -1;
    }
    if (mode == CORRUPT_WRITE_CREATE)
        LOG_D("create %s ok. Write Corrupt flag(C)\n", path);
    else
        LOG_D("open %s ok. Write format fail flag(%c).\n", path, value);
    return 0;
}

int CreateCorruptedSD(int slot) {
    if (!autoformat_on()) {
        LOG_D("corruptedSD[%d] Create : Skip by auto-format off\n", slot);
        return 0;
    }
    // Until the request check closes the format-key window a new flag stays in RAM: a key
    // press may still ask for a manual format in this run.
    int place = gbl && GetGlobalSystem()->GetBTNSDFormatTimeOut() ? CORRUPT_PLACE_NAND : CORRUPT_PLACE_RAM;
    char path[64];
    if (GetCorruptedSDPath(path, sizeof path, place, slot) != 0) return -1;
    if (place == CORRUPT_PLACE_RAM) make_ram_folder();
    return WriteCorruptedSD(path, CORRUPT_WRITE_CREATE, 'C');
}

int CheckCorruptedSD(int place, int slot, char* letter) {
    char path[64];
    if (GetCorruptedSDPath(path, sizeof path, place, slot) != 0) return -1;
    if (!file_exists(path)) {
        LOG_D("%s is not exist\n", path);
        return 0;
    }
    int fd = bsp_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_D("open %s fail\n", path);
        return -1;
    }
    char c = 0;
    ssize_t n = bsp_read(fd, &c, 1);
    bsp_close(fd);
    if (n != 1) {
        LOG_D("read %s(%d) fail\n", path, (int)n);
        return -1;
    }
    if (letter) *letter = c;
    return 1;
}

int AdvanceCorruptedSD(int slot, char letter) {
    char path[64];
    if (GetCorruptedSDPath(path, sizeof path, CORRUPT_PLACE_NAND, slot) != 0) return -1;
    return WriteCorruptedSD(path, CORRUPT_WRITE_ADVANCE, letter);
}

int RemoveCorruptedSD(int place, int slot) {
    char path[64];
    if (GetCorruptedSDPath(path, sizeof path, place, slot) != 0) return -1;
    if (!file_exists(path)) return 0;
    if (_remove(path) != 0) {
        LOG_D("remove %s fail\n", path);
        return -1;
    }
    LOG_D("remove %s\n", path);
    return 0;
}

int IsClearFormatInfo() {
    for (int slot = 0; slot < 2; slot++) {
        char path[64];
        snprintf(path, sizeof path, CLEAR_FORMAT_INFO_FMT, slot);
        if (file_exists(path)) return 1;
    }
    return 0;
}

void RemoveClearFormatInfo() {
    for (int slot = 0; slot < 2; slot++) {
        char path[64];
        snprintf(path, sizeof path, CLEAR_FORMAT_INFO_FMT, slot);
        if (!file_exists(path)) continue;
        if (_remove(path) == 0)
            LOG_D("%s remove success\n", path);
        else
            LOG_D("%s remove fail\n", path);
    }
}

void LoadCorruptedSD() {
    if (IsClearFormatInfo()) {
        LOG_D("CLEAR_FORMAT_INFO     [detect]\n");
    } else {
        if (file_exists(FORCE_SD_FORMAT)) {
            if (gbl) GetGlobalSystem()->SetForceSDFormat(1);
            LOG_D("%s found in NAND\n", FORCE_SD_FORMAT);
        }
        LOG_D("CorruptedSD info Loading...\n");
        for (int slot = 0; slot < 2; slot++) {
            char nand[64], ram[64];
            GetCorruptedSDPath(nand, sizeof nand, CORRUPT_PLACE_NAND, slot);
            GetCorruptedSDPath(ram, sizeof ram, CORRUPT_PLACE_RAM, slot);
            if (!file_exists(nand)) {
                LOG_D("NAND-CorruptSD%d :  [none]\n", slot);
                continue;
            }
            make_ram_folder();
            if (copyFile2(nand, ram) != 0) {
                LOG_D("NAND-CorruptSD%d : copy to %s fail\n", slot, ram);
                continue;
            }
            char c = 0;
            if (CheckCorruptedSD(CORRUPT_PLACE_RAM, slot, &c) == 1) LOG_D("RAM-CorruptSD%d :  [%c]\n", slot, c);
        }
    }
    // The window is still open: the probe's errors go to the RAM copy, and never over a letter
    // that came from NAND. A slot without a card has nothing to format: that is no card error.
    if (SD_get_diskMgr()->error_flags[0] & ~(uint32_t)SD_ERR_NO_CARD)
        CreateCorruptedSD(0);
    else
        LOG_D("SD Probe-CorruptSD(%d) :  [none]\n", 0);
}

int GetAutoFormatMask() {
    if (!autoformat_on()) return 0;
    int mask = 0;
    const int slot = 0;
    char c = 0;
    if (CheckCorruptedSD(CORRUPT_PLACE_RAM, slot, &c) != 1) return 0;
    if (c >= 'C' && c <= 'E' && (SD_get_diskMgr()->error_flags[slot] & SD_ERR_NO_CARD)) {
        // A format now would find no card and only restart: the attempt is kept for the card.
        LOG_D("CorruptedSD[%d]%c no card. skip auto-format\n", slot, c);
    } else if (c >= 'C' && c <= 'E') {
        // The attempt is counted in NAND before the card is touched; a count that cannot be
        // kept would let a card that never heals be formatted at every start for ever.
        if (AdvanceCorruptedSD(slot, c) != 0) {
            LOG_D_RED("CorruptedSD[%d]%c cannot be advanced in NAND. skip auto-format", slot, c);
            return 0;
        }
        mask |= 1 << slot;
        LOG_D("CorruptedSD[%d]%c auto-format\n", slot, c);
    } else if (c == 'F') {
        LOG_D("CorruptedSD[%d]%c detect format-fail flag. skip\n", slot, c);
    } else {
        RemoveCorruptedSD(CORRUPT_PLACE_NAND, slot);
        LOG_D_RED("CorruptedSD[%d] unknown value(%d). remove it..", slot, (int)(unsigned char)c);
    }
    return mask;
}
