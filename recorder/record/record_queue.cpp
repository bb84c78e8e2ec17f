#include "record_queue.h"

// TODO(build-order): create the video, audio, sensor and network queues.
int init_record_queue() {
    return 0;
}
// TODO(build-order): free every queued item and the queues.
void cleanup_record_queue() {}
