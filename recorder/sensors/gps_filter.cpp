#include "gps_filter.h"

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "board.h"
#include "card_unmount.h"
#include "dr_log.h"
#include "file_utils.h"
#include "sd_card.h"
#include "system_config.h"
#include "thread_table.h"

const double radius_meter = 6372797.560856;
const double radius_km = 6372.8;
const double radius_mi = 3956.0;

namespace {
st_GPS_FILTER* gpsFilter = nullptr;

constexpr double kDegToRad = 0.017453292519943295;

double haversine(double lat1, double lon1, double lat2, double lon2, double radius) {
    lat1 = convert2DecimalDeg(lat1 / 100);
    lon1 = convert2DecimalDeg(lon1 / 100);
    lat2 = convert2DecimalDeg(lat2 / 100);
    lon2 = convert2DecimalDeg(lon2 / 100);
    double sLat = sin((lat2 - lat1) * kDegToRad / 2);
    double sLon = sin((lon2 - lon1) * kDegToRad / 2);
    double a = sLat * sLat + cos(lat1 * kDegToRad) * cos(lat2 * kDegToRad) * sLon * sLon;
    return radius * 2 * atan2(sqrt(a), sqrt(1 - a));
}

void GpsFilterCreate() {
    GpsFilterFree();
    gpsFilter = static_cast<st_GPS_FILTER*>(calloc(1, sizeof(st_GPS_FILTER)));
}

// The reference goes to the card on a writer of its own: the write syncs, and a stalled card
// must never hold the GPS thread (stale positions, then its watchdog). Only the newest reference
// matters, so one waiting in the slot is replaced by a newer one.
struct RefWriter {
    std::mutex lock;
    std::condition_variable cv;
    st_GPS pending;
    bool has_pending = false;
    bool busy = false;  // the writer holds a reference taken from the slot
    bool started = false;
};

// Never destroyed: the writer may still be in a card write when the process ends.
RefWriter& ref_writer() {
    static RefWriter* w = new RefWriter;
    return *w;
}

// The reference lives on slot 0 and is used only while that card holds its role: a card left
// unused, being given up, refused at the start or taken off is failing or not ours to write, and
// one of its stalls must never reach the recording.
bool reference_card_usable() {
    return SD_get_IsMounted(0) && SD_slot_valid(0) && !SD_give_up_is_pending(0) && !card_taken_off(0);
}

// Through a temporary name and a rename: a power cut mid-write leaves the old reference whole,
// never a short record. Under the slot's in-flight mark, not the log files' semaphore: a slow
// card holds up this writer alone; an unmount marks the card, then waits for the mark, so a
// write under way ends before it and a later one sees the mark.
void store_reference(const st_GPS& gps) {
    if (!reference_card_usable() || card_io_begin(0) != 0) return;
    if (file_write_atomic(GPS_REF_FILE, &gps, sizeof gps, 0644) != 0)
        printf("error write [%d/%d]\n", -1, (int)sizeof gps);
    card_io_end(0);
}

void* reference_writer(void*) {
    RefWriter& w = ref_writer();
    std::unique_lock<std::mutex> lock(w.lock);
    for (;;) {
        w.cv.wait(lock, [&] { return w.has_pending; });
        const st_GPS gps = w.pending;
        w.has_pending = false;
        w.busy = true;
        lock.unlock();
        store_reference(gps);
        lock.lock();
        w.busy = false;
        w.cv.notify_all();
    }
    return nullptr;
}

void write_reference(const st_GPS* gps) {
    RefWriter& w = ref_writer();
    {
        std::lock_guard<std::mutex> lock(w.lock);
        if (!w.started) {
            pthread_t th;
            if (recorder_thread_create(&th, reference_writer, nullptr, "qm:gps_ref", true) != 0) {
                LOG_E("GPS reference writer could not be started; reference not stored\n");
                return;
            }
            w.started = true;
        }
        w.pending = *gps;
        w.has_pending = true;
    }
    w.cv.notify_all();
}

void reject(st_GPS* gps) {
    memset(gps, 0, sizeof *gps);
    gps->byStatus = 254;
}
}  // namespace

double convert2DecimalDeg(double x) {
    double whole = trunc(x);
    return whole + (x - whole) / 0.6;
}

double haversine_meter(double lat1, double lon1, double lat2, double lon2) {
    return haversine(lat1, lon1, lat2, lon2, radius_meter);
}
double haversine_km(double lat1, double lon1, double lat2, double lon2) {
    return haversine(lat1, lon1, lat2, lon2, radius_km);
}
double haversine_mi(double lat1, double lon1, double lat2, double lon2) {
    return haversine(lat1, lon1, lat2, lon2, radius_mi);
}

long gps_record_utc(const st_GPS* gps) {
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = gps->wYear - 1900;
    t.tm_mon = gps->wMonth - 1;
    t.tm_mday = gps->wDay;
    t.tm_hour = gps->wHour;
    t.tm_min = gps->wMinute;
    t.tm_sec = gps->wSecond;
    return (long)timegm(&t);
}

void GpsFilterInit() {
    const User_Config& cfg = SYS.usr_cfg;
    if (!cfg.gps_filter_enable) return;
    GpsFilterCreate();
    if (!gpsFilter) return;
    gpsFilter->speed_limit = cfg.gps_filter_speed;
    gpsFilter->retry_limit = cfg.gps_filter_retry_time;
    gpsFilter->start_distance = cfg.gps_filter_start_distance * 1000.0;
    gpsFilter->speed_limit_ms = cfg.gps_filter_speed * 1000 / 3600.0;
    LOG_D("GpsFilterInit : speed(%dkm/h,%dm/s), start distance(%dkm), retry(%dsec)\n", gpsFilter->speed_limit,
          (int)gpsFilter->speed_limit_ms, (int)gpsFilter->start_distance, gpsFilter->retry_limit);

    int fd = -1;
    if (reference_card_usable() && card_io_begin(0) == 0) {
        fd = bsp_open(GPS_REF_FILE, O_RDONLY | O_CLOEXEC);
        if (fd < 0) card_io_end(0);
    }
    if (fd < 0) {
        printf("failed to read %s\n", GPS_REF_FILE);
        return;
    }
    ssize_t n = bsp_read(fd, &gpsFilter->ref, sizeof gpsFilter->ref);
    bsp_close(fd);
    card_io_end(0);
    if (n != (ssize_t)sizeof gpsFilter->ref) {
        printf("error read [%d/%d]\n", (int)n, (int)sizeof gpsFilter->ref);
        return;
    }
    const st_GPS& r = gpsFilter->ref;
    printf("last gps data valid:%d [%02d:%02d:%02d] ", r.byStatus, r.wHour, r.wMinute, r.wSecond);
    printf("speed [%d]\n", r.wSpeed);
    printf("[%04d.%02d.%02d/%02d:%02d:%02d] valid(%02x), Lat(%f), Log(%f), Spd(%d), Alt(%d), Head(%d)\n", r.wYear,
           r.wMonth, r.wDay, r.wHour, r.wMinute, r.wSecond, r.byStatus, r.dLatitude, r.dLongitude, r.wSpeed,
           r.wAltitude, r.wHeading);
}

void GpsFilterFree() {
    free(gpsFilter);
    gpsFilter = nullptr;
}

const st_GPS_FILTER* GpsFilterGet() { return gpsFilter; }

int GpsFilterRefFlush(int limit_ms) {
    RefWriter& w = ref_writer();
    std::unique_lock<std::mutex> lock(w.lock);
    const bool done = w.cv.wait_for(lock, std::chrono::milliseconds(limit_ms < 0 ? 0 : limit_ms),
                                    [&] { return !w.has_pending && !w.busy; });
    return done ? 0 : -1;
}

int GpsFilterRefPending() {
    RefWriter& w = ref_writer();
    std::lock_guard<std::mutex> lock(w.lock);
    return w.has_pending || w.busy ? 1 : 0;
}

int GpsFilterCal(st_GPS* gps, int save_ref) {
    if (gps->byStatus == 255 || gps->byStatus == 0) {
        uint8_t status = gps->byStatus;
        memset(gps, 0, sizeof *gps);
        gps->byStatus = status;
        return status;
    }
    if (!gpsFilter) GpsFilterInit();
    st_GPS_FILTER* f = gpsFilter;
    if (!f) return gps->byStatus;  // filter switched off meanwhile: nothing to test against

    if (gps->wSpeed > f->speed_limit) {
        printf("filtered : gps->wSpeed %d\n", gps->wSpeed);
        reject(gps);
        return GPS_FILTER_REJECTED;
    }
    if (f->mismatch > f->retry_limit) {
        printf("filtered : over mismatch sec %d\n", f->mismatch);
        f->ref = *gps;
        f->mismatch = 0;
    }
    if (f->ref.byStatus == 0 && f->established == 0) {
        f->ref = *gps;
        printf("first valid gps data [%02d:%02d:%02d]\n", gps->wHour, gps->wMinute, gps->wSecond);
        f->mismatch = 0;
        f->established = 1;
        if (save_ref == 1) write_reference(gps);
        return gps->byStatus;
    }
    long s = gps_record_utc(gps) - gps_record_utc(&f->ref);
    if (s == 0) s = 1;
    if (s < 1) {
        printf("[%d]invalid tv_sec %ld\n", f->mismatch, s);
        f->mismatch++;
        reject(gps);
        return GPS_FILTER_REJECTED;
    }
    double d = haversine_meter(f->ref.dLatitude, f->ref.dLongitude, gps->dLatitude, gps->dLongitude);
    double v = d / (double)s;
    bool ok = f->established ? v <= f->speed_limit_ms : d < f->start_distance;
    if (ok) {
        f->mismatch = 0;
        if (gps->wSecond == 0 || !f->established) {
            f->established = 1;
            if (save_ref == 1) write_reference(gps);
        }
        f->ref = *gps;
        return gps->byStatus;
    }
    if (f->established)
        printf("filtered : over speed diff %.02f/%.02f\n", v, f->speed_limit_ms);
    else
        printf("filtered : over distance %.02f/%.02f\n", d, f->start_distance);
    printf("[%d]invalid speed [%.02f/%.02f][%d/%d]\n", f->mismatch, v, f->speed_limit_ms, f->ref.wSpeed, gps->wSpeed);
    f->mismatch++;
    reject(gps);
    return GPS_FILTER_REJECTED;
}
