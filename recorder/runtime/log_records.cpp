/*
 * Turns recorder events into log records with fixed byte layouts. A builder starts from a zeroed
 * record, or from the one the firmware upgrader left in a file, places its values at offsets from
 * 20 on and passes it to a writing helper. The helpers either write at once while holding the log
 * semaphore or queue the record for the writer thread; mostly the calling thread decides, but the
 * watchdog and micro-controller records go to the queue regardless. The offsets are the stored
 * format, so moving a field changes how existing logs read.
 */
#include "log_records.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "sys_log.h"

namespace {

// Indexed directly by type number, so the position is the meaning: entry 17 is the watchdog and
// entry 45 the last. A new name goes at the end together with a higher LOG_TYPE_LAST; one inserted
// in the middle would rename the types after it.
const char* const kTypeNames[LOG_TYPE_LAST + 1] = {
    "log : unknown",           "log : boot",
    "log : shutdown",          "log : shutdown flag",
    "log : record on",         "log : record off",
    "log : firmware upgrade",  "log : config update",
    "log : config down",       "log : config apply",
    "log : gps time sync",     "log : micom rec on",
    "log : micom rec off",     "log : micom pfd",
    "log : cam loss",          "log : SD format",
    "log : time set",          "log : watchdog",
    "log : default boot",      "log : default config",
    "log : capture reset",     "log : micom error",
    "log : SD start",          "log : SD stop",
    "log : SD mount",          "log : SD un-mount",
    "log : SD remove",         "log : HDD status",
    "log : config change",     "log : config load info",
    "log : gsnr backup info",  "log : gsnr restore info",
    "log : gsnr error info",   "log : imei update info",
    "log : temp power ctrl",   "log : micom info",
    "log : micom acc change",  "log : system drid",
    "log : fw version",        "log : event detect",
    "log : notify event fail", "log : DRIVER_ID_CHANGE",
    "log : VEHICLENO_CHANGE",  "log : MENU_IN",
    "log : STORAGE_RECOVERY",  "log : temp ap ctrl",
};

// Data bytes 20-61 of a record, by their offset within the whole record.
uint8_t* at(SYSTEM_LOG* r, int offset) {
    // The offset is not checked: a caller keeps offset plus size within 62, the end of the data
    // bytes.
    return reinterpret_cast<uint8_t*>(r) + offset;
}

void put_u32(SYSTEM_LOG* r, int offset, uint32_t v) {
    // Copied bytewise in the processor's own byte order, which also spares the callers any care
    // about alignment.
    memcpy(at(r, offset), &v, sizeof(v));
}

// Copies a text of at most `max` bytes (less when it ends earlier); the rest stays zero.
size_t put_text(SYSTEM_LOG* r, int offset, const void* text, size_t max) {
    // A null text leaves the field zero and counts as length 0.
    if (!text) return 0;
    // The source is read no further than `max` bytes, so it needs no terminator when it fills the
    // field. The stored text then has none of its own either, which is why the traces print with a
    // precision such as %.20s.
    const size_t n = strnlen(static_cast<const char*>(text), max);
    memcpy(at(r, offset), text, n);
    return n;
}

SYSTEM_LOG new_record(uint32_t type) {
    SYSTEM_LOG r;
    // Builders set just the fields they have; the bytes they leave out must read as zero in the
    // log.
    memset(&r, 0, sizeof(r));
    r.type = type;
    return r;
}

// The route depends on the calling thread: one marked as deferring queues the record and returns,
// another takes the log semaphore and writes to the card itself. The holder keeps the semaphore
// until the function ends, so it covers the whole WriteLog call.
void write_record(const SYSTEM_LOG& r) {
    if (sys_log_thread_defers()) {
        WriteLogDeferred(&r, LOG_FILE_SYSTEM);
        return;
    }
    CLogSemHolder hold;
    WriteLog(&r, LOG_DEVICE_SD);
}

// The shutdown's own records: on a thread that defers they always find room in the writer's queue.
void write_record_kept(const SYSTEM_LOG& r) {
    if (sys_log_thread_defers()) {
        // The third argument is the one difference from write_record: it asks the queue to keep
        // this record. On a thread that does not defer, both helpers do the same.
        WriteLogDeferred(&r, LOG_FILE_SYSTEM, true);
        return;
    }
    CLogSemHolder hold;
    WriteLog(&r, LOG_DEVICE_SD);
}

// Records of threads that must never wait for the card (the micro-controller link, the
// watchdogs): handed to the log's writer thread.
void write_record_deferred(const SYSTEM_LOG& r) {
    // Unlike write_record, this does not ask which thread is calling, so the record is queued even
    // from a thread that could write directly.
    WriteLogDeferred(&r, LOG_FILE_SYSTEM);
}

void write_temp_ctrl(uint32_t type, int old_state, int new_state, int sensor, int modem, int err) {
    SYSTEM_LOG r = new_record(type);
    // Five 32-bit values take 20 bytes, offsets 20 to 39, in the order old state, new state,
    // sensor, modem, error. The fixed-width type keeps that layout independent of the size of int.
    const int32_t v[5] = {old_state, new_state, sensor, modem, err};
    memcpy(at(&r, 20), v, sizeof(v));
    write_record(r);
}

void write_modem_identity(const char* text, unsigned char ok) {
    // Layout: the ok flag at 20, then the identity text from 21, followed by a comma and the modem
    // information as far as they fit. Byte 61 stays zero, so the combined text always ends inside
    // the record.
    SYSTEM_LOG r = new_record(LOG_TYPE_IMEI_UPDATE);
    *at(&r, 20) = ok;
    const size_t len = put_text(&r, 21, text, 40);
    const char* info = GetGlobalRegister()->modem_info;
    // The register's field may be filled to its end without a terminator, so its size bounds the
    // search.
    const size_t info_len = strnlen(info, sizeof(GetGlobalRegister()->modem_info));
    // The comma needs a free byte, hence the limit of 39: a text of 40 bytes fills 21 to 60 and is
    // stored alone. Without a text or without modem information no comma is written.
    if (text && len <= 39 && info_len > 0) {
        *at(&r, 21 + static_cast<int>(len)) = ',';
        // For a 15-byte text the comma is at 36 and the information starts at 37 with room for 24
        // bytes, ending at 60. For a 39-byte text the comma takes byte 60 and the room is 0.
        const size_t room = 39 - len;
        memcpy(at(&r, 22 + static_cast<int>(len)), info, info_len < room ? info_len : room);
    }
    write_record(r);
}

void write_event_id(uint32_t type, unsigned char id) {
    SYSTEM_LOG r = new_record(type);
    *at(&r, 20) = id;
    write_record(r);
}

// The recorder ID or firmware version (41 bytes at +20); returns the record for the trace.
SYSTEM_LOG write_identity_text(uint32_t type, const unsigned char* text) {
    SYSTEM_LOG r = new_record(type);
    // At most bytes 20 to 60 are filled, so byte 61 remains as a zero terminator.
    put_text(&r, 20, text, 41);
    write_record(r);
    return r;
}

}  // namespace

const char* log_type_name(uint32_t type) {
    // The lower bound sends type 0 to the same "unknown" entry as numbers above 45; the upper
    // bound keeps the index inside the table.
    return type >= 1 && type <= LOG_TYPE_LAST ? kTypeNames[type] : kTypeNames[0];
}

const char* log_error_code_name(uint32_t code) {
    switch (code) {
        case LOG_ERR_SD:
            return "code : SD error";
        case LOG_ERR_3G_DEVICE:
            return "code : 3g device error";
        case LOG_ERR_NETWORK:
            return "code : network error";
        case LOG_ERR_VIDEO_RAW:
            return "code : video raw data error";
        case LOG_ERR_SYSTEM:
            return "code : system error";
        default:
            return "code : unknown";
    }
}

void make_log_bootup() {
    SYSTEM_LOG r = new_record(LOG_TYPE_BOOT);
    // +20..+25 is the MAC field (zero). +26/+27 hold the low bytes of the register record's
    // second and third words, config_source and sys_status: not reserved bytes but part of the
    // record as it is built and read back, so they stay.
    const GlobalRegister* reg = GetGlobalRegister();
    *at(&r, 26) = static_cast<uint8_t>(reg->config_source.load() & 0xFF);
    *at(&r, 27) = static_cast<uint8_t>(reg->sys_status.load() & 0xFF);
    write_record(r);
    LOG_D("write log : boot-up\n");
}

void make_log_shutdown() {
    // Goes through the kept variant, like the shutdown flag, so that a full queue does not cost
    // the log its shutdown entries.
    write_record_kept(new_record(LOG_TYPE_SHUTDOWN));
    LOG_D("write log : shutdown\n");
}

void make_log_shutdown_flag(unsigned flag) {
    SYSTEM_LOG r = new_record(LOG_TYPE_SHUTDOWN_FLAG);
    put_u32(&r, 20, flag);
    write_record_kept(r);
    LOG_D("write log : shutdown_flag(%d)\n", static_cast<int>(flag));
}

void make_log_recordOn() {
    write_record(new_record(LOG_TYPE_RECORD_ON));
    LOG_D("write log : record-on\n");
}

// Carries the upgrader's own record over into the system log. Without the file there is nothing to
// report and it returns silently; a file that cannot be opened or holds something else is traced
// and not logged.
void make_log_fwupgrade() {
    struct stat st;
    if (bsp_stat(UPGRADE_LOG_PATH, &st) != 0) return;
    LOG_D("DETECT FW UPGRADE LOG\n");
    SYSTEM_LOG r;
    // Bytes that a short read does not deliver stay zero.
    memset(&r, 0, sizeof(r));
    const int fd = bsp_open(UPGRADE_LOG_PATH, O_RDONLY);
    if (fd < 0) {
        LOG_D("error : read upgrade_log\n\n");
        return;
    }
    // After a failed read the record is cleared again, so its type is 0 and the check below
    // rejects it.
    if (bsp_read(fd, &r, sizeof(r)) < 0) memset(&r, 0, sizeof(r));
    bsp_close(fd);
    // The old version fills 20 to 39 and the new one 40 to 59. A full 20-byte version has no
    // terminator, so the precision keeps the first from running into the second.
    LOG_D("log.old_version = %.20s, log.new_version = %.20s\n", reinterpret_cast<const char*>(at(&r, 20)),
          reinterpret_cast<const char*>(at(&r, 40)));
    // This record comes from a file instead of new_record, so its magic and type are checked
    // before it may enter the log.
    if (r.magic != LOG_RECORD_MAGIC || r.type != LOG_TYPE_FW_UPGRADE) {
        LOG_D("error : upgrage_log data\n\n");
        return;
    }
    // Keeps the moment of the upgrade; only its zone and DST are taken from the current zone.
    if (r.time != 0) log_stamp_time(&r, static_cast<time_t>(r.time));
    write_record(r);
}

void make_log_fwupgrade_3G(const unsigned char* old_version, const unsigned char* new_version,
                           unsigned char result) {
    // Versions sit at 20 and 40 as in the upgrader's record, each cut to 20 bytes; the result goes
    // into the last data byte, 61.
    SYSTEM_LOG r = new_record(LOG_TYPE_FW_UPGRADE);
    put_text(&r, 20, old_version, 20);
    put_text(&r, 40, new_version, 20);
    *at(&r, 61) = result;
    write_record(r);
    LOG_D("write log : fwupgrade\n");
}

void make_log_cfg_update(unsigned char item, unsigned char origin, unsigned char target, char result) {
    SYSTEM_LOG r = new_record(LOG_TYPE_CONFIG_UPDATE);
    *at(&r, 20) = item;
    *at(&r, 21) = origin;
    *at(&r, 22) = target;
    *at(&r, 23) = static_cast<uint8_t>(result);
    write_record(r);
    LOG_D("write log : cfg-up\n");
}

void make_log_wdt_shutdown(unsigned cause, unsigned value) {
    SYSTEM_LOG r = new_record(LOG_TYPE_WATCHDOG);
    put_u32(&r, 20, cause);
    put_u32(&r, 24, value);
    write_record_deferred(r);
    LOG_D("write log : watchdog shutdown\n");
}

void make_log_imei_update(const char* text, unsigned char ok) {
    // This and make_log_meid_update store the same record type and layout; the two differ in the
    // trace line alone, so the log itself does not tell them apart.
    write_modem_identity(text, ok);
    LOG_D("write log : imei-up %s\n", ok ? "OK" : "NG");
}

void make_log_meid_update(const char* text, unsigned char ok) {
    write_modem_identity(text, ok);
    LOG_D("write log : meid-up %s\n", ok ? "OK" : "NG");
}

void make_log_temp_pw_ctrl(int old_state, int new_state, int sensor, int modem, int err) {
    write_temp_ctrl(LOG_TYPE_TEMP_PW_CTRL, old_state, new_state, sensor, modem, err);
    LOG_D("write log : temp-pw-ctrl %d->%d, temp_sensor(%d), temp_3g(%d), err_code(%d)\n", old_state,
          new_state, sensor, modem, err);
}

void make_log_temp_ap_ctrl(int old_state, int new_state, int sensor, int modem, int err) {
    write_temp_ctrl(LOG_TYPE_TEMP_AP_CTRL, old_state, new_state, sensor, modem, err);
    LOG_D("write log : temp-ap-ctrl %d->%d, temp_sensor(%d), temp_3g(%d), err_code(%d)\n", old_state,
          new_state, sensor, modem, err);
}

void make_log_rawbuffer_err(int data1, int data2) {
    SYSTEM_LOG r = new_record(LOG_TYPE_ERROR);
    put_u32(&r, 20, LOG_ERR_VIDEO_RAW);
    put_u32(&r, 24, static_cast<uint32_t>(data1));
    put_u32(&r, 28, static_cast<uint32_t>(data2));
    write_record(r);  // into system.log, as the record path of the recording engine wants it
    LOG_D("write log : rawbuffer error\n");
}

void make_log_config_load_info() {
    SYSTEM_LOG r = new_record(LOG_TYPE_CONFIG_LOAD_INFO);
    // Loaded once, so that the stored byte and the test below use the same value even if another
    // thread changes the source.
    const int source = GetGlobalRegister()->config_source.load();
    *at(&r, 20) = static_cast<uint8_t>(source);
    // A source of 0 or less is logged without a path, leaving bytes 24 to 61 zero.
    if (source > 0) {
        char path[256];
        memset(path, 0, sizeof(path));
        GetGlobalSystem()->GetLoadConfigPath(path);
        // The path is ended here whatever the call left in the last byte, so it can be treated as
        // a string.
        path[sizeof(path) - 1] = 0;
        // The 38 bytes reach exactly to 61: a 50-character path keeps its first 38 characters and
        // has no terminator.
        put_text(&r, 24, path, 38);
    }
    write_record(r);
    LOG_D("write log : cfg-load-info\n");
}

void make_log_event_detect(unsigned char id) {
    write_event_id(LOG_TYPE_EVENT_DETECT, id);
    LOG_D("write log : event(%d) detected\n", id);
}

void make_log_notify_event_fail(unsigned char id) {
    write_event_id(LOG_TYPE_NOTIFY_EVENT_FAIL, id);
    LOG_D("write log : event(%d) detected\n", id);
}

void make_log_micom_pfd() {
    write_record_deferred(new_record(LOG_TYPE_MICOM_PFD));
    LOG_I("write log : micom-pfd\n");
}

void make_log_micom_info(int result, const char* text) {
    // The result is kept as one signed byte, so -1 is stored as 0xFF and values outside -128 to
    // 127 lose their upper bits. The text follows at 21 and takes up to 32 bytes, to 52.
    SYSTEM_LOG r = new_record(LOG_TYPE_MICOM_INFO);
    *at(&r, 20) = static_cast<uint8_t>(static_cast<int8_t>(result));
    put_text(&r, 21, text, 32);
    // Made on the state monitor while it holds the micro-controller link: never waits for the card.
    write_record_deferred(r);
    LOG_I("write log : micom info\n");
}

void make_log_micom_acc_change(char state) {
    SYSTEM_LOG r = new_record(LOG_TYPE_MICOM_ACC_CHANGE);
    *at(&r, 20) = static_cast<uint8_t>(state);
    write_record_deferred(r);
    LOG_I("write log : micom acc-change(%d)\n", state);
}

void make_log_system_drid() {
    // Zeroed beforehand, so an ID that is not filled in is logged as empty text and not as stack
    // contents.
    unsigned char id[64] = {};
    GetGlobalSystem()->GetDRID(id);
    const SYSTEM_LOG r = write_identity_text(LOG_TYPE_SYSTEM_DRID, id);
    LOG_I("write log : system drid(%.41s)\n", reinterpret_cast<const char*>(r.data));
}

void make_log_fw_version() {
    unsigned char version[64] = {};
    GetGlobalSystem()->GetVersion(version);
    const SYSTEM_LOG r = write_identity_text(LOG_TYPE_FW_VERSION, version);
    LOG_I("write log : fw version(%.41s)\n", reinterpret_cast<const char*>(r.data));
}

void make_log_recordOff() {
    write_record(new_record(LOG_TYPE_RECORD_OFF));
}

void make_log_gps_time_sync(int64_t before, int64_t gps_time, unsigned char result) {
    SYSTEM_LOG r = new_record(LOG_TYPE_GPS_TIME_SYNC);
    // The two 64-bit times occupy 20 to 27 and 28 to 35, which puts the result byte at 36.
    memcpy(at(&r, 20), &before, sizeof(before));
    memcpy(at(&r, 28), &gps_time, sizeof(gps_time));
    *at(&r, 36) = result;
    write_record(r);
}

void make_log_cam_loss(unsigned new_flags, unsigned old_flags) {
    SYSTEM_LOG r = new_record(LOG_TYPE_CAM_LOSS);
    // The new flags come before the old ones, in the order of the parameters.
    put_u32(&r, 20, new_flags);
    put_u32(&r, 24, old_flags);
    write_record(r);
}

void make_log_sd_format(unsigned kind) {
    SYSTEM_LOG r = new_record(LOG_TYPE_SD_FORMAT);
    put_u32(&r, 20, kind);
    put_u32(&r, 24, 2);
    write_record(r);
}

void make_log_time_set(int64_t clock_after, int64_t time_set) {
    SYSTEM_LOG r = new_record(LOG_TYPE_TIME_SET);
    // The clock as it reads afterwards comes first and the time that was set second, both 64 bits
    // wide.
    memcpy(at(&r, 20), &clock_after, sizeof(clock_after));
    memcpy(at(&r, 28), &time_set, sizeof(time_set));
    write_record(r);
}

void make_log_net_error(unsigned code, unsigned data1, unsigned data2, unsigned data3) {
    // Shares its type with the raw buffer record, so a reader tells them apart by the code at 20.
    // The code is stored unchecked; log_error_code_name prints one outside 5 to 9 as unknown.
    SYSTEM_LOG r = new_record(LOG_TYPE_ERROR);
    put_u32(&r, 20, code);
    put_u32(&r, 24, data1);
    put_u32(&r, 28, data2);
    put_u32(&r, 32, data3);
    write_record(r);
}
