#include "pelinor_records.h"

#include <stdlib.h>

#include <new>

#include "rpc_wire.h"

// One description of each record's fields (visit) serves its four operations: a visitor is
// handed every field in wire order. Initialize and destroy see every payload of a command; the
// wire visitors only the payload of its code.

namespace {

// ---- visitors ------------------------------------------------------------------------------

// The scalar fields of a record, each with its primitive's name: a visitor either skips them
// (initialize, destroy) or moves them through the wire primitives (write, read).
#define PELINOR_SCALARS(X)                                                                     \
    X(byte, unsigned char, byte) X(Bool, int, Bool) X(shrt, short, short) X(enm, int, enum) \
    X(i32, int, int) X(dbl, double, double)

// Plain values are owned by nobody: initialize and destroy leave them as they are.
struct SkipScalars {
#define PELINOR_SKIP(method, type, primitive) \
    void method(type&) {}
    PELINOR_SCALARS(PELINOR_SKIP)
#undef PELINOR_SKIP
};

// Sets owned pointers to null and lengths and counts to 0; plain values stay as they are.
struct InitVisitor : SkipScalars {
    static constexpr bool kAllPayloads = true;
    void str(char*& text) { text = nullptr; }
    void bin(int& length, char*& bytes) {
        length = 0;
        bytes = nullptr;
    }
    template <class T>
    void rec(T& r);
    template <class T>
    void list(int& count, T*& items) {
        count = 0;
        items = nullptr;
    }
};

// Releases what the record owns and leaves it as initialized, so a second destroy is harmless.
struct DestroyVisitor : SkipScalars {
    static constexpr bool kAllPayloads = true;
    void str(char*& text) {
        free(text);
        text = nullptr;
    }
    void bin(int& length, char*& bytes) {
        free(bytes);
        length = 0;
        bytes = nullptr;
    }
    template <class T>
    void rec(T& r);
    template <class T>
    void list(int& count, T*& items);
};

// Writes (or with a null destination measures); stops at the first failing field.
struct WriteVisitor {
    static constexpr bool kAllPayloads = false;
    char* dst;
    int room;
    int total = 0;
    int error = 0;

    template <class F>
    void put(F emit) {
        if (error) return;
        int n = emit(dst ? dst + total : nullptr, room - total);
        if (n < 0)
            error = n;
        else
            total += n;
    }
#define PELINOR_WRITE(method, type, primitive) \
    void method(type& v) {                     \
        put([&](char* d, int r) { return primitive##_to_buffer(d, r, v); }); \
    }
    PELINOR_SCALARS(PELINOR_WRITE)
#undef PELINOR_WRITE
    void str(char*& text) {
        put([&](char* d, int r) { return string_to_buffer(d, r, text); });
    }
    void bin(int& length, char*& bytes) {
        put([&](char* d, int r) { return bin_to_buffer(d, r, bytes, length); });
    }
    template <class T>
    void rec(T& r);
    template <class T>
    void list(int& count, T*& items);
    int result() const { return error ? error : total; }
};

// Reads into an initialized record; stops at the first failing field.
struct ReadVisitor {
    static constexpr bool kAllPayloads = false;
    const char* src;
    int avail;
    int total = 0;
    int error = 0;

    template <class F>
    void get(F read) {
        if (error) return;
        int n = read(src + total, avail - total);
        if (n < 0)
            error = n;
        else
            total += n;
    }
#define PELINOR_READ(method, type, primitive) \
    void method(type& v) {                    \
        get([&](const char* s, int a) { return primitive##_from_buffer(s, a, &v); }); \
    }
    PELINOR_SCALARS(PELINOR_READ)
#undef PELINOR_READ
    void str(char*& text) {
        get([&](const char* s, int a) { return string_from_buffer(s, a, &text); });
    }
    void bin(int& length, char*& bytes) {
        get([&](const char* s, int a) { return bin_from_buffer(s, a, &bytes, &length); });
    }
    template <class T>
    void rec(T& r);
    template <class T>
    void list(int& count, T*& items);
    int result() const { return error ? error : total; }
};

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
    v.bin(r.setting_ini_length, r.setting_ini);
}
template <class V>
void visit(V& v, pelinor_firmware& r) {
    v.str(r.name);
    v.i32(r.size);
    v.bin(r.md5_length, r.md5);
    v.str(r.url);
}
template <class V>
void visit(V& v, pelinor_command& r) {
    v.enm(r.code);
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
    v.list(r.image_count, r.images);
}
template <class V>
void visit(V& v, pelinor_avinfo& r) {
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
    v.list(r.command_count, r.commands);
}
// The empty records carry nothing.
template <class V, class T>
void visit(V&, T&) {}

// ---- nested records and lists ----------------------------------------------------------------

template <class T>
void InitVisitor::rec(T& r) {
    visit(*this, r);
}
template <class T>
void DestroyVisitor::rec(T& r) {
    visit(*this, r);
}
template <class T>
void WriteVisitor::rec(T& r) {
    visit(*this, r);
}
template <class T>
void ReadVisitor::rec(T& r) {
    visit(*this, r);
}

template <class T>
void DestroyVisitor::list(int& count, T*& items) {
    for (int i = 0; items && i < count; i++) visit(*this, items[i]);
    free(items);
    count = 0;
    items = nullptr;
}

template <class T>
void WriteVisitor::list(int& count, T*& items) {
    short n = (short)(count > 0 ? count : 0);
    shrt(n);
    for (int i = 0; i < n && !error; i++) visit(*this, items[i]);
}

template <class T>
void ReadVisitor::list(int& count, T*& items) {
    short n = 0;
    shrt(n);
    if (error) return;
    // No records for a count of 0 or below: the count is kept as 0 so that nothing walks it.
    if (n <= 0) {
        count = 0;
        return;
    }
    // Every record is initialized before any is read, so destroy can release a list that a
    // short body cut in the middle.
    T* array = static_cast<T*>(calloc((size_t)n, sizeof(T)));
    if (!array) {
        error = -1;
        return;
    }
    InitVisitor init;
    for (int i = 0; i < n; i++) visit(init, array[i]);
    count = n;
    items = array;
    for (int i = 0; i < n && !error; i++) visit(*this, array[i]);
}

}  // namespace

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

PELINOR_FOR_EACH_RECORD(PELINOR_RECORD_DEFS)
