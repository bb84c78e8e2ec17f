// Live drive batches: the drive-record handlers of the application, the cut of the record queue
// into work files and the batch file format (zlx4_batch.h).
#include "zlx4_batch.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "board.h"
#include "dr_log.h"
#include "mdt_format.h"
#include "utf_conv.h"
#include "work_name.h"
#include "zlx4_app.h"

namespace {

void local_tm(long t, struct tm* out) {
    const time_t tt = (time_t)t;
    if (!localtime_r(&tt, out)) memset(out, 0, sizeof(*out));
}

// An id text as up to 30 16-bit little-endian characters, zero-filled.
void put_id(uint8_t* field, const char* text) {
    memset(field, 0, ZLX4_BATCH_VEHICLE_CHARS * 2);
    if (!text) return;
    unsigned short wide[ZLX4_BATCH_VEHICLE_CHARS];
    const int n = utfs_to_wcs(wide, ZLX4_BATCH_VEHICLE_CHARS, text);
    for (int i = 0; i < n && i < ZLX4_BATCH_VEHICLE_CHARS; ++i) rec_put_u16(field, i * 2, wide[i]);
}

// One queued record in the batch's form, appended to `out`. 0 appended, -2 a record that does
// not belong in the queue, -3 an extra kind the form cannot carry.
int put_record(std::string& out, const unsigned char* p, int form, int* kind_out) {
    const uint32_t id = rec_u32(p, 0);
    if (id == STRUCT_ID_DRV_FRAME_INFO) {
        out.append(reinterpret_cast<const char*>(p), DRV_FRAME_INFO_SIZE);
        return 0;
    }
    if (id != STRUCT_ID_DRV_FRAME_INFO_EX_V2) return -2;
    const int kind = (int16_t)rec_u16(p, ZLX4_EX_OFF_KIND);
    const int len = (int16_t)rec_u16(p, ZLX4_EX_OFF_LEN);
    *kind_out = kind;
    unsigned char buf[DRV_FRAME_INFO_EX_HEAD_SIZE];
    memcpy(buf, p, DRV_FRAME_INFO_EX_HEAD_SIZE);
    if (form != ZLX4_BATCH_FORM_SAMPLES) {
        rec_put_u32(buf, 0, ZLX4_DRV_HEAD_ONLY_ID);
        buf[4] = 3;
        rec_put_u16(buf, ZLX4_EX_OFF_KIND, 0);
        rec_put_u16(buf, ZLX4_EX_OFF_LEN, 0);
        out.append(reinterpret_cast<const char*>(buf), DRV_FRAME_INFO_EX_HEAD_SIZE);
        return 0;
    }
    if (kind == DRV_EXTRA_GSNR_RAW_100 || kind == DRV_EXTRA_GSNR_GYRO_RAW_100) {
        out.append(reinterpret_cast<const char*>(p), (size_t)(DRV_FRAME_INFO_EX_HEAD_SIZE + len));
        return 0;
    }
    int out_kind = 0, out_len = 0;
    if (kind == DRV_PACKET_EXTRA_GSNR_CONTEXT) {
        out_kind = DRV_EXTRA_GSNR_RAW_100;
        out_len = DRV_SECOND_SAMPLE_BYTES;
    } else if (kind == DRV_PACKET_EXTRA_GSNR_GYRO_CONTEXT) {
        out_kind = DRV_EXTRA_GSNR_GYRO_RAW_100;
        out_len = 2 * DRV_SECOND_SAMPLE_BYTES;
    }
    // A context block shorter than its samples would be read past its end.
    if (!out_kind || len < out_len) return -3;
    rec_put_u16(buf, ZLX4_EX_OFF_KIND, (uint16_t)out_kind);
    rec_put_u16(buf, ZLX4_EX_OFF_LEN, (uint16_t)out_len);
    out.append(reinterpret_cast<const char*>(buf), DRV_FRAME_INFO_EX_HEAD_SIZE);
    out.append(reinterpret_cast<const char*>(p + DRV_FRAME_INFO_EX_HEAD_SIZE), (size_t)out_len);
    return 0;
}

int record_size(const unsigned char* p) {
    if (rec_u32(p, 0) == STRUCT_ID_DRV_FRAME_INFO_EX_V2)
        return DRV_FRAME_INFO_EX_HEAD_SIZE + (int16_t)rec_u16(p, ZLX4_EX_OFF_LEN);
    return DRV_FRAME_INFO_SIZE;
}

}  // namespace

int zlx4_batch_form(int vendor) {
    return (vendor == 40 || vendor == 41 || vendor == 42) ? ZLX4_BATCH_FORM_SAMPLES : ZLX4_BATCH_FORM_HEADS;
}

std::string zlx4_batch_headers(const zlx4_batch_head_t& head, long first_time) {
    st_FILE_HEADER fh;
    mdt_fill_file_header(&fh, MDT_ID_DRV_FILE, "drv", (time_t)first_time);
    st_DRV_HEADER dh;
    memset(&dh, 0, sizeof(dh));
    dh.struct_id = DRV_HEADER_ID;
    dh.version = (uint8_t)head.form;
    put_id(dh.vehicle_id, head.vehicle_id);
    put_id(dh.driver_id, head.driver_id);
    dh.one = 1;
    dh.engine_on_time = (uint32_t)head.engine_on;
    if (head.form == ZLX4_BATCH_FORM_SAMPLES)
        rec_put_u32(&dh, ZLX4_DRV_HEADER_OFF_FIRST_MDT, (uint32_t)head.first_mdt);
    std::string out(reinterpret_cast<const char*>(&fh), sizeof(fh));
    out.append(reinterpret_cast<const char*>(&dh), sizeof(dh));
    return out;
}

void zlx4_make_batch(const CDrvQueue& queue, const zlx4_batch_head_t& head, const char* dir,
                     zlx4_batch_t* out) {
    const long first = queue.GetFirstTime();
    struct tm lt;
    local_tm(first < 0 ? 0 : first, &lt);
    char stem[96];
    snprintf(stem, sizeof(stem), "%s/%04d%02d%02d_%02d%02d%02d", dir, lt.tm_year + 1900, lt.tm_mon + 1,
             lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    out->stem = stem;
    // Made whole in memory, so that the card takes it in one write however many records it holds.
    out->bytes = zlx4_batch_headers(head, first);
    out->bytes.reserve(out->bytes.size() + (size_t)queue.GetSize());
    const unsigned char* p = queue.Head();
    const unsigned char* end = p ? p + queue.GetSize() : nullptr;
    while (p && p < end) {
        int kind = 0;
        const int r = put_record(out->bytes, p, head.form, &kind);
        if (r == -2) {
            LOG_E("Invalid Drv Data\n");
            break;
        }
        if (r == -3) {
            LOG_E("Unsupport extra data type %d\n", kind);
            break;
        }
        p += record_size(p);
    }
}

int zlx4_put_batch(const zlx4_batch_t& batch, std::string* path, CDrvBatchPace* pace) {
    static CDrvBatchPace s_pace;  // the lines of callers that keep no pace of their own
    CDrvBatchPace& log = pace ? *pace : s_pace;
    // Written under a name of its own, then moved to the next free name: a local second seen
    // twice (daylight saving, a clock stepped back) never replaces a batch not yet sent.
    const std::string part = batch.stem + ".drv.part";
    std::string name;
    const int rc = work_put_free(part.c_str(), batch.bytes.data(), batch.bytes.size(), batch.stem.c_str(),
                                 ".drv", &name);
    if (rc == WORK_PUT_CREATE) {
        const int err = errno;
        log.CreateFailed(part.c_str());
        errno = err;
        return -1;
    }
    if (rc != 0) {
        // A batch that is not whole, or that has no free name left, never reaches the upload.
        const int err = drv_failure_errno();
        if (rc == WORK_PUT_WRITE) log.WriteFailed();
        log.Kept(batch.stem.c_str(), err);
        errno = err;
        return -1;
    }
    log.Written();
    LOG_I("Live drv data create %s\n", name.c_str());
    if (path) *path = name;
    return 0;
}

int zlx4_write_batch(CDrvQueue& queue, const zlx4_batch_head_t& head, const char* dir, std::string* path,
                     CDrvBatchPace* pace) {
    zlx4_batch_t batch;
    zlx4_make_batch(queue, head, dir, &batch);
    if (zlx4_put_batch(batch, path, pace) != 0) return -1;  // the records stay queued for the next cut
    queue.Reset();
    return 0;
}

// ---- the application's drive-record handlers -------------------------------------------------------

int CZlx4App::NewDriveTime(long engine_on) {
    if (engine_on == m_engine_on_time) return 0;
    // A new drive: its batches start afresh.
    OnDrv(nullptr, 0);
    m_engine_on_time = engine_on;
    log_engine_on(engine_on);
    if (m_uploader) m_uploader->SetEngineOnTime(engine_on);
    return 1;
}

int CZlx4App::OnNewDrv(long engine_on, st_DRV_FRAME_INFO* record) {
    if (!m_ignition || !record) return 0;
    if (m_uploader) m_uploader->UpdateCurrent(record);
    NewDriveTime(engine_on);
    if (m_setting.NET_UPLOAD_DRV) {
        const int interval = m_uploader ? m_uploader->GetInterval() : 0;
        if (OnDrv(record, interval) == 1 && m_uploader) m_uploader->CallNewDrvTrigger();
    }
    return 0;
}

int CZlx4App::OnNewDrvEx(long engine_on, st_DRV_FRAME_INFO_EX_V2* record) {
    if (!record) return 0;
    const int extra = (int16_t)record->extra_size;
    if (extra < 0 || extra > DRV_EXTRA_MAX) {
        dr_syslog_info("Invalid Live ExtraDataSize %d\n", extra);
        return 0;
    }
    if (!m_ignition) return 0;
    // The uploader tells the two forms apart by the struct id.
    if (m_uploader) m_uploader->UpdateCurrent(reinterpret_cast<st_DRV_FRAME_INFO*>(record));
    NewDriveTime(engine_on);
    if (m_setting.NET_UPLOAD_DRV && m_engine_on_time != 0) {
        const int interval = m_uploader ? m_uploader->GetInterval() : 0;
        if (OnDrv(record, interval) == 1 && m_uploader) m_uploader->CallNewDrvTrigger();
    }
    return 0;
}

int CZlx4App::OnDrv(const void* record, int interval) {
    long t = -1;
    if (record) {
        const uint32_t id = rec_u32(record, 0);
        if (id != STRUCT_ID_DRV_FRAME_INFO && id != STRUCT_ID_DRV_FRAME_INFO_EX_V2) {
            LOG_E("unsupport struct id\n");
            return 0;
        }
        t = (long)rec_u32(record, DRV_OFF_TIME);
    }
    int at_interval = 0;
    const long force_before = m_force_break_time;
    int cut = drv_batch_cut(m_drv_queue, record != nullptr, t, interval, &m_last_drv_time,
                            &m_force_break_time, &at_interval);
    if (cut && !m_boot_on) {
        // Nothing is written before the card's work folder is bound; the records stay queued.
        m_drv_pace.NotReady("unexpected");
        cut = 0;
        at_interval = 0;
    }
    const bool forced = record && force_before > 0 && m_force_break_time == 0 && m_drv_queue.GetCount() > 0;
    if (cut && !m_drv_pace.MayTry(t, forced)) {
        // The last try failed: the next waits for the next minute of the records.
        cut = 0;
        at_interval = 0;
    }
    if (cut) {
        PruneWorkFiles();
        zlx4_batch_head_t head;
        head.form = zlx4_batch_form(m_setting.VENDOR_ID);
        head.engine_on = m_engine_on_time;
        head.first_mdt = m_first_mdt_time;
        head.vehicle_id = getenv("VEHICLE_ID");
        head.driver_id = getenv("DRIVER_ID");
        const long at = record ? t : m_drv_queue.GetLastTime();
        m_drv_pace.Tried(zlx4_write_batch(m_drv_queue, head, ZLX4_WORK_DIR, nullptr, &m_drv_pace) == 0, at);
    }
    if (record) {
        // Bounded while no batch can be written: the oldest second goes first.
        m_drv_pace.Queued(m_drv_queue.DropOldestIfFull());
        m_drv_queue.AddRecord(record);
    }
    return at_interval;
}

int CZlx4App::OnChangedConfig(long new_file_start) {
    LOG_I("Changed config..... close event file\n");
    if (m_drv_queue.GetCount() > 0) m_force_break_time = new_file_start;
    OnImage(nullptr, nullptr);  // the open event clip is closed on demand
    return 0;
}

int CZlx4App::OnNewFirstMDTTime(long time) {
    if (time == m_first_mdt_time) return 0;
    m_first_mdt_time = time;
    struct tm t;
    const time_t tt = (time_t)time;
    if (!gmtime_r(&tt, &t)) memset(&t, 0, sizeof(t));
    dr_syslog_info("firstmdt time(%d)  %04d/%02d/%02d %02d:%02d:%02d\n", (int)time, t.tm_year + 1900,
                   t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    LOG_T("firstmdt time(%d)  %04d/%02d/%02d %02d:%02d:%02d\n", (int)time, t.tm_year + 1900, t.tm_mon + 1,
          t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    if (m_uploader) m_uploader->SetFirstMDTTime(time);
    return 0;
}

int CZlx4App::OnNewDrvFile(const char*) {
    return 0;
}
