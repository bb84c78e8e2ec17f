#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "thread_table.h"

namespace {

// What a new thread sees of itself once its creator has returned (and so has named it).
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    bool created = false;
    size_t stack = 0;
    char name[16] = {};
};

void* report_self(void* arg) {
    Seen* s = static_cast<Seen*>(arg);
    {
        std::unique_lock<std::mutex> lock(s->m);
        s->cv.wait(lock, [s] { return s->created; });
    }
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &s->stack);
        pthread_attr_destroy(&attr);
    }
    pthread_getname_np(pthread_self(), s->name, sizeof s->name);
    return nullptr;
}

// Every thread that the recorder creates itself has the 128 KiB stack and its name.
TEST(ThreadCreate, StackOf128KiBAndTheName) {
    for (const char* name : {"qm:timer", "qm:drive_write", "qm:sd_shdn"}) {
        Seen seen;
        pthread_t th;
        ASSERT_EQ(recorder_thread_create(&th, report_self, &seen, name), 0);
        {
            std::lock_guard<std::mutex> lock(seen.m);
            seen.created = true;
        }
        seen.cv.notify_one();
        ASSERT_EQ(pthread_join(th, nullptr), 0);
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer adds its own room to every stack; the default would be 8 MiB.
        EXPECT_GE(seen.stack, static_cast<size_t>(128 * 1024)) << name;
        EXPECT_LT(seen.stack, static_cast<size_t>(2048 * 1024)) << name;
#else
        EXPECT_EQ(seen.stack, static_cast<size_t>(128 * 1024)) << name;
#endif
        // The kernel keeps 15 characters of a thread name.
        EXPECT_EQ(std::string(seen.name), std::string(name).substr(0, 15)) << name;
    }
}

}  // namespace
