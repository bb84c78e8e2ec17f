// net_tramo's key table of "/tmp/net_config.ini" and the rules applied to what it read.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "setup.h"
#include "tramo_config.h"

namespace {
// The field name serves as both the ini key and the offsetof target, so renaming a TRAMO_CONFIG
// field also renames the key looked up in the file. The 4 is the byte size of the int fields these
// rows describe.
#define I(group, name, def, lo, hi) \
    {INI_TYPE_INT, 0, group, #name, (int32_t)offsetof(TRAMO_CONFIG, name), 4, def, lo, hi, nullptr, nullptr}
// Same layout as I; only the type differs, which tells the reader that the number is stored as
// base64 text.
#define B64I(group, name, def, lo, hi) \
    {INI_TYPE_BASE64_INT, 0, group, #name, (int32_t)offsetof(TRAMO_CONFIG, name), 4, def, lo, hi, nullptr, nullptr}
// The size comes from the field's own array, so a changed length in TRAMO_CONFIG carries over by
// itself. The null pointer is never dereferenced because sizeof does not evaluate its operand. The
// last column stays null here, so NET_3G_DIAL, which fills it, is written out in full.
#define S(group, name, def) \
    {INI_TYPE_STRING, 0, group, #name, (int32_t)offsetof(TRAMO_CONFIG, name), \
     (int32_t)sizeof(((TRAMO_CONFIG*)nullptr)->name), 0, 0, 0, def, nullptr}
// Takes no default argument: the default column is null for such a row.
#define B64S(group, name) \
    {INI_TYPE_BASE64_STRING, 0, group, #name, (int32_t)offsetof(TRAMO_CONFIG, name), \
     (int32_t)sizeof(((TRAMO_CONFIG*)nullptr)->name), 0, 0, 0, nullptr, nullptr}

const char* const kSys = "SYSTEM_INFO";
const char* const k3g = "3G/LTE";
const char* const kTramo = "TRAMO";

// Rows 0-63: the device and account settings.
const ini_define_t kHead[] = {
    I(kSys, SD_COUNT, 0, 0, 2),
    I(kSys, SD_P1_INDEX, 0, 0, 1),
    S(kSys, VERSION, nullptr),
    S(kSys, VEHICLE_ID, nullptr),
    S(kSys, DRIVER_ID, nullptr),
    S(kSys, DR_ID, nullptr),
    I(kSys, PRESENT_SPEED_UNIT, 0, 0, 1),
    I(kSys, VENDOR_ID, 0, 0, 9999),
    I(kSys, SERVICE_TYPE, 0, 0, 10),
    I(kSys, CAMERA_MASK, 1, 1, 3),
    S(kSys, SETTING_INI_VERSION, nullptr),
    S(kSys, LAST_DRV_TIME, nullptr),
    I("DEVICE", POWERTYPE, 0, 0, 3),
    I("DEVICE", CARPULSETYPE, 8, 1, 25),
    I("RECORD", EVTREC_PRE, 10, 1, 20),
    I("RECORD", EVTREC_POST, 10, 1, 20),
    I("EVENT", ALARMIN0_ENABLE, 0, 0, 1),
    I("EVENT", ALARMIN1_ENABLE, 0, 0, 1),
    I("EVENT", ALARMIN2_ENABLE, 0, 0, 1),
    I("EVENT", ALARMIN3_ENABLE, 0, 0, 1),
    I("EVENT", SIGNAL0_ENABLE, 0, 0, 1),
    I("EVENT", SIGNAL1_ENABLE, 0, 0, 1),
    I("EVENT", SIGNAL2_ENABLE, 0, 0, 1),
    I("EVENT", SIGNAL3_ENABLE, 0, 0, 1),
    I(k3g, NET_3G_ENABLE, 0, 0, 1),
    {INI_TYPE_STRING, 0, k3g, "NET_3G_DIAL", (int32_t)offsetof(TRAMO_CONFIG, NET_3G_DIAL), 20, 0, 0, 0, nullptr,
     "[0-9\\*\\#]*"},
    S(k3g, NET_3G_APN, nullptr),
    S(k3g, NET_3G_USER, nullptr),
    S(k3g, NET_3G_PASS, nullptr),
    // Empty: the modem then uses the SMS centre stored on the SIM.
    S(k3g, NET_3G_SMSC, nullptr),
    I(k3g, NET_3G_AUTH, 0, 0, 2),
    I(k3g, NET_3G_DONGLE, 0, 0, 100),
    I(k3g, NET_3G_SERVICETYPE, 0, 0, 2),
    I(k3g, NET_3G_ATWS46, 0, 0, 1000),
    S(k3g, NET_WIFI_AP, "Orva RD"),
    S(k3g, NET_WIFI_AUTH, "WPA"),
    // The passphrase has no built-in value: the vendor's default settings carry it.
    S(k3g, NET_WIFI_PASSWORD, nullptr),
    I(kTramo, NET_TRAMO_ENABLE, 0, 0, 1),
    S(kTramo, NET_TRAMO_EMAIL, nullptr),
    S(kTramo, NET_TRAMO_ID, nullptr),
    B64S(kTramo, NET_TRAMO_PASS),
    I(kTramo, NET_TRAMO_USE_SSL, 0, 0, 8),
    S(kTramo, NET_TRAMO_SMTP_SERVER, nullptr),
    I(kTramo, NET_TRAMO_SMTP_USE_AUTH, 0, 0, 1),
    S(kTramo, NET_TRAMO_POP3_SERVER, nullptr),
    B64I(kTramo, NET_TRAMO_ADMIN_PASSWORD, 0, 0, 999999),
    I(kTramo, NET_TRAMO_POP3_CHECK_INTERVAL, 0, 0, 60),
    I(kTramo, NET_TRACKING_ENABLE, 0, 0, 1),
    S(kTramo, NET_TRACKING_URL, nullptr),
    S(kTramo, NET_TRACKING_ACCOUNT, nullptr),
    S(kTramo, NET_TRACKING_PASSWORD, nullptr),
    I(kTramo, NET_TRACKING_INTERVAL, 60, 5, 600),
    S(kTramo, NET_TRAMO_POLICY_NAME, nullptr),
    S(kTramo, NET_TRAMO_POLICY_NUMBER, nullptr),
    S(kTramo, NET_TRAMO_CONTACT_NAME, nullptr),
    S(kTramo, NET_TRAMO_CONTACT_NUMBER, nullptr),
    S(kTramo, NET_TRAMO_CUSTOM1_TITLE, nullptr),
    S(kTramo, NET_TRAMO_CUSTOM1_VALUE, nullptr),
    S(kTramo, NET_TRAMO_CUSTOM2_TITLE, nullptr),
    S(kTramo, NET_TRAMO_CUSTOM2_VALUE, nullptr),
    S(kTramo, NET_TRAMO_CUSTOM3_TITLE, nullptr),
    S(kTramo, NET_TRAMO_CUSTOM3_VALUE, nullptr),
    S(kTramo, NET_TRAMO_CUSTOM4_TITLE, nullptr),
    S(kTramo, NET_TRAMO_CUSTOM4_VALUE, nullptr),
};
// kRows counts on this number, so a row added to kHead means changing both.
static_assert(sizeof kHead / sizeof kHead[0] == 64, "64 device and account rows");

// The user keys: suffix and field, in row order; the ALARM21/22 ones exist for user 0 only.
struct UserKey {
    const char* suffix;
    // Counted from the start of TRAMO_USER_INFO, not of TRAMO_CONFIG; build_table adds where the
    // user's record begins.
    int offset;
    int type;
    // For the two text keys this is written as 65 by hand and must match the array lengths of
    // email and sms.
    int size;
    // Upper bound of a number: 1 for the flags, 9999 for the password, 0 for the text keys. The
    // lower bound and the default are 0 for every user row.
    int max;
    // Users 1 to 4 get no table row for such a key, although their records have the field.
    bool user0_only;
};
#define UF(suffix, field) {suffix, (int)offsetof(TRAMO_USER_INFO, field), INI_TYPE_INT, 4, 1, false}
#define UF0(suffix, field) {suffix, (int)offsetof(TRAMO_USER_INFO, field), INI_TYPE_INT, 4, 1, true}
const UserKey kUserKeys[] = {
    {"_EMAIL", (int)offsetof(TRAMO_USER_INFO, email), INI_TYPE_STRING, 65, 0, false},
    {"_SMS", (int)offsetof(TRAMO_USER_INFO, sms), INI_TYPE_STRING, 65, 0, false},
    {"_PASSWORD", (int)offsetof(TRAMO_USER_INFO, password), INI_TYPE_BASE64_INT, 4, 9999, false},
    UF("_EMAIL_NOTIFY_GSENSOR", email_notify_gsensor),
    UF("_EMAIL_NOTIFY_ALARM0", email_notify_alarm0),
    UF("_EMAIL_NOTIFY_ALARM1", email_notify_alarm1),
    UF("_EMAIL_NOTIFY_ALARM2", email_notify_alarm2),
    UF("_EMAIL_NOTIFY_ALARM3", email_notify_alarm3),
    UF("_EMAIL_NOTIFY_ALARM10", email_notify_alarm10),
    UF0("_EMAIL_NOTIFY_ALARM21", email_notify_alarm21),
    UF0("_EMAIL_NOTIFY_ALARM22", email_notify_alarm22),
    UF("_EMAIL_NOTIFY_MANUAL_REC", email_notify_manual_rec),
    UF("_EMAIL_DAILY", email_daily),
    UF("_EMAIL_ALERT_IGNITION_ON", email_alert_ignition_on),
    UF("_EMAIL_ALERT_SPEED_OVER", email_alert_speed_over),
    UF("_EMAIL_ALERT_SDCARD_ERR", email_alert_sdcard_err),
    UF("_EMAIL_ALERT_SDCARD_FULL", email_alert_sdcard_full),
    UF("_EMAIL_ALERT_MANUAL_REC", email_alert_manual_rec),
    UF("_EMAIL_ALERT_GSENSOR", email_alert_gsensor),
    UF("_EMAIL_ALERT_ALARM0", email_alert_alarm0),
    UF("_EMAIL_ALERT_ALARM1", email_alert_alarm1),
    UF("_EMAIL_ALERT_ALARM2", email_alert_alarm2),
    UF("_EMAIL_ALERT_ALARM3", email_alert_alarm3),
    UF("_EMAIL_ALERT_ALARM10", email_alert_alarm10),
    UF0("_EMAIL_ALERT_ALARM21", email_alert_alarm21),
    UF0("_EMAIL_ALERT_ALARM22", email_alert_alarm22),
    UF("_EMAIL_ALLOW_PREVIEW", email_allow_preview),
    UF("_EMAIL_ALLOW_ORIGINAL", email_allow_original),
    UF("_EMAIL_ALLOW_CONFIG", email_allow_config),
    UF("_SMS_ALERT_IGNITION_ON", sms_alert_ignition_on),
    UF("_SMS_ALERT_SPEED_OVER", sms_alert_speed_over),
    UF("_SMS_ALERT_SDCARD_ERR", sms_alert_sdcard_err),
    UF("_SMS_ALERT_SDCARD_FULL", sms_alert_sdcard_full),
    UF("_SMS_ALERT_MANUAL_REC", sms_alert_manual_rec),
    UF("_SMS_ALERT_GSENSOR", sms_alert_gsensor),
    UF("_SMS_ALERT_ALARM0", sms_alert_alarm0),
    UF("_SMS_ALERT_ALARM1", sms_alert_alarm1),
    UF("_SMS_ALERT_ALARM2", sms_alert_alarm2),
    UF("_SMS_ALERT_ALARM3", sms_alert_alarm3),
    UF("_SMS_ALERT_ALARM10", sms_alert_alarm10),
    UF0("_SMS_ALERT_ALARM21", sms_alert_alarm21),
    UF0("_SMS_ALERT_ALARM22", sms_alert_alarm22),
};
// Six of the 42 are for user 0 only, which leaves 36 for each of the other four users.
static_assert(sizeof kUserKeys / sizeof kUserKeys[0] == 42, "42 keys of user 0");

// 64 device and account rows + 42 for user 0 + 4 * 36 for users 1 to 4 = 250. build_table fills
// the table without checking this bound, so a new row or user key must be counted here too.
constexpr int kRows = 250;
// The user rows point at these names instead of copying them, so they need static storage. The
// longest, such as NET_TRAMO_USER0_EMAIL_NOTIFY_MANUAL_REC, takes 39 characters and its
// terminator.
char g_key_names[kRows][48];
}  // namespace

// Outside the unnamed namespace for external linkage: parse_setup_ini is handed only the record
// and the path, not the table. The found marks live in these shared rows, so two reads must not
// overlap.
ini_define_t map_setting[kRows];
int map_count = kRows;

namespace {
ini_define_t* const g_table = map_setting;

// Copies the fixed rows to 0-63, then appends the users: user 0 takes rows 64-105, user 1 rows
// 106-141, and user 4 ends at 249. It runs during this file's static initialisation, so a static
// object elsewhere must not read the settings from its constructor.
int build_table() {
    int n = 0;
    for (const ini_define_t& row : kHead) g_table[n++] = row;
    for (int u = 0; u < TRAMO_USERS; u++) {
        for (const UserKey& k : kUserKeys) {
            if (k.user0_only && u != 0) continue;
            snprintf(g_key_names[n], sizeof g_key_names[n], "NET_TRAMO_USER%d%s", u, k.suffix);
            // With 4-byte ints a user record is 292 bytes and its password sits at 132, so the
            // password of user 2 is at 2 * 292 + 132 = 716 bytes past the start of users.
            int base = (int)offsetof(TRAMO_CONFIG, users) + u * (int)sizeof(TRAMO_USER_INFO);
            g_table[n] = {k.type, 0, kTramo, g_key_names[n], base + k.offset, k.size, 0, 0, k.max, nullptr, nullptr};
            n++;
        }
    }
    return n;
}
}  // namespace

namespace {
// The user rows are assembled once, at start-up.
[[maybe_unused]] const int g_rows_built = build_table();
}  // namespace

// Must run once per read. With POWERTYPE 1, ALARM10 = 1 becomes ALARM0 = 1 and ALARM10 = 0; a
// second run would copy that 0 back and lose the flag.
void tramo_apply_power_type(TRAMO_CONFIG* c) {
    for (TRAMO_USER_INFO& u : c->users) {
        // Pointers into the user's record, one line each for event mail, alert mail and SMS, with
        // ALARM10 last at index 4. The ALARM21 and ALARM22 flags are not listed and keep their
        // values.
        int* groups[3][5] = {
            {&u.email_notify_alarm0, &u.email_notify_alarm1, &u.email_notify_alarm2, &u.email_notify_alarm3,
             &u.email_notify_alarm10},
            {&u.email_alert_alarm0, &u.email_alert_alarm1, &u.email_alert_alarm2, &u.email_alert_alarm3,
             &u.email_alert_alarm10},
            {&u.sms_alert_alarm0, &u.sms_alert_alarm1, &u.sms_alert_alarm2, &u.sms_alert_alarm3,
             &u.sms_alert_alarm10},
        };
        for (auto& g : groups) {
            if (c->POWERTYPE == 2) {  // junction box: four alarm inputs, no ALARM10
                *g[4] = 0;
            } else if (c->POWERTYPE == 1) {  // power adapter: its one input is wired as ALARM0
                *g[0] = *g[4];
                *g[1] = *g[2] = *g[3] = *g[4] = 0;
            } else {
                // Reached for 0, the table's default, and for 3: no alarm input can then notify
                // anyone, whatever the file says.
                for (int* f : g) *f = 0;
            }
        }
    }
}

// A second run changes nothing, since a title filled by the first is no longer empty.
void tramo_default_titles(TRAMO_CONFIG* c) {
    struct {
        char* title;
        char* value;
        const char* from;
        const char* text;
    } pairs[] = {
        {c->NET_TRAMO_CUSTOM1_TITLE, c->NET_TRAMO_CUSTOM1_VALUE, c->NET_TRAMO_POLICY_NAME, "Policyholder name"},
        {c->NET_TRAMO_CUSTOM2_TITLE, c->NET_TRAMO_CUSTOM2_VALUE, c->NET_TRAMO_POLICY_NUMBER, "Policy number"},
        {c->NET_TRAMO_CUSTOM3_TITLE, c->NET_TRAMO_CUSTOM3_VALUE, c->NET_TRAMO_CONTACT_NAME, "Contact name"},
        {c->NET_TRAMO_CUSTOM4_TITLE, c->NET_TRAMO_CUSTOM4_VALUE, c->NET_TRAMO_CONTACT_NUMBER, "Contact number"},
    };
    for (auto& p : pairs) {
        // A title from the file wins and keeps its value. Where the title is empty and the source
        // is set, a custom value given without a title is overwritten.
        if (p.title[0] || !p.from[0]) continue;
        // 65 is the declared length of the title and value arrays; sizeof would only give the size
        // of the pointer here.
        snprintf(p.title, 65, "%s", p.text);
        snprintf(p.value, 65, "%s", p.from);
    }
}

int tramo_read_config(TRAMO_CONFIG* c, const char* path) {
    // The reader marks the rows it met; a fresh read starts with none met.
    for (int i = 0; i < map_count; i++) map_setting[i].found = 0;
    // The record goes in as bytes because the rows address its fields by offset. Both rules below
    // run whatever rc is, and they need the values already in place.
    int rc = parse_setup_ini((char*)c, path);
    tramo_apply_power_type(c);
    tramo_default_titles(c);
    return rc;
}
