// Live drive files: the recorder's one-second drive records queued and written out as work
// files "/tmp/network/work/YYYYMMDD_hhmmss.drv" for the uploader.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "work_name.h"
#include "zlx_app.h"

namespace {

void local_tm(time_t t, struct tm* out) { localtime_r(&t, out); }

// One head of an extended record with another kind and length (the other 92 bytes kept).
void put_head(std::string& out, const unsigned char* head, int kind, int length) {
    unsigned char h[DRV_FRAME_INFO_EX_HEAD_SIZE];
    memcpy(h, head, sizeof(h));
    rec_put_u16(h, 80, static_cast<uint16_t>(kind));
    rec_put_u16(h, DRV_EX_OFF_EXTRA_LEN, static_cast<uint16_t>(length));
    out.append(reinterpret_cast<const char*>(h), sizeof(h));
}

void put_bytes(std::string& out, const unsigned char* p, int n) {
    if (n > 0) out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

}  // namespace

bool CPelinorApp::TakeDrvRecord(long engine_on) {
    if (!m_chunk || !m_chunk->IsDriveActive()) return false;
    if (engine_on != m_engine_on_time) {
        // A new drive: what is queued goes out under the old one.
        OnDrv(nullptr, 0);
        m_engine_on_time = engine_on;
        log_engine_on(engine_on);
        if (m_uploader) m_uploader->SetEngineOnTime(engine_on);
    }
    return !IsVelmor();
}

void CPelinorApp::QueueDrvRecord(const void* record) {
    const int interval = m_uploader ? m_uploader->GetInterval() : 0;
    if (OnDrv(record, interval) == 1 && m_uploader) m_uploader->CallIntervalTrigger();
}

int CPelinorApp::OnNewDrv(long engine_on, st_DRV_FRAME_INFO* record) {
    if (!TakeDrvRecord(engine_on)) return 0;
    // Each record also carries the previous second's car signals and alarm lines.
    const int car = record->car_signal & 0x0F;
    const int ain = record->alarm_in & 0xFF;
    const int aout = record->alarm_out & 0xFF;
    record->car_signal = static_cast<uint8_t>((record->car_signal & 0x0F) | (m_prev_car_signal << 4));
    record->alarm_in = static_cast<int16_t>((record->alarm_in & 0xFF) | (m_prev_alarm_in << 8));
    record->alarm_out = static_cast<int16_t>((record->alarm_out & 0xFF) | (m_prev_alarm_out << 8));
    m_prev_car_signal = car;
    m_prev_alarm_in = ain;
    m_prev_alarm_out = aout;
    QueueDrvRecord(record);
    return 0;
}

int CPelinorApp::OnNewDrvEx(long engine_on, st_DRV_FRAME_INFO_EX_V2* record) {
    const int extra = static_cast<int16_t>(record->extra_size);
    if (extra < 0 || extra > DRV_EXTRA_MAX) {
        dr_syslog_info("Invalid Live ExtraDataSize %d\n", extra);
        return 0;
    }
    if (!TakeDrvRecord(engine_on)) return 0;
    QueueDrvRecord(record);
    return 0;
}

int CPelinorApp::OnDrv(const void* record, int interval) {
    if (IsZlx() && m_chunk && m_chunk->IsCardNotAvailable()) {
        LOG_REPEAT(m_card_wait_log, LOG_E, "SD is not avaliable\n");
        return 0;
    }
    LOG_REPEAT_END(m_card_wait_log, LOG_I, "SD is avaliable again\n");
    long t = -1;
    if (record) {
        const uint32_t id = rec_u32(record, 0);
        if (id != STRUCT_ID_DRV_FRAME_INFO && id != STRUCT_ID_DRV_FRAME_INFO_EX_V2) {
            LOG_E("unsupport struct id\n");
            return 0;
        }
        t = static_cast<long>(rec_u32(record, DRV_OFF_TIME));
    }
    long last_time = m_last_drv_time, force_break = m_force_break_time;
    int at_interval = 0;
    bool write =
        drv_batch_cut(m_drv_queue, record != nullptr, t, interval, &last_time, &force_break, &at_interval) != 0;
    bool interval_write = at_interval != 0;
    const bool forced = record && m_force_break_time > 0 && force_break == 0 && m_drv_queue.GetCount() > 0;
    m_last_drv_time = last_time;
    m_force_break_time = force_break;
    if (write && !(m_chunk && m_chunk->IsBooted())) {
        m_drv_pace.NotReady("unexpected");
        write = false;
    }
    if (write && !m_drv_pace.MayTry(t, forced)) {
        // The last try failed: the next waits for the next minute of the records.
        write = false;
    }
    bool written = false;
    if (write) {
        CheckOverwrite();
        const long at = record ? t : m_drv_queue.GetLastTime();
        written = WriteDrvFile() == 0;
        m_drv_pace.Tried(written, at);
    }
    if (record) {
        // Bounded while no file can be made (no card, a dangling work link, a card that fails
        // writes): the oldest second goes first.
        m_drv_pace.Queued(m_drv_queue.DropOldestIfFull());
        m_drv_queue.AddRecord(record);
    }
    return interval_write && written ? 1 : 0;
}

int CPelinorApp::WriteDrvFile() {
    const long first = m_drv_queue.GetFirstTime();
    struct tm lt;
    local_tm(static_cast<time_t>(first < 0 ? 0 : first), &lt);
    char stem[96];
    snprintf(stem, sizeof(stem), "%s/%04d%02d%02d_%02d%02d%02d", ZLX_WORK_DIR, lt.tm_year + 1900,
             lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    // The work file is written under a name of its own and then takes the next free name: a
    // local time seen twice (the hour repeated when daylight saving ends, a clock stepped back)
    // must not replace a file not yet sent, nor one being sent.
    const std::string part = std::string(stem) + ".drv" + ZLX_PART_SUFFIX;
    st_DRV_HEADER head;
    memset(&head, 0, sizeof(head));
    head.struct_id = DRV_HEADER_ID;
    head.version = DRV_HEADER_VERSION;
    const char* vehicle = getenv("VEHICLE_ID");
    const char* driver = getenv("DRIVER_ID");
    strncpy(reinterpret_cast<char*>(head.vehicle_id), vehicle ? vehicle : "", sizeof(head.vehicle_id));
    strncpy(reinterpret_cast<char*>(head.driver_id), driver ? driver : "", sizeof(head.driver_id));
    head.one = 1;
    head.engine_on_time = static_cast<uint32_t>(m_engine_on_time);
    // Made whole in memory, so that a slow card takes the file in one write however many
    // records it holds.
    std::string out(reinterpret_cast<const char*>(&head), sizeof(head));
    out.reserve(sizeof(head) + static_cast<size_t>(m_drv_queue.GetSize()) + 512);

    const unsigned char* p = m_drv_queue.Head();
    const unsigned char* end = p ? p + m_drv_queue.GetSize() : nullptr;
    bool context_seen = false;
    while (p && p < end) {
        const uint32_t id = rec_u32(p, 0);
        if (id == STRUCT_ID_DRV_FRAME_INFO) {
            put_bytes(out, p, DRV_FRAME_INFO_SIZE);
            p += DRV_FRAME_INFO_SIZE;
            continue;
        }
        if (id != STRUCT_ID_DRV_FRAME_INFO_EX_V2) {
            LOG_E("Invalid Drv Data\n");
            break;
        }
        const int kind = static_cast<int16_t>(rec_u16(p, 80));
        const int len = static_cast<int16_t>(rec_u16(p, DRV_EX_OFF_EXTRA_LEN));
        const unsigned char* extra = p + DRV_FRAME_INFO_EX_HEAD_SIZE;
        const unsigned char* next = extra + len;
        const bool last = next >= end;
        // A context kind must carry its whole block: the split reads fixed places in it.
        if (kind == DRV_EXTRA_GSNR_RAW_100 || kind == DRV_EXTRA_GSNR_GYRO_RAW_100) {
            put_bytes(out, p, DRV_FRAME_INFO_EX_HEAD_SIZE + len);
        } else if (kind == DRV_PACKET_EXTRA_GSNR_CONTEXT && len == 624) {
            if (!context_seen) {
                put_head(out, p, DRV_EXTRA_GSNR_RAW_2_PRE, 12);
                put_bytes(out, extra + 600, 12);
            }
            put_head(out, p, DRV_EXTRA_GSNR_RAW_100, 600);
            put_bytes(out, extra, 600);
            if (last) {
                put_head(out, p, DRV_EXTRA_GSNR_RAW_2_POST, 12);
                put_bytes(out, extra + 612, 12);
            }
            context_seen = true;
        } else if (kind == DRV_PACKET_EXTRA_GSNR_GYRO_CONTEXT && len == 1248) {
            if (!context_seen) {
                put_head(out, p, DRV_EXTRA_GSNR_GYRO_RAW_2_PRE, 24);
                put_bytes(out, extra + 1200, 12);
                put_bytes(out, extra + 1224, 12);
            }
            put_head(out, p, DRV_EXTRA_GSNR_GYRO_RAW_100, 1200);
            put_bytes(out, extra, 1200);
            if (last) {
                put_head(out, p, DRV_EXTRA_GSNR_GYRO_RAW_2_POST, 24);
                put_bytes(out, extra + 1212, 12);
                put_bytes(out, extra + 1236, 12);
            }
            context_seen = true;
        } else {
            LOG_E("Unsupport extra data type %d\n", kind);
            break;
        }
        p = next;
    }
    std::string name;
    const int rc = work_put_free(part.c_str(), out.data(), out.size(), stem, ".drv", &name);
    if (rc == WORK_PUT_CREATE) {
        m_drv_pace.CreateFailed(part.c_str());
        return -1;
    }
    if (rc != 0) {
        // A file that is not whole, or that has no free name left, never reaches the upload;
        // the records stay queued for the next attempt (the queue is bounded).
        const int err = drv_failure_errno();
        if (rc == WORK_PUT_WRITE) m_drv_pace.WriteFailed();
        m_drv_pace.Kept(stem, err);
        return -1;
    }
    m_drv_queue.Reset();
    m_drv_pace.Written();
    LOG_I("Live drv data create %s\n", name.c_str());
    return 0;
}
