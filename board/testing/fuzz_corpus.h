// Test side: the seed corpus of a fuzz target, replayed by the unit tests in every build so that
// compilers without libFuzzer still run the fuzz entry's checks.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_peers.h"

// The files of `dir` (name, bytes), sorted by name; dot files are left out.
inline std::vector<std::pair<std::string, std::string>> read_fuzz_corpus(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& f : names) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        out.emplace_back(f, s.str());
    }
    return out;
}

// The fuzz/corpus folder beside the tests/ folder that holds `test_source` (pass __FILE__).
inline std::string fuzz_corpus_dir(const std::string& test_source) {
    const std::string file = test_source_file(test_source);
    return file.substr(0, file.rfind("/tests/")) + "/fuzz/corpus";
}
