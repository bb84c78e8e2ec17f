// Typed view over one INI model: every read resolves a missing, malformed or out-of-range value
// to a definite result, so the settings record is complete whatever the file holds.
#pragma once

#include <stdio.h>

#include "ini_file.h"

class CSettingIni {
public:
    CSettingIni();
    virtual ~CSettingIni();
    CSettingIni(const CSettingIni&) = delete;
    CSettingIni& operator=(const CSettingIni&) = delete;

    // The value to use for an integer GetInt has just read (here: unchanged).
    virtual int OnCheckInt(const char* key, int def, int value);
    // Group-wise update hook; does nothing here.
    virtual int UpdateAll(int direction);

    int Load(const char* path) { return m_ini.Load(path); }
    int Load(FILE* f) { return m_ini.Load(f); }
    // With a name: makes a copy of it the current group (nothing is created in the model).
    // Returns the current group.
    const char* Group(const char* name = nullptr);
    CIniFile& Ini() { return m_ini; }

    // Getters on the current group; without one they log "group is not defined" and return
    // "" or 0 (not the default).
    const char* GetString(const char* def, const char* key);
    int GetBool(int def, const char* key);
    // The value when min <= value <= max, else the default (never the nearer bound).
    int GetRange(int def, int min, int max, const char* key);
    int GetInt(int def, const char* key);
    double GetDouble(double def, const char* key);

    // Setters into the current group (value first, key last).
    int SetString(const char* value, const char* key);
    int SetBool(int value, const char* key);
    int SetInt(int value, const char* key);
    int SetDouble(double value, const char* key);

    // Direction 0 reads the key (formed printf-style, at most 127 characters) into the field;
    // any other direction writes the field into the in-memory model. All return 0.
    int UpdateString(int direction, char* field, int size, const char* def, const char* key_format, ...)
        __attribute__((format(printf, 6, 7)));
    int UpdateRange(int direction, int& field, int def, int min, int max, const char* key_format, ...)
        __attribute__((format(printf, 7, 8)));
    int UpdateInt(int direction, int& field, int def, const char* key_format, ...)
        __attribute__((format(printf, 5, 6)));
    int UpdateBool(int direction, int& field, int def, const char* key_format, ...)
        __attribute__((format(printf, 5, 6)));
    int UpdateDouble(int direction, double& field, double def, const char* key_format, ...)
        __attribute__((format(printf, 5, 6)));

private:
    bool HasGroup();

    CIniFile m_ini;
    char* m_group;
};

// The recorder's settings view: adds the product's value-set checks.
class CPavonSettingIni : public CSettingIni {
public:
    CPavonSettingIni() = default;

    // 0 when `minutes` is one of the supported time-zone offsets, else -1.
    static int OnCheckTimezoneOffset(int minutes);
    // Replaces a value outside its group/key value set by the default, with an "is invalid" line.
    int OnCheckInt(const char* key, int def, int value) override;
    int UpdateAll(int direction) override;

    // Per-group hooks kept for the group-wise update; the recorder's parsers are free functions.
    int UpdateDevice(int) { return 0; }
    int UpdateRecord(int) { return 0; }
    int UpdateEvent(int) { return 0; }
    int UpdateSystem(int) { return 0; }
    int Update3glte(int) { return 0; }
    int UpdatePelinor(int) { return 0; }
    int UpdateTramo(int) { return 0; }
    int UpdateZlx(int) { return 0; }
    int UpdateZlx4(int) { return 0; }
    int UpdateDev(int) { return 0; }
};
