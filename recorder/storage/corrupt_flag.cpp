#include "corrupt_flag.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

enum Owner { OWNER_THIS, OWNER_OTHER, OWNER_UNKNOWN };

// Both identities known: the same card or another; else it cannot be told.
Owner owner_of(const st_CORRUPT_FLAG& f, const char* card) {
    if (!f.card[0] || !card || !card[0]) return OWNER_UNKNOWN;
    return strcmp(f.card, card) == 0 ? OWNER_THIS : OWNER_OTHER;
}

void set_card(st_CORRUPT_FLAG* f, const char* card) { snprintf(f->card, sizeof f->card, "%s", card ? card : ""); }

int parse_flag(const std::string& text, st_CORRUPT_FLAG* f) {
    if (text.empty()) return -1;
    *f = st_CORRUPT_FLAG();
    f->letter = text[0];
    // One letter alone, or a letter followed by anything but a line end: a file of the earlier form.
    if (text.size() < 2 || text[1] != '\n') return 1;
    size_t end = text.find('\n', 2);
    std::string card = text.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    if (card.size() < sizeof f->card) set_card(f, card.c_str());
    if (end != std::string::npos && end + 1 < text.size()) {
        char m = text[end + 1];
        if (m == CORRUPT_MARK_WRITE || m == CORRUPT_MARK_FORMATTED) f->mark = m;
    }
    return 1;
}

int read_flag_path(const char* path, st_CORRUPT_FLAG* f) {
    if (!file_exists(path)) return 0;
    std::string text;
    if (file_read_all(path, &text, 256) != 0 || text.empty()) {
        LOG_D("read %s fail\n", path);
        return -1;
    }
    return parse_flag(text, f);
}

// The whole flag under a temporary name, synced and renamed: a cut leaves the old or the new one.
int write_flag(const char* path, const st_CORRUPT_FLAG& f) {
    std::string text(1, f.letter);
    text += "\n";
    text += f.card;
    text += "\n";
    if (f.mark != CORRUPT_MARK_NONE) {
        text += f.mark;
        text += "\n";
    }
    // A flag renamed into place whose folder's flush failed is the flag now (its count goes on,
    // and so does the restart it counts); the flush failure is logged by the rename.
    if (file_write_atomic(path, text.data(), text.size(), kFlagMode) < 0) {
        LOG_D("write %s fail\n", path);
        return -1;
    }
    return 0;
}

bool nand_path(int slot, char* path, size_t size) {
    return GetCorruptedSDPath(path, (int)size, CORRUPT_PLACE_NAND, slot) == 0;
}

// Errors of the card's own probe (slot 0 is the probed one; no card is no card error).
bool own_probe_errors(int slot) {
    return slot == 0 && (SD_get_diskMgr()->error_flags[0] & ~(uint32_t)SD_ERR_NO_CARD) != 0;
}

// The NAND flag becomes the letter after `letter`; a missing one is created for the card now in
// the slot, with `mark`.
int advance_nand(int slot, char letter, char mark) {
    char path[64];
    if (!nand_path(slot, path, sizeof path)) return -1;
    st_CORRUPT_FLAG f;
    if (read_flag_path(path, &f) == 1) return WriteCorruptedSD(path, CORRUPT_WRITE_ADVANCE, letter);
    f = st_CORRUPT_FLAG();
    f.letter = (char)(letter + 1);
    f.mark = mark;
    char card[72] = "";
    SD_card_identity(slot, card, sizeof card);
    set_card(&f, card);
    if (write_flag(path, f) != 0) return -1;
    LOG_D("open %s ok. Write format fail flag(%c).\n", path, f.letter);
    return 0;
}

// Whether the NAND flag of the slot is the card's now in it. Another card's flag is dropped: the
// card is judged by its own probe. A flag that names no card (an earlier version's, or one
// written while the card could not be read, as when it was pulled) is taken as the present
// card's only where that card shows errors of its own, and is then kept with the card's
// identity; on a card whose probe is clean (slot 1 is never probed) it is dropped, so a card
// that holds recordings is never formatted or given up for a fault nothing ties to it. When
// the card cannot be identified (no card, or neither CID nor serial readable) the flag is left
// as it is.
bool flag_is_the_cards(int slot, st_CORRUPT_FLAG* f) {
    char card[72] = "";
    SD_card_identity(slot, card, sizeof card);
    char path[64];
    nand_path(slot, path, sizeof path);
    switch (owner_of(*f, card)) {
        case OWNER_THIS:
            return true;
        case OWNER_OTHER:
            LOG_D("NAND-CorruptSD%d :  [%c] of another card (%s, now %s). dropped\n", slot, f->letter, f->card, card);
            RemoveCorruptedSD(CORRUPT_PLACE_NAND, slot);
            return false;
        case OWNER_UNKNOWN:
            break;
    }
    if (!card[0]) return true;
    if (f->letter == 'F') {
        // A give-up that names no card would turn automatic format off for whatever card is in
        // the slot, a fresh one too: the card is judged by its own probe (at most three formats
        // again if it is the dead card itself).
        LOG_D("NAND-CorruptSD%d :  [F] names no card. dropped\n", slot);
        RemoveCorruptedSD(CORRUPT_PLACE_NAND, slot);
        return false;
    }
    if (!own_probe_errors(slot)) {
        LOG_D("NAND-CorruptSD%d :  [%c] names no card, the card's probe is clean. dropped\n", slot, f->letter);
        RemoveCorruptedSD(CORRUPT_PLACE_NAND, slot);
        return false;
    }
    set_card(f, card);
    if (write_flag(path, *f) == 0) LOG_D("NAND-CorruptSD%d :  [%c] taken for %s\n", slot, f->letter, card);
    return true;
}

// Given up on: writes failed after the last format ("f" alone is a card the last format may have
// cured; it is recorded on until its writes fail again).
bool given_up_on_writes(const st_CORRUPT_FLAG& f) { return f.letter == 'F' && f.mark == CORRUPT_MARK_WRITE; }
}  // namespace

int SD_card_identity(int slot, char* buf, size_t size) {
    if ((slot != 0 && slot != 1) || !buf || size == 0) return 0;
    buf[0] = 0;
    char path[64];
    snprintf(path, sizeof path, "/sys/block/mmcblk%d/device/cid", slot);
    std::string text;
    if (file_read_all(path, &text, 128) == 0) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        bool hex = !text.empty() && text.size() <= 64;
        for (char c : text)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) hex = false;
        if (hex) {
            snprintf(buf, size, "cid:%s", text.c_str());
            return 1;
        }
    }
    // The volume serial of the FAT boot sector (FAT32 at 0x43, FAT12/16 at 0x27, each after the
    // extended boot signature 0x29).
    snprintf(path, sizeof path, "/dev/mmcblk%dp1", slot);
    int fd = bsp_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    unsigned char sec[512];
    ssize_t n = bsp_read(fd, sec, sizeof sec);
    bsp_close(fd);
    if (n != (ssize_t)sizeof sec || sec[510] != 0x55 || sec[511] != 0xAA) return 0;
    const unsigned char* at = nullptr;
    if (sec[0x42] == 0x29 && memcmp(sec + 0x52, "FAT32", 5) == 0)
        at = sec + 0x43;
    else if (sec[0x26] == 0x29)
        at = sec + 0x27;
    if (!at) return 0;
    unsigned serial = (unsigned)at[0] | (unsigned)at[1] << 8 | (unsigned)at[2] << 16 | (unsigned)at[3] << 24;
    if (serial == 0) return 0;
    snprintf(buf, size, "vsn:%08X", serial);
    return 1;
}

int ReadCorruptedSDFlag(int place, int slot, st_CORRUPT_FLAG* flag) {
    char path[64];
    if (!flag || GetCorruptedSDPath(path, sizeof path, place, slot) != 0) return -1;
    return read_flag_path(path, flag);
}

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
    char card[72] = "";
    SD_card_identity(slot, card, sizeof card);
    st_CORRUPT_FLAG f;
    // An existing letter of this card is never set back; another card's count is not this one's.
    if (read_flag_path(path, &f) == 1) {
        if (owner_of(f, card) != OWNER_OTHER) {
            LOG_D("create : %s already exist. skip\n", path);
            return 0;
        }
        LOG_D("create : %s of another card (%s). replaced\n", path, f.card);
    }
    f = st_CORRUPT_FLAG();
    f.letter = 'C';
    set_card(&f, card);
    if (write_flag(path, f) != 0) return -1;
    LOG_D("create %s ok. Write Corrupt flag(C)\n", path);
    return 0;
}

int CorruptedSD_WriteFailed(int slot) {
    if (!autoformat_on()) {
        LOG_D("corruptedSD[%d] Create : Skip by auto-format off\n", slot);
        return 0;
    }
    if (slot != 0 && slot != 1) return 0;
    char card[72] = "";
    SD_card_identity(slot, card, sizeof card);
    if (!card[0]) {
        // No identity to count it on: the card is gone (pulled while written) or unreadable. A
        // count that names no card would be taken by whatever card is in the slot next.
        LOG_E("CorruptedSD[%d] write failure of a card that cannot be identified. not counted\n", slot);
        return 0;
    }
    // In the format-key window the request check of this very run acts on the RAM flag.
    if (!(gbl && GetGlobalSystem()->GetBTNSDFormatTimeOut())) {
        CreateCorruptedSD(slot);
        return 0;
    }
    char path[64];
    nand_path(slot, path, sizeof path);
    st_CORRUPT_FLAG f;
    int r = read_flag_path(path, &f);
    if (r == 1 && (owner_of(f, card) == OWNER_OTHER || f.letter < 'C' || f.letter > 'F')) r = 0;
    if (r != 1) {
        f = st_CORRUPT_FLAG();
        f.letter = 'C';
    } else if (f.letter == 'F') {
        LOG_E("CorruptedSD[%d]F : writes failed again after the last format (%s). no restart\n", slot, f.card);
        if (f.mark != CORRUPT_MARK_WRITE) {
            f.mark = CORRUPT_MARK_WRITE;
            if (card[0]) set_card(&f, card);
            write_flag(path, f);
        }
        return 0;
    } else if (f.mark == CORRUPT_MARK_WRITE || slot != 0) {
        // No format answered the last failure (slot 1 is never formatted): this one counts itself.
        f.letter = (char)(f.letter + 1);
    }
    // Otherwise the format at the next start counts it.
    f.mark = CORRUPT_MARK_WRITE;
    if (card[0]) set_card(&f, card);
    if (write_flag(path, f) != 0) {
        // A count that cannot be kept would restart the recorder for ever.
        LOG_D_RED("CorruptedSD[%d] write failure cannot be counted in NAND. no restart", slot);
        return 0;
    }
    if (f.letter == 'F') {
        LOG_E("CorruptedSD[%d]F : writes failed after three restarts. card %s left unused\n", slot, f.card);
        return 0;
    }
    LOG_D("CorruptedSD[%d]%c write failure counted. restart\n", slot, f.letter);
    return 1;
}

int CorruptedSD_GivenUp(int slot) {
    if (!autoformat_on()) return 0;
    st_CORRUPT_FLAG f;
    if (ReadCorruptedSDFlag(CORRUPT_PLACE_NAND, slot, &f) != 1 || !given_up_on_writes(f)) return 0;
    char card[72] = "";
    SD_card_identity(slot, card, sizeof card);
    return owner_of(f, card) == OWNER_THIS ? 1 : 0;
}

void CorruptedSD_AfterFormat(int slot, int done) {
    char path[64];
    if (!nand_path(slot, path, sizeof path)) return;
    st_CORRUPT_FLAG f;
    if (read_flag_path(path, &f) != 1) return;
    if (done && f.mark == CORRUPT_MARK_NONE) {
        RemoveCorruptedSD(CORRUPT_PLACE_NAND, slot);
        return;
    }
    if (done) f.mark = CORRUPT_MARK_FORMATTED;
    char card[72] = "";
    if (SD_card_identity(slot, card, sizeof card)) set_card(&f, card);
    write_flag(path, f);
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

int AdvanceCorruptedSD(int slot, char letter) { return advance_nand(slot, letter, CORRUPT_MARK_NONE); }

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
            st_CORRUPT_FLAG f;
            bool read = ReadCorruptedSDFlag(CORRUPT_PLACE_NAND, slot, &f) == 1;
            if (read && !flag_is_the_cards(slot, &f)) continue;
            if (read && autoformat_on() && given_up_on_writes(f)) {
                // Its writes kept failing through three restarts: not recorded on again.
                LOG_E("CorruptedSD[%d]F : card %s given up on (writes failed). left unused\n", slot, f.card);
                SD_leave_unused(slot);
                if (gbl) GetGlobalStatus()->SetLedAlert(15, 1);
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
    st_CORRUPT_FLAG f;
    if (ReadCorruptedSDFlag(CORRUPT_PLACE_RAM, slot, &f) != 1) return 0;
    const char c = f.letter;
    if ((c == 'D' || c == 'E') && f.mark == CORRUPT_MARK_FORMATTED && !own_probe_errors(slot)) {
        // The last format answered a write failure and the card probes clean: only a new failure
        // of its writes asks for the next format.
        LOG_D("CorruptedSD[%d]%c formatted after a write failure, probe clean. skip auto-format\n", slot, c);
    } else if (c >= 'C' && c <= 'E' && (SD_get_diskMgr()->error_flags[slot] & SD_ERR_NO_CARD)) {
        // A format now would find no card and only restart: the attempt is kept for the card.
        LOG_D("CorruptedSD[%d]%c no card. skip auto-format\n", slot, c);
    } else if (c >= 'C' && c <= 'E') {
        // The attempt is counted in NAND before the card is touched; a count that cannot be
        // kept would let a card that never heals be formatted at every start for ever.
        if (advance_nand(slot, c, f.mark) != 0) {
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
