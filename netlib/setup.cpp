/*
 * Fills a caller's record from an ini-style text file, guided by a table of rows that give each
 * field's group, key, type and offset. parse_ini writes the defaults first, then walks the lines,
 * remembering the current group and handing each matching value to apply_value. A plain value that
 * is refused therefore leaves the field as it was. The table is also written to: its found marks
 * drive the log messages about repeated and absent keys. read_text_line is independent of the
 * table and fetches one short line of text.
 */
#include "setup.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base64.h"
#include "board.h"
#include "dr_log.h"
#include "utf_conv.h"

namespace {

constexpr int kLineMax = 300;  // 299 characters and the NUL; a longer line goes on as the next

// Leading decimal number, sign allowed, 0 without digits; far out of the int range saturates
// (and is then out of any row's range).
int to_int(const char* s) {
    errno = 0;
    long long v = strtoll(s, nullptr, 10);
    if (v > 0x7FFFFFFFLL) return 0x7FFFFFFF;
    if (v < -0x7FFFFFFFLL - 1) return (int)(-0x7FFFFFFFLL - 1);
    return (int)v;
}

// A refused value leaves the field alone: with min 1, max 10 and default 5, a value of 300 keeps
// 5, or whatever an earlier line with the same key stored.
void store_int(ini_define_t* row, char* record, int value) {
    if (value >= row->min && value <= row->max) {
        memcpy(record + row->offset, &value, sizeof(value));
    } else {
        LOG_I("%s/%s range over min(%d) max(%d) cur(%d)\n", row->group, row->key, row->min, row->max, value);
    }
}

void apply_defaults(ini_define_t* table, int count, char* record) {
    for (int i = 0; i < count; i++) {
        ini_define_t* row = &table[i];
        char* field = record + row->offset;
        switch (row->type) {
            case INI_TYPE_INT:
            case INI_TYPE_BASE64_INT:
                memcpy(field, &row->def_int, sizeof(row->def_int));
                break;
            case INI_TYPE_STRING:
            case INI_TYPE_BASE64_STRING:
                // Clearing the whole field supplies the NUL, since strncpy adds none when the text
                // fills its count: a size of 8 copies at most 7 characters.
                memset(field, 0, (size_t)row->size);
                // The default always ends inside the field.
                if (row->def_text && row->size > 0) strncpy(field, row->def_text, (size_t)row->size - 1);
                break;
            default:
                LOG_E(" %s/%s unknown type %d\n", row->group, row->key, row->type);
                break;
        }
    }
}

void apply_value(ini_define_t* row, char* record, const char* group, const char* value) {
    char* field = record + row->offset;
    const int vlen = (int)strlen(value);
    switch (row->type) {
        case INI_TYPE_INT:
            store_int(row, record, to_int(value));
            break;
        case INI_TYPE_STRING:
            // Room for the NUL is required, so a size of 16 takes 15 characters; a longer text is
            // refused whole, not cut.
            if (vlen < row->size) {
                memcpy(field, value, (size_t)vlen + 1);
            } else if (strstr(row->key, "PASS")) {
                // The value stays out of the log here because the key contains PASS.
                LOG_I("%s/%s string length over limited %d byte\n", group, row->key, row->size);
            } else {
                LOG_I("%s/%s (%s) string length over limited %d byte\n", group, row->key, value, row->size);
            }
            break;
        case INI_TYPE_BASE64_INT: {
            char buf[32];
            int n = DecodeBase64(value, vlen, buf, sizeof(buf));
            // A negative result becomes an empty text, which to_int reads as 0; the row's range
            // then decides whether 0 is stored.
            if (n < 0) n = 0;
            if (n > (int)sizeof(buf) - 1) n = (int)sizeof(buf) - 1;
            buf[n] = 0;
            store_int(row, record, to_int(buf));
            break;
        }
        case INI_TYPE_BASE64_STRING: {
            if (row->size <= 0) break;
            // Decodes straight over the default, so a negative result leaves an empty text, not
            // the default. The last byte is reserved for the NUL.
            int n = DecodeBase64(value, vlen, field, row->size);
            if (n < 0) n = 0;
            if (n > row->size - 1) n = row->size - 1;
            field[n] = 0;
            break;
        }
        default:
            break;
    }
}

}  // namespace

int parse_ini(ini_define_t* table, int count, void* record, const char* path) {
    char* rec = static_cast<char*>(record);
    apply_defaults(table, count, rec);

    FILE* f = bsp_fopen(path, "r");
    if (!f) {
        LOG_I("%s not found\n", path);
        return 1;
    }
    char line[kLineMax];
    char group[kLineMax] = "";
    bool in_group = false;
    while (fgets(line, sizeof(line), f)) {
        line[strcspn(line, "\r\n")] = 0;
        // The shortest useful line is three characters, such as a=b; a key of one letter with an
        // empty value is skipped and keeps its default.
        if (strlen(line) < 3 || line[0] == '#') continue;
        if (line[0] == '[') {
            // Without a closing bracket the name runs to the line's end. It always fits, as group
            // is as large as line.
            const size_t n = strcspn(line + 1, "]");
            if (n == 0) {
                LOG_E("invalid group %s\n", line);
                continue;
            }
            memcpy(group, line + 1, n);
            group[n] = 0;
            in_group = true;
            continue;
        }
        if (!in_group) {
            LOG_E("not start group\n");
            continue;
        }
        // Splitting at the first equals sign keeps later ones, such as base64 padding, in the
        // value. Blanks are not trimmed and count as part of the key or value.
        char* eq = strchr(line, '=');
        if (!eq) {
            LOG_E("invalid value %s\n", line);
            continue;
        }
        *eq = 0;
        const char* key = line;
        const char* value = eq + 1;
        for (int i = 0; i < count; i++) {
            ini_define_t* row = &table[i];
            if (!row->group || !row->key || strcmp(row->group, group) != 0 || strcmp(row->key, key) != 0)
                continue;
            if (row->found) LOG_E("%s/%s duplicate\n", group, key);
            row->found = 1;
            apply_value(row, rec, group, value);
            // Only the first matching row receives the value.
            break;
        }
    }
    fclose(f);
    for (int i = 0; i < count; i++)
        if (!table[i].found) LOG_I("%s / %s item not exist. using default\n", table[i].group, table[i].key);
    return 0;
}

char* read_text_line(const char* path, char* text) {
    text[0] = 0;
    FILE* f = bsp_fopen(path, "rb");
    if (!f) return text;
    unsigned char raw[102] = {};
    const size_t n = fread(raw, 1, 100, f);
    fclose(f);
    if (n >= 2 && raw[0] == 0xFF && raw[1] == 0xFE) {
        unsigned short wide[51] = {};
        // At most 100 bytes were read, so at most 49 units follow the mark; an odd last byte is
        // dropped, 7 bytes giving 2 units.
        const int chars = (int)(n - 2) / 2;
        for (int i = 0; i < chars; i++) wide[i] = (unsigned short)(raw[2 + 2 * i] | raw[3 + 2 * i] << 8);
        wcs_to_utfs(text, 200, wide, chars);
    } else {
        memcpy(text, raw, n);
        text[n] = 0;
    }
    text[strcspn(text, "\r\n")] = 0;
    return text;
}
