#include "work_name.h"

#include <errno.h>

#include "board.h"

int work_rename_free(const char* from, const char* stem, const char* ext, std::string* taken) {
    for (int n = 0; n <= WORK_NAME_SUFFIX_MAX; ++n) {
        std::string name = stem;
        if (n) name += "_" + std::to_string(n);
        name += ext;
        // The rename itself decides whether the name is free: a name that cannot be looked at
        // (an I/O error) is never taken as free and replaced.
        if (bsp_rename_noreplace(from, name.c_str()) == 0) {
            if (taken) *taken = name;
            return 0;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}
