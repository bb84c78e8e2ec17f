#include "temp_root.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "board.h"

namespace fs = std::filesystem;

TempRoot::TempRoot() {
    char tmpl[] = "/tmp/dr_test_XXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    m_dir = d;
    for (const char* sub : {"/dev", "/tmp", "/mnt", "/proc", "/sys", "/opt/app", "/sbin"})
        fs::create_directories(m_dir + sub);
    // A board root as `board-sim prepare` makes one: the programs refuse a folder without it.
    std::ofstream(m_dir + "/" + BOARD_SIM_ROOT_MARK) << "a test board root\n";
    const char* old = getenv("DR_ROOT");
    m_had_env = old != nullptr;
    if (old) m_old_env = old;
    setenv("DR_ROOT", m_dir.c_str(), 1);
    board_set_root(m_dir.c_str());
}

TempRoot::~TempRoot() {
    if (m_had_env)
        setenv("DR_ROOT", m_old_env.c_str(), 1);
    else
        unsetenv("DR_ROOT");
    board_set_root(nullptr);
    std::error_code ec;
    fs::remove_all(m_dir, ec);
}

void TempRoot::write(const std::string& logical, const std::string& content, int mode) const {
    fs::path p = host(logical);
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    f.close();
    chmod(p.c_str(), (mode_t)mode);
}

std::string TempRoot::read(const std::string& logical) const {
    std::ifstream f(host(logical), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool TempRoot::exists(const std::string& logical) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(host(logical), ec));
}

void TempRoot::mkdirs(const std::string& logical) const { fs::create_directories(host(logical)); }

void TempRoot::stand_in(const std::string& name, const std::string& script_body) const {
    write("/sbin/" + name, "#!/bin/sh\n" + script_body + "\n", 0755);
}
