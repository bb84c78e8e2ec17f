#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "board.h"
#include "sim_card.h"
#include "sim_fault_hooks.h"

namespace {
std::mutex g_root_mutex;
std::string* g_root = nullptr;  // leaked on purpose: static destructors may still log paths
bool g_root_set = false;
// The root as a plain string for a forked child, which may take no lock and allocate nothing.
// A root too long for it leaves it empty, and bsp_execv then refuses absolute paths.
char g_root_for_exec[4096];
std::atomic<bool> g_root_published{false};

void publish_root_locked() {
    size_t n = g_root->size();
    if (n >= sizeof g_root_for_exec) n = 0;
    memcpy(g_root_for_exec, g_root->c_str(), n);
    g_root_for_exec[n] = 0;
    g_root_published.store(n > 0 || g_root->empty());
}

// True when the ".." components of an absolute path climb above its root.
bool climbs_above_root(const char* p) {
    int depth = 0;
    while (*p) {
        while (*p == '/') p++;
        const char* s = p;
        while (*p && *p != '/') p++;
        size_t n = (size_t)(p - s);
        if (n == 2 && s[0] == '.' && s[1] == '.') {
            if (--depth < 0) return true;
        } else if (n > 0 && !(n == 1 && s[0] == '.')) {
            depth++;
        }
    }
    return false;
}
}  // namespace

const std::string& board_root() {
    std::lock_guard<std::mutex> lock(g_root_mutex);
    if (!g_root) g_root = new std::string;
    if (!g_root_set) {
        const char* env = getenv("DR_ROOT");
        *g_root = env ? env : "";
        while (g_root->size() > 1 && g_root->back() == '/') g_root->pop_back();
        g_root_set = true;
        publish_root_locked();
    }
    return *g_root;
}

void board_set_root(const char* root) {
    std::lock_guard<std::mutex> lock(g_root_mutex);
    if (!g_root) g_root = new std::string;
    if (root) {
        *g_root = root;
        while (g_root->size() > 1 && g_root->back() == '/') g_root->pop_back();
        g_root_set = true;
        publish_root_locked();
    } else {
        g_root_set = false;
    }
}

bool board_root_is_host_root() {
    const std::string& root = board_root();
    if (root.empty()) return true;
    char real[PATH_MAX];
    return realpath(root.c_str(), real) && strcmp(real, "/") == 0;
}

int board_check_root(const char* program) {
#ifdef DR_BOARD_SIM
    if (board_root().empty()) {
        fprintf(stderr, "%s: DR_ROOT is not set; refusing to run against the host's own /dev, /mnt and /tmp\n",
                program ? program : "program");
        return -1;
    }
    // DR_ROOT=/ (say "$UNSET_VAR/") would map every path, and the stand-ins, onto the host itself.
    if (board_root_is_host_root()) {
        fprintf(stderr, "%s: DR_ROOT names the host's own root; refusing to run\n", program ? program : "program");
        return -1;
    }
    const std::string& root = board_root();
    const char* name = program ? program : "program";
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr,
                "%s: DR_ROOT=%s is not an existing folder; make a board root first "
                "(sim/board_sim.py prepare <root> --peer <net_peer>, or scripts/run-sim.sh)\n",
                name, root.c_str());
        return -1;
    }
    // The fault layer knows a card's files by the paths the kernel gives for open descriptors
    // (links resolved): under a root named through a link, or by a relative path, no file would
    // be a card's, and power cuts and card faults would silently miss them.
    char real[PATH_MAX];
    if (!realpath(root.c_str(), real) || root != real) {
        fprintf(stderr,
                "%s: DR_ROOT=%s is not the folder's own path (it is %s): a root reached through a link "
                "or a relative path hides the cards from the board layer; refusing to run\n",
                name, root.c_str(), realpath(root.c_str(), real) ? real : "unresolvable");
        return -1;
    }
    // Any other folder is refused too: the programs clear and write folders under the root.
    std::string mark = root + "/" + BOARD_SIM_ROOT_MARK;
    if (lstat(mark.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr,
                "%s: DR_ROOT=%s is not a board root (no %s, which `board-sim prepare` writes); "
                "refusing to run so that nothing in it is changed\n",
                name, root.c_str(), BOARD_SIM_ROOT_MARK);
        return -1;
    }
    // A root with simulated card slots (board-sim's) may fail a card while the program runs.
    const std::string cards = root + "/sim/card";
    if (stat(cards.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) sim_card_fault_watch_start();
#else
    (void)program;
#endif
    return 0;
}

// Logical paths are absolute board paths. A relative path is left relative (it names a
// file of the working directory on both sides). ".." components that would climb above the
// root are refused so that no logical path reaches outside DR_ROOT.
std::string board_path(const char* logical) {
    if (!logical) return std::string();
    const std::string& root = board_root();
    if (root.empty() || logical[0] != '/') return logical;
    if (climbs_above_root(logical)) return std::string();
    return root + logical;
}

namespace {
// Pushes the names of `path` so that its first name is taken first ("" and "." dropped).
void push_names(std::vector<std::string>* todo, const std::string& path) {
    const size_t first = todo->size();
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (end > at && !(end - at == 1 && path[at] == '.')) todo->push_back(path.substr(at, end - at));
        at = end + 1;
    }
    std::reverse(todo->begin() + (long)first, todo->end());
}
}  // namespace

std::string board_resolved_host(const std::string& host, bool follow_last) {
    const std::string& root = board_root();
    // Under the root ".." stops at the root and a link's absolute target is a board path, as
    // the board itself resolves it; one that already names the root is taken as the host's.
    std::string base;
    if (!root.empty() && host.size() > root.size() && host.compare(0, root.size(), root) == 0 &&
        host[root.size()] == '/')
        base = root;
    else if (host.empty() || host[0] != '/')
        return host;
    std::vector<std::string> todo;
    push_names(&todo, host.substr(base.size()));
    std::string out = base;
    bool missing = false;  // past a name that does not exist nothing more is a link
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.back());
        todo.pop_back();
        if (name == "..") {
            if (out.size() > base.size()) out.resize(out.rfind('/'));
            continue;
        }
        std::string next = out + "/" + name;
        struct stat st;
        bool link = false;
        if (!missing && (follow_last || !todo.empty())) {
            if (lstat(next.c_str(), &st) != 0)
                missing = true;
            else
                link = S_ISLNK(st.st_mode);
        }
        if (!link) {
            out = std::move(next);
            continue;
        }
        char target[PATH_MAX];
        const ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
        if (n <= 0 || ++links > 40) return host;  // as the kernel gives up (ELOOP)
        std::string t(target, (size_t)n);
        if (t[0] == '/') {
            out = base;
            if (!base.empty() && t.compare(0, base.size(), base) == 0 &&
                (t.size() == base.size() || t[base.size()] == '/'))
                t.erase(0, base.size());
        }
        push_names(&todo, t);
    }
    return out.empty() ? "/" : out;
}

#define MAPPED_OR_FAIL(var, path, fail)   \
    std::string var = board_path(path);   \
    if (path && var.empty()) {            \
        errno = EACCES;                   \
        return fail;                      \
    }

namespace {
// Descriptors behind the layer's writing streams (fileno() of a cookie stream is -1), so that a
// writer can sync what it wrote.
std::mutex g_stream_mutex;
std::unordered_map<FILE*, int> g_stream_fds;

// Streams that write go through the layer's descriptor calls, so that their bytes are counted
// and cut like any other write to a file.
ssize_t stream_read(void* cookie, char* buf, size_t len) {
    return bsp_read(*static_cast<int*>(cookie), buf, len);
}
ssize_t stream_write(void* cookie, const char* buf, size_t len) {
    // A stream takes a short count as an error; a write cut part way is one.
    size_t done = 0;
    while (done < len) {
        ssize_t w = bsp_write(*static_cast<int*>(cookie), buf + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return done ? (ssize_t)done : -1;
        done += (size_t)w;
    }
    return (ssize_t)done;
}
int stream_seek(void* cookie, off64_t* offset, int whence) {
    off64_t r = lseek64(*static_cast<int*>(cookie), *offset, whence);
    if (r < 0) return -1;
    *offset = r;
    return 0;
}
int stream_close(void* cookie) {
    int fd = *static_cast<int*>(cookie);
    delete static_cast<int*>(cookie);
    {
        std::lock_guard<std::mutex> lock(g_stream_mutex);
        for (auto it = g_stream_fds.begin(); it != g_stream_fds.end(); ++it) {
            if (it->second == fd) {
                g_stream_fds.erase(it);
                break;
            }
        }
    }
    return bsp_close(fd);
}

// A reading stream on a path with a failing read armed (the test side): its reads go through
// the fault layer, which fails them as armed.
struct ReadCookie {
    int fd;
    std::string host;
};
ssize_t faulty_read(void* cookie, char* buf, size_t len) {
    auto* c = static_cast<ReadCookie*>(cookie);
    return sim_fault_read(c->host, c->fd, buf, len);
}
int faulty_seek(void* cookie, off64_t* offset, int whence) {
    off64_t r = lseek64(static_cast<ReadCookie*>(cookie)->fd, *offset, whence);
    if (r < 0) return -1;
    *offset = r;
    return 0;
}
int faulty_close(void* cookie) {
    auto* c = static_cast<ReadCookie*>(cookie);
    const int r = ::close(c->fd);
    delete c;
    return r;
}
FILE* open_faulty_reader(const std::string& host, const char* mode) {
    const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    cookie_io_functions_t io = {faulty_read, nullptr, faulty_seek, faulty_close};
    auto* c = new ReadCookie{fd, host};
    FILE* f = fopencookie(c, mode, io);
    if (!f) {
        const int e = errno;
        ::close(fd);
        delete c;
        errno = e;
    }
    return f;
}

// open(2) flags of an fopen mode; false for a mode that does not write.
bool writing_flags(const char* mode, int* flags) {
    const bool plus = strchr(mode, '+') != nullptr;
    int f;
    switch (mode[0]) {
    case 'r':
        if (!plus) return false;
        f = O_RDWR;
        break;
    case 'w':
        f = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        break;
    case 'a':
        f = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    default:
        return false;
    }
    if (strchr(mode, 'e')) f |= O_CLOEXEC;
    if (strchr(mode, 'x')) f |= O_EXCL;
    *flags = f;
    return true;
}
}  // namespace

FILE* bsp_fdopen(int fd, const char* mode) {
    if (fd < 0 || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    int flags;
    if (!writing_flags(mode, &flags)) return fdopen(fd, mode);
    cookie_io_functions_t io = {stream_read, stream_write, stream_seek, stream_close};
    int* cookie = new int(fd);
    FILE* f = fopencookie(cookie, mode, io);
    if (!f) {
        delete cookie;
        return nullptr;
    }
    if (mode[0] == 'a') fseeko(f, 0, SEEK_END);
    std::lock_guard<std::mutex> lock(g_stream_mutex);
    g_stream_fds[f] = fd;
    return f;
}

int bsp_stream_fd(FILE* f) {
    if (!f) return -1;
    {
        std::lock_guard<std::mutex> lock(g_stream_mutex);
        auto it = g_stream_fds.find(f);
        if (it != g_stream_fds.end()) return it->second;
    }
    return fileno(f);
}

int bsp_fsync_stream(FILE* f) {
    if (!f || fflush(f) != 0) return -1;
    return bsp_fsync(bsp_stream_fd(f));
}

FILE* bsp_fopen(const char* path, const char* mode) {
    MAPPED_OR_FAIL(p, path, nullptr);
    int flags;
    if (!path || !mode || !writing_flags(mode, &flags)) {
        if (sim_fault_active()) {
            if (sim_fault_open_refused(p)) return nullptr;
            if (path && mode && sim_fault_reads_armed(p)) return open_faulty_reader(p, mode);
        }
        return fopen(p.c_str(), mode);
    }
    const int fd = bsp_open(path, flags, 0666);
    if (fd < 0) return nullptr;
    FILE* f = bsp_fdopen(fd, mode);
    if (!f) {
        int e = errno;
        bsp_close(fd);
        errno = e;
    }
    return f;
}
DIR* bsp_opendir(const char* path) {
    MAPPED_OR_FAIL(p, path, nullptr);
    return opendir(p.c_str());
}
int bsp_scandir(const char* path, struct dirent*** names, int (*filter)(const struct dirent*),
                int (*compar)(const struct dirent**, const struct dirent**)) {
    MAPPED_OR_FAIL(p, path, -1);
    return scandir(p.c_str(), names, filter, compar);
}
int bsp_stat(const char* path, struct stat* st) {
    MAPPED_OR_FAIL(p, path, -1);
    return stat(p.c_str(), st);
}
int bsp_lstat(const char* path, struct stat* st) {
    MAPPED_OR_FAIL(p, path, -1);
    return lstat(p.c_str(), st);
}
int bsp_access(const char* path, int mode) {
    MAPPED_OR_FAIL(p, path, -1);
    return access(p.c_str(), mode);
}
int bsp_mkdir(const char* path, mode_t mode) {
    MAPPED_OR_FAIL(p, path, -1);
    if (sim_fault_active() && sim_fault_mkdir(p) != 0) return -1;
    return mkdir(p.c_str(), mode);
}
int bsp_rmdir(const char* path) {
    MAPPED_OR_FAIL(p, path, -1);
    if (sim_fault_active() && sim_fault_path_change(p, "rmdir") != 0) return -1;
    return rmdir(p.c_str());
}
int bsp_unlink(const char* path) {
    MAPPED_OR_FAIL(p, path, -1);
    if (sim_fault_active()) return sim_fault_unlink(p);
    return unlink(p.c_str());
}
int bsp_rename(const char* from, const char* to) {
    MAPPED_OR_FAIL(a, from, -1);
    MAPPED_OR_FAIL(b, to, -1);
    if (sim_fault_active()) return sim_fault_rename(a, b);
    return rename(a.c_str(), b.c_str());
}
int bsp_rename_noreplace(const char* from, const char* to) {
    // FAT cards have no hard links and older board kernels no no-replace rename: the name is
    // checked first, which holds because each caller is the only writer of its names.
    struct stat st;
    if (bsp_lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT) return -1;  // a failing card: the name may well be taken
    return bsp_rename(from, to);
}
int bsp_statfs(const char* path, struct statfs* st) {
    MAPPED_OR_FAIL(p, path, -1);
#ifdef DR_BOARD_SIM
    if (sim_card_statfs(path, st)) return 0;  // a mounted card slot answers from its geometry
    // So does a folder reached through a link to a card (the network programs' /tmp/network).
    const std::string real = board_resolved_host(p, true);
    const std::string& root = board_root();
    if (real != p && (root.empty() || real.compare(0, root.size(), root) == 0) &&
        sim_card_statfs(real.c_str() + root.size(), st))
        return 0;
#endif
    return statfs(p.c_str(), st);
}
ssize_t bsp_readlink(const char* path, char* buf, size_t len) {
    MAPPED_OR_FAIL(p, path, -1);
    return readlink(p.c_str(), buf, len);
}
int bsp_chmod(const char* path, mode_t mode) {
    MAPPED_OR_FAIL(p, path, -1);
    if (sim_fault_active() && sim_fault_path_change(p, "chmod") != 0) return -1;
    return chmod(p.c_str(), mode);
}
int bsp_symlink(const char* target, const char* linkpath) {
    MAPPED_OR_FAIL(p, linkpath, -1);
    if (sim_fault_active() && sim_fault_path_change(p, "symlink") != 0) return -1;
    return symlink(target, p.c_str());
}
int bsp_truncate(const char* path, off_t len) {
    MAPPED_OR_FAIL(p, path, -1);
    if (sim_fault_active()) return sim_fault_truncate(p, len);
    return truncate(p.c_str(), len);
}
// Called in a forked child of a threaded program: no lock, no allocation. The root was
// published when the parent first mapped a path (board_check_root at start does).
int bsp_execv(const char* path, char* const argv[]) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
#ifndef DR_BOARD_SIM
    return execv(path, argv);
#endif
    if (!g_root_published.load()) {
        errno = EACCES;
        return -1;
    }
    const char* root = g_root_for_exec;
    if (!root[0] || path[0] != '/') return execv(path, argv);
    if (climbs_above_root(path)) {
        errno = EACCES;
        return -1;
    }
    char host[4096];
    size_t a = strlen(root), b = strlen(path);
    if (a + b + 1 > sizeof host) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(host, root, a);
    memcpy(host + a, path, b + 1);
    return execv(host, argv);
}
