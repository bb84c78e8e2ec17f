// The records shared with the network programs come with the board's driver interface alone:
// the programs build against ipc_msg.h without the simulator. Were the simulated media queue's
// header pulled in again, this file would stop compiling: the name below would clash with its
// registration function.
#include "ipc_msg.h"

[[maybe_unused]] static const int sim_mq_register = 0;

static_assert(sizeof(mtq_item) == 264 && MTQ_IOCTL_RESERVE == 0xC1084402UL,
              "the media-queue requests and records are the driver's, from bsp_abi.h");
