// Field lists of the version 4 records, in wire order: the one description from which the
// records' four operations are made (wire_visit.h), also walked by the tests and the fuzz entry.
#pragma once

#include "zlx4_records.h"

namespace zlx4 {

// A record's overload of visit is picked by its type, and the order of the calls in it is the
// order on the wire. Moving, adding or dropping a line changes the format for both directions at
// once, since writing and reading come from the same list. The record is taken by plain reference
// because some operations fill or clear it.
template <class V>
void visit(V& v, ZLX_IDINFO& r) {
    v.str(r.recorder_id);
    v.str(r.vehicle_id);
    v.str(r.driver_id);
    v.str(r.phone_number);
}
template <class V>
void visit(V& v, ZLX_RECORDERINFO& r) {
    v.enm(r.model);
    v.str(r.fw_version);
    v.enm(r.power_type);
    // The kind of visitor call fixes how a field is encoded, so changing shrt to i32 here would
    // shift everything that follows.
    v.shrt(r.camera_mask);
    v.i32(r.reserved1);
    v.i32(r.reserved2);
}
template <class V>
void visit(V& v, ZLX_DATETIME& r) {
    v.shrt(r.year);
    v.byte(r.month);
    v.byte(r.day);
    v.byte(r.hour);
    v.byte(r.minute);
    v.byte(r.second);
    v.Bool(r.dst);
    v.shrt(r.gmt_offset);
}
template <class V>
void visit(V& v, ZLX_GPS& r) {
    v.byte(r.status);
    v.dbl(r.latitude);
    v.dbl(r.longitude);
    v.shrt(r.speed);
    v.shrt(r.heading);
    v.shrt(r.altitude);
}
template <class V>
void visit(V& v, ZLX_VEHICLE_STATUS& r) {
    v.shrt(r.speed);
    v.shrt(r.rpm);
    v.byte(r.signals);
    v.shrt(r.alarm_in);
    v.shrt(r.alarm_out);
}
template <class V>
void visit(V& v, ZLX_RECORDER_STATUS& r) {
    v.Bool(r.recording);
    v.byte(r.sd_error);
    v.byte(r.reserved);
    v.shrt(r.camera_status);
}
template <class V>
void visit(V& v, ZLX_IMAGE& r) {
    // bin takes the length together with the pointer, so image_len must hold the byte count of
    // image before the record is written.
    v.bin(r.image_len, r.image);
}
template <class V>
void visit(V& v, ZLX_COMMON& r) {
    // All requests below start with this record, except LiveTrack3Request and ServerCheckRequest.
    // rec goes down into the nested record's own list, so a change to one of these five parts
    // reaches each of those requests.
    v.rec(r.id);
    v.rec(r.datetime);
    v.rec(r.gps);
    v.rec(r.vehicle);
    v.rec(r.status);
}
template <class V>
void visit(V& v, ZLX_NETCONFIG& r) {
    v.shrt(r.live_track_interval);
    v.shrt(r.network_timeout);
    v.shrt(r.retry_count);
    v.shrt(r.health_interval);
    v.shrt(r.health_retry_interval);
    v.shrt(r.drv_interval);
    v.shrt(r.reserved);
}
template <class V>
void visit(V& v, ZLX_SERVERCOMMAND& r) {
    // A cmd of 0 means that no command came with the answer; SendMdt2Unit tests for that.
    v.enm(r.cmd);
    v.shrt(r.seq);
    v.i32(r.data);
    // The argument is one counted blob, and this list does not look inside it. The CMDDATA records
    // have lists of their own.
    v.bin(r.arg_len, r.arg);
}
template <class V>
void visit(V& v, ZLX_GSENSOR& r) {
    v.shrt(r.x);
    v.shrt(r.y);
    v.shrt(r.z);
}
template <class V>
void visit(V& v, CMDDATA_ALARMOUTCTRL& r) {
    v.shrt(r.mask);
    v.shrt(r.duration);
}
template <class V>
void visit(V& v, CMDDATA_MANUALBACKUP& r) {
    v.byte(r.folder);
    v.rec(r.from);
    v.rec(r.to);
}
template <class V>
void visit(V& v, CMDDATA_MANUALBACKUP2& r) {
    v.byte(r.folder);
    v.rec(r.from);
    v.rec(r.to);
    // The masks follow the same three fields that CMDDATA_MANUALBACKUP has, in the same order.
    v.shrt(r.video_mask);
    v.shrt(r.audio_mask);
}
template <class V>
void visit(V& v, CMDDATA_DOWNLOADSETTING& r) {
    v.str(r.vehicle_id);
    v.str(r.driver_id);
    v.bin(r.setting_len, r.setting);
}
template <class V>
void visit(V& v, CMDDATA_DOWNLOADFW& r) {
    v.str(r.url);
    v.str(r.name);
    v.i32(r.size);
    v.str(r.md5);
}
template <class V>
void visit(V& v, CMDDATA_GOTOVIDEO& r) {
    v.rec(r.DateTime);
    v.byte(r.window);
    v.shrt(r.video_mask);
    v.byte(r.reserved);
}
template <class V>
void visit(V& v, CMDDATA_SEVERNOTITXT& r) {
    v.str(r.text);
}

// ---- requests ----------------------------------------------------------------------------------
template <class V>
void visit(V& v, InitializeRequest& r) {
    v.rec(r.common);
    v.rec(r.info);
    v.str(r.das_key);
}
template <class V>
void visit(V& v, UploadDriveDataRequest& r) {
    v.rec(r.common);
    v.str(r.file_name);
    v.bin(r.data_len, r.data);
}
template <class V>
void visit(V& v, LiveTrackRequest& r) {
    v.rec(r.common);
}
template <class V>
void visit(V& v, LiveTrack2Request& r) {
    v.rec(r.common);
    v.rec(r.gsensor);
}
template <class V>
void visit(V& v, LiveTrack3Request& r) {
    // This request has no common record, so the recorder id is all that it carries.
    v.str(r.recorder_id);
}
template <class V>
void visit(V& v, UploadSnapshotRequest& r) {
    v.rec(r.common);
    v.i32(r.cmdSeq);
    // list pairs a count with an array of records. The count must match the entries really filled,
    // because the elements are walked by it.
    v.list(r.image_count, r.images);
}
template <class V>
void visit(V& v, UploadSystemLogRequest& r) {
    v.rec(r.common);
    v.i32(r.cmdSeq);
    // Each log has its own length, so an empty system log leaves the error log readable.
    v.bin(r.system_log_len, r.system_log);
    v.bin(r.error_log_len, r.error_log);
}
template <class V>
void visit(V& v, UploadSettingFileRequest& r) {
    v.rec(r.common);
    v.i32(r.cmdSeq);
    v.bin(r.setting_len, r.setting);
}
template <class V>
void visit(V& v, UploadMdtRequest& r) {
    v.rec(r.common);
    v.i32(r.cmdSeq);
    v.bin(r.mdt_len, r.mdt);
}
template <class V>
void visit(V& v, UploadEventRequest& r) {
    v.rec(r.common);
    v.rec(r.event_time);
    v.i64(r.event_flags);
    // Reserved fields are visited like the others: they hold their place on the wire, and without
    // this one alarm_in would be read from the wrong position.
    v.shrt(r.reserved1);
    v.shrt(r.alarm_in);
    v.byte(r.signals);
    v.shrt(r.reserved2);
    v.list(r.image_count, r.images);
}
template <class V>
void visit(V& v, CommandCompleteRequest& r) {
    v.rec(r.common);
    v.enm(r.cmd);
    // The sequence number is a shrt here, while the upload requests carry cmdSeq as an i32.
    v.shrt(r.seq);
    v.enm(r.result);
    v.str(r.message);
}
// The empty list is needed: the general overload at the end accepts only records with a command
// member, so this type would otherwise have no visit at all.
template <class V>
void visit(V&, ServerCheckRequest&) {}
template <class V>
void visit(V& v, SendGotoVideoRequest& r) {
    v.rec(r.common);
    v.i32(r.cmdSeq);
    v.rec(r.DateTime);
    v.list(r.image_count, r.images);
}
template <class V>
void visit(V& v, UploadNotifyRequest& r) {
    v.rec(r.common);
    v.rec(r.notify_time);
    v.i64(r.event_flags);
    v.shrt(r.has_gsensor);
    // The G values travel as a counted blob, not as a ZLX_GSENSOR record as in LiveTrack2Request.
    v.bin(r.gsensor_len, r.gsensor);
}
template <class V>
void visit(V& v, UploadMdt2Request& r) {
    v.rec(r.common);
    v.i32(r.cmdSeq);
    v.shrt(r.dataSeq);
    v.shrt(r.lastMark);
    // The offset is an i64, matching the long long that TransferPartialMdt stores, while data_len
    // counts the bytes of this unit alone.
    v.i64(r.offset);
    v.bin(r.data_len, r.data);
}

// ---- responses ---------------------------------------------------------------------------------
template <class V>
void visit(V& v, InitializeResponse& r) {
    v.rec(r.command);
    v.rec(r.netconfig);
    v.rec(r.LastDrvUploadTime);
}
// This response has no command, so it too needs an overload of its own.
template <class V>
void visit(V&, ServerCheckResponse&) {}
// Every other response is the command alone.
template <class V, class T>
auto visit(V& v, T& r) -> decltype(r.command, void()) {
    // The decltype return type removes this overload for records without a command member, and
    // InitializeResponse prefers its own more specialised one. A new response with further fields
    // needs its own list: without one it still compiles, but just its command is carried.
    v.rec(r.command);
}

}  // namespace zlx4
