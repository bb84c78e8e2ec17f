#include "encoder.h"

#include "thread_table.h"

// TODO(build-order): the encoder loop, its data watchdogs and the frame callbacks; only the
// thread life cycle for now.
void* EncodeThread(void* arg) {
    (void)arg;
    thread_life_idle_body(THREAD_ID_ENCODE);
    return nullptr;
}
