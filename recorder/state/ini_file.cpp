#include "ini_file.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <new>
#include <string>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "redact.h"

namespace {
const int kTableStep = 20;
const int kLineBuffer = 300;

char* copy_text(const char* text) {
    return strdup(text ? text : "");
}

// Entries renamed (Name with a new text) in any table: an index built before a rename is rebuilt.
std::atomic<unsigned> g_renames{0};

// Grows a table of pointers by half its size (at least kTableStep slots), so that filling a
// large table copies it a few times only; false (table unchanged) when it cannot.
template <typename T>
bool grow(T**& table, int& capacity, int count) {
    if (count < capacity) return true;
    if (capacity > INT_MAX - kTableStep) return false;
    int step = capacity / 2 > kTableStep ? capacity / 2 : kTableStep;
    if (capacity > INT_MAX - step) step = kTableStep;
    int wanted = capacity + step;
    T** bigger = static_cast<T**>(realloc(table, sizeof(T*) * wanted));
    if (!bigger) return false;
    table = bigger;
    capacity = wanted;
    return true;
}

bool empty_name(const char* name) {
    return !name || !name[0];
}

// Replaces an owned text by a copy of `text` (kept when the copy fails); returns the text.
const char* replace_text(char*& field, const char* text) {
    if (text) {
        char* copy = copy_text(text);
        if (copy) {
            free(field);
            field = copy;
        }
    }
    return field;
}

// A name as strcasecmp compares it: ASCII letters folded, every other byte as it is.
std::string folded(const char* name) {
    std::string key(name);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return key;
}

template <typename T>
void rebuild_index(T** table, int count, CIniNameIndex& index) {
    index.renames = g_renames.load(std::memory_order_acquire);
    index.places.clear();
    for (int i = 0; i < count; i++) index.places.emplace(folded(table[i]->Name()), i);  // first wins
}

// Groups and items share their table rules: names compared ignoring case, entries appended in
// creation order, nothing removed.
template <typename T>
T* find_named(T** table, int count, CIniNameIndex& index, const char* name) {
    if (empty_name(name)) {
        LOG_E("group can't be NULL string\n");
        return nullptr;
    }
    if (index.renames != g_renames.load(std::memory_order_acquire) || (int)index.places.size() > count)
        rebuild_index(table, count, index);
    auto at = index.places.find(folded(name));
    return at == index.places.end() ? nullptr : table[at->second];
}

// `make` builds the new entry (null when out of memory); `kind` names it in the log.
template <typename T, typename Make>
T* append_named(T**& table, int& capacity, int& count, CIniNameIndex& index, const char* name, const char* kind,
                Make make) {
    if (empty_name(name)) {
        LOG_E("group can't be NULL string\n");
        return nullptr;
    }
    if (!grow(table, capacity, count)) {
        LOG_E("failed to add()\n");
        return nullptr;
    }
    T* entry = make();
    if (!entry || !entry->Valid()) {
        delete entry;
        LOG_E("new %s(%s)\n", kind, name);
        return nullptr;
    }
    table[count] = entry;
    index.places.emplace(folded(entry->Name()), count);
    count++;
    return entry;
}

}  // namespace

int ini_atoi(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (isspace((unsigned char)*p)) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    long long value = 0;
    const long long limit = negative ? -(long long)INT_MIN : (long long)INT_MAX;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > limit) {
            value = limit;  // keep reading digits, the result stays saturated
        }
    }
    return negative ? (int)-value : (int)value;
}

// ---- CIniItem --------------------------------------------------------------------------------

CIniItem::CIniItem(const char* name, const char* value)
    : m_name(copy_text(name)), m_value(copy_text(value)) {}

CIniItem::~CIniItem() {
    free(m_name);
    free(m_value);
}

const char* CIniItem::Name(const char* name) {
    if (name) g_renames++;
    return replace_text(m_name, name);
}

const char* CIniItem::Value(const char* value) {
    return replace_text(m_value, value);
}

int CIniItem::Print(FILE* f) {
    // A file gets the value as it is; the console dump never shows a credential.
    const char* value = !f && dr_is_secret_key(m_name) ? "****" : m_value;
    if (fprintf(f ? f : stdout, "%s=%s\r\n", m_name, value) < 0) return -1;
    return 0;
}

// ---- CIniGroup -------------------------------------------------------------------------------

CIniGroup::CIniGroup(const char* name)
    : m_name(copy_text(name)),
      m_items(static_cast<CIniItem**>(calloc(kTableStep, sizeof(CIniItem*)))),
      m_capacity(m_items ? kTableStep : 0),
      m_count(0) {}

CIniGroup::~CIniGroup() {
    for (int i = 0; i < m_count; i++) delete m_items[i];
    free(m_items);
    free(m_name);
}

const char* CIniGroup::Name(const char* name) {
    if (name) g_renames++;
    return replace_text(m_name, name);
}

CIniItem* CIniGroup::Find(const char* key) {
    return find_named(m_items, m_count, m_index, key);
}

CIniItem* CIniGroup::CreateItem(const char* key) {
    return append_named(m_items, m_capacity, m_count, m_index, key, "CIniItem",
                        [key] { return new (std::nothrow) CIniItem(key, ""); });
}

CIniItem* CIniGroup::AllocItem(const char* key) {
    CIniItem* item = empty_name(key) ? nullptr : Find(key);
    return item ? item : CreateItem(key);  // an empty key is refused (and logged) there
}

int CIniGroup::Set(const char* key, const char* value) {
    CIniItem* item = AllocItem(key);
    if (!item) {
        LOG_E("failed to AllocItem(%s)\n", key ? key : "");
        return -1;
    }
    item->Value(value ? value : "");
    return 0;
}

const char* CIniGroup::Get(const char* key, const char* def) {
    CIniItem* item = Find(key);
    if (item) return item->Value();
    // Reading a missing key adds it, so a later save shows every key with its value in force.
    if (!empty_name(key)) {
        CIniItem* created = CreateItem(key);
        if (created) created->Value(def ? def : "");
    }
    return def;
}

int CIniGroup::Print(FILE* f) {
    if (fprintf(f ? f : stdout, "[%s]\r\n", m_name) < 0) return -1;
    for (int i = 0; i < m_count; i++)
        if (m_items[i]->Print(f) < 0) return -1;
    return 0;
}

// ---- CIniFile --------------------------------------------------------------------------------

CIniFile::CIniFile()
    : m_groups(static_cast<CIniGroup**>(calloc(kTableStep, sizeof(CIniGroup*)))),
      m_capacity(m_groups ? kTableStep : 0),
      m_count(0) {}

CIniFile::~CIniFile() {
    for (int i = 0; i < m_count; i++) delete m_groups[i];
    free(m_groups);
}

int CIniFile::Load(const char* path) {
    if (!path || bsp_access(path, F_OK) != 0) {
        LOG_E("fail to access(%s)\n", path ? path : "");
        return -1;
    }
    FILE* f = bsp_fopen(path, "rb");
    if (!f) {
        LOG_E("failed to fopen(%s, 'r')\n", path);
        return -1;
    }
    // A file this large is damaged (or not a settings file): refused before a line is read.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kMaxFileBytes) {
        LOG_E("%s: %lld bytes, more than any such file holds: not loaded\n", path, (long long)st.st_size);
        fclose(f);
        return -1;
    }
    int rc = Load(f);
    fclose(f);
    if (rc != 0) LOG_E("failed to read(%s)\n", path);
    return rc;
}

int CIniFile::Load(FILE* f) {
    if (!f) return 0;
    char line[kLineBuffer];
    char group[kLineBuffer] = "";
    bool continuation = false;  // this piece continues a line longer than the buffer
    bool secret_line = false;   // the line this piece belongs to holds a credential
    bool first = true;
    while (fgets(line, sizeof line, f)) {
        // Editors may start the file with a UTF-8 byte-order mark: it is no part of the first line.
        if (first && strncmp(line, "\xEF\xBB\xBF", 3) == 0) memmove(line, line + 3, strlen(line + 3) + 1);
        first = false;
        bool ends_line = strchr(line, '\n') != nullptr;
        bool piece_continues = continuation;
        continuation = !ends_line;
        line[strcspn(line, "\r\n")] = 0;
        if (!piece_continues) secret_line = dr_is_secret_key(line);
        // The tail of a long credential line, or a malformed line naming one, is never logged.
        const char* shown = (secret_line || dr_is_secret_key(line)) ? "****" : line;

        if (strlen(line) < 3) continue;
        if (line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            size_t len = strcspn(line + 1, "]");
            if (len == 0) {
                LOG_E("invalid group %s\n", shown);
                continue;
            }
            memcpy(group, line + 1, len);
            group[len] = 0;
            continue;
        }
        if (!group[0]) {
            LOG_E("not start group\n");
            continue;
        }
        char* eq = strchr(line, '=');
        if (!eq) {
            LOG_E("invalid value %s\n", shown);
            continue;
        }
        *eq = 0;
        const char* key = line;
        const char* value = eq + 1;
        CIniGroup* g = key[0] ? Find(group) : nullptr;
        if (g && g->Find(key)) LOG_E("%s/%s duplicate\n", group, key);
        Set(group, key, value);
    }
    // A read that failed is not the end of the file: what was read is only part of it.
    if (ferror(f)) {
        LOG_E("read failed: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

int CIniFile::Print(FILE* f) {
    for (int i = 0; i < m_count; i++)
        if (m_groups[i]->Print(f) < 0) return -1;
    return 0;
}

int CIniFile::Save(const char* path) {
    if (!path || !path[0]) {
        LOG_E("failed to fopen(%s)\n", path ? path : "");
        return -1;
    }
    std::string tmp = std::string(path) + ".tmp";
    bsp_unlink(tmp.c_str());  // a stale temporary of an interrupted save
    // O_EXCL: never write through a link someone planted under the temporary name.
    int fd = bsp_open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? bsp_fdopen(fd, "wb") : nullptr;
    if (!f) {
        if (fd >= 0) bsp_close(fd);
        LOG_E("failed to fopen(%s)\n", path);
        bsp_unlink(tmp.c_str());
        return -1;
    }
    int rc = Print(f);
    if (rc == 0 && fflush(f) != 0) rc = -1;
    if (rc == 0 && bsp_fsync(fd) != 0 && errno != EINVAL) rc = -1;
    if (fclose(f) != 0) rc = -1;
    if (rc != 0) {
        LOG_E("failed to CIniFile::Print()\n");
        bsp_unlink(tmp.c_str());
        return -1;
    }
    // 0 only once the new name is on the card, as for any other whole-file write: a caller may
    // then remove another copy or report the settings stored.
    const int renamed = file_rename_durable(tmp.c_str(), path);
    if (renamed < 0) {
        LOG_E("failed to fopen(%s)\n", path);
        bsp_unlink(tmp.c_str());
    }
    return renamed == 0 ? 0 : -1;
}

CIniGroup* CIniFile::Find(const char* group) {
    return find_named(m_groups, m_count, m_index, group);
}

CIniGroup* CIniFile::CreateGroup(const char* group) {
    return append_named(m_groups, m_capacity, m_count, m_index, group, "CIniGroup",
                        [group] { return new (std::nothrow) CIniGroup(group); });
}

CIniGroup* CIniFile::AllocGroup(const char* group) {
    CIniGroup* g = empty_name(group) ? nullptr : Find(group);
    return g ? g : CreateGroup(group);  // an empty name is refused (and logged) there
}

int CIniFile::Set(const char* group, const char* key, const char* value) {
    CIniGroup* g = AllocGroup(group);
    if (!g) {
        LOG_E("failed to AllocGroup(%s)\n", group ? group : "");
        return -1;
    }
    return g->Set(key, value);
}

int CIniFile::Set(const char* group, const char* key, int value) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return Set(group, key, text);
}

int CIniFile::Set(const char* group, const char* key, unsigned value) {
    char text[16];
    snprintf(text, sizeof text, "%u", value);
    return Set(group, key, text);
}

int CIniFile::Set(const char* group, const char* key, double value) {
    char text[512];  // "%f" of the largest double needs over 300 characters
    snprintf(text, sizeof text, "%f", value);
    return Set(group, key, text);
}

const char* CIniFile::Get(const char* group, const char* key, const char* def) {
    CIniGroup* g = Find(group);
    if (!g) return def;
    return g->Get(key, def);
}

int CIniFile::Get(const char* group, const char* key, int def) {
    char text[16];
    snprintf(text, sizeof text, "%d", def);
    return ini_atoi(Get(group, key, text));
}

double CIniFile::Get(const char* group, const char* key, double def) {
    char text[512];
    snprintf(text, sizeof text, "%f", def);
    const char* value = Get(group, key, text);
    return value ? strtod(value, nullptr) : 0.0;
}
