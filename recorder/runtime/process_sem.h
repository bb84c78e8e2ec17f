// Process-wide semaphores created by the start-up sequence (count 1, not shared between
// processes). sem_gbl_log belongs to the log files, the gyro and statistics semaphores to
// their modules; the start-up sequence initialises them all in one order.
#pragma once

#include <semaphore.h>

extern sem_t sem_gbl_cfg;
extern sem_t sem_gbl_i2c;
extern sem_t sem_gbl_rec;
extern sem_t sem_gbl_event;
extern sem_t sem_gbl_key;
extern sem_t sem_gbl_network;
extern sem_t sem_gbl_led;
extern sem_t sem_gbl_sound;

// Creates the semaphores of this module (once per process). 0 or -1.
int process_sem_init();
