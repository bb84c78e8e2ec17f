// Waits of the tests on threads that work on their own, on a host that may be busy: each bound
// is one only a hang reaches, or one well past the code's own bound.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

// Polls `done` until it holds or `seconds` of real time have passed; whether it holds.
inline bool wait_until(const std::function<bool()>& done, double seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((long long)(seconds * 1000));
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        usleep(20 * 1000);
    }
    return true;
}

// Whether `call` returns within `seconds` (a bound well past the code's own one and short of the
// hold it must not wait out). The call is always let finish before this returns.
inline bool returns_within(const std::function<void()>& call, int seconds) {
    std::packaged_task<void()> task(call);
    std::future<void> ended = task.get_future();
    std::thread runner(std::move(task));
    const bool in_time = ended.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    runner.join();
    return in_time;
}
