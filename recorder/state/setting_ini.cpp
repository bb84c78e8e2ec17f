/*
 * Moves settings between program fields and an in-memory INI model, one group at a time. Group
 * selects the section, and the typed getters and setters then work on m_ini within it. Each Update
 * method builds a key from a printf-style format and either fills its field from the model
 * (direction 0) or writes the field to the model (any other direction), so one list of calls
 * serves both loading and storing. GetInt passes what it read through OnCheckInt, where
 * CPavonSettingIni's version replaces values missing from its tables by the default.
 */
#include "setting_ini.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dr_log.h"

namespace {
const int kKeySize = 128;

// A null format or a formatting error yields an empty key, under which CIniGroup creates no item.
// Longer keys are cut to 127 characters plus the terminator.
void form_key(char (&key)[kKeySize], const char* format, va_list ap) {
    if (!format || vsnprintf(key, sizeof key, format, ap) < 0) key[0] = 0;
}
}  // namespace

// Forms the key of an Update operation from its printf-style format and the arguments after it.
#define FORM_KEY(key, key_format)      \
    char key[kKeySize];                \
    do {                               \
        va_list ap;                    \
        va_start(ap, key_format);      \
        form_key(key, key_format, ap); \
        va_end(ap);                    \
    } while (0)

// ---- CSettingIni -----------------------------------------------------------------------------

CSettingIni::CSettingIni() : m_group(strdup("")) {}

CSettingIni::~CSettingIni() {
    free(m_group);
}

int CSettingIni::OnCheckInt(const char*, int, int value) {
    return value;
}

int CSettingIni::UpdateAll(int) {
    return 0;
}

// The copy is made before the old text is freed, so name may point into the current group name,
// and a failed copy leaves the former group selected. A returned pointer is valid only until the
// next change of group.
const char* CSettingIni::Group(const char* name) {
    if (name) {
        char* copy = strdup(name);
        if (copy) {
            free(m_group);
            m_group = copy;
        }
    }
    return m_group ? m_group : "";
}

// Without a group the getters return "" or 0, not the caller's default, and the setters store
// nothing.
bool CSettingIni::HasGroup() {
    if (m_group && m_group[0]) return true;
    LOG_E("group is not defined\n");
    return false;
}

// Reading can change the model: a key missing from an existing group is added with the default.
const char* CSettingIni::GetString(const char* def, const char* key) {
    if (!HasGroup()) return "";
    const char* value = m_ini.Get(m_group, key, def);
    return value ? value : "";
}

// Any non-zero number counts as 1, the default included: a stored 5 or -1 reads as 1.
int CSettingIni::GetBool(int def, const char* key) {
    if (!HasGroup()) return 0;
    return m_ini.Get(m_group, key, def) != 0 ? 1 : 0;
}

// A value out of range is replaced, not clamped: with min 0, max 10 and def 3, a stored 12 gives
// 3. The default itself is not checked, and OnCheckInt is not asked.
int CSettingIni::GetRange(int def, int min, int max, const char* key) {
    if (!HasGroup()) return 0;
    int value = m_ini.Get(m_group, key, def);
    return (value >= min && value <= max) ? value : def;
}

int CSettingIni::GetInt(int def, const char* key) {
    if (!HasGroup()) return 0;
    return OnCheckInt(key, def, m_ini.Get(m_group, key, def));
}

double CSettingIni::GetDouble(double def, const char* key) {
    if (!HasGroup()) return 0.0;
    return m_ini.Get(m_group, key, def);
}

int CSettingIni::SetString(const char* value, const char* key) {
    if (!HasGroup()) return 0;
    return m_ini.Set(m_group, key, value);
}

int CSettingIni::SetBool(int value, const char* key) {
    if (!HasGroup()) return 0;
    return m_ini.Set(m_group, key, value);
}

int CSettingIni::SetInt(int value, const char* key) {
    if (!HasGroup()) return 0;
    return m_ini.Set(m_group, key, value);
}

int CSettingIni::SetDouble(double value, const char* key) {
    if (!HasGroup()) return 0;
    return m_ini.Set(m_group, key, value);
}

int CSettingIni::UpdateString(int direction, char* field, int size, const char* def, const char* key_format,
                              ...) {
    // The macro expands va_start here because only the variadic function itself may use it, and
    // key_format has to stay the last named parameter.
    FORM_KEY(key, key_format);
    if (direction == 0) {
        const char* value = GetString(def, key);
        if (field && size > 0) {
            // One byte is kept for the terminator: with size 8, a value of 10 characters is cut to
            // 7 and field[7] becomes 0.
            size_t n = strnlen(value, (size_t)size - 1);
            memcpy(field, value, n);
            field[n] = 0;
        }
    } else {
        SetString(field ? field : "", key);
    }
    return 0;
}

// The range applies to reading only. A field outside it is written as it is and turns into def at
// the next read.
int CSettingIni::UpdateRange(int direction, int& field, int def, int min, int max, const char* key_format,
                             ...) {
    FORM_KEY(key, key_format);
    if (direction == 0)
        field = GetRange(def, min, max, key);
    else
        SetInt(field, key);
    return 0;
}

// The check sees the finished key, with the format's numbers already filled in, which is what lets
// OnCheckInt compare whole names.
int CSettingIni::UpdateInt(int direction, int& field, int def, const char* key_format, ...) {
    FORM_KEY(key, key_format);
    if (direction == 0)
        field = GetInt(def, key);
    else
        SetInt(field, key);
    return 0;
}

int CSettingIni::UpdateBool(int direction, int& field, int def, const char* key_format, ...) {
    FORM_KEY(key, key_format);
    if (direction == 0)
        field = GetBool(def, key);
    else
        SetInt(field, key);
    return 0;
}

int CSettingIni::UpdateDouble(int direction, double& field, double def, const char* key_format, ...) {
    FORM_KEY(key, key_format);
    if (direction == 0)
        field = GetDouble(def, key);
    else
        SetDouble(field, key);
    return 0;
}

// ---- CPavonSettingIni ------------------------------------------------------------------------

namespace {
// Offsets in minutes, listed singly because the steps are uneven: 345 is 5 h 45 min, while -90 is
// refused.
const int kTimezoneOffsets[] = {-720, -660, -600, -570, -540, -480, -420, -360, -300, -270, -240, -210, -180,
                                -120, -60,  0,    60,   120,  180,  210,  240,  270,  300,  330,  345,  360,
                                390,  420,  480,  540,  570,  600,  630,  660,  690,  720,  765,  780,  840};
const int kAlarmHoldTimes[] = {0, 1, 5, 10, 20, 30, 40, 50, 60, 43201};
// The two channels share no value, so a number valid for one is refused for the other.
const int kCh0Resolutions[] = {0, 1, 2, 6};
const int kCh1Resolutions[] = {3, 4, 5};
const int kDrivingExtraTypes[] = {1, 2, 7, 8, 9, 10, 11, 12};

// N is deduced from the array, so a table can grow without a count to maintain; its order does not
// matter.
template <size_t N>
bool in_set(const int (&set)[N], int value) {
    for (int v : set)
        if (v == value) return true;
    return false;
}
}  // namespace

int CPavonSettingIni::OnCheckTimezoneOffset(int minutes) {
    return in_set(kTimezoneOffsets, minutes) ? 0 : -1;
}

// Sees the value after reading and picks the table by current group and key; other keys pass
// unchanged. Example: in RECORD, CH0_RESOLUTION=3 is logged and def returned, while the model
// keeps the 3 until something writes the key.
int CPavonSettingIni::OnCheckInt(const char* key, int def, int value) {
    const char* group = Group();
    if (!key) return value;
    bool valid = true;
    if (strcasecmp(group, "SYSTEM") == 0) {
        if (strcasecmp(key, "TIME_OFFSET") == 0) valid = OnCheckTimezoneOffset(value) == 0;
    } else if (strcasecmp(group, "EVENT") == 0) {
        // strstr matches the text anywhere in the key but, unlike strcasecmp, minds case, so such
        // keys must be formed in capitals.
        if (strstr(key, "_ALARM")) valid = in_set(kAlarmHoldTimes, value);
    } else if (strcasecmp(group, "RECORD") == 0) {
        if (strcasecmp(key, "CH0_RESOLUTION") == 0)
            valid = in_set(kCh0Resolutions, value);
        else if (strcasecmp(key, "CH1_RESOLUTION") == 0)
            valid = in_set(kCh1Resolutions, value);
        else if (strstr(key, "SD_DRIVING_EXTRA_DATA_TYPE"))
            valid = in_set(kDrivingExtraTypes, value);
    }
    if (valid) return value;
    LOG_E("[%s] %s=%d is invalid\n", group, key, value);
    return def;
}

// The sections work on the same m_ini and m_group, so a group chosen in one stays selected until
// Group is given another name.
int CPavonSettingIni::UpdateAll(int direction) {
    UpdateDevice(direction);
    UpdateRecord(direction);
    UpdateEvent(direction);
    UpdateSystem(direction);
    Update3glte(direction);
    UpdatePelinor(direction);
    UpdateTramo(direction);
    UpdateZlx(direction);
    UpdateZlx4(direction);
    UpdateDev(direction);
    return 0;
}
