// Record queues of the recording engine.
#pragma once

// TODO(build-order): the core queue and the record queues are not built yet.
// Creates the record queues (start-up); 0 or -1.
int init_record_queue();
// Releases the record queues (exit paths).
void cleanup_record_queue();
