// A reader of the recording files written only from the format's tables (byte offsets, ids,
// invariants), independent of the writer's code and of the network side's reader, so a mistake
// made on both sides cannot pass unseen.
#pragma once

#include <stdint.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mdtr {

inline uint16_t u16(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}
inline uint32_t u32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

constexpr size_t FILE_HEADER = 36;
constexpr size_t DATA_HEADER = 234;
constexpr size_t RECORD = 117;
constexpr size_t FIRST_RECORD = FILE_HEADER + DATA_HEADER;  // 270

struct Record {
    size_t pos = 0;
    std::vector<uint8_t> raw;  // the 117 bytes
    uint8_t type() const { return raw[8]; }
    uint32_t payload_offset() const { return u32(&raw[9]); }
    uint32_t payload_length() const { return u32(&raw[13]); }
    uint32_t time() const { return u32(&raw[17]); }
    int16_t utc_minutes() const { return (int16_t)u16(&raw[21]); }
    uint16_t ms() const { return u16(&raw[25]); }
    uint8_t stream_kind() const { return raw[35]; }
    uint8_t channel() const { return raw[36]; }
    uint8_t frame_type() const { return raw[37]; }
    uint16_t phase() const { return u16(&raw[42]); }
    uint16_t event_bits() const { return u16(&raw[90]); }
    long long time_ms() const { return (long long)time() * 1000 + ms(); }
};

struct File {
    bool exists = false;
    std::string error;  // first violation of the layout; empty when the file parses
    uint32_t start_time = 0;
    std::string kind;
    std::vector<uint8_t> bytes;
    std::vector<Record> records;  // whole records (with whole payloads) in file order
    bool ended = false;           // the last record is an end record that ends the file
    bool torn_tail = false;       // bytes after the last whole record (an unfinished write)
};

inline std::vector<uint8_t> slurp(const std::string& host_path, bool* ok) {
    std::ifstream in(host_path, std::ios::binary);
    *ok = (bool)in;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool check_file_header(File& f, uint32_t id) {
    if (f.bytes.size() < FILE_HEADER) {
        f.error = "short file header";
        return false;
    }
    const uint8_t* h = f.bytes.data();
    if (u32(h) != id || h[4] != 2) {
        f.error = "file header id/version";
        return false;
    }
    f.start_time = u32(h + 8);
    f.kind.assign((const char*)h + 22, 3);
    if (u16(h + 20) != 0) f.error = "reserved word at 20";
    return true;
}

// A data file (.mdt) or clip (.mdn). An unfinished tail (power cut) is reported, not an error.
// With `cut` (the file open when the power went) reading stops at the first record that is not
// whole: torn sectors may leave holes anywhere after it.
inline File read_data(const std::string& host_path, bool cut = false) {
    File f;
    f.bytes = slurp(host_path, &f.exists);
    if (!f.exists) return f;
    if (!check_file_header(f, 0xF2EF00AAu)) return f;
    if (f.kind != "mdt") f.error = "kind";
    if (f.bytes.size() < FIRST_RECORD) {
        f.torn_tail = true;
        return f;
    }
    const uint8_t* d = f.bytes.data() + FILE_HEADER;
    if (u32(d) != 0xE2EF00AAu || d[4] != 2) {
        f.error = "data header id/version";
        return f;
    }
    size_t pos = FIRST_RECORD;
    while (pos < f.bytes.size()) {
        if (f.ended) {
            f.error = "bytes after the end record";
            return f;
        }
        if (pos + RECORD > f.bytes.size()) {
            f.torn_tail = true;
            break;
        }
        Record r;
        r.pos = pos;
        r.raw.assign(f.bytes.begin() + (long)pos, f.bytes.begin() + (long)(pos + RECORD));
        if (u32(r.raw.data()) != 0xE1EF00AAu || r.raw[4] != 4) {
            // Torn sectors of a cut read back as zeros: that is an unfinished tail only when
            // everything after is zero.
            bool zeros = true;
            for (size_t i = pos; i < f.bytes.size() && zeros; ++i) zeros = f.bytes[i] == 0;
            if (zeros || cut)
                f.torn_tail = true;
            else
                f.error = "record id/version at " + std::to_string(pos);
            break;
        }
        const uint8_t t = r.type();
        if (r.payload_offset() != pos + RECORD || (t != 1 && t != 2 && t != 4 && t != 5 && t != 6)) {
            if (cut)
                f.torn_tail = true;
            else
                f.error = "record at " + std::to_string(pos);
            break;
        }
        if (pos + RECORD + r.payload_length() > f.bytes.size()) {
            f.torn_tail = true;
            break;
        }
        if (t == 5) {
            if (r.payload_length() != 0) f.error = "end record with payload";
            f.ended = true;
        }
        if ((t == 4 || t == 6) && (r.payload_length() != 60 || r.raw[102] != 10)) {
            if (cut) {
                f.torn_tail = true;
                break;
            }
            f.error = "sensor block shape";
        }
        pos += RECORD + r.payload_length();
        f.records.push_back(std::move(r));
    }
    return f;
}

// An index file: the file header and whole 117-byte entries.
inline File read_index(const std::string& host_path) {
    File f;
    f.bytes = slurp(host_path, &f.exists);
    if (!f.exists) return f;
    if (!check_file_header(f, 0xF1EF00AAu)) return f;
    if (f.kind != "mdx") f.error = "kind";
    size_t pos = FILE_HEADER;
    for (; pos + RECORD <= f.bytes.size(); pos += RECORD) {
        Record r;
        r.pos = pos;
        r.raw.assign(f.bytes.begin() + (long)pos, f.bytes.begin() + (long)(pos + RECORD));
        if (u32(r.raw.data()) != 0xE1EF00AAu) {
            f.torn_tail = true;
            return f;
        }
        if (r.type() == 5) f.ended = true;
        f.records.push_back(std::move(r));
    }
    if (pos != f.bytes.size()) f.torn_tail = true;
    return f;
}

// The rules every file must keep (a closed file whole; an open one up to its last whole frame).
// `zero_ms_keys`: the model whose key frames carry 0 ms. Returns the first violation or "".
inline std::string check_invariants(const File& f, bool zero_ms_keys = false) {
    if (!f.error.empty()) return f.error;
    std::map<int, bool> seen_key;
    std::map<std::pair<int, int>, long long> last;
    for (size_t i = 0; i < f.records.size(); ++i) {
        const Record& r = f.records[i];
        if (r.type() == 5) continue;
        const int ch = r.channel();
        if (r.type() == 1) {
            if (!seen_key[ch]) {
                if (r.frame_type() != 2) return "first video frame of channel " + std::to_string(ch) + " not a key frame";
                seen_key[ch] = true;
            }
        }
        const auto key = std::make_pair((int)r.type(), ch);
        auto it = last.find(key);
        long long t = r.time_ms();
        if (it != last.end() && t < it->second) {
            const bool key_zero = zero_ms_keys && r.type() == 1 && r.frame_type() == 2 && r.ms() == 0 &&
                                  (long long)r.time() * 1000 >= it->second - 999;
            if (!key_zero) return "time stamps go back at " + std::to_string(r.pos);
        }
        last[key] = std::max(t, it == last.end() ? t : it->second);
        if (r.type() == 1 || r.type() == 2 || r.type() == 6) {
            for (size_t j = i + 1; j < f.records.size(); ++j) {
                if (f.records[j].type() != 4) continue;
                if (t > f.records[j].time_ms()) return "record at " + std::to_string(r.pos) + " after the next G-sensor record";
                break;
            }
        }
    }
    return "";
}

// The index holds the data file's records byte for byte, in order. With `open` the files may
// have been cut: the index may then hold one entry more (it is written first), fewer (its
// buffer was not written back) or a torn last one, but whatever both hold must agree.
inline std::string check_pair(const File& data, const File& index, bool open) {
    if (!index.exists) return "index missing";
    if (!index.error.empty()) return "index: " + index.error;
    if (data.start_time != index.start_time)
        return "start times differ " + std::to_string(data.start_time) + " " + std::to_string(index.start_time) + " size " + std::to_string(data.bytes.size()) + "/" + std::to_string(index.bytes.size());
    const size_t n = std::min(data.records.size(), index.records.size());
    for (size_t i = 0; i < n; ++i)
        if (data.records[i].raw != index.records[i].raw) {
            // A cut can leave the last index entry of an open file torn (its head written, the
            // rest zeros): no record type, so readers take it as the end of the index.
            if (open && i + 1 == index.records.size() && index.records[i].type() == 0) break;
            return "entry " + std::to_string(i) + " differs";
        }
    if (!open) {
        if (data.records.size() != index.records.size()) return "entry counts differ";
        if (!data.ended || !index.ended) return "end record missing";
    }
    return "";
}

}  // namespace mdtr
