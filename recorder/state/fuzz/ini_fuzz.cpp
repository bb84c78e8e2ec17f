// Fuzz entry for the INI model and the typed settings view. Built as a libFuzzer target with
// clang; the unit tests replay the seed corpus in corpus/ through the same entry.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ini_file.h"
#include "setting_ini.h"

namespace {
std::string print_model(CIniFile& ini) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f) return std::string();
    ini.Print(f);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

template <typename Model>
void load_bytes(Model& model, const void* data, size_t size) {
    if (size == 0) return;
    FILE* f = fmemopen(const_cast<void*>(data), size, "rb");
    if (!f) return;
    model.Load(f);
    fclose(f);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Whatever the input, a saved model reloads to itself once groups without items are gone.
    CIniFile first;
    load_bytes(first, data, size);
    std::string p1 = print_model(first);
    CIniFile second;
    load_bytes(second, p1.data(), p1.size());
    std::string p2 = print_model(second);
    CIniFile third;
    load_bytes(third, p2.data(), p2.size());
    if (print_model(third) != p2) abort();

    // Typed reads resolve every value to a definite, checked result.
    CPavonSettingIni ini;
    load_bytes(ini, data, size);
    const char* const groups[] = {"DEVICE", "RECORD", "EVENT", "SYSTEM", "DBG_DEV"};
    for (const char* g : groups) {
        ini.Group(g);
        int v = ini.GetRange(600, -4000, 4000, "THRESHOLD_X");
        if (v < -4000 || v > 4000) abort();
        int b = ini.GetBool(1, "GSSPEED");
        if (b != 0 && b != 1) abort();
        ini.GetInt(540, "TIME_OFFSET");
        ini.GetInt(0, "RECBTN_ALARM0");
        ini.GetInt(0, "CH0_RESOLUTION");
        char title[64];
        ini.UpdateString(0, title, sizeof title, "CAM1", "CH%d_TITLE", 0);
        if (strlen(title) >= sizeof title) abort();
        ini.GetDouble(1.5, "D");
    }
    return 0;
}
