/*
 * Finds the recordings that cover a time window and feeds their frames to a FileWriter. The Build
 * functions list index files by hour folder, walk() drops those whose start times rule them out,
 * and read_recording() steps through each remaining index and fetches payloads from its data file
 * through data_reader. The writer decides the form of the output. walk_state carries the key-frame
 * mask and a refusal from one recording to the next, so list order matters, and walk() closes each
 * run with WriteTail.
 */
#include "mdt_reader.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "board.h"
#include "dr_log.h"

namespace {

constexpr int kInfoMax = 2048;               // information records kept with their payload
constexpr uint32_t kPayloadMax = 64u << 20;  // no frame of a recording comes near this

struct tm local_of(long t) {
    time_t tt = (time_t)t;
    struct tm lt;
    memset(&lt, 0, sizeof lt);
    localtime_r(&tt, &lt);
    return lt;
}

void hour_folder(char* out, int size, const struct tm& t) {
    snprintf(out, (size_t)size, "%04d%02d%02d/%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour);
}

int mdx_filter(const struct dirent* e) {
    // More than four characters are required, so there is a name before the extension.
    const size_t n = strlen(e->d_name);
    return e->d_name[0] != '.' && n > 4 && strcmp(e->d_name + n - 4, ".mdx") == 0;
}

// start_of expects names to begin with a zero-padded number, so plain text order is also number
// order.
int by_name(const struct dirent** a, const struct dirent** b) {
    return strcmp((*a)->d_name, (*b)->d_name);
}

// Appends the index files of one folder, sorted by name.
void list_folder(const std::string& dir, mdt_file_list& list) {
    struct dirent** names = nullptr;
    const int n = bsp_scandir(dir.c_str(), &names, mdx_filter, by_name);
    // A count of zero or less adds nothing. The entries and their array are heap memory handed
    // over by the scan, and both are freed here.
    for (int i = 0; i < n; i++) {
        list.push_back(dir + "/" + names[i]->d_name);
        free(names[i]);
    }
    free(names);
}

std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Start of a recording from its name "%010d_%08d_%06d_...", as seconds; -1 when it does not match.
long start_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return -1;
    int seq, date, hms;
    char c;
    // The fourth conversion proves that the time field ends at an underscore; a shorter name gives
    // fewer than 4 matches and is rejected.
    if (sscanf(path.c_str() + slash + 1, "%10d_%8d_%6d%c", &seq, &date, &hms, &c) != 4 || c != '_') return -1;
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = date / 10000 - 1900;
    t.tm_mon = date / 100 % 100 - 1;
    t.tm_mday = date % 100;
    // The digits are split by division: 134502 gives hour 13, minute 45 and second 2.
    t.tm_hour = hms / 10000;
    t.tm_min = hms / 100 % 100;
    t.tm_sec = hms % 100;
    t.tm_isdst = -1;  // the system decides daylight saving
    return (long)mktime(&t);
}

size_t read_at(FILE* f, long long offset, void* buf, size_t len) {
    // A failed seek returns 0, which callers see as a short read.
    if (fseeko(f, (off_t)offset, SEEK_SET) != 0) return 0;
    return fread(buf, 1, len, f);
}

// MODE_PARSE lets the writer choose frames through IsSkip and stops when it refuses one.
// MODE_BACKUP checks the file headers, chooses frames by time and key state itself, and carries on
// after a failed write.
enum read_mode { MODE_PARSE, MODE_BACKUP };

struct walk_state {
    long t0;
    int d;
    int key_only;
    uint32_t key_mask;  // channels whose first key frame was taken (backup selection)
    int files;          // sections written
    bool refused;       // the writer asked to stop
};

// Backup mode: the data file's headers must carry their struct ids; one re-read each.
bool check_headers(FILE* data, uint8_t* fh, uint8_t* dh) {
    LOG_I("File Header : dwIdentifier %x\n", rec_u32(fh, 0));
    if (rec_u32(fh, 0) != STRUCT_ID_DATA_FILE_HEADER) {
        LOG_E("1.File Header : dwIdentifier %x/%x\n", rec_u32(fh, 0), STRUCT_ID_DATA_FILE_HEADER);
        LOG_E("1.File Header : byVersion %d\n", fh[4]);
        // This moves the stream away from the end of the headers, which does no harm: data_reader
        // starts with an unknown position and seeks before its first payload.
        if (read_at(data, 0, fh, FILE_HEADER_SIZE) != (size_t)FILE_HEADER_SIZE ||
            rec_u32(fh, 0) != STRUCT_ID_DATA_FILE_HEADER) {
            LOG_E("2.File Header : dwIdentifier %x/%x\n", rec_u32(fh, 0), STRUCT_ID_DATA_FILE_HEADER);
            return false;
        }
    }
    LOG_I("Data Header : dwIdentifier %x\n", rec_u32(dh, 0));
    if (rec_u32(dh, 0) != STRUCT_ID_DATA_HEADER) {
        LOG_E("1.Data Header : dwIdentifier %x/%x\n", rec_u32(dh, 0), STRUCT_ID_DATA_HEADER);
        LOG_E("1.Data Header : byVersion %d\n", dh[4]);
        if (read_at(data, FILE_HEADER_SIZE, dh, DATA_HEADER_SIZE) != (size_t)DATA_HEADER_SIZE ||
            rec_u32(dh, 0) != STRUCT_ID_DATA_HEADER) {
            LOG_E("2.Data Header : dwIdentifier %x/%x\n", rec_u32(dh, 0), STRUCT_ID_DATA_HEADER);
            return false;
        }
    }
    return true;
}

// The data file of one recording, read mostly in order: payloads follow each other, so the
// stream is only repositioned when a frame's payload is not next, and the file size is only
// asked again when a payload seems to lie beyond it (the recorder may be writing the file).
struct data_reader {
    FILE* f;
    long long pos;   // where the stream stands
    long long size;  // file size last seen
    std::vector<uint8_t> buf;

    // The frame's payload (valid until the next call); null (logged) when the file does not hold it.
    const uint8_t* payload(const uint8_t* record) {
        const uint32_t offset = rec_u32(record, FRAME_OFF_OFFSET);
        const uint32_t len = rec_u32(record, FRAME_OFF_LENGTH);
        // The sum is made in 64 bits, as two 32-bit values near their limit would wrap and pass
        // the test.
        if ((long long)offset + len > size) {
            struct stat st;
            if (fstat(fileno(f), &st) == 0) size = st.st_size;
        }
        // The size limit also keeps a damaged length field from causing a huge allocation.
        if (len > kPayloadMax || (long long)offset + len > size) {
            LOG_E("data file read error\n");
            return nullptr;
        }
        // The extra byte keeps the buffer non-empty for a frame of length 0, so its payload
        // pointer is not null and the frame is not taken for a failed read. The buffer only grows,
        // so it is reused from frame to frame.
        if (buf.size() < (size_t)len + 1) buf.resize((size_t)len + 1);
        if (pos != (long long)offset && fseeko(f, (off_t)offset, SEEK_SET) != 0) {
            // The position is unknown after a failed seek; -1 matches no offset and makes the next
            // call seek again.
            pos = -1;
            LOG_E("data file read error\n");
            return nullptr;
        }
        const size_t got = fread(buf.data(), 1, len, f);
        pos = (long long)offset + (long long)got;
        if (got != len) {
            LOG_E("data file read error\n");
            return nullptr;
        }
        return buf.data();
    }
};

// Reads one recording (steps of the walk); false when the writer refused a frame.
void read_recording(const std::string& index_path, read_mode mode, FileWriter* writer, walk_state& w) {
    // The data file lies beside the index under the same name, with the last letter changed: .mdx
    // becomes .mdt. A refusal by the writer is reported through w.refused, while a file that
    // cannot be opened or read is just left out.
    std::string data_path = index_path;
    data_path.back() = 't';
    FILE* index = bsp_fopen(index_path.c_str(), "rb");
    if (!index) {
        LOG_E("index file open error\n");
        return;
    }
    FILE* data = bsp_fopen(data_path.c_str(), "rb");
    if (!data) {
        LOG_E("data file open error\n");
        fclose(index);
        return;
    }
    // Large stream buffers: payloads are read in order, the index record by record.
    setvbuf(index, nullptr, _IOFBF, 64 * 1024);
    setvbuf(data, nullptr, _IOFBF, 256 * 1024);
    uint8_t fh[FILE_HEADER_SIZE];
    uint8_t dh[DATA_HEADER_SIZE];
    if (fread(fh, 1, sizeof fh, data) != sizeof fh || fread(dh, 1, sizeof dh, data) != sizeof dh) {
        LOG_E("read error\n");
        fclose(index);
        fclose(data);
        return;
    }
    if (mode == MODE_BACKUP && !check_headers(data, fh, dh)) {
        fclose(index);
        fclose(data);
        return;
    }

    // Position -1 and size 0 make the first payload ask for the real file size and seek to its
    // place.
    data_reader payloads = {data, -1, 0, {}};
    bool header_due = true;
    bool info_kept = false;
    uint8_t info[FRAME_INFO_V4_SIZE];
    uint8_t info_payload[kInfoMax];
    uint8_t rec[DATA_HEADER_SIZE];  // room for the largest index record
    const long last = w.t0 + w.d;
    for (;;) {
        // The first 8 bytes hold the struct id, which decides how many more belong to the record.
        const size_t got = fread(rec, 1, 8, index);
        if (got == 0) break;  // end of the index
        if (got != 8) {
            LOG_E("read error\n");  // the recorder may be writing this record right now
            break;
        }
        const uint32_t sid = rec_u32(rec, 0);
        int size;
        if (sid == STRUCT_ID_INDEX_FILE_HEADER || sid == STRUCT_ID_DATA_FILE_HEADER)
            size = FILE_HEADER_SIZE;
        else if (sid == STRUCT_ID_DATA_HEADER)
            size = DATA_HEADER_SIZE;
        else if (sid == STRUCT_ID_FRAME_INFO_V4)
            size = FRAME_INFO_V4_SIZE;
        else {
            printf("Unknown struct id = %08x\n", sid);
            // Only these 8 bytes are passed over; the next 8 are tested as the start of a record.
            continue;
        }
        if (fread(rec + 8, 1, (size_t)size - 8, index) != (size_t)size - 8) {
            LOG_E("read error\n");
            break;
        }
        // A file header in the index opens a new section, so the output needs a header pair again,
        // and an information record kept from the section before no longer applies.
        if (size == FILE_HEADER_SIZE) {
            header_due = true;
            info_kept = false;
            continue;
        }
        // Not needed from the index: the data header that gets written was read from the data
        // file.
        if (size == DATA_HEADER_SIZE) continue;

        const uint8_t type = rec[FRAME_OFF_TYPE];
        const uint32_t len = rec_u32(rec, FRAME_OFF_LENGTH);
        // In parse mode an information record is held back until a frame of its section is taken,
        // so none is sent for a section outside the window. In backup mode it goes through the
        // time test like other frames.
        if (mode == MODE_PARSE && type == FRAME_TYPE_INFO) {
            if (len <= (uint32_t)kInfoMax) {
                const uint8_t* p = payloads.payload(rec);
                if (p) {
                    memcpy(info, rec, sizeof info);
                    // Copied, because the pointer is only good until the next payload call, which
                    // comes before this record is written.
                    memcpy(info_payload, p, len);
                    info_kept = true;
                }
            }
            continue;
        }
        st_FRAME_INFO_V4* frame = reinterpret_cast<st_FRAME_INFO_V4*>(rec);
        const long t = (long)rec_u32(rec, FRAME_OFF_TIME);
        // Both ends belong to the window: t0 = 1000 and d = 10 take the times 1000 to 1010.
        bool take = t >= w.t0 && t <= last;
        if (take && mode == MODE_PARSE) take = writer->IsSkip(frame) == 0;
        if (take && mode == MODE_BACKUP && type == FRAME_TYPE_VIDEO) {
            const int ch = rec[FRAME_OFF_CHANNEL];
            const uint32_t bit = ch < 32 ? 1u << ch : 0;
            const bool key = rec[FRAME_OFF_FRAMETYPE] == FRAME_KEY;
            // A dependent frame cannot be decoded without its key frame, so those before a
            // channel's first taken key frame are dropped. Channel 3 uses bit 0x8. Channels from
            // 32 up have no bit, so only their key frames pass.
            if (!key && (w.key_only || !(w.key_mask & bit)))
                take = false;
            else if (key)
                w.key_mask |= bit;
        }
        if (take) {
            // The header pair waits for the first frame that is taken, so a section with no frame
            // in the window leaves no empty header in the output.
            if (header_due) {
                uint8_t fh_copy[FILE_HEADER_SIZE];
                uint8_t dh_copy[DATA_HEADER_SIZE];
                // The writer may change the headers it is given, as MdtBufWriter does through
                // mdt_section_header, so it gets copies and the originals stay as read for a later
                // section.
                memcpy(fh_copy, fh, sizeof fh_copy);
                memcpy(dh_copy, dh, sizeof dh_copy);
                writer->WriteHeader(reinterpret_cast<st_FILE_HEADER*>(fh_copy),
                                    reinterpret_cast<st_DATA_HEADER*>(dh_copy), frame);
                header_due = false;
                w.files++;
                if (info_kept) {
                    // The information record takes the time and zone of the frame it precedes.
                    memcpy(info + 17, rec + 17, 8);
                    writer->WriteFrame(reinterpret_cast<st_FRAME_INFO_V4*>(info), info_payload);
                    info_kept = false;
                }
            }
            // Fetched after the kept information record is written. A payload that cannot be read
            // costs only this frame; the loop goes on with the next.
            const uint8_t* payload = payloads.payload(rec);
            if (payload) {
                const int r = writer->WriteFrame(frame, const_cast<uint8_t*>(payload));
                // Only parse mode stops here; the flag then keeps walk() from opening further
                // recordings.
                if (r < 0 && mode == MODE_PARSE) {
                    w.refused = true;
                    break;
                }
            }
        }
        // The margin allows for frames stored somewhat out of time order. With a window ending at
        // 1010, a frame at 1070 does not end the reading but one at 1071 does.
        if (t > last + 60) break;
    }
    fclose(index);
    fclose(data);
}

void walk(long t0, int d, mdt_file_list& list, read_mode mode, int key_only, FileWriter* writer) {
    const struct tm lt = local_of(t0);
    // Offsets are counted in seconds from the start of the hour that holds t0. For t0 at 14:10:30,
    // w0 is 630, and a recording started at 14:05:00 gets 300.
    const long w0 = lt.tm_min * 60 + lt.tm_sec;
    std::vector<long> offsets(list.size());
    for (size_t i = 0; i < list.size(); i++) {
        const long start = start_of(list[i]);
        if (start < 0) {
            LOG_E("invaid file\n");
            // A name without a readable start counts as started on the hour, so the recording is
            // still considered and its frames are judged by their own times.
            offsets[i] = 0;
        } else {
            offsets[i] = start + w0 - t0;
        }
        LOG_I("mdx %2d: %s, %ld sec\n", (int)i, list[i].c_str(), offsets[i]);
    }
    LOG_I("want sec = %ld sec ~ %ld sec\n", w0, w0 + d);

    walk_state w = {t0, d, key_only, 0, 0, false};
    for (size_t i = 0; i < list.size(); i++) {
        // A later recording of the same folder that starts before the window makes this one old.
        // Recordings of another card are not compared: their offsets start over.
        const bool next_same = i + 1 < list.size() && dir_of(list[i + 1]) == dir_of(list[i]);
        // With w0 = 630 and offsets 300, 600 and 900, the first is old because the second starts
        // before 630. The second is kept, since the third starts later and the window's first
        // seconds may lie in the second.
        if (next_same && offsets[i + 1] < w0) {
            LOG_I("%s old file\n", list[i].c_str());
            continue;
        }
        // Goes on instead of ending the loop: the list may continue with another folder or card
        // that has earlier recordings.
        if (offsets[i] > w0 + d) {
            LOG_I("%s new file\n", list[i].c_str());
            continue;
        }
        if (w.refused) {
            LOG_I("%s builded file\n", list[i].c_str());
            break;
        }
        const std::string dir = dir_of(list[i]);
        LOG_I("%s/%s match file\n", dir.c_str(), list[i].c_str() + dir.size() + (dir.empty() ? 0 : 1));
        read_recording(list[i], mode, writer, w);
    }
    // Runs even when no recording matched or the writer refused; a buffering writer such as
    // MdtBufWriter sends its remaining data only here.
    writer->WriteTail();
    if (w.files > 0) LOG_I("mdt build %s : %d ea file data\n", writer->GetFileName(), w.files);
}

}  // namespace

void print_cur_time() {
    const struct tm t = local_of((long)time(nullptr));
    LOG_I("(0)localtime : %04d/%02d/%02d[%d] %02d:%02d:%02d\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
          t.tm_wday, t.tm_hour, t.tm_min, t.tm_sec);
}

int BuildFileList(const char* root, long t0, int d, int folders, mdt_file_list& list) {
    // Values outside 1 to 3, including 0, mean both kinds.
    if (folders < 1 || folders > 3) folders = 3;
    const struct tm a = local_of(t0);
    const struct tm b = local_of(t0 + d);
    char h1[32], h2[32];
    hour_folder(h1, sizeof h1, a);
    hour_folder(h2, sizeof h2, b);
    LOG_I("%s:%02d:%2d - %s:%02d:%2d (%d)\n", h1, a.tm_min, a.tm_sec, h2, b.tm_min, b.tm_sec, d);
    print_cur_time();
    // When both ends of the window fall in the same hour there is one folder, and listing it twice
    // would double each recording.
    const bool two = strcmp(h1, h2) != 0;
    list.clear();
    const char* const kinds[2] = {"event", "normal"};
    const int bits[2] = {MDT_FOLDER_EVENT, MDT_FOLDER_NORMAL};
    for (int k = 0; k < 2; k++) {
        // Normal recordings are looked for only when the event folders gave nothing, so the list
        // never mixes the two kinds.
        if (!(folders & bits[k]) || !list.empty()) continue;
        list_folder(std::string(root) + "/media/" + kinds[k] + "/" + h1, list);
        if (two) list_folder(std::string(root) + "/media/" + kinds[k] + "/" + h2, list);
    }
    LOG_I("%d ea file found\n", (int)list.size());
    return (int)list.size();
}

// Returns -1 only for an empty list. A result of 0 does not mean that frames were written: none
// may have matched, or the writer may have refused.
int ParseMdtFiles(long t0, int d, mdt_file_list& list, FileWriter* writer) {
    LOG_I("%d ea file found\n", (int)list.size());
    if (list.empty()) {
        LOG_I("Todo original not found\n");
        return -1;
    }
    walk(t0, d, list, MODE_PARSE, 0, writer);
    return 0;
}

int BuildBackupFile(long t0, int d, mdt_file_list& list, int key_only, FileWriter* writer) {
    if (list.empty()) {
        LOG_I("%d ea file found\n", 0);
        LOG_I("Todo original not found\n");
        return 0;
    }
    walk(t0, d, list, MODE_BACKUP, key_only, writer);
    return 0;
}

// Searches both memory cards instead of one root. This function returns 0 whether or not
// recordings were found, so a caller has to look at the writer to learn what was written.
int BuildBackupFile(long t0, int d, int folders, int key_only, FileWriter* writer) {
    if (folders == 0) folders = 3;
    const struct tm a = local_of(t0);
    const struct tm b = local_of(t0 + d);
    char h1[32], h2[32];
    hour_folder(h1, sizeof h1, a);
    hour_folder(h2, sizeof h2, b);
    LOG_I("%s:%02d:%02d - %s:%02d:%02d\n", h1, a.tm_min, a.tm_sec, h2, b.tm_min, b.tm_sec);
    const bool two = strcmp(h1, h2) != 0;
    // Files are listed card by card, not merged by time; walk() therefore compares start times
    // only within one folder.
    auto both_cards = [&](const char* kind) {
        mdt_file_list list;
        for (int card = 0; card < 2; card++) {
            const std::string base = "/mnt/mmc" + std::to_string(card) + "/media/" + kind + "/";
            list_folder(base + h1, list);
            if (two) list_folder(base + h2, list);
        }
        return list;
    };
    if (folders & MDT_FOLDER_EVENT) {
        mdt_file_list list = both_cards("event");
        LOG_I("%d ea file found\n", (int)list.size());
        if (!list.empty()) BuildBackupFile(t0, d, list, key_only, writer);
    }
    // Normal recordings are used only while the writer still stands at 0. The event pass may
    // already have ended with WriteTail by then, so the writer can get a second run of frames and
    // a second tail.
    if ((folders & MDT_FOLDER_NORMAL) && writer->Tell() == 0) {
        mdt_file_list list = both_cards("normal");
        if (!list.empty()) BuildBackupFile(t0, d, list, key_only, writer);
    }
    return 0;
}

int BuildMdtFile(long t0, int d, FILE* out, char* name, int folders, int key_only) {
    MdtWriter writer(out, 1);
    BuildBackupFile(t0, d, folders, key_only, &writer);
    // `name` must have room for 256 bytes.
    snprintf(name, 256, "%s", writer.GetFileName());
    return 0;
}

int BuildMdtFile(const char* root, long t0, int d, FILE* out, char* name, int folders, int key_only) {
    MdtWriter writer(out, key_only);
    mdt_file_list list;
    // Cleared first, so the caller finds an empty name when there are no recordings; the return
    // value is 0 in both cases.
    name[0] = 0;
    if (BuildFileList(root, t0, d, folders, list) > 0) {
        ParseMdtFiles(t0, d, list, &writer);
        snprintf(name, 256, "%s", writer.GetFileName());
    }
    return 0;
}

// Returns -1 when no recording is listed, and the receiver is then not called at all. A refusal by
// the receiver during the transfer still gives 0.
int BuildMdtFile2(const char* root, long t0, int d, int video_mask, int audio_mask, int id, int folders,
                  IMdtBackup* backup) {
    MdtBufWriter writer(video_mask, audio_mask, id, backup);
    mdt_file_list list;
    if (BuildFileList(root, t0, d, folders, list) == 0) return -1;
    return ParseMdtFiles(t0, d, list, &writer);
}

int BuildMdtPreView(const char* root, st_FRAME_INFO_V4** slots, long t0, int d, int channel_mask) {
    PreviewWriter writer(slots, channel_mask);
    mdt_file_list list;
    // Folder value 0 falls outside BuildFileList's range and so selects both kinds.
    if (BuildFileList(root, t0, d, 0, list) > 0) ParseMdtFiles(t0, d, list, &writer);
    return 0;
}

// Returns 0 only when the file holds exactly `length` bytes equal to the buffer. Other results
// only mean "different or unreadable", because memcmp can also give a negative value.
int FileCompare(const char* path, const char* buffer, int length) {
    FILE* f = bsp_fopen(path, "rb");
    if (!f) return -1;
    char buf[4096];
    int result;
    for (;;) {
        const int n = length < (int)sizeof buf ? length : (int)sizeof buf;
        const int got = (int)fread(buf, 1, sizeof buf, f);
        // A file of another length fails here. With length 4096 and a file of 5000 bytes, the
        // first round matches, then n is 0 while 904 bytes are read, which gives -1.
        if (got > 0 && got == n) {
            const int c = memcmp(buf, buffer, (size_t)n);
            if (c != 0) {
                result = c;
                break;
            }
            buffer += n;
            length -= n;
        } else if (got == 0 && n == 0) {
            result = 0;
            break;
        } else {
            result = -1;
            break;
        }
    }
    fclose(f);
    return result;
}
