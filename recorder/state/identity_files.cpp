#include "identity_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board.h"
#include "config_paths.h"
#include "dmi.h"
#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"
#include "ini_file.h"
#include "model.h"
#include "state_services.h"
#include "utf_conv.h"

namespace {

constexpr int ID_CHARS = 30;  // 16-bit characters of a vehicle or driver ID
constexpr int ID_BYTES = 60;

bool stop_requested() {
    return gbl && (GetGlobalRegister()->sys_status.load() & SYS_STATUS_TERMINATE);
}

int card_count() {
    return gbl ? GetGlobalSystem()->GetSD_count() : 0;
}
int p1_index() {
    return gbl ? GetGlobalSystem()->GetSD_P1_idx() : 0;
}
int p2_index() {
    return gbl ? GetGlobalSystem()->GetSD_P2_idx() : 1;
}

// A multi-byte UTF-8 character whose tail was cut off by a byte limit is dropped whole: read
// as it stands it would become a different character.
void drop_cut_character(std::string* text) {
    size_t i = text->size();
    size_t tail = 0;
    while (i > 0 && tail < 5 && ((unsigned char)(*text)[i - 1] & 0xC0) == 0x80) {
        --i;
        ++tail;
    }
    if (i == 0) return;
    unsigned char lead = (unsigned char)(*text)[i - 1];
    size_t need = (lead & 0xE0) == 0xC0   ? 1
                  : (lead & 0xF0) == 0xE0 ? 2
                  : (lead & 0xF8) == 0xF0 ? 3
                  : (lead & 0xFC) == 0xF8 ? 4
                  : (lead & 0xFE) == 0xFC ? 5
                                          : 0;
    if (need > tail) text->resize(i - 1);
}

// UTF-8 text to a zeroed 60-byte field of up to 30 UTF-16LE characters.
void utf8_to_id(const char* text, size_t max_bytes, unsigned char out[ID_BYTES]) {
    std::string cut(text, strnlen(text, max_bytes));
    cut = cut.substr(0, cut.find_first_of("\r\n"));
    drop_cut_character(&cut);
    unsigned short wide[ID_CHARS] = {};
    utfs_to_wcs(wide, ID_CHARS, cut.c_str());
    memset(out, 0, ID_BYTES);
    for (int i = 0; i < ID_CHARS; ++i) {
        out[2 * i] = (unsigned char)(wide[i] & 0xFF);
        out[2 * i + 1] = (unsigned char)(wide[i] >> 8);
    }
}

// After a failed write of `path`: whether it still holds something other than `bytes`. The
// write can fail after its rename (the folder's flush), and then the file is the new one.
bool holds_other(const std::string& path, const std::string& bytes) {
    std::string now;
    return file_exists(path.c_str()) && (file_read_all(path.c_str(), &now) != 0 || now != bytes);
}

// The identity file form: FF FE, then the characters up to the first zero character.
std::string id_file_bytes(const unsigned char id[ID_BYTES]) {
    std::string bytes("\xFF\xFE", 2);
    for (int i = 0; i < ID_CHARS; ++i) {
        if (id[2 * i] == 0 && id[2 * i + 1] == 0) break;
        bytes.push_back((char)id[2 * i]);
        bytes.push_back((char)id[2 * i + 1]);
    }
    return bytes;
}


// Cards whose driver file is an old driver ID: a new ID replaced it while the card refused its
// removal (locked, given up). One line "IDENTITY NAME" each ("*" for a card that could not be
// told apart: every card that holds no role then). Kept on the flash, so a later start does not
// bring the old ID back from that card.
constexpr const char* kStaleDriverFiles = "/mnt/user0/driver_id.stale";
constexpr size_t kStaleMarksMax = 4096;

std::vector<std::string> stale_marks() {
    std::vector<std::string> out;
    std::string text;
    if (file_read_all(kStaleDriverFiles, &text, kStaleMarksMax) != 0) return out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (nl > at) out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

void save_stale_marks(const std::vector<std::string>& marks) {
    if (marks.empty()) {
        if (file_unlink(kStaleDriverFiles) != 0 && errno != ENOENT)
            LOG_E("%s not removed (%s)\n", kStaleDriverFiles, strerror(errno));
        return;
    }
    // Within what the reader takes, the oldest marks dropped first: a list it cannot read would
    // let every old ID come back.
    size_t first = 0, bytes = 0;
    for (const std::string& m : marks) bytes += m.size() + 1;
    while (bytes > kStaleMarksMax && first < marks.size()) bytes -= marks[first++].size() + 1;
    std::string text;
    for (size_t i = first; i < marks.size(); i++) text += marks[i] + "\n";
    if (file_write_atomic(kStaleDriverFiles, text.data(), text.size(), 0644) != 0)
        LOG_E("%s not written (%s)\n", kStaleDriverFiles, strerror(errno));
}

std::string card_mark(int slot, const char* name) {
    char id[128];
    return std::string(state_card_identity(slot, id, sizeof id) && id[0] ? id : "*") + " " + name;
}

// Whether the card in `slot` holds an old driver ID under `name` (`no_role`: the "*" mark counts).
bool marked_stale(const std::vector<std::string>& marks, int slot, const char* name, bool no_role) {
    if (marks.empty()) return false;
    const std::string mine = card_mark(slot, name);
    if (std::find(marks.begin(), marks.end(), mine) != marks.end() && mine[0] != '*') return true;
    return no_role && std::find(marks.begin(), marks.end(), std::string("* ") + name) != marks.end();
}

bool slot_mounted(int slot) {
    char mount_point[24];
    snprintf(mount_point, sizeof mount_point, "/mnt/mmc%d ", slot);
    return state_mount_check(mount_point) != 0;
}

// The first existing "/mnt/mmc%d/<name>" of P1 and (with two cards) P2, a card of `stale` (noted
// as holding an old driver ID) passed over; empty when none.
std::string first_card_file(const char* name, const std::vector<std::string>& stale = {}) {
    int count = card_count();
    int idx[2] = {p1_index(), p2_index()};
    for (int i = 0; i < count && i < 2; ++i) {
        char path[96];
        snprintf(path, sizeof path, "/mnt/mmc%d/%s", idx[i], name);
        if (!file_exists(path)) continue;
        if (marked_stale(stale, idx[i], name, false)) {
            LOG_I("%s: an old driver ID, not read\n", path);
            continue;
        }
        return path;
    }
    return std::string();
}

// The driver's file of the cards in use; when none holds it, the one a mounted card that holds no
// role still has (the primary given up, or refused at this start), copied to the primary so that
// it is kept there from now on. Empty when no card has it. A card noted as holding an old ID is
// passed over.
std::string driver_file(const char* name) {
    const std::vector<std::string> marks = stale_marks();
    std::string found = first_card_file(name, marks);
    if (!found.empty()) return found;
    const int count = card_count();
    for (int slot = 0; slot < 2; ++slot) {
        if ((count >= 1 && slot == p1_index()) || (count >= 2 && slot == p2_index())) continue;
        char path[96];
        snprintf(path, sizeof path, "/mnt/mmc%d/%s", slot, name);
        if (!slot_mounted(slot) || !file_exists(path)) continue;
        if (marked_stale(marks, slot, name, true)) {
            LOG_I("%s: an old driver ID, not read\n", path);
            continue;
        }
        LOG_D("%s: kept from a card not in use\n", path);
        if (count <= 0) return path;
        char primary[96];
        snprintf(primary, sizeof primary, "/mnt/mmc%d/%s", p1_index(), name);
        std::string bytes;
        if (file_read_all(path, &bytes, 4096) != 0) return path;
        // The primary is taken only when it holds these bytes: a failed copy may leave no file
        // there at all.
        std::string now;
        if (file_write_atomic(primary, bytes.data(), bytes.size(), 0644) != 0 &&
            (file_read_all(primary, &now, 4096) != 0 || now != bytes)) {
            LOG_E("%s: not copied to the primary card\n", primary);
            return path;
        }
        return primary;
    }
    return std::string();
}

// No character at all: an empty file, a bare mark, a line end first, or nothing readable.
bool id_empty(const char* id, int len) {
    return len < 2 || (id[0] == 0 && id[1] == 0);
}

void copy_logged(const char* label, const char* src, en_INI_NAME_TYPE kind,
                 char* (*path_of)(en_INI_NAME_TYPE, char*, int)) {
    char dst[96];
    path_of(kind, dst, sizeof dst);
    LOG_D("%s%s\n", label, dst);
    copyFile2(src, dst);
}

}  // namespace

int parse_ini_unicode_le(const char* path, char* out, int len) {
    if (!path || !out) return -1;
    if (len > 0) memset(out, 0, (size_t)len);
    LOG_D("ini test : %s\n", path);
    if (!file_exists(path)) {
        LOG_D("fail to access(%s)\n", path);
        return -1;
    }
    int fd = bsp_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_D("cannot open the file : %s\n", path);
        return -2;
    }
    unsigned char data[100];
    ssize_t got = 0;
    while (got < (ssize_t)sizeof data) {
        ssize_t r = bsp_read(fd, data + got, sizeof data - (size_t)got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // Part of a file is no ID: it would be taken as a shorter, different one.
            bsp_close(fd);
            LOG_D("cannot read the file : %s\n", path);
            return -2;
        }
        if (r == 0) break;
        got += r;
    }
    bsp_close(fd);
    if (got < 3) return -3;

    if (data[0] == 0xFF && data[1] == 0xFE) {
        // Only the first 60 bytes count: 29 characters after the mark at most.
        size_t limit = got < ID_BYTES ? (size_t)got : (size_t)ID_BYTES;
        size_t end = 2;
        while (end + 1 < limit) {
            unsigned unit = data[end] | (data[end + 1] << 8);
            if (unit == 0x000D || unit == 0x000A) {
                LOG_D("end postion %d, length %d\n", (int)end, (int)(end - 2));
                break;
            }
            end += 2;
        }
        size_t n = end - 2;
        if (len <= 0)
            n = 0;  // no room at all
        else if (n > (size_t)len)
            n = (size_t)len;
        memcpy(out, data + 2, n);
    } else {
        LOG_D("ini ID : start code is nor unicode, utf8 to unicode\n");
        std::string text((const char*)data, (size_t)got);
        text = text.substr(0, text.find_first_of(std::string("\r\n\0", 3)));
        unsigned char id[ID_BYTES];
        utf8_to_id(text.c_str(), text.size(), id);
        if (len > 0) memcpy(out, id, len < ID_BYTES ? (size_t)len : (size_t)ID_BYTES);
    }
    return 1;
}

int find_ini_file(const char* name, char* out, int len) {
    if (!name || !out) return 0;
    if (len > 0) memset(out, 0, (size_t)len);
    int count = card_count();
    for (int priority = 1; priority <= count && priority <= 2; ++priority) {
        int idx = GetGlobalSystem()->GetSD_Priority_idx(priority);
        char path[128];
        snprintf(path, sizeof path, "/mnt/mmc%d/%s", idx, name);
        if (file_exists(path)) {
            if (len > 0) snprintf(out, (size_t)len, "%s", path);
            return 1;
        }
    }
    return 0;
}

// ---- start-up read --------------------------------------------------------------------------

int process_ini_drid(const char* dir, char* buf, int len) {
    (void)dir;
    LOG_D("DRID Process\n");
    unsigned char drid[ID_BYTES + 1] = {};
    GetGlobalSystem()->GetDRID(drid);
    const char* text = (const char*)drid;
    if (buf && len > 0) snprintf(buf, (size_t)len, "%s", text);
    if (text[0])
        LOG_D("DRID : %s\n", text);
    else
        LOG_D("DRID : NONE\n");
    char path[96];
    get_path_drid(INI_NAME_TYPE_LDI, path, sizeof path);
    return file_write_atomic(path, text, strlen(text), 0644) == 0 ? 0 : -1;
}

int process_ini_vehicleid(char* buf, int len) {
    LOG_D("VehicleID Process\n");
    std::string card = first_card_file("config/vehicleid.ini");
    if (!card.empty()) {
        LOG_D("Load Vehicleid from SD card\n");
        // The card's file replaces the NAND copy for good, and is removed once stored: only a
        // file that gave an ID may do that. Otherwise this run takes the NAND copy, left as it is.
        if (parse_ini_unicode_le(card.c_str(), buf, len) == 1 && !id_empty(buf, len)) {
            GetGlobalSystem()->SetVehicleID((const unsigned char*)buf);
            copy_logged("[loading info backup]     ", card.c_str(), INI_NAME_TYPE_LDI, get_path_vehicleid);
            copy_logged("[nand_store_req backup]  ", card.c_str(), INI_NAME_TYPE_NSR, get_path_vehicleid);
            regSetLoadVehiclePath(card.c_str());
            return 1;
        }
        LOG_D("%s gives no vehicle ID: not stored\n", card.c_str());
    }
    char nand[96];
    get_path_vehicleid(INI_NAME_TYPE_NAND, nand, sizeof nand);
    if (state_mount_check("/mnt/user0") && file_exists(nand)) {
        LOG_D("Load Vehicleid from NAND\n");
        if (parse_ini_unicode_le(nand, buf, len) == 1)
            GetGlobalSystem()->SetVehicleID((const unsigned char*)buf);
        copy_logged("[loading info backup]     ", nand, INI_NAME_TYPE_LDI, get_path_vehicleid);
        return 2;
    }
    return 0;
}

int process_ini_sdid(char* buf, int len) {
    LOG_D("SDID Process\n");
    std::string card = driver_file("config/sdid.ini");
    if (card.empty()) return 0;
    if (parse_ini_unicode_le(card.c_str(), buf, len) == 1)
        GetGlobalSystem()->SetDriverID((const unsigned char*)buf);
    copy_logged("[loading info backup]     ", card.c_str(), INI_NAME_TYPE_LDI, get_path_sdid);
    return 1;
}

int process_ini_driver(char* buf, int len) {
    LOG_D("Driver Process\n");
    std::string card = driver_file("driver.inf");
    if (card.empty()) return 0;
    int fd = bsp_open(card.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char line[60] = {};
    ssize_t got = bsp_read(fd, line, sizeof line - 1);
    bsp_close(fd);
    if (got < 0) got = 0;
    line[got] = '\0';
    unsigned char id[ID_BYTES];
    utf8_to_id(line, (size_t)got, id);
    if (buf && len > 0) memcpy(buf, id, len < ID_BYTES ? (size_t)len : (size_t)ID_BYTES);
    GetGlobalSystem()->SetDriverID(id);
    char dst[96];
    get_path_driver(INI_NAME_TYPE_LDI, dst, sizeof dst);
    copyFile2(card.c_str(), dst);
    return 1;
}

int process_ini_version(const char* dir) {
    (void)dir;
    int fd = bsp_open("/version", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char head[61] = {};
    ssize_t got = bsp_read(fd, head, 60);
    bsp_close(fd);
    if (got > 0) {
        head[got] = '\0';
        if (const char* eq = strchr(head, '=')) {
            std::string value(eq + 1);
            value = value.substr(0, value.find_first_of("\r\n"));
            LOG_D("version len : %d\n", (int)value.size());
            unsigned char version[ID_BYTES] = {};
            memcpy(version, value.data(), value.size() < ID_BYTES - 1 ? value.size() : ID_BYTES - 1);
            GetGlobalSystem()->SetVersion(version);
            LOG_D("FW version=%s\n", (const char*)version);
        }
    }
    char dst[96];
    get_path_version(INI_NAME_TYPE_LDI, dst, sizeof dst);
    copyFile2("/version", dst);
    return 1;
}

int process_ini_dmi(const char* dir) {
    (void)dir;
    CDMI dmi;
    dmi.Read();
    unsigned char drid_buf[ID_BYTES + 1] = {};
    GetGlobalSystem()->GetDRID(drid_buf);
    const char* drid = (const char*)drid_buf;
    unsigned char version_buf[ID_BYTES + 1] = {};
    GetGlobalSystem()->GetVersion(version_buf);

    // The card's settings may carry the factory's device identity.
    char card_setting[96];
    snprintf(card_setting, sizeof card_setting, "/mnt/mmc%d/config/setting.ini", p1_index());
    if (card_count() > 0 && file_exists(card_setting)) {
        CIniFile ini;
        if (ini.Load(card_setting) == 0) {
            std::string manufacture = ini.Get("DMI", "MANUFACTURE", "");
            std::string product = ini.Get("DMI", "PRODUCT_NAME", "");
            std::string number = ini.Get("DMI", "VERSION_NUMBER", "");
            if (!manufacture.empty() || !product.empty() || !number.empty()) {
                LOG_D("DRID : %s\n", drid);
                dmi.SetManufacture(manufacture.c_str(), 0);
                dmi.SetProductName(product.c_str(), 0);
                dmi.SetVersionNumver(number.c_str(), 0);
                dmi.SetSerialNumver(drid, 0);
                char oem[160];
                snprintf(oem, sizeof oem, "%s,%s", number.c_str(), (const char*)version_buf);
                dmi.SetOEM(oem, 0);
                dmi.Sync();
            }
        }
    }

    LOG_D("DMI Process\n");
    CIniFile out;
    out.Set("DMI", "MANUFACTURE", dmi.ReadManufacture());
    out.Set("DMI", "PRODUCT_NAME", dmi.ReadProductName());
    out.Set("DMI", "VERSION_NUMBER", dmi.ReadVersionNumber());
    if (dmi.ReadSerialNumber()[0] == '\0') {
        LOG_D("DRID : %s\n", drid);
        dmi.SetSerialNumver(drid, 1);
    }
    out.Set("DMI", "SERIAL_NUMBER", dmi.ReadSerialNumber());
    if (dmi.ReadMEID()[0])
        out.Set("DMI", "MEID", dmi.ReadMEID());
    else
        out.Set("DMI", "IMEI", dmi.ReadIMEI());
    out.Set("DMI", "OEM_STRINGS", dmi.ReadOEM());
    char path[96];
    get_path_dmi(INI_NAME_TYPE_LDI, path, sizeof path);
    int rc = out.Save(path);
    LOG_D("IMEI : %s, MEID : %s\n", dmi.ReadIMEI(), dmi.ReadMEID());
    return rc;
}

int process_ini_setting(const char* dir) {
    char src[96];
    get_path_setting(INI_NAME_TYPE_LDI, src, sizeof src);
    if (!dir || !file_exists(src)) return 0;
    std::string dst = std::string(dir) + "setting.ini";
    copyFile2(src, dst.c_str());
    LOG_D("DEVICE_INFO : Config Backup to device_info    [Yes]\n");
    return 1;
}

void load_ini_dr() {
    if (stop_requested()) return;
    char dir[64];
    snprintf(dir, sizeof dir, "/mnt/mmc%d/device_info/", p1_index());
    LOG_D("device_dir : %s\n", dir);

    CDMI dmi;
    dmi.Read();
    GetGlobalSystem()->SetDRID((const unsigned char*)dmi.ReadDRID());
    char buf[ID_BYTES];
    process_ini_drid(dir, buf, sizeof buf);
    process_ini_vehicleid(buf, sizeof buf);
    if (IsSupportDriverInf())
        process_ini_driver(buf, sizeof buf);
    else
        process_ini_sdid(buf, sizeof buf);
    process_ini_version(dir);
    process_ini_dmi(dir);
    process_ini_setting(dir);
}

// ---- updates from the network program -------------------------------------------------------

int update_ini_vehicle(const char* id) {
    LOG_D("Vehicle Process\n");
    if (!id) return -1;
    unsigned char wide[ID_BYTES];
    utf8_to_id(id, 59, wide);
    GetGlobalSystem()->SetVehicleID(wide);
    char nand[96], card[96];
    get_path_vehicleid(INI_NAME_TYPE_NAND, nand, sizeof nand);
    get_path_vehicleid(INI_NAME_TYPE_DEVICEINFO, card, sizeof card);
    std::string bytes = id_file_bytes(wide);
    // The card copy is replaced only once complete, so it is never removed beforehand; when the
    // NAND file could not be written there is nothing new to copy and the update failed. One
    // written but not known to be on the flash (its folder's flush failed) is the new ID all the
    // same: the card follows it, the failure still reported.
    const int wrote = file_write_atomic(nand, bytes.data(), bytes.size(), 0644);
    int rc = wrote == 0 ? 0 : -1;
    if (wrote == 0 || wrote == FILE_RENAMED_UNSYNCED || !holds_other(nand, bytes)) {
        const int copied = copyFile2(nand, card);
        if (rc == 0) rc = copied;
        CompareFile(nand, card);
    }
    state_log_cfg_update(1, 4, 0, rc == 0 ? 1 : 0);
    return rc;
}

namespace {
// A new driver ID from the network program: stores it (also in wide) and returns the P1 card's
// "/mnt/mmc%d/<name>" that receives it. The old file goes from every mounted card (those that
// hold no role too: a later start reads them when the cards in use lack the file); a card that
// refuses is noted as holding an old ID, and the note of a card whose file went is dropped.
std::string new_driver_id(const char* id, const char* name, unsigned char wide[ID_BYTES]) {
    std::vector<std::string> marks = stale_marks();
    const std::vector<std::string> before = marks;
    int cleared = 0;
    const int count = card_count();
    for (int slot = 0; slot < 2; ++slot) {
        const bool in_use = (count >= 1 && slot == p1_index()) || (count >= 2 && slot == p2_index());
        if (!in_use && !slot_mounted(slot)) continue;
        char path[96];
        snprintf(path, sizeof path, "/mnt/mmc%d/%s", slot, name);
        if (file_exists(path)) state_remove_file(path);
        const std::string mark = card_mark(slot, name);
        const auto at = std::find(marks.begin(), marks.end(), mark);
        if (file_exists(path)) {
            LOG_E("%s: the old driver ID not removed\n", path);
            if (at == marks.end()) marks.push_back(mark);
        } else {
            cleared++;
            if (at != marks.end() && mark[0] != '*') marks.erase(at);
        }
    }
    // A card that could not be told apart is known free of old IDs only once both slots are.
    const auto any = std::find(marks.begin(), marks.end(), std::string("* ") + name);
    if (cleared == 2 && any != marks.end()) marks.erase(any);
    if (marks != before) save_stale_marks(marks);
    utf8_to_id(id, 59, wide);
    GetGlobalSystem()->SetDriverID(wide);
    char p1_file[96];
    snprintf(p1_file, sizeof p1_file, "/mnt/mmc%d/%s", p1_index(), name);
    return p1_file;
}

// The primary card now holds the new ID: it is no longer noted as holding an old one.
void new_driver_id_written(const char* name) {
    std::vector<std::string> marks = stale_marks();
    const auto at = std::find(marks.begin(), marks.end(), card_mark(p1_index(), name));
    if (at == marks.end() || (*at)[0] == '*') return;
    marks.erase(at);
    save_stale_marks(marks);
}
}  // namespace

int update_ini_sdid(const char* id) {
    LOG_D("SDID Process\n");
    if (!id) return -1;
    if (card_count() <= 0) return 0;
    unsigned char wide[ID_BYTES];
    std::string p1_file = new_driver_id(id, "config/sdid.ini", wide);
    std::string bytes = id_file_bytes(wide);
    // P1's file is replaced whole by the new one; a failed write must not leave the old ID.
    if (file_write_atomic(p1_file.c_str(), bytes.data(), bytes.size(), 0644) != 0 &&
        holds_other(p1_file, bytes))
        state_remove_file(p1_file.c_str());
    else
        new_driver_id_written("config/sdid.ini");
    char device_info[96];
    get_path_sdid(INI_NAME_TYPE_DEVICEINFO, device_info, sizeof device_info);
    int rc = copyFile2(p1_file.c_str(), device_info);
    CompareFile(p1_file.c_str(), device_info);
    state_log_cfg_update(2, 4, 0, rc == 0 ? 1 : 0);
    return rc;
}

int update_ini_driver(const char* id) {
    LOG_D("Driver Process\n");
    if (!id) return -1;
    if (card_count() <= 0) return 0;
    unsigned char wide[ID_BYTES];
    std::string p1_file = new_driver_id(id, "driver.inf", wide);
    size_t len = strlen(id);
    int rc = file_write_atomic(p1_file.c_str(), id, len, 0644);
    if (rc != 0 && holds_other(p1_file, std::string(id, len)))
        state_remove_file(p1_file.c_str());  // an old driver file must not stay
    else
        new_driver_id_written("driver.inf");
    state_log_cfg_update(2, 4, 0, rc == 0 ? 1 : 0);
    return rc == 0 ? (int)len : -1;
}
