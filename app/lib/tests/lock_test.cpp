#include "lock.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace {

// Whether another thread could take the mutex right now.
bool FreeForOtherThread(CLock& lock) {
    int rc = -1;
    std::thread other([&] {
        rc = pthread_mutex_trylock(lock.Mutex());
        if (rc == 0) pthread_mutex_unlock(lock.Mutex());
    });
    other.join();
    return rc == 0;
}

TEST(CLockTest, RecursiveLockIsFreeOnlyAfterEqualUnlocks) {
    CLock lock;
    lock.Lock();
    lock.Lock();  // the owner may take it again without blocking
    EXPECT_FALSE(FreeForOtherThread(lock));
    lock.Unlock();
    EXPECT_FALSE(FreeForOtherThread(lock));
    lock.Unlock();
    EXPECT_TRUE(FreeForOtherThread(lock));
}

TEST(CLockTest, AccessorCallingAccessorReentersTheLock) {
    struct Part {
        CLock lock;
        int value = 0;
        int Get() {
            CAutoLock hold(&lock);
            return value;
        }
        void Add(int n) {
            CAutoLock hold(&lock);
            value = Get() + n;  // takes the same lock again
        }
    } part;
    part.Add(5);
    EXPECT_EQ(part.Get(), 5);
    EXPECT_TRUE(FreeForOtherThread(part.lock));
}

int EarlyReturn(CLock* lock, bool leave_early, bool* held_inside) {
    CAutoLock hold(lock);
    *held_inside = !FreeForOtherThread(*lock);
    if (leave_early) return 1;
    return 2;
}

TEST(CAutoLockTest, ReleasesOnEveryWayOutOfTheScope) {
    for (bool early : {true, false}) {
        CLock lock;
        bool held = false;
        EXPECT_EQ(EarlyReturn(&lock, early, &held), early ? 1 : 2);
        EXPECT_TRUE(held);
        EXPECT_TRUE(FreeForOtherThread(lock)) << "early=" << early;
    }
}

TEST(CCondLockTest, SignalWakesTheWaiterAndTimedWaitTimesOut) {
    CCondLock cond;
    bool ready = false;
    std::thread producer([&] {
        CAutoLock hold(&cond);
        ready = true;
        cond.Signal();
    });
    cond.Lock();
    while (!ready) cond.Wait();  // Wait gives the mutex up so the producer can run
    cond.Unlock();
    producer.join();
    EXPECT_TRUE(FreeForOtherThread(cond));

    cond.Lock();
    EXPECT_EQ(cond.TimedWait(1), -1);        // nobody signals
    EXPECT_FALSE(FreeForOtherThread(cond));  // held again on return
    cond.Unlock();
}

}  // namespace
