// Names of the network programs' work files: a file moved into place takes its stem's name, or
// the first free "<stem>_N" (N = 1..999), and never replaces a file already there (a local second
// seen twice when daylight saving ends or the clock steps back, a file still being sent).
#pragma once

#include <string>

// Highest suffix a work name takes; past it the file is refused.
constexpr int WORK_NAME_SUFFIX_MAX = 999;

// Moves `from` to "<stem><ext>" or the first free "<stem>_N<ext>"; the name taken goes to
// `taken` (optional). 0 on success; -1 when every name is taken (errno EEXIST) or the rename
// failed (its errno): `from` is then left where it is.
int work_rename_free(const char* from, const char* stem, const char* ext, std::string* taken = nullptr);
