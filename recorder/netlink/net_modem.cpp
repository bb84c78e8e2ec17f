/*
 * Takes texts reported about the modem and keeps them in memory or on disk. IMEI and MEID reports
 * share one path, steered by a table of member pointers: compare with the stored DMI value,
 * correct it if needed, save the record's dmi.ini, then compare and refresh the card's copy and
 * log the result. Version text goes into the global register, the phone number straight to two
 * files, and the temperature into an atomic that another thread can read.
 */
#include "net_modem.h"

#include <string.h>

#include <atomic>
#include <string>

#include "config_paths.h"
#include "dmi.h"
#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"
#include "ini_file.h"
#include "log_records.h"
#include "model.h"

namespace {

// Written by the main thread, read by the temperature control's thread.
std::atomic<int> g_temperature{0};
// Each identity is logged once a run, and again whenever the card's dmi.ini differs.
bool g_imei_logged = false;
bool g_meid_logged = false;

// Which modem identity a report carries: the two flows differ only in these.
struct IdentityKind {
    const char* key;  // the dmi.ini key: "IMEI" or "MEID"
    const char* (CDMI::*read)();
    int (CDMI::*set)(const char*, int);
    // Setter of the opposite identity, called with null once set has returned 0.
    int (CDMI::*clear_other)(const char*, int);
    // The second argument is 1 when the identity is in place, 0 when a DMI setter or the card's
    // save failed.
    void (*log_record)(const char*, unsigned char);
    bool* logged;
};

const IdentityKind kImei = {"IMEI", &CDMI::ReadIMEI, &CDMI::SetIMEI, &CDMI::SetMEID, make_log_imei_update,
                            &g_imei_logged};
const IdentityKind kMeid = {"MEID", &CDMI::ReadMEID, &CDMI::SetMEID, &CDMI::SetIMEI, make_log_meid_update,
                            &g_meid_logged};

// dmi.ini of the device record, with the reported identity's key.
void build_dmi_ini(CDMI& dmi, const IdentityKind& kind, CIniFile& out) {
    out.Set("DMI", "MANUFACTURE", dmi.ReadManufacture());
    out.Set("DMI", "PRODUCT_NAME", dmi.ReadProductName());
    out.Set("DMI", "VERSION_NUMBER", dmi.ReadVersionNumber());
    out.Set("DMI", "SERIAL_NUMBER", dmi.ReadSerialNumber());
    out.Set("DMI", kind.key, (dmi.*kind.read)());
    out.Set("DMI", "OEM_STRINGS", dmi.ReadOEM());
}

void identity_report(const char* text, const IdentityKind& kind) {
    // The kind is recognised by address, so pass kImei itself; a copy of it would take the MEID
    // messages.
    const bool imei = &kind == &kImei;
    CDMI dmi;
    std::string stored = (dmi.*kind.read)();
    if (stored != text) {
        if (imei) {
            dr_syslog_info("@@@ Correcting IMEI. [%s] @@@\n", text);
            LOG_D("@@@ Correcting IMEI. [%s] @@@\n", text);
        } else {
            dr_syslog_info("@@@ Correcting MEID. [%s -> %s] @@@\n", stored.c_str(), text);
            LOG_D("@@@ Correcting MEID. [%s -> %s] @@@\n", stored.c_str(), text);
        }
        // If set fails, the other identity is left alone. Either failure ends the report before
        // any dmi.ini is written, and the logged flag stays as it was.
        if ((dmi.*kind.set)(text, 1) != 0 || (dmi.*kind.clear_other)(nullptr, 1) != 0) {
            kind.log_record(text, 0);
            return;
        }
    } else if (imei) {
        LOG_DBG("@@@ Current IMEI. [%s] @@@\n", text);
    } else {
        LOG_DBG("@@@ Current MEID. [%s]/[%s] @@@\n", text, stored.c_str());
    }

    LOG_D("DMI Process\n");
    CIniFile ini;
    // Built after the correction because the identity is read back from the DMI, not taken from
    // text.
    build_dmi_ini(dmi, kind, ini);
    char path[96];
    get_path_dmi(INI_NAME_TYPE_LDI, path, sizeof path);
    if (ini.Save(path) != 0) LOG_E("%s not written\n", path);

    char card[96];
    snprintf(card, sizeof card, "/mnt/mmc%d/device_info/dmi.ini", GetGlobalSystem()->GetSD_P1_idx());
    CIniFile on_card;
    on_card.Load(card);
    CIniGroup* group = on_card.Find("DMI");
    CIniItem* item = group ? group->Find(kind.key) : nullptr;
    // A missing group or key counts as an empty value, so it differs from any non-empty text and
    // the card's file gets written.
    const std::string card_value = item ? item->Value() : "";
    // Example: the card holds 111 and 222 is reported. The file is saved, one record is made and
    // the flag is set, so the check below adds no second one; repeating 222 then finds no
    // difference and logs nothing.
    if (card_value != text) {
        dr_syslog_info("@@@ Diff %s. [%s]/dmi.ini[%s] @@@\n", kind.key, text, card_value.c_str());
        LOG_D("@@@ Diff %s. [%s]/dmi.ini[%s] @@@\n", kind.key, text, card_value.c_str());
        const int saved = ini.Save(card) == 0;
        kind.log_record(text, (unsigned char)saved);
        *kind.logged = true;
    }
    if (!*kind.logged) {
        kind.log_record(text, 1);
        *kind.logged = true;
    }
    if (imei)
        dr_syslog_info("@@@ Current IMEI. [%s] @@@\n", text);
    else
        dr_syslog_info("@@@ Current MEID. [%s]/[%s] @@@\n", text, (dmi.*kind.read)());
}

}  // namespace

void net_modem_info(const char* text) {
    GlobalRegister* reg = GetGlobalRegister();
    if (!text) {
        LOG_DBG("ver is NULL\n");
        memset(reg->modem_info, 0, sizeof reg->modem_info);
    } else {
        LOG_DBG("ver(%s)\n", text);
        // One byte is kept for the terminator: a text exactly as long as the array loses its last
        // character.
        size_t n = strnlen(text, sizeof reg->modem_info - 1);
        memcpy(reg->modem_info, text, n);
        reg->modem_info[n] = '\0';
    }
    dr_syslog_info("@@@ Modem Info. [%s] @@@\n", reg->modem_info);
}

void net_current_imei(const char* text) {
    if (!text) return;
    LOG_DBG("imei(%s)\n", text);
    identity_report(text, kImei);
}

void net_current_meid(const char* text) {
    if (!text) return;
    LOG_DBG("meid(%s)\n", text);
    identity_report(text, kMeid);
}

void net_current_id(const char* text) {
    if (!text || !model_check_mw4200t()) return;
    LOG_DBG("Phone Number (%s)\n", text);
    char path[96];
    get_path_phonenumber(INI_NAME_TYPE_LDI, path, sizeof path);
    if (file_write_atomic(path, text, strlen(text), 0644) != 0) LOG_E("%s not written\n", path);
    // The card's copy is attempted even if the first write failed.
    snprintf(path, sizeof path, "/mnt/mmc%d/device_info/phonenumber.ini", GetGlobalSystem()->GetSD_P1_idx());
    if (file_write_atomic(path, text, strlen(text), 0644) != 0) LOG_E("%s not written\n", path);
}

int net_current_temperature(const char* text) {
    // After "36", an empty text returns 0 here while check_net_current_temperature still gives 36.
    if (!text || !text[0]) return 0;
    const int value = ini_atoi(text);
    g_temperature = value;
    return value;
}

int check_net_current_temperature() {
    return g_temperature;
}

void net_modem_reset() {
    g_temperature = 0;
    g_imei_logged = false;
    g_meid_logged = false;
}
