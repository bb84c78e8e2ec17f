// Record thread ("qm:record", thread id 12).
#pragma once

#include <sys/types.h>

// Kernel thread id of the record thread (the console "t" key sends it SIGUSR1); 0 before it runs.
extern volatile pid_t pid_record;

// Thread entry; the argument points to a word holding 0.
void* RecordThread(void* arg);
