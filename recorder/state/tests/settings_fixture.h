// Runs the recorder's group parsers over a setting.ini text for one model, with a fresh global
// state, as the loader does at start-up.
#pragma once

#include <string.h>

#include <memory>
#include <string>

#include "global_data.h"
#include "model.h"
#include "setting_ini.h"
#include "settings_device.h"
#include "settings_event.h"
#include "settings_network.h"
#include "settings_record.h"
#include "settings_system.h"
#include "settings_test_util.h"
#include "system_config.h"

// The parsers in the loader's order.
inline void settings_parse_all(System_Config* cfg, CSettingIni* ini) {
    parse_setting_ini_device(cfg, ini);
    parse_setting_ini_record(cfg, ini);
    parse_setting_ini_event(cfg, ini);
    parse_setting_ini_system(cfg, ini);
    parse_setting_ini_3glte(cfg, ini);
    parse_setting_ini_pelinor(cfg, ini);
    parse_setting_ini_tramo(cfg, ini);
    parse_setting_ini_zlx(cfg, ini);
    parse_setting_ini_zlx4(cfg, ini);
    parse_setting_ini_dev(cfg, ini);
}

// Owns a global state for the test and restores the previous one afterwards.
class CSettingsRun {
public:
    CSettingsRun() : m_global(new GlobalData), m_saved(gbl) {
        gbl = m_global.get();
        memset(&m_cfg, 0, sizeof m_cfg);
    }
    ~CSettingsRun() {
        gbl = m_saved;
        model_init();
    }
    System_Config& Cfg() { return m_cfg; }
    // Parses `text` as setting.ini on `model`.
    void Parse(int model, const std::string& text) {
        model_ctx_set_type(model);
        CPavonSettingIni ini;
        settings_load_text(ini, text);
        settings_parse_all(&m_cfg, &ini);
    }

private:
    std::unique_ptr<GlobalData> m_global;
    GlobalData* m_saved;
    System_Config m_cfg;
};
