// Driving-packet builder: turns the G-sensor stream (blocks of ten samples, about ten a second)
// into one 1344-byte driving packet per second, with that second's gyro samples, the GPS record
// and the vehicle signals, and hands each packet to the network program (message 3) and to the
// driving-data writer.
#pragma once

#include <stdint.h>

#include "drv_packet_format.h"
#include "sensor_records.h"

// Internal format codes (the packet's version byte in brackets); 0 until initDrvFileType ran.
enum en_DRV_FILE_TYPE {
    DRV_FILE_TYPE_NONE = 0,
    DRV_FILE_TYPE_V2 = 2,
    DRV_FILE_TYPE_V3 = 4,
    DRV_FILE_TYPE_V4 = 5
};

// Chooses the format by model (version 4 on KL6100, MW4200D and RZ5, 3 on MW4200T, else 2).
// Start-up, before the G-sensor processing starts.
void initDrvFileType();
int drv_get_file_type();
// Test side: sets the format code directly (any value; unknown codes build nothing).
void drv_set_file_type(int type);

// Empties the collector: seconds held are dropped unsent; the engine-on time stays. Safe
// against a build step running on another thread.
void reset_drv_data_queue();

// Feeds one block of ten samples; `flags` is what the G-sensor enqueue step returned for it.
// -1 when the block was refused because recording is off (versions 2 and 3), else 0.
int driving_process(st_GsnrData10Hz_5P* block, short flags);

// Bytes of an extra block of `kind`; unknown kinds log "TYPE UNKNOWN" and give 600.
int get_drv_extra_size(int kind);

// Debugging aid: opens and closes the two extra-data dump files (nothing is written to them).
void dbg_drv_extra_data_open();
void dbg_drv_extra_data_close();

// Where the builder takes a second's gyro data: the gyro thread's queue, installed by the start-up
// sequence (tests give their own). The source returns 0 when no complete second is queued, the
// second asked for when `out` holds it, otherwise the oldest queued second. nullptr: none, as an
// empty queue.
typedef int (*drv_gyro_source_t)(int second, st_DRV_GYRO_DATA_INFO* out);
void drv_set_gyro_source(drv_gyro_source_t source);
