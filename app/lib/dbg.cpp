#include "dbg.h"

#include <pthread.h>

const char* GetThreadName2() {
    static thread_local char name[64];
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = 0;
    return name;
}
