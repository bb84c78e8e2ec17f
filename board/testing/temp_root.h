// A fresh DR_ROOT for one test: created in the constructor, removed in the destructor.
#pragma once

#include <string>

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& dir() const { return m_dir; }
    // Host path of a logical path under this root.
    std::string host(const std::string& logical) const { return m_dir + logical; }
    // Writes a file at a logical path, creating its folders.
    void write(const std::string& logical, const std::string& content, int mode = 0644) const;
    // Whole content of the file at a logical path ("" when missing).
    std::string read(const std::string& logical) const;
    bool exists(const std::string& logical) const;
    void mkdirs(const std::string& logical) const;
    // Installs an executable stand-in program DR_ROOT/sbin/<name> with the given shell body.
    void stand_in(const std::string& name, const std::string& script_body) const;

private:
    std::string m_dir;
    std::string m_old_env;
    bool m_had_env = false;
};
