/*
 * Defines eight semaphores and initialises them with count 1 in one pass.
 */
#include "process_sem.h"

#include <atomic>

sem_t sem_gbl_cfg;
sem_t sem_gbl_i2c;
sem_t sem_gbl_rec;
sem_t sem_gbl_event;
sem_t sem_gbl_key;
sem_t sem_gbl_network;
sem_t sem_gbl_led;
sem_t sem_gbl_sound;

int process_sem_init() {
    static std::atomic<bool> done{false};
    // Later calls return 0, whatever the first one returned.
    if (done.exchange(true)) return 0;
    sem_t* all[] = {&sem_gbl_cfg, &sem_gbl_i2c,     &sem_gbl_rec, &sem_gbl_event,
                    &sem_gbl_key, &sem_gbl_network, &sem_gbl_led, &sem_gbl_sound};
    int rc = 0;
    // One failure does not stop the others.
    for (sem_t* s : all)
        if (sem_init(s, 0, 1) != 0) rc = -1;
    return rc;
}
