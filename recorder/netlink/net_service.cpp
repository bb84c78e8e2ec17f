#include "net_service.h"

#include <string.h>

#include <string>

#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"
#include "ini_file.h"
#include "model.h"
#include "net_cmd_api.h"
#include "redact.h"
#include "settings_source.h"
#include "system_config.h"
#include "utf_conv.h"

namespace {

// Network service types (the register word and SERVICE_TYPE of net_config.ini: keep the numbers).
enum { NET_SERVICE_OFF = 0, NET_SERVICE_ZLX = 1, NET_SERVICE_TRAMO = 2, NET_SERVICE_VOSK = 3,
       NET_SERVICE_ZLX4 = 4, NET_SERVICE_VELMOR = 5 };

// The network programs take at most this much of a group name, key or value.
constexpr size_t kTextMax = 127;
// A settings line longer than this is no line the network programs could use.
constexpr size_t kLineMax = 2047;

const char* service_name(int type) {
    static const char* const names[] = {"NET_SERVICE_OFF",  "NET_SERVICE_ZLX",  "NET_SERVICE_TRAMO",
                                        "NET_SERVICE_VOSK", "NET_SERVICE_ZLX4", "NET_SERVICE_VELMOR"};
    return (type >= 0 && type <= 5) ? names[type] : "NET_SERVICE_UNKNOWN";
}

// A 30-character UTF-16 identity (vehicle or driver id) as UTF-8 of at most 127 bytes.
std::string identity_text(const unsigned char* raw) {
    unsigned short wide[31] = {};
    memcpy(wide, raw, 60);
    char utf8[kTextMax + 1];
    wcs_to_utfs(utf8, sizeof utf8, wide, 30);
    return utf8;
}

// A 60-byte text of the global state, NUL-terminated.
std::string state_text(void (CGlobalSystem::*get)(unsigned char*)) {
    unsigned char buf[61] = {};
    (GetGlobalSystem()->*get)(buf);
    return reinterpret_cast<const char*>(buf);
}

void set_system_info(CIniFile& ini) {
    const User_Config& u = SYS.usr_cfg;
    CGlobalSystem* sys = GetGlobalSystem();
    GlobalRegister* reg = GetGlobalRegister();
    unsigned char id[61] = {};
    ini.Set("SYSTEM_INFO", "VENDOR_ID", (int)u.vendor_code);
    ini.Set("SYSTEM_INFO", "VENDOR_OPTION", (int)u.vendor_option);
    ini.Set("SYSTEM_INFO", "SERVICE_TYPE", (int)reg->net_service_type.load());
    ini.Set("SYSTEM_INFO", "SD_COUNT", sys->GetSD_count());
    ini.Set("SYSTEM_INFO", "SD_P1_INDEX", sys->GetSD_P1_idx());
    sys->GetVehicleID(id);
    ini.Set("SYSTEM_INFO", "VEHICLE_ID", identity_text(id).c_str());
    sys->GetDriverID(id);
    ini.Set("SYSTEM_INFO", "DRIVER_ID", identity_text(id).c_str());
    ini.Set("SYSTEM_INFO", "DR_ID", state_text(&CGlobalSystem::GetDRID).c_str());
    ini.Set("SYSTEM_INFO", "VERSION", state_text(&CGlobalSystem::GetVersion).c_str());
    ini.Set("SYSTEM_INFO", "PRESENT_SPEED_UNIT", (int)u.present_speed_unit);
    ini.Set("SYSTEM_INFO", "CAMERA_MASK", (int)reg->camera_mask.load());
    char version[sizeof u.setting_ini_version + 1] = {};
    memcpy(version, u.setting_ini_version, sizeof u.setting_ini_version);
    ini.Set("SYSTEM_INFO", "SETTING_INI_VERSION", version);
    ini.Set("SYSTEM_INFO", "LAST_DRV_TIME", (unsigned)reg->last_drv_time.load());

    ini.Set("DEVICE", "POWERTYPE", (int)u.powertype);
    ini.Set("DEVICE", "CARPULSETYPE", (int)u.carpulsetype);
    ini.Set("RECORD", "RECORDTYPE", (int)reg->record_type.load());
    // The record keeps EVTREC_PRE minus one: the file carries the setting's own value again.
    ini.Set("RECORD", "EVTREC_PRE", (int)u.evtrec_pre + 1);
    ini.Set("RECORD", "EVTREC_POST", (int)u.evtrec_post);
    char key[32];
    for (int i = 0; i < 4; i++) {
        snprintf(key, sizeof key, "ALARMIN%d_ENABLE", i);
        ini.Set("EVENT", key, (int)u.alarm_in[i].enable);
    }
    for (int i = 0; i < 4; i++) {
        snprintf(key, sizeof key, "SIGNAL%d_ENABLE", i);
        ini.Set("EVENT", key, (int)u.signal[i].enable);
    }
}

// The insurer edition's link and server defaults. They are no longer built into the program:
// the edition's default settings file holds them, and a key of the loaded settings still wins.
void set_edition_defaults(CIniFile& ini) {
    struct Key {
        const char* group;
        const char* key;
    };
    static const Key keys[] = {{"3G/LTE", "NET_3G_ENABLE"}, {"3G/LTE", "NET_3G_DIAL"}, {"3G/LTE", "NET_3G_APN"},
                               {"3G/LTE", "NET_3G_USER"},   {"3G/LTE", "NET_3G_PASS"}, {"3G/LTE", "NET_3G_SMSC"},
                               {"3G/LTE", "NET_3G_AUTH"},   {"ZLX", "NET_ENABLE"},     {"ZLX", "NET_URL"}};
    CIniFile defaults;
    const char* path = get_default_config_path();
    if (defaults.Load(path) != 0) LOG_E("edition defaults : %s not readable\n", path);
    for (const Key& k : keys) {
        CIniGroup* g = defaults.Find(k.group);
        CIniItem* item = g ? g->Find(k.key) : nullptr;
        if (!item) {
            LOG_D("edition default %s/%s not set\n", k.group, k.key);
            continue;
        }
        ini.Set(k.group, k.key, item->Value());
    }
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// The group name of a header line that starts at the line's first character, else "".
std::string header_name(const std::string& line) {
    if (line.empty() || line[0] != '[') return "";
    size_t end = line.find(']');
    return end == std::string::npos ? "" : line.substr(1, end - 1);
}

// Copies the service's groups of the loaded settings into the model. A group runs from its
// header line (at the very start of a line) to the next line that starts, after blanks, with
// "["; of its lines only those with "=" that are no comment (";") are taken.
void copy_groups(CIniFile& ini, const std::string& text, int type) {
    const char* service_group = nullptr;
    switch (type) {
        case NET_SERVICE_ZLX:
        case NET_SERVICE_VELMOR:
            service_group = "ZLX";
            break;
        case NET_SERVICE_TRAMO:
            service_group = "TRAMO";
            break;
        case NET_SERVICE_VOSK:
            service_group = "PELINOR";  // handed over as [ZLX], NET_VOSK_* as NET_*
            break;
        case NET_SERVICE_ZLX4:
            service_group = "ZLX4";
            break;
        default:
            break;
    }
    std::string group;  // model group of the group being copied; "" outside
    bool vosk = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.size() > kLineMax) {
            LOG_E("settings line of %zu characters not copied\n", line.size());
            continue;
        }
        size_t first = 0;
        while (first < line.size() && blank(line[first])) first++;
        if (first < line.size() && line[first] == '[') {
            std::string name = header_name(line);
            group.clear();
            vosk = false;
            if (name == "3G/LTE" || (service_group && name == service_group)) {
                vosk = type == NET_SERVICE_VOSK && name == "PELINOR";
                group = vosk ? "ZLX" : name;
            }
            continue;
        }
        if (group.empty() || line.empty() || line[0] == ';') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        // The whole value to the line end: values with blanks (SSIDs, passwords) stay whole.
        std::string value = line.substr(eq + 1);
        while (!value.empty() && (value.back() == '\r' || blank(value.back()))) value.pop_back();
        if (vosk && key.compare(0, 9, "NET_VOSK_") == 0) key = "NET_" + key.substr(9);
        const bool secret = dr_is_secret_key(key.c_str());
        if (key.size() > kTextMax || value.size() > kTextMax) {
            // A cut value would be a wrong value: the network program keeps its default instead.
            LOG_E("group(%s), name(%.32s): longer than %zu characters, not copied\n", group.c_str(), key.c_str(),
                  kTextMax);
            continue;
        }
        LOG_T("group(%s), name(%s), value(%s)\n", group.c_str(), key.c_str(), secret ? "****" : value.c_str());
        ini.Set(group.c_str(), key.c_str(), value.c_str());
    }
}

}  // namespace

void update_vendor_info() {
    const User_Config& u = SYS.usr_cfg;
    LOG_DBG("Vendor ID[%d], Option[%d]\n", u.vendor_code, u.vendor_option);
    GlobalRegister* reg = GetGlobalRegister();
    reg->net_service_type = 0;
    const int zlx = u.net_zlx_enable == 1, zlx4 = u.net_zlx4_enable == 1;
    const int tramo = u.net_tramo_enable == 1, vosk = u.net_vosk_enable == 1;
    if (zlx + zlx4 + tramo + vosk >= 2) {
        LOG_DBG("Network Service Request is not Unique. Network service [off]\n");
        return;
    }
    int type = NET_SERVICE_OFF;
    if (u.net_3g_enable == 1) {
        if (IsSupportNetZLX() && zlx)
            type = NET_SERVICE_ZLX;
        else if (IsSupportNetVelmor() && zlx)
            type = NET_SERVICE_VELMOR;  // the insurer edition answers the fleet-server request
        else if (IsSupportNetZLX4() && zlx4)
            type = NET_SERVICE_ZLX4;
        else if (IsSupportNetTramo() && tramo)
            type = NET_SERVICE_TRAMO;
        else if (IsSupportNetVosk() && vosk)
            type = NET_SERVICE_VOSK;
    }
    reg->net_service_type = type;
    if (type == NET_SERVICE_OFF)
        LOG_DBG("Net Service disable!!!\n");
    else
        LOG_DBG("%s enabled\n", service_name(type));
}

namespace {

// The one-call forms' stored settings update: one at a time.
struct IniUpdate {
    bool stored;
    bool events_off;  // events were switched off for this update and are to go on again
    ipc_update_config_header req;
    NetCmdTask task;
};
IniUpdate g_ini;
st_NET_CMD_OPS g_cmd_ops = net_cmd_ops_with_defaults(st_NET_CMD_OPS{});

// A wait for recording to stop of at most 100 x 100 ms.
constexpr int kFwWaitSteps = 100;
constexpr int kFwWaitStepMs = 100;

}  // namespace

void netSrv_load_StaticParam() {
    net_cmd_clear_fw_work();
    memset(&g_ini, 0, sizeof g_ini);
}

void netSrv_set_cmd_ops(const st_NET_CMD_OPS* ops) {
    g_cmd_ops = net_cmd_ops_with_defaults(ops ? *ops : st_NET_CMD_OPS{});
}

int netSrv_notify_ini_update_request(const ipc_update_config_header* req) {
    if (g_ini.stored) {
        LOG_E("UPDATE_INI request : processing not complete. reject\n");
        return -1;
    }
    if (!req) return -1;
    g_ini.req = *req;
    g_ini.task = NetCmdTask{NET_CMD_UPDATE_CONFIG, NET_CMD_STATUS_NONE, 0, 0, &g_ini.req};
    g_ini.events_off = false;
    g_ini.stored = true;
    return 0;
}

int net_update_ini_process() {
    if (!g_ini.stored) return -1;
    const int before = g_ini.task.status;
    const int ended = net_cmd_step_update_config(g_ini.task, g_cmd_ops);
    // No event recordings while the files close for the update; only events that were on go
    // on again.
    if (before == NET_CMD_STATUS_REQUEST && g_ini.task.status == NET_CMD_STATUS_PREPARE &&
        GetGlobalStatus()->GetEventOnOff()) {
        g_cmd_ops.event_change_status(0);
        g_ini.events_off = true;
    }
    if (!ended) return 0;
    if (g_ini.events_off) g_cmd_ops.event_change_status(1);
    memset(&g_ini, 0, sizeof g_ini);
    return 1;
}

int net_update_ini_status() {
    return g_ini.stored ? g_ini.task.status : -1;
}

int net_update_firmware(const char* path) {
    NetCmdTask t = {NET_CMD_FW_UPGRADE, NET_CMD_STATUS_NONE, 0, 0, const_cast<char*>(path)};
    while (!net_cmd_step_update_firmware(t, g_cmd_ops, kFwWaitSteps)) {
        if (t.status == NET_CMD_STATUS_PREPARE) g_cmd_ops.sleep_ms(kFwWaitStepMs);
    }
    return t.result;
}

void make_net_config() {
    LOG_DBG("Loaded CONFIG PATH : %s\n", NET_LOADED_SETTING_PATH);
    const int type = GetGlobalRegister()->net_service_type;
    CIniFile ini;
    set_system_info(ini);
    if (type == NET_SERVICE_VELMOR) set_edition_defaults(ini);
    std::string text;
    if (file_read_all(NET_LOADED_SETTING_PATH, &text) == 0)
        copy_groups(ini, text, type);
    else
        LOG_E("%s not readable: no settings groups copied\n", NET_LOADED_SETTING_PATH);
    // CIniFile::Save writes a private temporary file and renames it: the file holds credentials.
    if (ini.Save(NET_CONFIG_PATH) != 0) LOG_E("%s not written\n", NET_CONFIG_PATH);
}

int Check_NetZLX_enable() {
    return GetGlobalRegister()->net_service_type == NET_SERVICE_ZLX ? 1 : 0;
}

int Check_NetVelmor_enable() {
    return GetGlobalRegister()->net_service_type == NET_SERVICE_VELMOR ? 1 : 0;
}

int Check_NetZLX4_enable() {
    return GetGlobalRegister()->net_service_type == NET_SERVICE_ZLX4 ? 1 : 0;
}
