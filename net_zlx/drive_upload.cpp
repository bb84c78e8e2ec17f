// Uploads of drive data: the live drive work files and the card's drive files.
#include "drive_upload.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "board.h"
#include "dr_log.h"
#include "mdt_format.h"
#include "net_app.h"
#include "upload_data.h"
#include "work_name.h"
#include "zlx_uploader.h"

namespace {

// Largest output of one converted second: a head and the biggest block (raw G and gyro).
constexpr int kMaxSecondOut = DRV_FRAME_INFO_EX_HEAD_SIZE + 2 * DRV_SECOND_SAMPLE_BYTES + DRV_FRAME_INFO_SIZE;
// Stands in for the gyro samples when a gyro kind is wanted but the second holds G samples only.
constexpr uint8_t kZeroGyro[DRV_SECOND_SAMPLE_BYTES] = {};

// Output kinds for which the algorithm may run without gyro samples. DRV_EXTRA_NONE is one of
// them, so it does not lead to the plain record.
bool algorithm_kind(int kind) {
    switch (kind) {
        case DRV_EXTRA_NONE:
        case DRV_EXTRA_GSNR_RAW_100:
        case DRV_EXTRA_GSNR_1HZ:
        case DRV_EXTRA_GSNR_1HZ_ALG0:
        case DRV_EXTRA_GSNR_10HZ:
        case DRV_EXTRA_GSNR_10HZ_ALG0:
        case DRV_EXTRA_G_TYPE_NS_1:
        case DRV_EXTRA_G_TYPE_NS_10:
        case DRV_EXTRA_G_TYPE_NS_100:
            return true;
        default:
            return false;
    }
}

// Output kinds that need gyro samples; DrvFrameInfoExToStream passes kZeroGyro when the second has
// none.
bool gyro_kind(int kind) {
    return kind == DRV_EXTRA_GSNR_GYRO_RAW_100 || kind == DRV_EXTRA_G_TYPE_SP_1 || kind == DRV_EXTRA_G_TYPE_SP_10 ||
           kind == DRV_EXTRA_G_TYPE_SP_100;
}

// Reads the engine-on time from a drive file header; both uploads take the start time of the
// request from it.
uint32_t engine_on_of(const uint8_t* head) { return rec_u32(head, 135); }

// The state of the driving-feature algorithm for one file: made on first use, flushed into the
// chain and released at the end.
struct AlgState {
    // Null before the first start() and after finish(). UploadOfflineDriveData also reads it as
    // "no second converted yet".
    st_GsnrCal* cal = nullptr;
    // Does nothing once the state exists, so it can be called for each second, and the kind of the
    // first call holds for the whole file.
    void start(int kind) {
        if (cal) return;
        cal = GsnrAlgCreate();
        if (cal) GsnrAlgInit(cal, 60, kind);
    }
    // Appends the output the algorithm still holds. It has to run after the last second and before
    // the block is released to the request, or the end of the drive is lost.
    void finish(CUploadBlock* data) {
        if (!cal) return;
        const int n = GsnrAlgFlush(cal, data->room(kMaxSecondOut), kMaxSecondOut);
        data->commit(n > 0 ? static_cast<size_t>(n) : 0);
        GsnrAlgClear(cal);
        GsnrAlgFree(cal);
        // Keeps the destructor from freeing the state a second time.
        cal = nullptr;
    }
    // Covers the returns that skip finish(), such as a failed read: the state is released and its
    // pending output dropped.
    ~AlgState() { GsnrAlgFree(cal); }
};

// Reserves room for the largest possible second, then commits only what was written. A result of 0
// or less adds nothing to the block. The head is changed in the process, so a caller that needs it
// twice must pass a copy.
void convert_second(AlgState* alg, CUploadBlock* data, st_DRV_FRAME_INFO_EX_V2& head, char* extra, int kind) {
    char* out = data->room(kMaxSecondOut);
    const int n = DrvFrameInfoExToStream(alg->cal, out, kMaxSecondOut, head, extra, kind);
    data->commit(n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

// Converts one second to its upload form and returns the bytes written, 0 when there is no output.
// The type in the head says what the samples are, while kind says what is wanted. Neighbour
// samples only feed the algorithm's state.
int DrvFrameInfoExToStream(st_GsnrCal* cal, char* out, int room, st_DRV_FRAME_INFO_EX_V2& head, char* extra,
                           int kind) {
    uint8_t* h = reinterpret_cast<uint8_t*>(&head);
    // Byte 4 is copied before the identifier and version are overwritten, so the copy holds the
    // value as it was read.
    h[84] = h[4];
    head.struct_id = DRV_FRAME_INFO_EX_V2_CALC_ID;
    head.version = DRV_FRAME_INFO_VERSION;
    head.g_count = 0;
    const int type = static_cast<int16_t>(head.extra_type);
    // The unsigned fields are read as signed 16-bit values: a size of 0xFFFF becomes -1 and fails
    // the exact size checks below.
    const int len = static_cast<int16_t>(head.extra_size);
    const void* g = nullptr;
    const void* gyro = nullptr;
    switch (type) {
        case DRV_EXTRA_GSNR_RAW_100:
            if (len != DRV_SECOND_SAMPLE_BYTES) return 0;
            g = extra;
            break;
        case DRV_EXTRA_GSNR_GYRO_RAW_100:
            if (len != 2 * DRV_SECOND_SAMPLE_BYTES) return 0;
            g = extra;
            // The block holds a full second of G samples followed by a full second of gyro
            // samples.
            gyro = extra + DRV_SECOND_SAMPLE_BYTES;
            break;
        case DRV_EXTRA_GSNR_RAW_2_PRE:
        case DRV_EXTRA_GSNR_RAW_2_POST:
        case DRV_EXTRA_GSNR_GYRO_RAW_2_PRE:
        case DRV_EXTRA_GSNR_GYRO_RAW_2_POST: {
            // Relies on the numbering of the types: both G-only neighbour types must stay at or
            // below DRV_EXTRA_GSNR_RAW_2_POST and both gyro ones above it. The gyro ones carry
            // twice the bytes.
            const int want = type <= DRV_EXTRA_GSNR_RAW_2_POST ? DRV_NEIGHBOUR_BYTES : 2 * DRV_NEIGHBOUR_BYTES;
            if (len == want && cal) GsnrAlgUserData(cal, extra, type);
            return 0;
        }
        default:
            LOG_E("Unsupport ExtraDataType %d\n", type);
            return 0;
    }
    if (algorithm_kind(kind)) return GsnrAlgCalc(cal, &head, out, room, g, gyro);
    if (gyro_kind(kind)) return GsnrAlgCalc(cal, &head, out, room, g, gyro ? gyro : kZeroGyro);
    // Kinds the algorithm does not serve: the plain one-second record.
    if (room < DRV_FRAME_INFO_SIZE) return 0;
    CNetApp::ConvertDrvEx(&head, out);
    return DRV_FRAME_INFO_SIZE;
}

// Sends one live drive work file, or, with a null path, a request marked as having no data that
// carries just the start time. Returns 0 when the file is done with, ZLX_UPLOAD_KEPT when it must
// stay for another try, otherwise what JudgeStatus makes of the call.
int CPelinorThread::UploadDriveData(const char* path, int last) {
    UploadDrivingDataRequest req;
    UploadDrivingDataRequest_initialize(&req);
    FillCommon(&req.common);
    req.no_data = path ? 0 : 1;
    req.last_file = last;
    req.driving_data.drv_interval = m_drv_interval;
    if (!path) {
        fill_datetime(static_cast<time_t>(m_engine_on_time.load()), &req.driving_data.start_time);
    } else {
        FILE* f = nullptr;
        const int opened = queued_file_open(path, "rb", &f);
        if (opened != QUEUED_FILE_OPEN) {
            UploadDrivingDataRequest_destroy(&req);
            // A file that no longer exists has nothing left to send and counts as done; any other
            // failure to open keeps it.
            return opened == QUEUED_FILE_GONE ? 0 : ZLX_UPLOAD_KEPT;
        }
        uint8_t head[DRV_HEADER_SIZE];
        const bool head_read = read_exact(f, head, sizeof head);
        // Tested before the header is judged: a read error must keep the file, whereas a file that
        // is merely too short or has another identifier is skipped below.
        if (queued_file_read_failed(f, path)) {
            fclose(f);
            UploadDrivingDataRequest_destroy(&req);
            return ZLX_UPLOAD_KEPT;
        }
        if (!head_read || rec_u32(head, 0) != DRV_HEADER_ID) {
            // Our own writer always puts the head first: such a file is unusable, and keeping it
            // would block every later drive file. It counts as done.
            LOG_E("Must be DRVHEADER: %s skipped\n", path);
            fclose(f);
            UploadDrivingDataRequest_destroy(&req);
            return 0;
        }
        const long size = stream_size(f);
        const std::string driver = text_id(head + 74), vehicle = text_id(head + 14);
        CUploadBlock data(static_cast<size_t>(size > 0 ? size : 0));
        if (m_enhanced_upload) {
            // The header is built anew instead of copied, because the ids are read with text_id
            // and go up in the form put_utf16_id writes. Vehicle at 14, driver at 74, engine-on
            // time at 135; bytes not set here are zero.
            uint8_t h[DRV_HEADER_SIZE] = {};
            rec_put_u32(h, 0, DRV_HEADER_ID);
            h[4] = DRV_HEADER_VERSION;
            put_utf16_id(h + 14, vehicle.c_str());
            put_utf16_id(h + 74, driver.c_str());
            h[134] = 1;
            rec_put_u32(h, 135, engine_on_of(head));
            data.append(h, sizeof h);
        } else {
            // Without the enhanced form no header is sent, so the file's own ids replace those in
            // the common part of the request.
            replace_text(&req.common.driver_id, driver.c_str());
            replace_text(&req.common.vehicle_id, vehicle.c_str());
        }
        fill_datetime(static_cast<time_t>(engine_on_of(head)), &req.driving_data.start_time);

        AlgState alg;
        bool big_logged = false;
        uint8_t id[4];
        // Each record starts with a 4-byte identifier that decides how much follows. The loop ends
        // at the end of the file, at a record cut short or at an unknown identifier; the seconds
        // collected until then are still sent unless a read error is found afterwards.
        while (read_exact(f, id, sizeof id)) {
            const uint32_t word = rec_u32(id, 0);
            if (word == DRV_FRAME_INFO_ID) {
                uint8_t rec[DRV_FRAME_INFO_SIZE];
                memcpy(rec, id, 4);
                if (!read_exact(f, rec + 4, sizeof rec - 4)) break;
                // With interval 2 only the odd seconds go.
                if (m_drv_interval == 1 || (rec_u32(rec, DRV_OFF_TIME) & 1)) {
                    // The record goes up unchanged except for its identifier. With interval 2,
                    // offset 7 is sent (7 & 1 is 1) and offset 8 is left out.
                    rec_put_u32(rec, 0, DRV_UPLOAD_FRAME_ID);
                    data.append(rec, sizeof rec);
                }
            } else if (word == DRV_FRAME_INFO_EX_V2_ID) {
                st_DRV_FRAME_INFO_EX_V2 ex;
                memcpy(&ex, id, 4);
                if (!read_exact(f, reinterpret_cast<uint8_t*>(&ex) + 4, sizeof ex - 4)) {
                    LOG_E("DRV_FRAME_INFO_EX read error\n");
                    break;
                }
                const int len = static_cast<int16_t>(ex.extra_size);
                if (len < 0 || len > DRV_EXTRA_MAX) {
                    if (!big_logged) dr_syslog_info("%s, %d, ExtData is Big %d > 4096\n", path, __LINE__, len);
                    big_logged = true;
                    continue;
                }
                char extra[DRV_EXTRA_MAX];
                // The length was checked against DRV_EXTRA_MAX above, so the read stays inside the
                // buffer; 0 is allowed.
                if (!read_exact(f, extra, static_cast<size_t>(len))) {
                    LOG_E("Extra Data Read Error\n");
                    break;
                }
                // Started only when an extended record turns up: a file of plain records never
                // creates the state, and finish() then adds nothing.
                alg.start(m_drive_data_kind);
                // The interval is not applied here; the algorithm is given each second, and the
                // output kind decides what comes out.
                convert_second(&alg, &data, ex, extra, m_drive_data_kind);
            } else {
                dr_syslog_info("%s, %d, Unknown Identifier %x, %d\n", path, __LINE__, word,
                       static_cast<int>(ftell(f)) - 4);
                // Without a known identifier the record's length is unknown, so the next record
                // cannot be located.
                break;
            }
        }
        // read_exact fails the same way at the end of the file and on an error, so the two are
        // told apart here.
        if (queued_file_read_failed(f, path)) {
            // What was read is not the whole file: nothing goes up, the file stays.
            fclose(f);
            UploadDrivingDataRequest_destroy(&req);
            return ZLX_UPLOAD_KEPT;
        }
        alg.finish(&data);
        fclose(f);
        // Hands the collected bytes to the request, after finish() has added the last of them.
        req.driving_data.data = data.release(&req.driving_data.data_length);
    }
    UploadDrivingDataResponse resp;
    BeforeCall();
    const int status =
        RemoteUploadDrivingData(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, m_compression);
    // Saved for the log line, because the request is destroyed before the status is judged.
    const int data_length = req.driving_data.data_length;
    UploadDrivingDataRequest_destroy(&req);
    const int r = JudgeStatus(status);
    if (r == 0) LOG_I("drive data sent %s: %d bytes\n", path ? path : "(none)", data_length);
    return r;
}

// Sends the seconds of a card file that are later than since; a second equal to since is not sent
// again. Older seconds are still read, because the first one sent needs its predecessor's signals
// and samples. Unlike a live file, it may hold several headers, and unknown words do not end the
// reading.
int CPelinorThread::UploadOfflineDriveData(const char* path, time_t since) {
    FILE* f = nullptr;
    const int opened = queued_file_open(path, "rb", &f);
    if (opened != QUEUED_FILE_OPEN) return opened == QUEUED_FILE_GONE ? 0 : ZLX_UPLOAD_KEPT;
    UploadDrivingDataRequest req;
    UploadDrivingDataRequest_initialize(&req);
    FillCommon(&req.common);
    req.no_data = 0;
    req.last_file = 0;
    req.driving_data.drv_interval = m_drv_interval;
    const long size = stream_size(f);
    CUploadBlock data(static_cast<size_t>(size > 0 ? size : 0));
    AlgState alg;
    // The last samples of the newest second not sent: the neighbour of the first one sent.
    uint8_t before[2 * DRV_NEIGHBOUR_BYTES] = {};
    // Signals of the previous plain record, zero before the first one.
    int prev_car = 0, prev_in = 0, prev_out = 0;
    bool big_logged = false, unknown_logged = false;
    uint8_t rec[DRV_HEADER_SIZE + DRV_FRAME_INFO_SIZE];
    for (;;) {
        const long pos = ftell(f);
        // Reads the identifier and the 4 bytes after it, so the branches below read their record's
        // size less 8. An unknown identifier costs just these 8 bytes and the scan goes on behind
        // them.
        if (!read_exact(f, rec, 8)) break;
        const uint32_t word = rec_u32(rec, 0);
        if (word == MDT_ID_DRV_FILE) {
            // The file header is read only to get past it; nothing from it is sent.
            if (!read_exact(f, rec + 8, DRV_FILE_HEADER_SIZE - 8)) LOG_E("read error\n");
        } else if (word == DRV_HEADER_ID) {
            if (!read_exact(f, rec + 8, DRV_HEADER_SIZE - 8)) {
                LOG_E("read error\n");
                // After a short read the next read of 8 bytes fails too and ends the loop.
                continue;
            }
            // Done for each header regardless of since, so with several headers the last one sets
            // the start time.
            fill_datetime(static_cast<time_t>(engine_on_of(rec)), &req.driving_data.start_time);
            if (m_enhanced_upload) {
                data.append(rec, DRV_HEADER_SIZE);
            } else {
                // Ids in card files are read with utf16_id, those in live files with text_id; the
                // offsets are the same.
                replace_text(&req.common.driver_id, utf16_id(rec + 74).c_str());
                replace_text(&req.common.vehicle_id, utf16_id(rec + 14).c_str());
            }
        } else if (word == DRV_FRAME_INFO_ID) {
            if (!read_exact(f, rec + 8, DRV_FRAME_INFO_SIZE - 8)) {
                LOG_E("read error\n");
                continue;
            }
            st_DRV_FRAME_INFO* r = reinterpret_cast<st_DRV_FRAME_INFO*>(rec);
            // Each record also carries the previous second's car signals and alarm lines.
            const int car = r->car_signal & 0x0F, in = r->alarm_in & 0xFF, out = r->alarm_out & 0xFF;
            // The current signals take the low half and the previous ones the high half: 3 now and
            // 5 before give 0x53. The alarm lines do the same with whole bytes, 0x01 now and 0x02
            // before giving 0x0201.
            r->car_signal = static_cast<uint8_t>(car | (prev_car << 4));
            r->alarm_in = static_cast<int16_t>(in | (prev_in << 8));
            r->alarm_out = static_cast<int16_t>(out | (prev_out << 8));
            // Updated before the test against since, so the first record sent carries the signals
            // of the unsent one before it.
            prev_car = car;
            prev_in = in;
            prev_out = out;
            if (static_cast<time_t>(r->time) > since && (m_drv_interval == 1 || (r->time & 1))) {
                r->struct_id = DRV_UPLOAD_FRAME_ID;
                data.append(rec, DRV_FRAME_INFO_SIZE);
            }
        } else if (word == DRV_FRAME_INFO_EX_V2_ID) {
            st_DRV_FRAME_INFO_EX_V2 ex;
            memcpy(&ex, rec, 8);
            if (!read_exact(f, reinterpret_cast<uint8_t*>(&ex) + 8, sizeof ex - 8)) {
                LOG_E("read error\n");
                continue;
            }
            const int len = static_cast<int16_t>(ex.extra_size);
            if (len < 0 || len > DRV_EXTRA_MAX) {
                if (!big_logged) LOG_E("%s, %d, Error ExtData %d > 4096\n", path, __LINE__, len);
                big_logged = true;
                continue;
            }
            char extra[DRV_EXTRA_MAX];
            if (!read_exact(f, extra, static_cast<size_t>(len))) {
                LOG_E("Extra Data Read Error\n");
                continue;
            }
            int type = static_cast<int16_t>(ex.extra_type);
            // The recorder's own card files keep the whole packet (kinds 50 and 51): the second's
            // samples as kind 1 or 2, then its neighbours'. Without this the seconds of a board
            // that writes them (ZN3300, RZ6) would be counted for the backlog and never sent.
            const bool g_packet =
                type == DRV_PACKET_EXTRA_GSNR_CONTEXT && len == static_cast<int>(sizeof(st_DRV_EXTRA_50));
            // Both the kind and the exact size must match. A packet of another size keeps its
            // type, which DrvFrameInfoExToStream logs and turns into no output.
            const bool gyro_packet = type == DRV_PACKET_EXTRA_GSNR_GYRO_CONTEXT &&
                                     len == static_cast<int>(sizeof(st_DRV_EXTRA_51));
            if (g_packet || gyro_packet) {
                // The samples just before this second: the neighbour of the first second sent.
                if (g_packet) {
                    memcpy(before, extra + offsetof(st_DRV_EXTRA_50, g_before), DRV_NEIGHBOUR_BYTES);
                } else {
                    memcpy(before, extra + offsetof(st_DRV_EXTRA_51, g_before), DRV_NEIGHBOUR_BYTES);
                    // The gyro neighbours go behind the G neighbours, the order a gyro neighbour
                    // record has.
                    memcpy(before + DRV_NEIGHBOUR_BYTES, extra + offsetof(st_DRV_EXTRA_51, gyro_before),
                           DRV_NEIGHBOUR_BYTES);
                }
                // From here the packet passes as an ordinary second: its samples lie at the front
                // of extra, so nothing is moved. len keeps the packet's size, so the branches that
                // save neighbours from an older second do not match and the ones copied above
                // stay.
                type = g_packet ? DRV_EXTRA_GSNR_RAW_100 : DRV_EXTRA_GSNR_GYRO_RAW_100;
                ex.extra_type = static_cast<uint16_t>(type);
                ex.extra_size =
                    static_cast<uint16_t>(g_packet ? DRV_SECOND_SAMPLE_BYTES : 2 * DRV_SECOND_SAMPLE_BYTES);
            }
            if (static_cast<time_t>(ex.time) > since) {
                // No state yet means this is the first second sent. The algorithm must exist
                // before the neighbour samples are passed, because DrvFrameInfoExToStream drops
                // them without it.
                if (!alg.cal) {
                    alg.start(m_drive_data_kind);
                    if (type == DRV_EXTRA_GSNR_RAW_100 || type == DRV_EXTRA_GSNR_GYRO_RAW_100) {
                        // A copy, because the conversion rewrites the head and ex is still needed
                        // for the second itself.
                        st_DRV_FRAME_INFO_EX_V2 made = ex;
                        const bool g_only = type == DRV_EXTRA_GSNR_RAW_100;
                        made.extra_type = g_only ? DRV_EXTRA_GSNR_RAW_2_PRE : DRV_EXTRA_GSNR_GYRO_RAW_2_PRE;
                        made.extra_size = g_only ? DRV_NEIGHBOUR_BYTES : 2 * DRV_NEIGHBOUR_BYTES;
                        // Adds no bytes to the block; it only gives the algorithm the samples from
                        // just before this second. They are zeros when no earlier samples were
                        // found.
                        convert_second(&alg, &data, made, reinterpret_cast<char*>(before), m_drive_data_kind);
                    }
                }
                convert_second(&alg, &data, ex, extra, m_drive_data_kind);
            } else if (type == DRV_EXTRA_GSNR_RAW_100 && len == DRV_SECOND_SAMPLE_BYTES) {
                // Keeps the tail of a second that is not sent, replacing that of the second before
                // it, so the first one sent finds its direct predecessor.
                memcpy(before, extra + DRV_SECOND_SAMPLE_BYTES - DRV_NEIGHBOUR_BYTES, DRV_NEIGHBOUR_BYTES);
            } else if (type == DRV_EXTRA_GSNR_GYRO_RAW_100 && len == 2 * DRV_SECOND_SAMPLE_BYTES) {
                // The G samples end at DRV_SECOND_SAMPLE_BYTES and the gyro samples at twice that,
                // so each tail is taken from its own half.
                memcpy(before, extra + DRV_SECOND_SAMPLE_BYTES - DRV_NEIGHBOUR_BYTES, DRV_NEIGHBOUR_BYTES);
                memcpy(before + DRV_NEIGHBOUR_BYTES, extra + 2 * DRV_SECOND_SAMPLE_BYTES - DRV_NEIGHBOUR_BYTES,
                       DRV_NEIGHBOUR_BYTES);
            }
        } else if (!unknown_logged) {
            // Logged once per file, with the position where the 8 bytes began.
            dr_syslog_info("%s Unknown struct id = %08x, pos %ld byte\n", path, word, pos);
            unknown_logged = true;
        }
    }
    if (queued_file_read_failed(f, path)) {
        // What was read is not the whole file: nothing goes up, the file is tried again later.
        fclose(f);
        UploadDrivingDataRequest_destroy(&req);
        return ZLX_UPLOAD_KEPT;
    }
    // Must come before the size is tested and the bytes are released, since the flush can still
    // add output.
    alg.finish(&data);
    fclose(f);
    LOG_I("Info(%s) DRV FRAME INFO  %d Byte\n", path, static_cast<int>(data.used()));
    // No bytes were collected, for example when a file without enhanced upload holds only seconds
    // up to since. No call is made and the file counts as done.
    if (data.used() == 0) {
        LOG_I("Info(%s) No driving data don't send file %s\n", __func__, path);
        UploadDrivingDataRequest_destroy(&req);
        return 0;
    }
    req.driving_data.data = data.release(&req.driving_data.data_length);
    UploadDrivingDataResponse resp;
    BeforeCall();
    const int status =
        RemoteUploadDrivingData(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, m_compression);
    // Read before the request is destroyed, as the log below still needs it.
    const int data_length = req.driving_data.data_length;
    UploadDrivingDataRequest_destroy(&req);
    const int r = JudgeStatus(status);
    if (r == 0) LOG_I("drive data sent %s: %d bytes\n", path ? path : "(none)", data_length);
    return r;
}
