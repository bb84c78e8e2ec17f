// Gyro thread ("qm:gyro", thread id 29) and the per-second gyro queue.
#pragma once

#include <semaphore.h>

// TODO(build-order): the gyro subsystem is not built yet.
void* GyroThread(void* arg);
// The gyro semaphore (initialised by the start-up sequence with count 1).
sem_t* get_sem_gbl_gyro();
// Empties the per-second gyro queue.
void gyro_queue_clear();
