#!/usr/bin/env bash
# Fails when code outside board/ calls a path-taking system call itself: paths must reach the
# system only through the board layer's bsp_* wrappers, which map them under DR_ROOT.
# Tests, the simulated board (sim/) and the board layer itself work on host paths and are
# exempt. Legitimate exceptions are listed in scripts/raw_calls_allow.txt as "file:text".
set -uo pipefail
cd "$(dirname "$0")/.."

calls='fopen|freopen|open|openat|creat|opendir|scandir|stat|lstat|access|mkdir|rmdir|unlink|remove|rename|statfs|statvfs|readlink|chmod|chown|symlink|truncate|execl|execlp|execle|execv|execvp|execve|system|popen|mkfifo|utime|utimes'
pattern="(^|[^.>_[:alnum:]:]|::)(${calls})[[:space:]]*\\("
allow=scripts/raw_calls_allow.txt

hits=$(git ls-files -co --exclude-standard -- '*.cpp' '*.h' '*.cc' \
        | grep -v -E '^(board|sim)/|/tests/|/bench/|^build' \
        | xargs -r grep -n -E "$pattern" 2>/dev/null \
        | grep -v -E '^[^:]+:[0-9]+:[[:space:]]*(//|\*)' \
        | while IFS= read -r l; do
            # Texts in string literals ("failed to open(%s)") and trailing comments are no calls.
            code=$(printf '%s' "${l#*:*:}" | sed -E 's/"([^"\\]|\\.)*"/""/g; s#//.*$##')
            printf '%s' "$code" | grep -q -E "$pattern" && printf '%s\n' "$l"
          done || true)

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
