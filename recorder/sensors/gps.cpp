#include "gps.h"

#include "thread_table.h"

// TODO(build-order): NMEA reading and the GPS record; only the thread life cycle for now.
void* GpsThread(void* arg) {
    (void)arg;
    thread_life_idle_body(THREAD_ID_GPS);
    return nullptr;
}
// TODO(build-order): static GPS parameters.
void gps_load_StaticParam() {}
// TODO(build-order): GPS parameters from the settings record.
void gps_load_ConfigParam() {}
