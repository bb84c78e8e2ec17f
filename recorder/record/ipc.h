// The recorder's end of the link to its network program: the message device (framed messages
// both ways, endpoint 0) and the media queue (pictures and sensor blocks to the network program).
#pragma once

#include <stdint.h>

#include "ipc_msg.h"

// Opens both channels once the network program runs. Returns the message endpoint's descriptor
// to poll for input (also when only the media queue failed to open), or -1 when the service is
// off or the message endpoint could not be opened.
int ipc_init();
// Closes both channels; the result of closing the media queue, or 0.
int ipc_exit();
// Sends one message: ids 1 and 2 as one media-queue item (`hdr` becomes the item header, at most
// 256 bytes; `data` the item data), every other id as one frame whose data is the `hdr` part
// followed by the `data` part. 0 when that channel is not open; on the message device the bytes
// written (0 or negative on failure); on the media queue the post result or a negative value.
int ipc_send(ipc_message id, const void* hdr, int hdr_len, const void* data, int data_len);
// Reads one frame and returns its message id, writing only the outputs of that id; -1 when the
// read failed. A frame that is not a sound message from the network program (masks, length,
// data length of its id, texts over 127 characters) is dropped with one log line and gives 0.
int RcvNetMessage(int fd, int* log_code, ipc_update_config_header* buf, int* alarm_mask, int* alarm_duration,
                  int* calibration, int* value);

// The receive check and hand-out of RcvNetMessage on a frame of `nread` bytes as read from the
// device (at most 4096). Same results and outputs as RcvNetMessage.
int ipc_take_net_frame(const uint8_t* frame, int nread, int* log_code, ipc_update_config_header* buf,
                       int* alarm_mask, int* alarm_duration, int* calibration, int* value);
