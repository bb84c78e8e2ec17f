// Shared helpers of the settings tests: loading a model from text and the data folder.
#pragma once

#include <stdio.h>

#include <string>

#include "ini_file.h"
#include "setting_ini.h"
#include "test_peers.h"

// Folder of the golden and reference files beside this source.
inline std::string settings_test_data(const std::string& name) {
    std::string here = test_source_file(__FILE__);
    return here.substr(0, here.rfind('/')) + "/data/" + name;
}

inline std::string settings_read_file(const std::string& host_path) {
    std::string out;
    FILE* f = fopen(host_path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

inline void settings_write_file(const std::string& host_path, const std::string& content) {
    FILE* f = fopen(host_path.c_str(), "wb");
    if (!f) return;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// Loads `text` through the stream form of Load, as a file of that content would be read.
template <typename Model>
void settings_load_text(Model& model, const std::string& text) {
    if (text.empty()) return;
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    if (!f) return;
    model.Load(f);
    fclose(f);
}

// What Print writes for the whole model.
inline std::string settings_print(CIniFile& ini) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ini.Print(f);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

// Set DR_UPDATE_GOLDEN=1 to rewrite golden files from the current output (then review the diff).
inline bool settings_update_golden() {
    const char* v = getenv("DR_UPDATE_GOLDEN");
    return v && v[0] == '1';
}
