// A board root with a card in slot 0, the NAND folder with its settings, the simulated board's
// real mkdosfs, and recording hooks that note what the format process asked of them.
#pragma once

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "corrupt_flag.h"
#include "dr_log.h"
#include "file_utils.h"
#include "format_request.h"
#include "sd_card.h"
#include "sd_format.h"
#include "storage_fixture.h"
#include "test_peers.h"

inline std::vector<std::string> g_format_calls;

class FormatTest : public StorageTest {
public:
    static constexpr const char* kNandSettings = "/mnt/user0/config/setting.ini";
    static constexpr const char* kNandSettingsText = "[SYSTEM]\nFORMAT_DISABLE=0\nAUTOFORMAT=1\n";

    FormatTest() {
        g_format_calls.clear();
        root.write(kNandSettings, kNandSettingsText);
        root.write("/sbin/mkdosfs", source_text("sim/rootfs/sbin/mkdosfs"), 0755);
        st_FORMAT_HOOKS h = {};
        h.record_ctrl_notify_format = [](int run) { g_format_calls.push_back("notify(" + std::to_string(run) + ")"); };
        h.record_off = [](int flag) { g_format_calls.push_back("RecordOff(" + std::to_string(flag) + ")"); };
        h.queue_flush_all = [] { g_format_calls.push_back("flush"); };
        h.log_sd_format = [](unsigned mode) { g_format_calls.push_back("log(" + std::to_string(mode) + ")"); };
        SD_set_format_hooks(&h);
    }
    ~FormatTest() override { SD_set_format_hooks(nullptr); }

    static std::string source_text(const std::string& rel) {
        std::ifstream in(test_source_path(rel), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    void set_model(int model, bool autoformat = true, bool format_disable = false) {
        model_ctx_set_type(model);
        SYS.usr_cfg.autoformat = IsSupportAutoFormat() && autoformat ? 1 : 0;
        SYS.usr_cfg.format_disable = format_disable ? 1 : 0;
    }
    // A fresh start of the recorder on the same root: global state anew, RAM emptied (tmpfs),
    // the probe and the start-up load of the flags.
    stSDInfo_t* start() {
        m_data.reset(new GlobalData());
        gbl = m_data.get();
        wipe("/tmp");
        root.mkdirs("/tmp");
        SD_probe();
        if (IsSupportAutoFormat()) LoadCorruptedSD();
        return SD_get_diskMgr();
    }
    // What the board does before the recorder starts: a card with a file system is mounted.
    void boot_mount() {
        std::string conf = root.read("/sim/card/mmc0.conf");
        bool fs_ok = conf.find("fstype vfat") != std::string::npos;
        bool listed = sim_card_mount_entry(0) == 1;
        if (fs_ok && !listed) bsp_mount("/dev/mmcblk0p1", "/mnt/mmc0", "vfat", 0, nullptr);
        if (!fs_ok && listed) bsp_umount2("/mnt/mmc0", MNT_DETACH);
    }
    bool dir_exists_on_host(const std::string& card_rel) {
        struct stat st;
        return lstat(root.host("/mnt/mmc0/" + card_rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // The letter of a flag (its first byte; the card's identity follows it), "" when none.
    std::string nand_flag(int slot = 0) { return root.read("/mnt/user0/corrupted_sd" + std::to_string(slot)).substr(0, 1); }
    // A NAND flag of the card with identity `cid` (the simulated cards' own by default), with the
    // optional mark line ("w" writes failed, "f" formatted after a write failure).
    void card_flag(const std::string& letter, int slot = 0, const std::string& mark = "",
                   const std::string& cid = st_SIM_CARD().cid) {
        root.write("/mnt/user0/corrupted_sd" + std::to_string(slot),
                   letter + "\ncid:" + cid + "\n" + (mark.empty() ? "" : mark + "\n"));
    }
    bool terminated() { return GetGlobalRegister()->sys_status.load() == SYS_STATUS_TERMINATE; }
    int format_runs() {
        std::string log = root.read("/sim/sbin.log");
        int n = 0;
        for (size_t at = 0; (at = log.find("mkdosfs ", at)) != std::string::npos; at++) n++;
        return n;
    }
    // The FAT32 boot sector of the slot's image: sectors per cluster and volume label.
    void boot_sector(int* spc, std::string* label, std::string* fs) {
        std::string img(512, '\0');
        std::ifstream in(root.host("/dev/mmcblk0p1"), std::ios::binary);
        in.read(&img[0], 512);
        img.resize((size_t)in.gcount());
        *spc = img.size() > 13 ? (unsigned char)img[13] : -1;
        *label = img.size() > 0x52 ? img.substr(0x47, 11) : "";
        *fs = img.size() > 0x5a ? img.substr(0x52, 8) : "";
    }
};
