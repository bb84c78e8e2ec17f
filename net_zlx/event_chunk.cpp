/*
 * Cuts the running G-sensor and picture streams into one clip file per event. State words are
 * gathered per second by OnNewEvent and judged by CheckEvent, which may have OnEvent open a
 * ".tevent" file or extend the open one. While no file is open, blocks and pictures go into two
 * rings, which OnEvent empties into the new file; after that they are written directly. G-sensor
 * time alone ends a clip: OnGSensor compares each block with the start m_S, the last trigger m_L,
 * the window start m_W and the break time m_B, then CloseFile completes the header and renames the
 * file. Init must run before blocks can be kept.
 */
#include "event_chunk.h"

#include <errno.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "board.h"
#include "dr_log.h"
#include "event_second.h"
#include "file_utils.h"
#include "work_name.h"

namespace {

constexpr int PHASE_OFFSET = 42;  // of the frame record

// Stores the phase low byte first through memcpy, so neither the byte order nor the alignment of
// the record matters. The record is changed in place, which is why the writers below work on a
// copy.
void set_phase(st_FRAME_INFO_V4* record, int phase) {
    const uint8_t le[2] = {(uint8_t)(phase & 0xff), (uint8_t)(phase >> 8)};
    memcpy(reinterpret_cast<uint8_t*>(record) + PHASE_OFFSET, le, 2);
}

// Returns a number whose bytes in memory run from lowest to highest, the order used in the file:
// 0x01020304 is stored as 04 03 02 01.
uint32_t le32(uint32_t v) {
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    uint32_t out;
    memcpy(&out, b, 4);
    return out;
}

// The whole field goes into the file, so it is cleared first. At most room - 1 bytes are copied,
// which keeps a closing zero; an unset variable leaves the field empty.
void copy_env(char* dst, size_t room, const char* name) {
    const char* v = getenv(name);
    memset(dst, 0, room);
    if (v) strncpy(dst, v, room - 1);
}

struct tm local_of(long t) {
    time_t tt = (time_t)t;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    localtime_r(&tt, &tm);
    return tm;
}

}  // namespace

// Decides whether a card fault concerns the card in use. No bits means no; a work slot other than
// 0 or 1 counts every fault; otherwise a missing card or a bit of that slot is needed.
bool evw_names_work_card(unsigned long long bits, int work) {
    if (!bits) return false;
    if (work != 0 && work != 1) return true;
    return (bits & (EVW_SD_NONE | EVW_SD_SLOT_BITS[work])) != 0;
}

CEventChunk::CEventChunk(IEventChunkHost* host, int flavour) : m_host(host), m_flavour(flavour) {}

CEventChunk::~CEventChunk() {
    // A file still open here stays a ".tevent"; the boot-time clean-up removes it. What it still
    // buffers is dropped rather than written to a card that may be slow or going.
    if (m_file) {
        __fpurge(m_file);
        fclose(m_file);
    }
    // Picture buffers come from malloc in StorePicture and the G-sensor ring from new[] in Init,
    // so each needs its own kind of release.
    for (auto& p : m_pics) free(p.data);
    delete[] m_gs;
}

int CEventChunk::Init(int pre, int post) {
    m_pre = pre;
    m_post = post;
    // A pre time of 10 gives 11 * 1000 / 90 = 122 entries. The minimum of 1 keeps the modulo by
    // m_gsCap in StoreGSensor from dividing by zero.
    m_gsCap = std::max(1, (pre + 1) * 1000 / 90);
    delete[] m_gs;
    m_gs = new gs_entry[m_gsCap]();
    m_gsCount = 0;
    for (auto& p : m_pics) {
        free(p.data);
        p = picture_entry();
    }
    m_picCount = 0;
    return 0;
}

// Boot is latched by the first word with the boot bit, and words before it are not gathered. The
// network and access point calls reach the host on a change, not on every word.
int CEventChunk::OnNewEvent(long t_in, long long word_in) {
    const long t = event_word_second(t_in, m_lastEval, (long)time(nullptr));
    const unsigned long long word = (unsigned long long)word_in;
    if (!m_booted && (word & EVW_BOOTON_1MIN)) {
        LOG_I("================= Boot On 1min =======================\n");
        m_host->BootOnScript();
        m_booted = true;
    }
    // Tested after the boot step above, so the word that completes the boot can also switch the
    // network on.
    const int active = m_booted && !(word & EVW_3G_OFF) ? 1 : 0;
    if (active != m_netSent) {
        m_host->NetActivate(active);
        m_netSent = active;
        LOG_I("Net Activate Change %d\n", active);
    }
    const int ap = (word & EVW_APMODE_ON) ? 1 : 0;
    if (ap != m_apSent) {
        m_host->APmodeOn(ap);
        m_apSent = ap;
        LOG_T("APmodeOn Change %d\n", ap);
    }
    if (m_booted) {
        // The finished second is judged before this word is added, otherwise bits of the new
        // second would count in the old one.
        CheckEvent(t);
        m_accum |= word;
    }
    return 0;
}

int CEventChunk::CheckEvent(long t) {
    if (!event_second_closes(t, m_lastEval)) return 0;
    // Compares the gathered second with the one before: previous 0110 and current 0011 give fresh
    // 0001 and gone 0100.
    const unsigned long long fresh = m_accum & ~m_prevWord;
    const unsigned long long gone = m_prevWord & ~m_accum;
    if (fresh) LOG_I("new event %08x ,%016llx\n", (unsigned)t, fresh);
    if (gone) LOG_I("del event %08x ,%016llx\n", (unsigned)t, gone);

    // The order is a priority, since the loop below stops at the first match: with EVW_SD_ERROR
    // and EVW_SD_NONE both fresh, EVW_SD_ERROR is the one reported.
    static const unsigned long long errors[] = {EVW_SD_ERROR, EVW_SD_FULL, EVW_SD_FS_ERROR, EVW_SD_NONE};
    // Only a fault of the card holding the network work stops the uploads and the live data: a
    // card refused at start or left unused in the other slot holds nothing of ours. Every fresh
    // card bit counts, not only the kind reported.
    const unsigned long long card_bits = EVW_SD_ERROR | EVW_SD_FULL | EVW_SD_FS_ERROR | EVW_SD_NONE;
    const bool work_card = evw_names_work_card(fresh & card_bits, m_workCard);
    bool handled = false;
    for (unsigned long long e : errors) {
        if (fresh & e) {
            m_host->CallErrorReport((int)e, work_card ? 1 : 0);
            if (IsZlx() && work_card) m_cardNotAvailable = true;
            handled = true;
            break;
        }
    }
    if (!handled && (fresh & EVW_ACC_ON)) {
        LOG_I(" === Ignition On  ====\n");
        m_driveActive = true;
        m_host->ClearDrvSignals();
        m_host->CallIgnitionOn();
    } else if (!handled && (gone & EVW_ACC_ON)) {
        LOG_I(" === Ignition Off ====\n");
        // A null record closes an open clip at once. This must come before the drive data and the
        // ignition-off call, so that the clip has its final name by then.
        if (!IsZlx()) OnGSensor(nullptr, nullptr);
        m_host->OnDrv(nullptr, 0);
        m_host->CallIgnitionOff();
        m_driveActive = false;
    }
    m_prevWord = m_accum;
    // Tests the level, not the change, so a bit that stays set extends the clip every second. The
    // bits were collected before t, hence the event time t - 1.
    if (!IsZlx() && (m_accum & (EVW_PANIC_BTN | EVW_GSENSOR))) {
        LOG_I("event trigger %08llx\n", m_accum);
        OnEvent(t - 1, 0, (long long)m_accum);
    }
    m_accum = 0;
    m_lastEval = t;
    return 0;
}

// Opens a clip, or moves the end of the open one. Returns -1 before boot or when the file can't be
// opened; in both cases the rings keep their contents for a later try.
int CEventChunk::OnEvent(long t, int kind, long long word) {
    if (!m_booted) {
        LOG_E("unexpected\n");
        return -1;
    }
    if (m_file) {
        // A second call for the same second changes nothing. With a start at 100, a post time of
        // 10 and a new trigger at 105, the logged duration becomes 105 - 100 + 10 = 15.
        if (t != m_L) {
            m_L = t;
            m_fileWord |= (unsigned long long)word;
            LOG_I("extend event dur %d sec\n", (int)(m_L - m_S + m_post));
        }
        return 0;
    }
    m_host->CheckOverwrite();
    const struct tm tm = local_of(t);
    snprintf(m_path, sizeof m_path, "%s/%04d%02d%02d_%02d%02d%02d.tevent", EVENT_WORK_FOLDER, tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    m_file = bsp_fopen(m_path, "w+");
    if (!m_file) {
        LOG_E("file open error %s\n", m_path);
        return -1;
    }
    // m_gsCount counts every block stored since the last reset, not the ones held. With 122 slots
    // and 300 stored, the loop below runs from 178 to 299, oldest first.
    const long n = std::min<long>(m_gsCap, m_gsCount);
    LOG_I("%s file create, pre gensor %d ea\n", m_path, (int)n);

    m_S = m_L = t;
    m_fileWord = (unsigned long long)word;
    memset(&m_head, 0, sizeof m_head);
    m_head.time = le32((uint32_t)t);
    m_head.kind = le32((uint32_t)kind);
    copy_env(m_head.vehicle_id, sizeof m_head.vehicle_id, "VEHICLE_ID");
    copy_env(m_head.driver_id, sizeof m_head.driver_id, "DRIVER_ID");
    // The header goes out now to reserve its place; its counts are still growing, and CloseFile
    // writes it again over the same bytes.
    write_chunk(m_file, "EVN2", &m_head, sizeof m_head);

    // Rounds n / 11 to the nearest whole number: 16 blocks give 1, 17 give 2, 122 give 11.
    uint32_t pre = (uint32_t)((n + 5) / 11);
    m_W = t;
    bool first = true;
    for (long i = m_gsCount - n; i < m_gsCount; i++) {
        gs_entry& e = m_gs[i % m_gsCap];
        const long bt = (long)e.record.dwTime;
        // For an event at 100 with a pre time of 10, blocks from 91 on are kept. The first of them
        // sets m_W, from which the length cap is measured; with none kept, m_W stays at the event
        // time.
        if (bt <= t - m_pre) continue;
        if (first) m_W = bt;
        first = false;
        WriteBlock(&e.record, e.data, (int)e.record.dwPayloadLength, bt > t ? EVENT_PHASE_POST : EVENT_PHASE_PRE);
    }
    const long m = std::min<long>(EVENT_PICTURE_RING, m_picCount);
    for (long i = m_picCount - m; i < m_picCount; i++) {
        picture_entry& p = m_pics[i % EVENT_PICTURE_RING];
        if (!p.data) continue;
        const long pt = (long)p.record.dwTime;
        // The pictures one second before and one second after the event are used. The later one
        // can already be in the ring because the event is raised after its second has ended.
        if (pt == t - 1)
            WritePicture("VPRE", &p.record, p.data, p.length, 1);
        else if (pt == t + 1)
            WritePicture("VEVT", &p.record, p.data, p.length, 2);
    }
    m_head.pre_seconds = le32(pre);
    // The rings count as empty from here, so nothing written to this clip is written again to the
    // next.
    m_gsCount = 0;
    m_picCount = 0;
    return 0;
}

void CEventChunk::WriteBlock(const st_FRAME_INFO_V4* record, const void* data, int length, int phase) {
    st_FRAME_INFO_V4 r = *record;
    set_phase(&r, phase);
    write_chunk_gs(m_file, "GSE2", &r, data, length);
    m_head.gsensor_count = le32(m_head.gsensor_count + 1);
}

// The flags gather in the header as bits: 1 for VPRE, 2 for VEVT and 4 for VPOS, so a clip with
// all three shows 7.
void CEventChunk::WritePicture(const char* tag, const st_FRAME_INFO_V4* record, const void* data, int length,
                               int flag) {
    st_FRAME_INFO_V4 r = *record;
    set_phase(&r, flag == 1 ? EVENT_PHASE_PRE : EVENT_PHASE_POST);
    write_chunk_video(m_file, tag, &r, data, length);
    m_head.image_count = le32(m_head.image_count + 1);
    m_head.image_flags = le32(m_head.image_flags | (uint32_t)flag);
}

// Copies the block into the oldest slot. Before Init there is no ring and the block is dropped.
void CEventChunk::StoreGSensor(const st_FRAME_INFO_V4* record, const char* data) {
    if (!m_gs) return;
    gs_entry& e = m_gs[m_gsCount % m_gsCap];
    e.record = *record;
    uint32_t len = record->dwPayloadLength;
    if (len > (uint32_t)EVENT_GSENSOR_SLOT) {
        // The slot holds 128 bytes (the recorder sends 60): keep the head of the block and say so
        // in the record, so that the chunk written later stays consistent.
        LOG_E("G-sensor block of %u bytes cut to %d\n", len, EVENT_GSENSOR_SLOT);
        len = EVENT_GSENSOR_SLOT;
        e.record.dwPayloadLength = len;
    }
    // Without data the length is set to 0, so the record does not promise bytes that the slot does
    // not hold.
    if (data && len) memcpy(e.data, data, len);
    else e.record.dwPayloadLength = 0;
    set_phase(&e.record, EVENT_PHASE_PRE);
    m_gsCount++;
}

// Returns true when the clip has its final name. A write error removes the work file; a failed
// rename leaves it in place.
bool CEventChunk::CloseFile() {
    LOG_I("event teminate. pre %d sec, post %d sec, gsensor %d, image %d\n", (int)m_head.pre_seconds,
          (int)m_head.post_seconds, (int)m_head.gsensor_count, (int)m_head.image_count);
    // The clip is renamed only once every byte of it is on the card: a power cut must never
    // leave the final name over data the card does not hold yet.
    bool written = fseek(m_file, 8, SEEK_SET) == 0 && fwrite(&m_head, sizeof m_head, 1, m_file) == 1;
    // The chunk writers ignore the results of fwrite. Their failures stay in the stream's error
    // flag, which fseek does not clear, so ferror catches them here.
    written = written && fflush(m_file) == 0 && !ferror(m_file) && bsp_fsync_stream(m_file) == 0;
    // Saved before fclose, which may overwrite errno with a code unrelated to the first failure.
    int err = errno;
    if (fclose(m_file) != 0 && written) written = false, err = errno;
    m_file = nullptr;
    if (!written) {
        LOG_E("event file %s write fail (%d), removed\n", m_path, err);
        file_unlink(m_path);
        return false;
    }
    const struct tm tm = local_of(m_S);
    char stem[150];
    // Named after the start of the clip, with letters from all triggers it gathered: panic alone
    // ends in "_P_", the sensor alone in "__E", both in "_PE".
    snprintf(stem, sizeof stem, "%s/%04d%02d%02d_%02d%02d%02d_%c%c", EVENT_WORK_FOLDER, tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             (m_fileWord & EVW_PANIC_BTN) ? 'P' : '_', (m_fileWord & EVW_GSENSOR) ? 'E' : '_');
    // The next free name: an event second seen twice in local time (the hour repeated when
    // daylight saving ends) must not replace a file not yet sent; past the last name the event
    // stays in its work file rather than replace one.
    std::string final_path;
    if (work_rename_free(m_path, stem, ".event", &final_path) != 0) {
        LOG_E("rename %s fail (%d): no free name for %s.event\n", m_path, errno, stem);
        return false;
    }
    LOG_I("event file is %s\n", final_path.c_str());
    return true;
}

// Stores or writes one block and decides whether the clip ends. Returns the event word of a clip
// that was closed and kept, otherwise 0. A null record forces the close.
int CEventChunk::OnGSensor(st_FRAME_INFO_V4* record, char* data) {
    if (IsZlx()) return 0;
    if (!m_file) {
        if (record) StoreGSensor(record, data);
        // A break time has meaning while a clip is open; one that outlived its clip, closed for
        // another reason, is cleared here.
        if (m_B > 0) {
            LOG_E("Unknown state\n");
            m_B = 0;
        }
        return 0;
    }
    // 0 writes on, 1 closes the clip, 2 closes it and continues in a new file.
    int kind = 0;
    long T = 0;
    if (!record) {
        kind = 1;
    } else {
        T = (long)record->dwTime;
        m_head.post_seconds = le32((uint32_t)(T - m_S));
        // With the last trigger at 100 and a post time of 10, the block of second 110 is still
        // written and that of 111 closes the clip. The file cap, counted from m_W, can end it
        // sooner.
        if (T > m_L + m_post || T >= m_W + EVENT_WINDOW_CAP) {
            kind = m_L + m_post > m_W + EVENT_WINDOW_CAP ? 2 : 1;
        } else if (m_B > 0 && T >= m_B) {
            LOG_I("Event Break by Break time %08x\n", (unsigned)m_B);
            m_B = 0;
            kind = 1;
        }
    }
    const int length = record ? (int)record->dwPayloadLength : 0;
    if (!kind) {
        WriteBlock(record, data, data ? length : 0, T > m_S ? EVENT_PHASE_POST : EVENT_PHASE_PRE);
        return 0;
    }
    // A clip the close did not keep is announced to no one: no batch cut early, no pass for it.
    const bool kept = CloseFile();
    const unsigned long long word = m_fileWord;
    if (kind == 2 && record) {
        // The window reached its cap while the event still runs: go on in a new file at once.
        const long keep_L = m_L;
        if (OnEvent(T - 1, 0, (long long)word) == 0) {
            // OnEvent has set m_L to T - 1, which would lengthen the event. With the last trigger
            // at 100, a post time of 20 and the cap reached at 110, the end would move from 120 to
            // 129.
            m_L = keep_L;
            m_W = T;
            LOG_I("restart event file, dur %d sec\n", (int)(m_L - m_S + m_post));
            WriteBlock(record, data, data ? length : 0, EVENT_PHASE_POST);
        } else {
            // No new file could be opened, so the block is kept as pre-event data. The block that
            // ends a clip normally is kept for the same reason.
            StoreGSensor(record, data);
        }
    } else if (record) {
        StoreGSensor(record, data);
    }
    return kept ? (int)(uint32_t)word : 0;
}

int CEventChunk::OnNewGSensor(st_FRAME_INFO_V4* record, char* data) {
    if (!m_driveActive || !record) return 0;
    st_GPS gps;
    memcpy(&gps, record->gps, sizeof gps);
    m_host->CurrentGps(gps.byStatus, gps.dLongitude, gps.dLatitude);
    if (IsZlx() || IsVelmor()) return 0;
    // Read before OnGSensor, which may clear m_B. A clip that closes while a break is pending
    // triggers neither host call below.
    const long b = m_B;
    const int r = OnGSensor(record, data);
    // Any closed file's word counts: its low word's top bit (normal recording) is set most of
    // the time, so a test for a positive value would almost never start the upload.
    if (r != 0) {
        if (m_host->IsEventTrigger(r) && b <= 0) m_host->OnDrv(nullptr, 0);
        if (b <= 0) m_host->CallEventTrigger(r);
    }
    return 0;
}

// The slot gets its own copy and frees the old one. If malloc fails, the slot has a record but no
// data, and OnEvent skips it.
void CEventChunk::StorePicture(int slot, const st_FRAME_INFO_V4* record, const char* data) {
    picture_entry& p = m_pics[slot];
    p.record = *record;
    set_phase(&p.record, EVENT_PHASE_PRE);
    free(p.data);
    p.data = nullptr;
    p.length = 0;
    const int length = (int)record->dwPayloadLength;
    if (length > 0 && data) {
        p.data = static_cast<char*>(malloc((size_t)length));
        if (!p.data) {
            LOG_E("malloc fail %d size\n", length);
            return;
        }
        memcpy(p.data, data, (size_t)length);
        p.length = length;
    }
}

void CEventChunk::OnImage(st_FRAME_INFO_V4* record, char* data) {
    const long T = (long)record->dwTime;
    if (!m_file) {
        StorePicture((int)(m_picCount % EVENT_PICTURE_RING), record, data);
        m_picCount++;
        return;
    }
    // A picture from the break time on belongs to the next clip. It becomes the sole ring entry;
    // m_B stays set, because OnGSensor needs it to make the cut.
    if (m_B > 0 && T >= m_B) {
        LOG_I("This Image is Break Over Image %08x\n", (unsigned)T);
        StorePicture(0, record, data);
        m_picCount = 1;
        return;
    }
    const int length = data ? (int)record->dwPayloadLength : 0;
    if (T == m_S + 1) {
        WritePicture("VEVT", record, data, length, 2);
    } else if (T == m_S + 3) {
        WritePicture("VPOS", record, data, length, 4);
    } else if (T > std::min(m_L + m_post, m_W + EVENT_WINDOW_CAP) - 3) {
        // Near the end of the window: may become the next file's picture before its event.
        StorePicture(0, record, data);
        m_picCount = 1;
    }
}

int CEventChunk::OnNewImage(st_FRAME_INFO_V4* record, char* data) {
    if (IsZlx() || IsVelmor()) return 0;
    if (!record) {
        LOG_E("fi is %p, raw %p\n", (void*)record, (void*)data);
        return -1;
    }
    if (record->dwStructId != EVENT_PICTURE_ID) {
        LOG_E("invalid identifer %08x\n", record->dwStructId);
        return -1;
    }
    // A large picture is logged but still taken.
    if (record->dwPayloadLength > (uint32_t)EVENT_PICTURE_BIG)
        LOG_I("Warning Video is Big %d KB\n", (int)(record->dwPayloadLength / 1024));
    if (m_driveActive && record->byChannel == 0) OnImage(record, data);
    return 0;
}

int CEventChunk::OnNetEventNotify(_net_event_notify_t* n) {
    if (!n) return 0;
    const struct tm tm = local_of((long)n->time);
    LOG_I("NetEventNotify info(%04X) type(%04x), time(%04d/%02d/%02d %02d:%02d:%02d GPS(%d,gps_ts(%02d:%02d:%02d), "
          "LAT(%f) Lon(%f)), GSNR(%d,%d,%d)\n",
          n->info, n->type, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          n->gps.byStatus, n->gps.wHour, n->gps.wMinute, n->gps.wSecond, n->gps.dLatitude, n->gps.dLongitude, n->gx,
          n->gy, n->gz);
    m_host->CallEventNotify((long)n->time, (long)n->msec, (int)n->type, n->gps.byStatus, n->gps.dLatitude,
                            n->gps.dLongitude, n->gps.wSpeed, n->gx, n->gy, n->gz);
    m_host->CheckOverwrite();
    return 0;
}

int CEventChunk::OnNetEventFile(_net_event_file_info_t* info) {
    if (!info) return 0;
    LOG_I("New Event File %.128s, %08x\n", info->name, info->event_time);
    const int type = (int)info->event_type;
    // The drive data is ended before the event is announced, the same order as in OnNewGSensor.
    if (m_host->IsEventTrigger(type)) m_host->OnDrv(nullptr, 0);
    m_host->CallEventTrigger(type);
    return 0;
}

int CEventChunk::OnChangedConfig(long t) {
    const struct tm tm = local_of(t);
    LOG_I("Changed config %04d/%02d/%02d %02d:%02d:%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
          tm.tm_min, tm.tm_sec);
    m_host->SetDrvForcedBreak(t);
    // Nothing is closed here: the first G-sensor block at or after t makes the cut.
    if (m_file) m_B = t;
    return 0;
}

// For other flavours an open clip is left to the destructor, which does not complete it.
void CEventChunk::Exit() {
    if (m_flavour == EVCHUNK_PELINOR && m_file) OnGSensor(nullptr, nullptr);
}

int CEventChunk::write_chunk(FILE* f, const char* tag, const void* payload, int length) {
    const uint32_t len = le32((uint32_t)length);
    fwrite(tag, 1, 4, f);
    fwrite(&len, 4, 1, f);
    if (length > 0) fwrite(payload, 1, (size_t)length, f);
    return 8 + length;
}

// Record and data form one payload, so the stored length covers both; the returned size adds the 8
// bytes of tag and length.
int CEventChunk::write_chunk_gs(FILE* f, const char* tag, const st_FRAME_INFO_V4* record, const void* data,
                                int length) {
    const uint32_t len = le32((uint32_t)(sizeof *record + (size_t)length));
    fwrite(tag, 1, 4, f);
    fwrite(&len, 4, 1, f);
    fwrite(record, sizeof *record, 1, f);
    if (length > 0) fwrite(data, 1, (size_t)length, f);
    return 8 + (int)sizeof *record + length;
}

int CEventChunk::write_chunk_video(FILE* f, const char* tag, const st_FRAME_INFO_V4* record, const void* data,
                                   int length) {
    return write_chunk_gs(f, tag, record, data, length);
}
