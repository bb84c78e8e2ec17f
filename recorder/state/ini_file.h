// In-memory model of an INI file: groups of key/value items, loaded from and saved to text files.
// It knows nothing of the meaning of keys; typed access is layered on top (setting_ini.h).
#pragma once

#include <stdio.h>

#include <string>
#include <unordered_map>

// Names of a table folded to ASCII lower case, to the place of their first entry: a look-up
// costs the same in a table of ten entries as in one of ten thousand.
struct CIniNameIndex {
    std::unordered_map<std::string, int> places;
    unsigned renames = 0;  // entries renamed in any table when this index was built
};

class CIniItem {
public:
    CIniItem(const char* name, const char* value);
    ~CIniItem();
    CIniItem(const CIniItem&) = delete;
    CIniItem& operator=(const CIniItem&) = delete;

    // With a non-null argument replaces the text by a copy; returns the (new) text.
    const char* Name(const char* name = nullptr);
    const char* Value(const char* value = nullptr);
    // "name=value\r\n" to f (standard output when null, with a credential's value shown as
    // "****"); 0, or -1 when nothing could be written.
    int Print(FILE* f);
    // False when a text could not be copied (out of memory).
    bool Valid() const { return m_name && m_value; }

private:
    char* m_name;
    char* m_value;
};

class CIniGroup {
public:
    explicit CIniGroup(const char* name);
    ~CIniGroup();
    CIniGroup(const CIniGroup&) = delete;
    CIniGroup& operator=(const CIniGroup&) = delete;

    const char* Name(const char* name = nullptr);
    // The item whose name equals key ignoring case, or null.
    CIniItem* Find(const char* key);
    // Appends an item with an empty value; null for an empty key or when it cannot be stored.
    CIniItem* CreateItem(const char* key);
    int Set(const char* key, const char* value);
    // The item's value; a missing item is added with `def` as its value and `def` is returned.
    const char* Get(const char* key, const char* def);
    int Print(FILE* f);
    int Count() const { return m_count; }
    CIniItem* Item(int i) const { return (i >= 0 && i < m_count) ? m_items[i] : nullptr; }
    bool Valid() const { return m_name != nullptr; }

private:
    CIniItem* AllocItem(const char* key);

    char* m_name;
    CIniItem** m_items;
    int m_capacity;
    int m_count;
    CIniNameIndex m_index;
};

class CIniFile {
public:
    CIniFile();
    ~CIniFile();
    CIniFile(const CIniFile&) = delete;
    CIniFile& operator=(const CIniFile&) = delete;

    // Reads the file into the model; -1 when it is missing, cannot be opened, is larger than
    // kMaxFileBytes (refused before anything is read) or a read fails (the model may then hold
    // part of the file).
    int Load(const char* path);
    // Reads an open stream to its end; 0, or -1 when a read failed before the end.
    int Load(FILE* f);
    // No file of this kind comes near it (a settings file of every key at full line length
    // holds some 150 KB): a larger one is damaged and would only cost time and memory.
    static constexpr long kMaxFileBytes = 256 * 1024;
    // Writes the whole model (CR LF line ends) under a temporary name and renames it over `path`,
    // so a reader never sees a half-written file; the file is private (0600) since settings may
    // hold credentials. 0 once the new file is on the device (a power cut keeps it), or -1 on
    // failure: the old file is then left as it was or, when only its folder could not be flushed,
    // possibly the new one; never a part of either.
    int Save(const char* path);
    int Print(FILE* f);

    CIniGroup* Find(const char* group);
    CIniGroup* CreateGroup(const char* group);
    int Set(const char* group, const char* key, const char* value);
    int Set(const char* group, const char* key, int value);
    int Set(const char* group, const char* key, unsigned value);
    int Set(const char* group, const char* key, double value);
    // A missing group returns `def` and creates nothing; a missing key of an existing group is
    // added with the default.
    const char* Get(const char* group, const char* key, const char* def);
    int Get(const char* group, const char* key, int def);
    double Get(const char* group, const char* key, double def);

    int Count() const { return m_count; }
    CIniGroup* Group(int i) const { return (i >= 0 && i < m_count) ? m_groups[i] : nullptr; }

private:
    CIniGroup* AllocGroup(const char* group);

    CIniGroup** m_groups;
    int m_capacity;
    int m_count;
    CIniNameIndex m_index;
};

// Integer conversion as atoi reads a settings value: leading white space, an optional sign,
// decimal digits up to the first other character, 0 without digits. Values beyond the int range
// saturate at INT_MIN / INT_MAX (so a range check then rejects them) instead of wrapping.
int ini_atoi(const char* text);
