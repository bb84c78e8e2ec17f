#include "file_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "board.h"
#include "dr_log.h"

namespace {

int write_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t w = bsp_write(fd, p, len);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return -1;
        }
        p += w;
        len -= (size_t)w;
    }
    return 0;
}

std::atomic<unsigned> g_tmp_seq{0};

// Creates a fresh temporary file beside `path` (same folder, so the rename is atomic).
int open_temp_beside(const char* path, mode_t mode, std::string* tmp) {
    for (int tries = 0; tries < 100; ++tries) {
        char suffix[48];
        snprintf(suffix, sizeof suffix, ".tmp%d_%u", (int)getpid(), g_tmp_seq++);
        *tmp = std::string(path) + suffix;
        int fd = bsp_open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            fchmod(fd, mode);  // the umask must not widen or narrow the intended mode
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

std::string folder_of(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return ".";
    return slash == path ? std::string("/") : std::string(path, (size_t)(slash - path));
}

// Flushes and renames a finished temporary file over its target; removes it on failure. 0 only
// once the folder holds the new name: until then a power cut may bring the old content back, so a
// caller that goes on (removing another copy) could be left with neither. FILE_RENAMED_UNSYNCED
// when the rename went through and only the folder's flush failed: the target is the new file.
int commit_temp(int fd, const std::string& tmp, const char* path) {
    int rc = 0;
    if (bsp_fsync(fd) != 0) rc = -1;  // the data is on the card before the name points at it
    if (bsp_close(fd) != 0) rc = -1;
    if (rc == 0) {
        const int renamed = file_rename_durable(tmp.c_str(), path);
        if (renamed >= 0) return renamed == 0 ? 0 : FILE_RENAMED_UNSYNCED;
    }
    const int err = errno;
    bsp_unlink(tmp.c_str());
    errno = err;
    return -1;
}

void abort_temp(int fd, const std::string& tmp) {
    bsp_close(fd);
    bsp_unlink(tmp.c_str());
}

// Copies what `in` holds (at most `max` bytes, else EFBIG) to dst through a temporary file; the
// old dst stays whole until the rename. `in` is closed.
int copy_fd_through_temp(int in, const char* dst, size_t max) {
    std::string tmp;
    int out = open_temp_beside(dst, 0600, &tmp);
    if (out < 0) {
        bsp_close(in);
        return -1;
    }
    std::vector<char> buf(8192);
    size_t total = 0;
    for (;;) {
        ssize_t r = bsp_read(in, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r > 0 && (total += (size_t)r) > max) {
            r = -1;
            errno = EFBIG;  // grew past its bound while copied
        }
        if (r < 0) {
            const int err = errno;
            bsp_close(in);
            abort_temp(out, tmp);
            errno = err;
            return -1;
        }
        if (r == 0) break;
        if (write_all(out, buf.data(), (size_t)r) != 0) {
            bsp_close(in);
            abort_temp(out, tmp);
            return -1;
        }
    }
    bsp_close(in);
    return commit_temp(out, tmp, dst);
}

int copy_through_temp(const char* src, const char* dst) {
    int in = bsp_open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    return copy_fd_through_temp(in, dst, SIZE_MAX);
}

// One line as fgets(buf, limit) would return it: at most limit - 1 bytes, ending after '\n'.
bool next_line(const std::string& text, size_t* pos, size_t limit, std::string* line) {
    if (*pos >= text.size()) return false;
    size_t start = *pos;
    size_t end = start;
    while (end < text.size() && end - start < limit - 1) {
        if (text[end++] == '\n') break;
    }
    *line = text.substr(start, end - start);
    *pos = end;
    return true;
}

// True when the piece that starts at `start` begins a line. The rest of a line longer than the
// read limit comes as further pieces: those are part of that line, never a line of their own.
bool starts_line(const std::string& text, size_t start) {
    return start == 0 || text[start - 1] == '\n';
}

// Where the line that starts at `start` ends, its line end included.
size_t line_end(const std::string& text, size_t start) {
    size_t lf = text.find('\n', start);
    return lf == std::string::npos ? text.size() : lf + 1;
}

bool has_section_marks(const std::string& line) {
    return line.find('[') != std::string::npos && line.find(']') != std::string::npos;
}

// Moves *pos past the line that starts with "[section]"; false when no line does.
bool seek_section(const std::string& text, size_t* pos, size_t limit, const char* section) {
    char header[128];
    snprintf(header, sizeof header, "[%s]", section);
    size_t header_len = strlen(section) + 2;
    std::string line;
    for (;;) {
        size_t start = *pos;
        if (!next_line(text, pos, limit, &line)) break;
        if (starts_line(text, start) && strncmp(line.c_str(), header, header_len) == 0) return true;
    }
    return false;
}

bool has_line_break(const char* s) {
    return s && (strchr(s, '\r') || strchr(s, '\n'));
}

// The n-th element of a strtok-like split of `line` at any of `delims` (empty fields skipped).
std::vector<std::string> split_tokens(const std::string& line, const char* delims) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && strchr(delims, line[i])) ++i;
        if (i >= line.size()) break;
        size_t j = i;
        while (j < line.size() && !strchr(delims, line[j])) ++j;
        out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

// ---- comparison and copies ----------------------------------------------------------------

int CompareFile(const char* a, const char* b) {
    if (!a || !b) return 1;
    int fa = bsp_open(a, O_RDONLY | O_CLOEXEC);
    if (fa < 0) return 1;
    int fb = bsp_open(b, O_RDONLY | O_CLOEXEC);
    if (fb < 0) {
        bsp_close(fa);
        return 1;
    }
    struct stat sa, sb;
    if (fstat(fa, &sa) != 0 || fstat(fb, &sb) != 0) {
        bool first = fstat(fa, &sa) != 0;
        LOG_D("Failed to get stat %s - %s\n", first ? a : b, strerror(errno));
        bsp_close(fa);
        bsp_close(fb);
        return -2;
    }
    int result = 0;
    if (sa.st_size != sb.st_size) {
        result = 1;
    } else {
        size_t chunk = (size_t)sa.st_size < 8192 ? (size_t)sa.st_size : 8192;
        if (chunk == 0) chunk = 1;
        std::vector<char> ba(chunk), bb(chunk);
        for (;;) {
            ssize_t ra = bsp_read(fa, ba.data(), chunk);
            ssize_t rb = bsp_read(fb, bb.data(), chunk);
            if (ra != rb || ra < 0 || memcmp(ba.data(), bb.data(), (size_t)ra) != 0) {
                result = 1;
                break;
            }
            if (ra == 0) break;
        }
    }
    LOG_D("%s: %s %s\n", result == 0 ? "SAME" : "DIFF", a, b);
    bsp_close(fa);
    bsp_close(fb);
    return result;
}

int copyFile(const char* src, const char* dst) {
    if (!src || !dst) return -1;
    if (CompareFile(src, dst) == 0) return 0;
    return copyFile2(src, dst);
}

int copyFile2(const char* src, const char* dst) {
    if (!src || !dst) return -1;
    if (!file_exists(src)) return -1;
    if (copy_through_temp(src, dst) != 0) return -1;
    LOG_D("CopyFile : %s -> %s\n", src, dst);
    return 0;
}

int copy_regular_file(const char* src, const char* dst, size_t max) {
    if (!src || !dst) {
        errno = EINVAL;
        return -1;
    }
    // One descriptor for the check and the copy, so the name cannot be swapped in between; no
    // wait on a FIFO's writer.
    int in = bsp_open(src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return -1;
    struct stat st;
    int err = 0;
    if (fstat(in, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (st.st_size < 0 || (unsigned long long)st.st_size > max)
        err = EFBIG;
    if (err) {
        bsp_close(in);
        errno = err;
        return -1;
    }
    const int rc = copy_fd_through_temp(in, dst, max);
    if (rc < 0) return -1;
    LOG_D("CopyFile : %s -> %s\n", src, dst);
    return rc;
}

// ---- private-profile INI access -------------------------------------------------------------

int WritePrivateProfile(const char* section, const char* key, const char* value, const char* path) {
    if (!section || !key || !value || !path || !*key) return -1;
    // A line break in a name or value would inject further keys or groups into the file.
    if (has_line_break(section) || has_line_break(key) || has_line_break(value) || strchr(key, '=')) {
        LOG_D("refused profile entry with a line break or '=' in its key\n");
        return -1;
    }
    std::string text;
    if (file_exists(path)) {
        if (file_read_all(path, &text) != 0) return -1;
    }
    const size_t limit = 100;
    char header[128];
    int h = snprintf(header, sizeof header, "[%s]", section);
    char entry[512];
    int n = snprintf(entry, sizeof entry, "%s=%s\r\n", key, value);
    if (h < 0 || (size_t)h >= sizeof header || n < 0 || (size_t)n >= sizeof entry) return -1;

    size_t pos = 0;
    std::string line;
    std::string result;
    if (!seek_section(text, &pos, limit, section)) {
        result = text;
        if (!text.empty()) result += "\r\n";  // the file had lines
        result += header;
        result += "\r\n";
        result += entry;
    } else {
        size_t insert_at = text.size();
        size_t resume_at = text.size();
        size_t key_len = strlen(key);
        for (;;) {
            size_t line_start = pos;
            if (!next_line(text, &pos, limit, &line)) break;
            // Taking the tail of a long line for the key or a header would cut that line in two.
            if (!starts_line(text, line_start)) continue;
            size_t sep = line.find('=');
            if (sep == std::string::npos) sep = line.find(':');
            if (line.find(key) != std::string::npos && sep != std::string::npos) {
                // The whole name before the separator must be the key: "A=..." is not key "ABC".
                if (sep == key_len && line.compare(0, sep, key) == 0) {
                    insert_at = line_start;
                    resume_at = line_end(text, line_start);  // the old value goes whole, however long
                    break;
                }
                continue;
            }
            if (has_section_marks(line) || line == "\n") {
                insert_at = line_start;
                resume_at = line_start;
                break;
            }
        }
        std::string head = text.substr(0, insert_at);
        // Appending after a last line without a line end must not glue the entry onto it.
        if (insert_at == text.size() && !head.empty() && head.back() != '\n') head += "\r\n";
        result = head + entry + text.substr(resume_at);
    }
    return file_write_atomic(path, result.data(), result.size(), 0600) == 0 ? 0 : -1;
}

int WritePrivateProfileString(const char* section, const char* key, const char* value, const char* path) {
    return WritePrivateProfile(section, key, value, path);
}

int WritePrivateProfileInt(const char* section, const char* key, int value, const char* path) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return WritePrivateProfile(section, key, text, path);
}

int WritePrivateProfileIntNoLock(const char* section, const char* key, int value, const char* path) {
    return WritePrivateProfileInt(section, key, value, path);
}

int GetPrivateProfileInt2(const char* section, const char* key, int def, const char* path) {
    int result = def;
    if (!key || !path) return def;
    std::string text;
    if (file_read_all(path, &text) != 0) return def;
    const size_t limit = 100;
    size_t pos = 0;
    std::string line;
    if (section && *section) {
        if (!seek_section(text, &pos, limit, section)) return def;
    }
    bool seen = false;
    for (;;) {
        size_t line_start = pos;
        if (!next_line(text, &pos, limit, &line)) break;
        if (!starts_line(text, line_start)) continue;  // the tail of a long line
        if (line.find(key) != std::string::npos) {
            seen = true;
            std::vector<std::string> parts = split_tokens(line, "=:");
            if (!parts.empty() && parts[0] == key) {
                if (parts.size() > 1) {
                    int v = atoi(parts[1].c_str());
                    if (v != 0 || parts[1].find('0') != std::string::npos)
                        result = v;
                    else
                        LOG_D("atoi fail checked, use default value(%d)\n", def);
                }
                break;
            }
        }
        if (has_section_marks(line)) break;
    }
    if (!seen) LOG_D("\t\tconfig %s is not found..\n", key);
    return result;
}

int GetPrivateProfileInt(const char* section, const char* key, int def, const char* path) {
    return GetPrivateProfileInt2(section, key, def, path);
}

namespace {
int set_out(char* out, int size, const char* text) {
    if (!out || size <= 0) return 0;
    snprintf(out, (size_t)size, "%s", text ? text : "");
    return (int)strlen(out);
}
}  // namespace

int GetPrivateProfileString2(const char* section, const char* key, const char* def, char* out, int size,
                             const char* path) {
    if (!section || !key || !path || !out || size <= 0) return -1;
    std::string text;
    if (file_read_all(path, &text) != 0) return -1;
    out[0] = '\0';
    const size_t limit = 1024;
    size_t pos = 0;
    std::string line;
    if (!seek_section(text, &pos, limit, section)) return set_out(out, size, def);
    for (;;) {
        size_t line_start = pos;
        if (!next_line(text, &pos, limit, &line)) break;
        if (!starts_line(text, line_start)) continue;  // the tail of a long line
        if (line.find(key) != std::string::npos) {
            size_t eq = line.find('=');
            std::string name = line.substr(0, eq);
            if (name == key) {
                // The value is everything after the first '=' (values may hold '=' themselves).
                std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
                if (value.empty()) return set_out(out, size, def);
                return set_out(out, size, value.c_str());
            }
        }
        if (has_section_marks(line)) return set_out(out, size, def);
    }
    if (out[0] == '\0' && def && *def) set_out(out, size, def);
    return (int)strlen(out);
}

int GetPrivateProfileString(const char* section, const char* key, const char* def, char* out, int size,
                            const char* path) {
    int rc = GetPrivateProfileString2(section, key, def, out, size, path);
    if (rc >= 0 && out && out[0]) {
        size_t len = strlen(out);
        if (out[len - 1] == '\r' || out[len - 1] == '\n') {
            out[--len] = '\0';
            if (len >= 1 && (out[len - 1] == '\r' || out[len - 1] == '\n')) out[len - 1] = '\0';
        }
    }
    return rc;
}

int initPrivateProfile() {
    return 1;
}
void cleanPrivateProfile() {}

int ResetUpgradeFile(const char* path) {
    WritePrivateProfileInt("UPGRADE", "burnin", 0, path);
    WritePrivateProfileInt("UPGRADE", "default_linux", 0, path);
    WritePrivateProfileInt("UPGRADE", "linux", 0, path);
    return 0;
}

int CheckResetButton() {
    return 0;
}

int GetSDSizeK() {
    dr_log_printf("%s()\n", __func__);
    FILE* fp = bsp_fopen("/proc/partitions", "r");
    if (!fp) {
        dr_log_printf("cannot open /proc/partitions, 512KB is used\n");
        return 524288;
    }
    int size = 0;
    char major[32], minor[32], blocks[32], name[32];
    while (fscanf(fp, "%31s %31s %31s %31s", major, minor, blocks, name) == 4) {
        if (atoi(major) == 254 && atoi(minor) == 1 && strstr(name, "mmcblk0p1")) {
            size = atoi(blocks);
            break;
        }
    }
    fclose(fp);
    dr_log_printf("~%s() return %d\n", __func__, size);
    return size;
}

// ---- shared file operations -----------------------------------------------------------------

int file_exists(const char* path) {
    struct stat st;
    return path && *path && bsp_stat(path, &st) == 0 ? 1 : 0;
}

int dir_exists(const char* path) {
    struct stat st;
    return path && *path && bsp_stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int file_read_all(const char* path, std::string* out, size_t max) {
    if (!path || !out) return -1;
    int fd = bsp_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t r = bsp_read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            bsp_close(fd);
            return -1;
        }
        if (r == 0) break;
        if ((size_t)r > max - out->size()) {
            // Too large to hold: a part of the file would be lost by whoever rewrites it.
            bsp_close(fd);
            out->clear();
            errno = EFBIG;
            return -1;
        }
        out->append(buf, (size_t)r);
    }
    bsp_close(fd);
    return 0;
}

int file_write_atomic(const char* path, const void* data, size_t len, mode_t mode) {
    if (!path || !*path) return -1;
    std::string tmp;
    int fd = open_temp_beside(path, mode, &tmp);
    if (fd < 0) return -1;
    if (len > 0 && write_all(fd, data, len) != 0) {
        abort_temp(fd, tmp);
        return -1;
    }
    return commit_temp(fd, tmp, path);
}

int file_sync_folder(const char* folder) {
    if (!folder || !*folder) return -1;
    const int fd = bsp_open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int rc = bsp_fsync(fd);
    const int err = errno;
    bsp_close(fd);
    errno = err;
    return rc == 0 ? 0 : -1;
}

int file_rename_durable(const char* from, const char* to, int flags) {
    if (!from || !*from || !to || !*to) {
        errno = EINVAL;
        return -1;
    }
    const int rc = (flags & FILE_RENAME_NOREPLACE) ? bsp_rename_noreplace(from, to) : bsp_rename(from, to);
    if (rc != 0) return -1;
    // The new name first: once it is on the card the file is never without a name.
    const std::string to_folder = folder_of(to);
    const std::string from_folder = folder_of(from);
    const char* failed = nullptr;
    if (file_sync_folder(to_folder.c_str()) != 0)
        failed = to_folder.c_str();
    else if (from_folder != to_folder && file_sync_folder(from_folder.c_str()) != 0)
        failed = from_folder.c_str();
    if (!failed) return 0;
    const int err = errno;
    LOG_E("%s renamed to %s, but folder %s not flushed (%s)\n", from, to, failed, strerror(err));
    errno = err;
    return FILE_RENAMED_UNSYNCED;
}

int file_unlink(const char* path) {
    if (!path || !*path) return -1;
    return bsp_unlink(path);
}

int file_list_dir(const char* path, std::vector<std::string>* out) {
    if (!path || !out) return -1;
    DIR* dir = bsp_opendir(path);
    if (!dir) return -1;
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        out->push_back(std::string(path) + "/" + e->d_name);
    }
    closedir(dir);
    return 0;
}

int file_remove_tree(const char* path) {
    if (!path || !*path) return -1;
    struct stat st;
    if (bsp_lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode)) return bsp_unlink(path);
    int rc = 0;
    std::vector<std::string> children;
    if (file_list_dir(path, &children) != 0) return -1;
    for (const std::string& child : children) {
        if (file_remove_tree(child.c_str()) != 0) rc = -1;
    }
    if (bsp_rmdir(path) != 0) rc = -1;
    return rc;
}

int file_chmod_tree(const char* path, mode_t dir_mode, mode_t file_mode) {
    if (!path || !*path) return -1;
    struct stat st;
    if (bsp_lstat(path, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) return 0;  // never change what a link points at
    if (!S_ISDIR(st.st_mode)) return bsp_chmod(path, file_mode);
    int rc = bsp_chmod(path, dir_mode);
    std::vector<std::string> children;
    if (file_list_dir(path, &children) != 0) return -1;
    for (const std::string& child : children) {
        if (file_chmod_tree(child.c_str(), dir_mode, file_mode) != 0) rc = -1;
    }
    return rc;
}

int file_mkdir(const char* path, mode_t mode) {
    if (!path || !*path) return -1;
    if (bsp_mkdir(path, mode) != 0) return -1;
    bsp_chmod(path, mode);  // the umask must not narrow the intended mode
    return 0;
}

int file_mkdirs(const char* path) {
    if (!path || !*path) return -1;
    const std::string p = path;
    for (size_t at = p.find('/', 1);; at = p.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? p : p.substr(0, at);
        if (bsp_mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            LOG_E("mkdir %s fail, %d\n", part.c_str(), errno);
            return -1;
        }
        if (at == std::string::npos) break;
    }
    return 0;
}

int file_remove_any(const char* path) {
    struct stat st;
    if (!path || bsp_lstat(path, &st) != 0) return 0;
    return S_ISDIR(st.st_mode) ? file_remove_tree(path) : file_unlink(path);
}

int file_relink(const char* target, const char* link) {
    file_remove_any(link);
    if (bsp_symlink(target, link) != 0) {
        LOG_E("symlink %s fail, %d\n", link, errno);
        return -1;
    }
    return 0;
}
