/*
 * Converts the protocol's records to wire bytes and back, and sets up and releases what they hold.
 * A caller initializes a record, fills it by hand or from a buffer, and destroys it in the end;
 * each of these operations runs a visitor over the record's field list. The order of the
 * statements in a list is the wire format, so moving, adding or retyping one changes what is
 * exchanged with the server.
 */
#include "pelinor_records.h"

#include <stdlib.h>

#include <new>

#include "rpc_wire.h"
#include "wire_visit.h"

// One description of each record's fields (visit) serves its four operations through the
// protocols' shared visitors (wire_visit.h). Initialize and destroy see every payload of a
// command; the wire visitors only the payload of its code. The descriptions live in the
// records' own (global) namespace, where the visitors find them.

using wire::DestroyVisitor;
using wire::InitVisitor;
using wire::ReadVisitor;
using wire::WriteVisitor;

// ---- field lists, in wire order --------------------------------------------------------------

template <class V>
void visit(V& v, pelinor_datetime& r) {
    v.shrt(r.year);
    v.byte(r.month);
    v.byte(r.day);
    v.byte(r.hour);
    v.byte(r.minute);
    v.byte(r.second);
    v.Bool(r.dst);
    v.shrt(r.gmt_offset);
}
// Not pelinor_datetime with a tail: the milliseconds stand between the second and the dst flag, so
// bytes of one kind can't be read as the other.
template <class V>
void visit(V& v, pelinor_datetime2& r) {
    v.shrt(r.year);
    v.byte(r.month);
    v.byte(r.day);
    v.byte(r.hour);
    v.byte(r.minute);
    v.byte(r.second);
    v.shrt(r.millisecond);
    v.Bool(r.dst);
    v.shrt(r.gmt_offset);
}
// The coordinates are on the wire whatever the status says; a reader of the record has to look at
// the status itself.
template <class V>
void visit(V& v, pelinor_location& r) {
    v.byte(r.status);
    v.dbl(r.latitude);
    v.dbl(r.longitude);
}
template <class V>
void visit(V& v, pelinor_gsensor_data& r) {
    v.shrt(r.x);
    v.shrt(r.y);
    v.shrt(r.z);
}
// Comes first in each request that has a field list below, so a change here shifts everything that
// follows in all of them.
template <class V>
void visit(V& v, pelinor_common& r) {
    v.str(r.driver_id);
    v.str(r.fw_version);
    v.rec(r.local_time);
    v.rec(r.position);
    v.str(r.vehicle_id);
    v.str(r.recorder_id);
    v.str(r.phone_number);
    v.enm(r.car_pulse_type);
    v.enm(r.power_type);
    v.Bool(r.signal0_enable);
    v.Bool(r.signal1_enable);
    v.Bool(r.signal2_enable);
    v.Bool(r.signal3_enable);
    v.Bool(r.alarmin0_enable);
    v.Bool(r.alarmin1_enable);
    v.Bool(r.alarmin2_enable);
    v.Bool(r.alarmin3_enable);
}
template <class V>
void visit(V& v, pelinor_transfer_timing& r) {
    v.Bool(r.interval);
    v.Bool(r.event);
    v.Bool(r.manual_rec);
    v.Bool(r.system_off);
    v.Bool(r.system_error);
}
// The list sets only the order and wire type of the values, no ranges; limits are up to the code
// that uses the configuration.
template <class V>
void visit(V& v, pelinor_config& r) {
    v.rec(r.timing);
    v.byte(r.interval);
    v.byte(r.drv_interval);
    v.byte(r.image_count);
    v.shrt(r.network_timeout);
    v.shrt(r.retry_count);
    v.shrt(r.health_interval);
    v.shrt(r.health_retry_interval);
    v.shrt(r.unit_transfer_size);
    v.shrt(r.max_transfer_size);
}
template <class V>
void visit(V& v, pelinor_backup& r) {
    v.enm(r.folder);
    v.Bool(r.key_frame_only);
    v.rec(r.start_time);
    v.i32(r.duration);
    v.i32(r.reference);
}
template <class V>
void visit(V& v, pelinor_setting& r) {
    v.str(r.vehicle_id);
    v.str(r.driver_id);
    // Length and pointer are handed over as a pair, so whoever fills the record must keep the
    // length equal to the bytes behind the pointer.
    v.bin(r.setting_ini_length, r.setting_ini);
}
template <class V>
void visit(V& v, pelinor_firmware& r) {
    v.str(r.name);
    v.i32(r.size);
    // No digest length is demanded here. DownloadFirmware checks for 16 bytes itself, as it does
    // the name, size and URL.
    v.bin(r.md5_length, r.md5);
    v.str(r.url);
}
template <class V>
void visit(V& v, pelinor_command& r) {
    // The code must come first: when a command is read, the conditions below test the value this
    // line has just stored.
    v.enm(r.code);
    // Initialize and destroy can't go by the code, which may be set or changed in between. Since
    // every payload starts out initialized, destroy can visit those that were never read. On the
    // wire a backup command is its code followed by the backup record alone, and a code that
    // matches no condition is just the code.
    const bool all = V::kAllPayloads;
    if (all || r.code == PELINOR_CMD_DRIVER_ID) v.str(r.new_driver_id);
    if (all || r.code == PELINOR_CMD_BACKUP) v.rec(r.backup);
    if (all || r.code == PELINOR_CMD_GSENSOR_RATE) v.i32(r.gsensor_rate);
    if (all || r.code == PELINOR_CMD_COMPRESSION) v.enm(r.compression);
    if (all || r.code == PELINOR_CMD_SETTING) v.rec(r.setting);
    if (all || r.code == PELINOR_CMD_FIRMWARE) v.rec(r.firmware);
}
template <class V>
void visit(V& v, pelinor_driving_data& r) {
    v.rec(r.start_time);
    // An enum here, while the field of the same name in pelinor_config is a byte; the two are not
    // interchangeable on the wire.
    v.enm(r.drv_interval);
    v.bin(r.data_length, r.data);
}
template <class V>
void visit(V& v, pelinor_image& r) {
    v.bin(r.data_length, r.data);
}
template <class V>
void visit(V& v, pelinor_event_data& r) {
    v.rec(r.event_time);
    v.bin(r.data_length, r.data);
    // Each picture is a record with its own length and bytes, so destroying the event has to go
    // through the list as well as release `data`.
    v.list(r.image_count, r.images);
}
template <class V>
void visit(V& v, pelinor_avinfo& r) {
    // The last byte follows the three shorts, so the fields can't be regrouped by type.
    v.byte(r.b0);
    v.byte(r.b1);
    v.byte(r.b2);
    v.shrt(r.s0);
    v.shrt(r.s1);
    v.shrt(r.s2);
    v.byte(r.b3);
}
template <class V>
void visit(V& v, GetSetupAndCommandRequest& r) {
    v.rec(r.common);
}
template <class V>
void visit(V& v, UploadLastDrvTimeRequest& r) {
    v.rec(r.common);
    v.rec(r.last_drv_time);
    v.str(r.setting_ini_version);
}
template <class V>
void visit(V& v, UploadDrivingDataRequest& r) {
    v.rec(r.common);
    v.rec(r.driving_data);
    v.Bool(r.no_data);
    v.Bool(r.last_file);
}
template <class V>
void visit(V& v, UploadLogDataRequest& r) {
    v.rec(r.common);
    v.enm(r.log_kind);
    v.bin(r.log_length, r.log);
}
template <class V>
void visit(V& v, UploadSettingRequest& r) {
    v.rec(r.common);
    v.bin(r.setting_ini_length, r.setting_ini);
}
template <class V>
void visit(V& v, UploadGSensorAdjustInfoRequest& r) {
    v.rec(r.common);
    v.Bool(r.valid);
    v.i32(r.angle_value);
}
template <class V>
void visit(V& v, UploadMdtDataRequest& r) {
    v.rec(r.common);
    v.i32(r.reference);
    v.bin(r.mdt_length, r.mdt);
}
template <class V>
void visit(V& v, CommandCompleteRequest& r) {
    v.rec(r.common);
    v.enm(r.code);
}
template <class V>
void visit(V& v, UploadEventDataRequest& r) {
    v.rec(r.common);
    v.rec(r.event_data);
}
template <class V>
void visit(V& v, EventNotifyRequest& r) {
    v.rec(r.common);
    v.rec(r.event_time);
    v.i32(r.event_type);
    v.rec(r.event_position);
}
// Begins with the same four fields in the same order as EventNotifyRequest and appends the speed
// and the sensor values.
template <class V>
void visit(V& v, EventNotify2Request& r) {
    v.rec(r.common);
    v.rec(r.event_time);
    v.i32(r.event_type);
    v.rec(r.event_position);
    v.shrt(r.gps_speed);
    v.rec(r.gsensor);
}
template <class V>
void visit(V& v, ShutdownNotifyRequest& r) {
    v.rec(r.common);
    v.enm(r.reason);
}
template <class V>
void visit(V& v, ErrorReportRequest& r) {
    v.rec(r.common);
    v.enm(r.error_kind);
}
template <class V>
void visit(V& v, GetSetupAndCommandResponse& r) {
    v.rec(r.config);
    v.rec(r.last_drive_upload_time);
    v.rec(r.last_event_upload_time);
    // The commands come last, after the fixed fields. A call accepts an answer only if the record
    // uses exactly the whole body, so one command that does not parse costs the configuration and
    // the times too.
    v.list(r.command_count, r.commands);
}
// The empty records carry nothing.
template <class V, class T>
void visit(V&, T&) {}

// One field list serves reading and writing, so the visitors take the record as non-const; the
// const_cast relies on WriteVisitor leaving it unchanged. to_buffer with a null buffer and no room
// returns the size needed, so a caller can measure, allocate and write. from_buffer returns the
// bytes consumed, or a negative value on failure, and the record still has to be destroyed then.
#define PELINOR_RECORD_DEFS(T)                                   \
    void T##_initialize(T* record) {                             \
        InitVisitor v;                                           \
        visit(v, *record);                                       \
    }                                                            \
    void T##_destroy(T* record) {                                \
        DestroyVisitor v;                                        \
        visit(v, *record);                                       \
    }                                                            \
    int T##_to_buffer(char* dst, int room, const T* record) {    \
        WriteVisitor v{dst, room};                               \
        visit(v, const_cast<T&>(*record));                       \
        return v.result();                                       \
    }                                                            \
    int T##_from_buffer(const char* src, int avail, T* record) { \
        ReadVisitor v{src, avail};                               \
        visit(v, *record);                                       \
        return v.result();                                       \
    }

// Has to stay below all the field lists. A record whose own visit is not declared by this point
// would match the empty catch-all and still compile, but it would write no bytes and have nothing
// initialized or released.
PELINOR_FOR_EACH_RECORD(PELINOR_RECORD_DEFS)
