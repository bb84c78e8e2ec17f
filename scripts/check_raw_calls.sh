#!/usr/bin/env bash
# Fails when code outside board/ calls a path-taking system call itself: paths must reach the
# system only through the board layer's bsp_* wrappers, which map them under DR_ROOT. The same
# holds for the data calls on files (write, pwrite, fsync, ftruncate, fdopen: the power-cut
# model must see them; sockets, pipes and the standard streams pass by name), and for calls that
# would change the host (mount, the clock, reboot, kill of a process group or of -1).
# Tests, the simulated board (sim/) and the board layer itself work on host paths and are
# exempt. Legitimate exceptions are listed in scripts/raw_calls_allow.txt as "file:text".
#   scripts/check_raw_calls.sh               checks the tree
#   scripts/check_raw_calls.sh --self-test   checks the check on lines that must and must not count
set -uo pipefail
cd "$(dirname "$0")/.."

# The calls of DESIGN.md's list with their *at, 64-bit and exec variants, and the other calls
# that take a path of the system (mounts, links, device nodes, temporary names, spawns).
calls='fopen|fopen64|freopen|freopen64|open|open64|openat|openat64|creat|creat64|opendir|scandir|scandir64'
calls+='|stat|stat64|lstat|lstat64|fstatat|fstatat64|newfstatat|statx|access|faccessat|euidaccess|eaccess'
calls+='|mkdir|mkdirat|rmdir|unlink|unlinkat|remove|rename|renameat|renameat2|statfs|statfs64|statvfs|statvfs64'
calls+='|readlink|readlinkat|realpath|chmod|fchmodat|chown|lchown|fchownat|symlink|symlinkat|link|linkat'
calls+='|truncate|truncate64|mknod|mknodat|mkfifo|mkfifoat|utime|utimes|utimensat|futimesat|lutimes'
calls+='|chdir|chroot|mount|umount|umount2|mkstemp|mkostemp|mkstemps|mkdtemp|nftw|ftw|glob|dlopen'
calls+='|execl|execlp|execle|execv|execvp|execvpe|execve|execveat|posix_spawn|posix_spawnp|system|popen'
# Calls that act on the host itself (DESIGN.md): the clock, a restart, signals to a whole
# process group, the system log (the board layer's bsp_syslog keeps the board's lines out of the
# host's log). On the board they are the layer's; on the host they must never run.
hostcalls='settimeofday|clock_settime|stime|adjtimex|clock_adjtime|reboot|killpg|openlog|syslog|vsyslog'
# File data calls on a descriptor: on files they go through bsp_write, bsp_pwrite, bsp_fsync,
# bsp_ftruncate and bsp_fdopen so that the power-cut model sees them. Sockets, pipes and the
# standard streams pass: a first argument whose name says so is no file (fdok below).
fdcalls='write|pwrite|pwrite64|writev|pwritev|pwritev2|fsync|fdatasync|ftruncate|ftruncate64|sync_file_range|fdopen'
fdok='(STDIN_FILENO|STDOUT_FILENO|STDERR_FILENO|[_[:alnum:]]*([Ss]ock|[Pp]ipe|[Ww]ake)[_[:alnum:]]*(\[[^]]*\])?)'
pathcalls="$calls|$hostcalls"
calls+="|$hostcalls|$fdcalls|kill"
# A call: the name not reached through an object (. ->), not part of a longer name, not a member
# of a class of ours (Name::open), and followed by its argument list.
lead="(^|[^.>_[:alnum:]:]|(^|[^_[:alnum:]:])(std)?::)"
pattern="${lead}(${pathcalls})[[:space:]]*\\("
fdpattern="${lead}(${fdcalls})[[:space:]]*\\("
# kill of a process group (negative pid), of the caller's group (0) or of every process (-1).
killpattern="${lead}kill[[:space:]]*\\([[:space:]]*(-|0[[:space:]]*,)"
# C++ file streams opened on a path, and std::filesystem: they reach the system the same way.
streams='(^|[^_[:alnum:]])(std::)?(i|o)?fstream[[:space:]]+[_[:alnum:]]+[[:space:]]*[({]|filesystem::[_[:alnum:]]+[[:space:]]*\('
allow=scripts/raw_calls_allow.txt

# Lines of "file:line:code" that hold a call, with comments, texts and declarations set aside.
# One process for the whole tree: a few programs per matching line took minutes on a busy host.
scan() {
  CALLS="$calls" PATHCALLS="$pathcalls" FDCALLS="$fdcalls" FDOK="$fdok" LEAD="$lead" STREAMS="$streams" \
    python3 -c '
import os, re, sys
E = os.environ
calls, fdcalls, lead = E["CALLS"], E["FDCALLS"], E["LEAD"]
# The patterns are POSIX classes; Python names them otherwise.
def ere(p):
    return re.compile(p.replace("[[:space:]]", r"\s").replace("[:space:]", r"\s")
                      .replace("[:alnum:]", "A-Za-z0-9").replace("[^]]", r"[^\]]"))
first = ere("(" + calls + r")[[:space:]]*\(|fstream|filesystem::")
comment_line = re.compile(r"^\s*(//|/\*|\*)")
steps = [
    # Character literals, string literals and comments are no calls.
    (re.compile(r"\x27([^\x27\\]|\\.)\x27"), "\x27\x27"),
    (re.compile(r"\"([^\"\\]|\\.)*\""), "\"\""),
    (re.compile(r"/\*([^*]|\*+[^*/])*\*+/"), " "),
    (re.compile(r"//.*$"), ""),
    (re.compile(r"/\*.*$"), ""),
    # A keyword before the name is no type: "return open(" stays a call.
    (ere(r"(^|[^_[:alnum:]])(return|else|do|case|throw|co_return|co_await|co_yield)([[:space:]]+)"), r"\1\2(\3"),
    # "int open(" declares a function of that name.
    (ere(r"([_[:alnum:]][[:space:]]+|[_[:alnum:]][*&]+[[:space:]]*)(" + calls + r")([[:space:]]*\()"),
     r"\1decl_\2\3"),
    # remove(first, last, value) is the algorithm (the file call takes one argument).
    (ere(r"(^|[^_[:alnum:]])(std::)?remove([[:space:]]*\(([^(),]|\([^()]*\))*,)"), r"\1algo_remove\3"),
]
fd_ok = ere("(" + fdcalls + r")([[:space:]]*\([[:space:]]*)" + E["FDOK"] + r"([^_[:alnum:]])")
found = ere(lead + "(" + E["PATHCALLS"] + r")[[:space:]]*\(|" + E["STREAMS"] + "|" + lead +
            r"kill[[:space:]]*\([[:space:]]*(-|0[[:space:]]*,)")
fd_found = ere(lead + "(" + fdcalls + r")[[:space:]]*\(")
out = sys.stdout.buffer
for path in sys.argv[1:]:
    try:
        with open(path, "rb") as f:
            lines = f.read().decode("latin-1").split("\n")
    except OSError:
        continue
    if lines and lines[-1] == "":
        lines.pop()
    for n, line in enumerate(lines, 1):
        if not first.search(line) or comment_line.match(line):
            continue
        code = line
        for rx, to in steps:
            code = rx.sub(to, code)
        fdcode = fd_ok.sub(r"ok_\1\2\3\6", code)
        if found.search(code) or fd_found.search(fdcode):
            out.write(("%s:%d:%s\n" % (path, n, line)).encode("latin-1"))
' "$@"
}

if [ "${1:-}" = "--self-test" ]; then
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  cat > "$dir/calls.cpp" <<'EOF'
int a() { return open("/x", 0); }
int b() { *fd = open("/x", 0); }
int c() { return ::stat("/x", &st); }
int d() { return std::rename("/a", "/b"); }
int e() { return std::remove("/a"); }
int f() { if (ok && unlink(p) == 0) return 1; }
int g() { return execvpe("x", av, ev); }
int h() { return openat(AT_FDCWD, "/x", 0); }
int i() { return unlinkat(AT_FDCWD, "/x", 0); }
int j() { return mount("a", "/mnt", "vfat", 0, nullptr); }
int k() { char q = '"'; return open("/y", 0); }
int l() { std::ifstream in("/mnt/mmc0/x"); }
int m() { return std::filesystem::exists("/x"); }
int n() { return fopen64("/x", "r") != nullptr; }
int o() { return umount2("/mnt/mmc0", 0); }
int p() { return realpath("/x", buf) != nullptr; }
int q() { return link("/a", "/b"); }
int r() { (void)chmod("/x", 0600); }
int s() { FILE* f = fopen(name.c_str(), "r"); /* comment */ }
int t() { return TEMP_FAILURE_RETRY(open(p, O_RDONLY)); }
int u() { return posix_spawn(&pid, "/bin/x", nullptr, nullptr, av, ev); }
int v() { return write(fd, buf, len); }
int w() { return ::pwrite(m_fd, buf, len, 0); }
int x() { if (fsync(fd) != 0) return -1; }
int y() { return ftruncate(fd, 0) + fdatasync(fd); }
FILE* z() { return fdopen(fd, "w"); }
int A() { return settimeofday(&tv, nullptr); }
int B() { return clock_settime(CLOCK_REALTIME, &ts); }
int C() { reboot(RB_AUTOBOOT); }
int D() { return kill(-pgid, SIGTERM); }
int E() { return kill(-1, SIGKILL); }
int F() { return kill(0, SIGTERM); }
int G() { return write(pipe_fd, "x", 1) + write(fd, "y", 1); }
void H() { openlog(argv[0], LOG_PERROR, LOG_LOCAL0); }
void I() { syslog(LOG_INFO, "%s", line); }
EOF
  cat > "$dir/none.cpp" <<'EOF'
void a() { v.erase(std::remove(v.begin(), v.end(), 1), v.end()); }
void b() { LOG_E("failed to open(%s)\n", path); }
/* a comment that says open( path ) */
 * continuation that says unlink(x)
// stat(x)
class C { int open(const char* p); bool remove(int id) const; };
int C::open(const char* p) { return m_dev.open(p) + dev->stat(p); }
int c() { return bsp_open("/x", 0) + file_unlink("/y") + g_open(1); }
int d() { return x; }  // then open(x)
int e() { return open_count + reopen(x); }
int f() { std::ifstream& in = get(); std::stringstream ss(text); }
void g() { const char* s = "a \"quoted\" open(x)"; }
int h() { return x /* open(y) */ + 1; }
int i() { return write(STDERR_FILENO, buf, len) + write(m_sock, buf, len) + write(g_wake_pipe[1], "x", 1); }
int j() { return bsp_write(fd, b, n) + bsp_fsync(fd) + fwrite(b, 1, n, f) + out.write(b, n); }
int k() { return kill(pid, SIGTERM) + kill(child_pid, 0); }
void l() { LOG_E("failed to write(%s)\n", path); }
ssize_t write(int fd, const void* b, size_t n);
void m() { dr_syslog_info("%s\n", x); bsp_syslog(line); dr_log_use_syslog("x"); bsp_openlog("x"); }
EOF
  fails=0
  want=35
  got=$(scan "$dir/calls.cpp" | wc -l)
  if [ "$got" -ne "$want" ]; then
    echo "check_raw_calls self-test: $got of $want calls found; missed:"
    diff <(seq 1 "$want") <(scan "$dir/calls.cpp" | cut -d: -f2) | sed -n 's/^< /  line /p'
    fails=1
  fi
  if [ -n "$(scan "$dir/none.cpp")" ]; then
    echo "check_raw_calls self-test: flagged what is no call:"
    scan "$dir/none.cpp" | sed 's/^/  /'
    fails=1
  fi
  [ $fails -eq 0 ] && echo "check_raw_calls self-test: ok"
  exit $fails
fi

mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h' '*.cc' '*.hpp' \
                      | grep -v -E '^(board|sim)/|/tests/|/bench/|^build')
existing=()
for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
hits=""
[ ${#existing[@]} -gt 0 ] && hits=$(scan "${existing[@]}")

bad=""
while IFS= read -r line; do
  [ -z "$line" ] && continue
  file=${line%%:*}
  ok=0
  if [ -f "$allow" ]; then
    while IFS= read -r a; do
      case "$a" in ''|'#'*) continue ;; esac
      afile=${a%%:*}
      atext=${a#*:}
      if [ "$file" = "$afile" ] && [[ "$line" == *"$atext"* ]]; then ok=1; break; fi
    done < "$allow"
  fi
  [ $ok -eq 0 ] && bad+="$line"$'\n'
done <<< "$hits"

if [ -n "$bad" ]; then
  echo "check_raw_calls: path, file data or host system calls outside board/ (use the bsp_* wrappers):"
  printf '%s' "$bad"
  exit 1
fi
echo "check_raw_calls: ok"
