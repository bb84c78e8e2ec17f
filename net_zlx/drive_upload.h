// Drive-data upload: the one-second records of a drive file turned into the data chain of an
// upload. Chain records (struct ids on the wire: never renumber):
//   0xE5EF01AA  a 127-byte one-second record, unchanged but for its id;
//   0xE5EF03AA  a 96-byte head and the feature block the driving-feature algorithm made of a
//               second's samples, in the kind the server chose;
//   0xE5EF00AA  a 127-byte record made of an extended head, for kinds the algorithm does not serve;
//   0xE6EF00AA  the 143-byte drive head first in the chain, with enhanced upload.
#pragma once

#include <stdint.h>

#include "drv_packet_format.h"
#include "gsnr_alg.h"

constexpr uint32_t DRV_UPLOAD_FRAME_ID = 0xE5EF01AA;
constexpr int DRV_HEADER_SIZE = 143;
constexpr int DRV_FILE_HEADER_SIZE = 36;

// Converts one extended second (head and its extra bytes) for upload in `kind` (the server's
// drive-data kind) and appends what is due at `out` (at most `room` bytes). Neighbour samples
// (extra kinds 3 to 6) go into the algorithm state. Returns the bytes appended, 0 for none.
int DrvFrameInfoExToStream(st_GsnrCal* cal, char* out, int room, st_DRV_FRAME_INFO_EX_V2& head, char* extra,
                           int kind);
