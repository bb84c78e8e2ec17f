// Event-data upload: an event work file (the recorder's network clip "*.mdt" in the ZLX flavour,
// an event chunk file "*.event" otherwise) sent as one event upload: the sensor records around
// the event chained in `data`, and the pictures.
#pragma once

constexpr int EVENT_UPLOAD_DATA_MAX = 980234;   // bytes of sensor data from a clip
constexpr int EVENT_UPLOAD_PICTURES_MAX = 30;   // pictures taken from a clip
constexpr int EVENT_UPLOAD_PAYLOAD_MAX = 0x80000;
constexpr int EVENT_UPLOAD_GSENSOR_SLOT = 245;  // a chunk file's sensor record and its largest payload
constexpr int EVENT_UPLOAD_DATA_HEAD = 234;     // data head first in `data` with enhanced upload
// More pictures than this go without compression.
constexpr int EVENT_UPLOAD_COMPRESSED_PICTURES = 3;
