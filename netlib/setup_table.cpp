// Kept apart from the reader so that a program links the table symbols only when it uses them.
#include "setup.h"

int parse_setup_ini(char* record, const char* path) {
    return parse_ini(map_setting, map_count, record, path);
}
