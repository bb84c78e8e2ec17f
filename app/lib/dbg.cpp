/*
 * Reports on the running process and its host: backtraces, stack use, mapped address space, CPU
 * use, load and memory. monitor_meminfo refreshes one shared memory snapshot while holding the
 * semaphore from get_sem_dbg, and get_meminfo and get_meminfo2 read that snapshot under the same
 * semaphore, so they return what the last refresh left and read no file themselves. CpuRate works
 * on the difference between two samples and keeps the earlier one under a mutex.
 */
#include "dbg.h"

#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "board.h"
#include "dr_log.h"
#include "gst_buffer.h"
#include "safe_line.h"

namespace {

memStat g_snapshot;  // guarded by sem_dbg

// The first backtrace() loads the unwinder, which allocates; do it before any crash handler
// needs it.
struct BacktraceWarmUp {
    BacktraceWarmUp() {
        void* frame[2];
        backtrace(frame, 2);
    }
} g_backtrace_warm_up;

void sem_take(sem_t* sem) {
    // A signal can end sem_wait with EINTR before the semaphore is taken; waiting again keeps the
    // caller out until it really holds it.
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

// Gives the calling thread's stack as its lowest address, the end it grows towards, and its size.
// The attributes filled in by pthread_getattr_np own memory, so they are destroyed on both
// outcomes of the query.
bool own_stack(void** low, size_t* size) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    int rc = pthread_attr_getstack(&attr, low, size);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

// Reads the first integer of a small status file; `fallback` when it cannot be read.
int read_int_file(const char* path, int fallback) {
    FILE* f = bsp_fopen(path, "r");
    if (!f) return fallback;
    int value = fallback;
    if (fscanf(f, "%d", &value) != 1) value = fallback;
    fclose(f);
    return value;
}

// The number after `name` in a /proc/meminfo line.
int32_t meminfo_value(const char* at, const char* name) {
    // Goes to the first digit behind the name: "Dirty:    52 kB" gives 52, and a line without
    // digits gives 0.
    const char* p = at + strlen(name);
    while (*p && (*p < '0' || *p > '9')) p++;
    return (int32_t)strtol(p, nullptr, 10);
}

// The monitor's line, or "" when dirty and write-back memory are both small.
void meminfo_line(const memStat* s, double gst_percent, long long gst_bytes, char* out, size_t size) {
    out[0] = 0;
    // Both values are in kB, so the monitor stays silent until one of them passes 1000 kB.
    if (s->dirty <= 1000 && s->writeback <= 1000) return;
    // Inactive memory counts as available: a total of 100000 kB with 20000 free and 30000 inactive
    // gives 50000 kB used, 50.00 %.
    double used_kb = (double)s->mem_total - s->mem_free - s->inactive;
    double mem = s->mem_total > 0 ? used_kb * 100.0 / s->mem_total : 0.0;
    snprintf(
        out, size,
        "GST:%3.1f %%(%.1fMB), MEM:%.2f %% (T:%.1fMB,F:%.1fMB,I:%.1fMB,U:%.3fMB), Dirty:%d kB,WriteBack:%d "
        "kB\n",
        gst_percent, gst_bytes / 1048576.0, mem, s->mem_total / 1024.0, s->mem_free / 1024.0,
        s->inactive / 1024.0, used_kb / 1024.0, s->dirty, s->writeback);
}

}  // namespace

const char* GetThreadName2() {
    // One buffer per thread, so threads do not overwrite each other's name; the text lasts until
    // the same thread calls again or ends.
    static thread_local char name[64];
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = 0;
    return name;
}

void dbg_print_trace() {
    void* low = nullptr;
    size_t size = 0;
    own_stack(&low, &size);
    dr_log_printf("STACK DUMP: pid is %ld : name is %s, SP %p[%x], Cur SP(%p)\n", (long)syscall(SYS_gettid),
                  GetThreadName2(), low, (unsigned)size, __builtin_frame_address(0));
    void* frames[20];
    int n = backtrace(frames, 20);
    LOG_I("Obtained %zd stack frames.\n", (ssize_t)n);
    // Straight to the descriptor: no allocation, so this also works from a crash handler.
    if (n > 1) backtrace_symbols_fd(frames + 1, n - 1, STDERR_FILENO);
}

// Builds its heading with SafeLine instead of printf or the log, and hands the frames straight to
// the descriptor. Unlike dbg_print_trace it keeps frame 0 in the list.
void dbg_write_backtrace_safe() {
    void* frames[20];
    const int n = backtrace(frames, 20);
    SafeLine l;
    l.str("Obtained ");
    l.num(n);
    l.str(" stack frames.\n");
    l.flush();
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

int dbg_stack_used_percent(uintptr_t low, size_t size, uintptr_t sp) {
    if (size == 0 || sp < low || sp > low + size) return 0;
    // The stack grows down, so the used part reaches from the top (low + size) to sp: low 1000,
    // size 1000 and sp 1250 give 750 used bytes, 75 %. An sp outside the stack gives 0.
    return (int)((low + size - sp) * 100 / size);
}

void check_stack() {
    void* low = nullptr;
    size_t size = 0;
    if (!own_stack(&low, &size)) return;
    // The address of the current frame serves as the stack pointer, so the figure covers the
    // callers down to here, not deeper calls made earlier.
    int used = dbg_stack_used_percent((uintptr_t)low, size, (uintptr_t)__builtin_frame_address(0));
    if (used >= 50) {
        dr_log_printf("Stack used %d %%\n", used);
        dbg_print_trace();
    }
}

// Adds up the address ranges of a maps listing, which is reserved address space and not memory in
// use. The total is logged only when it differs from *last_kb, which then takes the new total; a
// limit of 0 or less turns the size warning off.
long long dbg_check_vm_maps(FILE* maps, long long* last_kb, long long limit_kb) {
    char line[1024];
    long long total = 0;
    int blocks = 0;
    int number = 0;
    while (fgets(line, sizeof line, maps)) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n') {
            line[--len] = 0;
        } else {
            int c;  // a longer line: its rest is no new range
            while ((c = fgetc(maps)) != EOF && c != '\n') {
            }
        }
        number++;
        // Addresses are as wide as the host's pointers.
        unsigned long start = 0, end = 0;
        if (sscanf(line, "%lx-%lx", &start, &end) != 2 || end < start) {
            printf("invalid maps format %d:%s\n", number, line);
            fflush(stdout);
            continue;
        }
        // A line starting "00400000-00452000" spans 0x52000 bytes and adds 328 KB.
        total += (long long)((end - start) / 1024);
        blocks++;
    }
    if (total != *last_kb)
        dr_log_printf("current vm size %lld KB, %d block, diff %lld KB, time(%08lx)\n", total, blocks,
                      total - *last_kb, (unsigned long)time(nullptr));
    *last_kb = total;
    if (limit_kb > 0 && total > limit_kb) dr_log_printf("VM Size Wrong currnet %lld MB\n", total / 1024);
    return total;
}

int check_vm_size() {
    // The lock guards last_kb, which is shared by all callers, and keeps one caller's comparison
    // and update together.
    static std::mutex lock;
    static long long last_kb = 0;
#ifdef DR_BOARD_SIM
    // A 64-bit host process always maps far more than the board's 128 MB.
    const long long limit_kb = 0;
#else
    // One KB below 128 MB, so that a total of exactly 131072 KB already exceeds the limit.
    const long long limit_kb = 131071;
#endif
    // The process's own map, never a board file.
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) {
        dr_log_printf("can't open maps\n");
        return 0;
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        dbg_check_vm_maps(maps, &last_kb, limit_kb);
    }
    fclose(maps);
    return 0;
}

sem_t* get_sem_dbg() {
    static sem_t sem;
    // A function-local static is initialised once even when several threads arrive together, so
    // sem_init runs a single time. The count of 1 makes the semaphore work as a lock.
    static const int ready = sem_init(&sem, 0, 1);
    (void)ready;
    return &sem;
}

double time_so_far() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        dr_log_printf("gettimeofday: %s\n", strerror(errno));
        return 0.0;
    }
    return (double)tv.tv_sec + tv.tv_usec / 1000000.0;
}

// Takes one "cpu" line and compares its eight counters with those of the previous call. A line
// with fewer than nine fields gives -1 and leaves both the state and the outputs untouched. The
// first valid sample has nothing to compare with: it reports zeros and only sets the base for the
// next one. Each output pointer may be null.
double cpu_rate_step(cpu_rate_t* st, const char* stat_line, double now, long ticks_per_second,
                     double* seconds, double* usage, double* user, double* system) {
    char name[32];
    unsigned long long v[8];
    if (!stat_line || sscanf(stat_line, "%31s %llu %llu %llu %llu %llu %llu %llu %llu", name, &v[0], &v[1],
                             &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) != 9)
        return -1;
    double out_seconds = 0, out_usage = 0, out_user = 0, out_system = 0, rate = 0;
    if (st->valid) {
        unsigned long long prev[8] = {st->user,   st->nice, st->system,  st->idle,
                                      st->iowait, st->irq,  st->softirq, st->steal};
        double total = 0;
        for (int i = 0; i < 8; i++) total += (double)(v[i] - prev[i]);
        // Waiting for I/O counts as idle. Differences of 30 user, 10 system, 50 idle and 10 iowait
        // make a total of 100 with 60 idle, so usage is 40 %, user 30 % and system 10 %.
        double idle = (double)((v[3] + v[4]) - (prev[3] + prev[4]));
        // Two samples within one tick have nothing to divide by.
        if (total > 0) {
            out_usage = (total - idle) / total * 100.0;
            out_user = (double)(v[0] - prev[0]) / total * 100.0;
            out_system = (double)(v[2] - prev[2]) / total * 100.0;
        }
        out_seconds = now - st->time;
        // The caller's time may come from the wall clock, which can be set back between samples; a
        // span that is not positive leaves the rate at 0.
        if (out_seconds > 0 && ticks_per_second > 0)
            rate = out_usage / (out_seconds * (double)ticks_per_second) * 100.0;
    }
    st->user = v[0];
    st->nice = v[1];
    st->system = v[2];
    st->idle = v[3];
    st->iowait = v[4];
    st->irq = v[5];
    st->softirq = v[6];
    st->steal = v[7];
    st->time = now;
    st->valid = 1;
    if (seconds) *seconds = out_seconds;
    if (usage) *usage = out_usage;
    if (user) *user = out_user;
    if (system) *system = out_system;
    return rate;
}

namespace {
// CpuRate's previous reading, for the whole process.
std::mutex s_cpu_rate_lock;
cpu_rate_t s_cpu_rate_state;
}  // namespace

// Forgets the earlier sample, so the next CpuRate call reports zeros and sets a new base.
void cpu_rate_reset() {
    std::lock_guard<std::mutex> hold(s_cpu_rate_lock);
    s_cpu_rate_state = cpu_rate_t{};
}

double CpuRate(double* seconds, double* usage, double* user, double* system) {
    // The host's own counters: the kernel's, never a board file.
    FILE* f = fopen("/proc/stat", "r");
    if (!f) return -1;
    char line[256];
    // The first line of /proc/stat sums all CPUs; the lines for single CPUs are not needed.
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!ok) return -1;
    std::lock_guard<std::mutex> hold(s_cpu_rate_lock);
    return cpu_rate_step(&s_cpu_rate_state, line, time_so_far(), sysconf(_SC_CLK_TCK), seconds, usage, user,
                         system);
}

// Returns 0 in every case. When the file cannot be opened or parsed *stat keeps its old values, so
// a caller should preset it.
int get_loadavg(loadavgStat* stat) {
    FILE* f = bsp_fopen("/proc/loadavg", "r");
    if (!f) return 0;
    float a, b, c;
    if (fscanf(f, "%f %f %f", &a, &b, &c) == 3) {
        stat->load1 = a;
        stat->load5 = b;
        stat->load15 = c;
    }
    fclose(f);
    return 0;
}

// Fills the fields as their lines come by and leaves the others alone, so after -1 the structure
// may be partly updated.
int get_memory(memStat* stat) {
    FILE* f = bsp_fopen("/proc/meminfo", "r");
    if (!f) {
        dr_log_printf("get_memory: fopen: %s\n", strerror(errno));
        return -1;
    }
    char line[80];  // lines of up to 78 characters
    bool writeback = false;
    while (!writeback && fgets(line, sizeof line, f)) {
        const char* at;
        // The later Inactive(file) line overwrites the Inactive value.
        if ((at = strstr(line, "MemTotal"))) {
            stat->mem_total = meminfo_value(at, "MemTotal");
        } else if ((at = strstr(line, "MemFree"))) {
            stat->mem_free = meminfo_value(at, "MemFree");
        } else if ((at = strstr(line, "Inactive"))) {
            stat->inactive = meminfo_value(at, "Inactive");
        } else if ((at = strstr(line, "Dirty"))) {
            stat->dirty = meminfo_value(at, "Dirty");
        } else if ((at = strstr(line, "Writeback"))) {
            stat->writeback = meminfo_value(at, "Writeback");
            // Reading ends here: the other wanted lines come earlier in /proc/meminfo, and the
            // later WritebackTmp line would match the same name and overwrite the value.
            writeback = true;
        }
    }
    fclose(f);
    if (!writeback) {
        dr_log_printf("ERROR: Memory not found on /proc/meminfo\n");
        return -1;
    }
    return 0;
}

int get_dirty_info() {
    int background = read_int_file("/proc/sys/vm/dirty_background_ratio", 0);
    int expire = read_int_file("/proc/sys/vm/dirty_expire_centisecs", 0);
    int ratio = read_int_file("/proc/sys/vm/dirty_ratio", 0);
    LOG_T("dirty_background_ratio(%d),dirty_expire_centisecs(%d),dirty_ratio(%d)\n", background, expire,
          ratio);
    return 0;
}

int monitor_meminfo() {
    char line[256];
    sem_t* sem = get_sem_dbg();
    // Held across the file read, so no reader sees a snapshot that is half old and half new.
    sem_take(sem);
    int rc = get_memory(&g_snapshot);
    meminfo_line(&g_snapshot, gst_buffer_usage(), gst_buffer_size(), line, sizeof line);
    sem_post(sem);
    // Written after the release: readers of the snapshot must not wait for the system log.
    if (line[0]) dr_syslog_info("%s", line);
    return rc;
}

bool meminfo_refresh_step(st_MEMINFO_REFRESH* r, long long now_ms) {
    // Lets one refresh through per second: after one at 5000, a call at 5999 is refused and one at
    // 6000 runs. A time before the last refresh also runs, so a clock set back does not block
    // refreshes.
    if (r->done && now_ms - r->last_ms < 1000 && now_ms >= r->last_ms) return false;
    r->done = true;
    // Noted before the outcome is known, so a failed read also waits out the second.
    r->last_ms = now_ms;
    monitor_meminfo();
    return true;
}

int get_meminfo(int kind) {
    sem_t* sem = get_sem_dbg();
    sem_take(sem);
    int value;
    switch (kind) {
        case MEMINFO_DIRTY:
            value = g_snapshot.dirty;
            break;
        case MEMINFO_WRITEBACK:
            value = g_snapshot.writeback;
            break;
        case MEMINFO_TOTAL:
            value = g_snapshot.mem_total;
            break;
        case MEMINFO_INACTIVE:
            value = g_snapshot.inactive;
            break;
        // An unknown kind gets the free memory.
        default:
            value = g_snapshot.mem_free;
            break;
    }
    sem_post(sem);
    return value;
}

// Copies the whole snapshot under one hold, so its values belong together; separate get_meminfo
// calls may straddle a refresh.
void get_meminfo2(memStat* stat) {
    sem_t* sem = get_sem_dbg();
    sem_take(sem);
    *stat = g_snapshot;
    sem_post(sem);
}
