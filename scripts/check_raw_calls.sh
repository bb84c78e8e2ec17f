#!/usr/bin/env bash
# Fails when code outside board/ calls a path-taking system call itself: paths must reach the
# system only through the board layer's bsp_* wrappers, which map them under DR_ROOT.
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
# A call: the name not reached through an object (. ->), not part of a longer name, not a member
# of a class of ours (Name::open), and followed by its argument list.
pattern="(^|[^.>_[:alnum:]:]|(^|[^_[:alnum:]:])(std)?::)(${calls})[[:space:]]*\\("
# C++ file streams opened on a path, and std::filesystem: they reach the system the same way.
streams='(^|[^_[:alnum:]])(std::)?(i|o)?fstream[[:space:]]+[_[:alnum:]]+[[:space:]]*[({]|filesystem::[_[:alnum:]]+[[:space:]]*\('
allow=scripts/raw_calls_allow.txt

# Lines of "file:line:code" that hold a call, with comments, texts and declarations set aside.
scan() {
  grep -H -n -E "(${calls})[[:space:]]*\\(|fstream|filesystem::" "$@" 2>/dev/null \
    | grep -v -E '^[^:]+:[0-9]+:[[:space:]]*(//|/\*|\*)' \
    | while IFS= read -r l; do
        # Character literals ('"'), texts in string literals ("failed to open(%s)") and comments
        # are no calls; a keyword before the name is no type, so "return open(" stays a call,
        # while "int open(" declares a function of that name; remove(first, last, value) is the
        # algorithm (the file call takes one argument).
        code=$(printf '%s' "${l#*:*:}" | sed -E \
          -e "s/'([^'\\\\]|\\\\.)'/''/g" \
          -e 's/"([^"\\]|\\.)*"/""/g' \
          -e 's#/\*([^*]|\*+[^*/])*\*+/# #g' \
          -e 's#//.*$##' \
          -e 's#/\*.*$##' \
          -e 's/(^|[^_[:alnum:]])(return|else|do|case|throw|co_return|co_await|co_yield)([[:space:]]+)/\1\2(\3/g' \
          -e "s/([_[:alnum:]][[:space:]]+|[_[:alnum:]][*&]+[[:space:]]*)(${calls})([[:space:]]*\\()/\\1decl_\\2\\3/g" \
          -e 's/(^|[^_[:alnum:]])(std::)?remove([[:space:]]*\(([^(),]|\([^()]*\))*,)/\1algo_remove\3/g')
        if printf '%s' "$code" | grep -q -E "$pattern|$streams"; then printf '%s\n' "$l"; fi
      done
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
EOF
  fails=0
  want=21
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
  echo "check_raw_calls: path system calls outside board/ (use the bsp_* wrappers):"
  printf '%s' "$bad"
  exit 1
fi
echo "check_raw_calls: ok"
