// Table-driven reader of the network program's settings file ("/tmp/net_config.ini", written by
// the recorder before the launch). Each program has its own key table.
#pragma once

#include <stdint.h>

// Row types (persisted in the programs' tables: never renumber).
enum {
    INI_TYPE_INT = 1,
    INI_TYPE_STRING = 2,
    INI_TYPE_BASE64_INT = 3,
    INI_TYPE_BASE64_STRING = 4,
};

// One row of a key table.
struct ini_define_t {
    int32_t type;       // INI_TYPE_*
    int32_t found;      // set once the key was read from the file
    const char* group;  // compared exactly
    const char* key;    // compared exactly
    int32_t offset;     // place of the target field in the settings record
    int32_t size;       // bytes of the target field (4 for integers)
    int32_t def_int;    // default of the integer types
    int32_t min;        // accepted range of the integer types
    int32_t max;
    const char* def_text;  // default of the text types; null: an empty field
    const char* pattern;   // characters a text may hold; carried for the program's own checks
};

// Applies the defaults of every row, then the file. 0 after the file was read, 1 when it could
// not be opened (the record then holds the defaults).
int parse_ini(ini_define_t* table, int count, void* record, const char* path);
// parse_ini with the program's own table map_setting of map_count rows.
int parse_setup_ini(char* record, const char* path);
// The first line of a short text file (UTF-16LE with its byte-order mark is converted to UTF-8),
// without its line end; an empty text when the file cannot be read. `text` holds 200 bytes.
char* read_text_line(const char* path, char* text);

// Each network program defines its key table and its row count.
extern ini_define_t map_setting[];
extern int map_count;
