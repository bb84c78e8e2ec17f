#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adv_thread.h"
#include "dbg.h"
#include "dr_log.h"

namespace {

// Runs the idle and stream loops on the test thread. Each step callback first notes the
// answer given since the previous callback ("=r"), then posts the next scripted command, as
// another thread would. That makes every pass of both loops visible and deterministic.
class ScriptedLoop : public CAdvThread {
public:
    explicit ScriptedLoop(std::vector<int> script) : m_script(std::move(script)) {}
    int Run() { return OnThread(); }
    std::vector<std::string> trace;

protected:
    int OnStart() override { return Note("Start", false); }
    int OnStop() override { return Note("Stop", false); }
    int OnStep() override { return Note("Step", true); }
    int OnPlayStart() override { return Note("PlayStart", false); }
    int OnPlayStop() override { return Note("PlayStop", false); }
    int OnPlayStep() override { return Note("PlayStep", true); }

private:
    int Note(const char* what, bool post) {
        if (m_answers != m_seen) {
            trace.push_back("=" + std::to_string(m_result));
            m_seen = m_answers;
        }
        trace.push_back(what);
        if (post && m_next < m_script.size()) {
            int c = m_script[m_next++];
            if (c != THREAD_CMD_NONE) {
                CAutoLock hold(&m_lock);
                m_command = c;
                trace.push_back(">" + std::to_string(c));
            }
        }
        return 0;
    }
    std::vector<int> m_script;
    size_t m_next = 0;
    unsigned m_seen = 0;
};

TEST(AdvThreadLoops, IdleAndStreamPassesInOrder) {
    CLogCapture log;
    testing::internal::CaptureStdout();
    // stop while idle, a refused 1 and 7, play, play while playing, terminate while playing,
    // a subclass command, stop, one empty idle pass, terminate.
    ScriptedLoop loop({3, 1, 7, 2, 0, 2, 5, 9, 3, 0, 5});
    EXPECT_EQ(loop.Run(), 0);
    std::string out = testing::internal::GetCapturedStdout();

    const std::vector<std::string> want = {
        "Start", "Step", ">3",
        // the pass that took stop ran no OnStep
        "=0", "Step", ">1", "=-1", "Step", ">7", "=-1", "Step", ">2",
        // play: answered before the stream starts
        "=0", "PlayStart", "PlayStep", "PlayStep", ">2", "=0", "PlayStep", ">5", "=0", "PlayStep", ">9", "=0",
        "PlayStep", ">3",
        // stop ends the stream without a last OnPlayStep
        "=0", "PlayStop",
        // one OnStep for the pass that ran the stream, one per idle pass, one for terminate
        "Step", "Step", ">5", "=0", "Step", "Stop"};
    EXPECT_EQ(loop.trace, want);
    EXPECT_NE(out.find("unexpected command 1\n"), std::string::npos);
    EXPECT_NE(out.find("unexpected command 7\n"), std::string::npos);
    // play, terminate and 9 during play went to the default OnCommand
    std::string text = log.Text();
    size_t n = 0;
    for (size_t p = 0; (p = text.find(") must be implement\n", p)) != std::string::npos; ++p) n++;
    EXPECT_EQ(n, 3u);
}

// A worker whose loops spin politely; it records what it saw on its own thread.
class Worker : public CAdvThread {
public:
    Worker() = default;
    explicit Worker(int stack) : CAdvThread(stack) {}
    std::string start_name;
    pthread_t start_thread{};
    std::atomic<int> steps{0}, play_steps{0}, stops{0};
    int seen_argument = 0;

protected:
    int OnStart() override {
        start_name = GetThreadName2();
        start_thread = pthread_self();
        return 0;
    }
    int OnStep() override {
        steps++;
        sched_yield();
        return 0;
    }
    int OnPlayStep() override {
        play_steps++;
        sched_yield();
        return 0;
    }
    int OnStop() override {
        stops++;
        return 0;
    }
};

class CommandWorker : public Worker {
protected:
    int OnCommand(int command) override {
        if (command != 7) return CAdvThread::OnCommand(command);
        int* counter = reinterpret_cast<int*>(m_argument);
        ++*counter;
        return pthread_equal(pthread_self(), start_thread) ? 42 : -42;
    }
};

TEST(AdvThread, CommandsBeforeStartAndAfterTerminateFailAtOnce) {
    Worker w;
    EXPECT_EQ(w.IsRunThread(), 0);
    EXPECT_EQ(w.CallCommand(THREAD_CMD_STOP), -1);
    EXPECT_EQ(w.Terminate(), 0);  // never started: nothing to join

    ASSERT_EQ(w.Execute("dr:worker"), 0);
    EXPECT_EQ(w.IsRunThread(), 1);
    EXPECT_EQ(w.Terminate(), 0);
    EXPECT_EQ(w.IsRunThread(), 0);
    EXPECT_EQ(w.stops.load(), 1);
    EXPECT_EQ(w.CallCommand(THREAD_CMD_STOP), -1);
    EXPECT_EQ(w.CallCommand(THREAD_CMD_PLAY), -1);
}

TEST(AdvThread, SecondExecuteFailsAndLeavesFirstThreadRunning) {
    Worker w;
    ASSERT_EQ(w.Execute("dr:worker"), 0);
    EXPECT_EQ(w.Execute("dr:other"), -1);
    // stop while idle is answered; the idle loop ran OnStart before it
    EXPECT_EQ(w.CallCommand(THREAD_CMD_STOP), 0);
    EXPECT_EQ(w.start_name, "dr:worker");
    EXPECT_FALSE(pthread_equal(w.start_thread, pthread_self()));
    EXPECT_EQ(w.CallCommand(6), -1);  // not accepted while idle
    EXPECT_EQ(w.Terminate(), 0);

    // the object can be started again after the join
    ASSERT_EQ(w.Execute("dr:again"), 0);
    EXPECT_EQ(w.CallCommand(THREAD_CMD_STOP), 0);
    EXPECT_EQ(w.start_name, "dr:again");
    EXPECT_EQ(w.Terminate(), 0);
    EXPECT_EQ(w.stops.load(), 2);
}

TEST(AdvThread, ThreadNameLongerThan15IsNotApplied) {
    std::string creator = GetThreadName2();
    struct Case {
        const char* name;
        bool applied;
    } cases[] = {{"123456789012345", true}, {"1234567890123456", false}, {"dr:vantilecontrol", false}};
    for (const Case& c : cases) {
        Worker w;
        ASSERT_EQ(w.Execute(c.name), 0) << c.name;
        EXPECT_EQ(w.CallCommand(THREAD_CMD_STOP), 0);
        EXPECT_EQ(w.start_name, c.applied ? std::string(c.name) : creator) << c.name;
        w.Terminate();
    }
}

TEST(AdvThread, PlayStopAndCommandsWhilePlaying) {
    CLogCapture log;
    CommandWorker w;
    ASSERT_EQ(w.Execute("dr:player"), 0);
    EXPECT_EQ(w.CallCommand(THREAD_CMD_PLAY), 0);
    // play while playing goes to the default OnCommand: answered 0 with its message
    EXPECT_EQ(w.CallCommand(THREAD_CMD_PLAY), 0);
    EXPECT_TRUE(log.Contains("Info(dr:player) must be implement\n"));
    // a subclass command runs on the worker while the caller waits, with its argument
    int counter = 0;
    EXPECT_EQ(w.CallCommand(7, reinterpret_cast<intptr_t>(&counter)), 42);
    EXPECT_EQ(counter, 1);
    // terminate while playing does not end the stream
    EXPECT_EQ(w.CallCommand(THREAD_CMD_TERMINATE), 0);
    EXPECT_EQ(w.CallCommand(7, reinterpret_cast<intptr_t>(&counter)), 42);
    EXPECT_EQ(counter, 2);
    EXPECT_EQ(w.stops.load(), 0);
    // stop, then terminate, ends it
    EXPECT_EQ(w.CallCommand(THREAD_CMD_STOP), 0);
    EXPECT_EQ(w.CallCommand(7, reinterpret_cast<intptr_t>(&counter)), -1);  // idle refuses 7
    EXPECT_EQ(w.Terminate(), 0);
    EXPECT_EQ(w.stops.load(), 1);
    EXPECT_EQ(counter, 2);
}

TEST(AdvThread, TerminateAfterAnExplicitTerminateCommandDoesNotHang) {
    Worker w;
    ASSERT_EQ(w.Execute("dr:worker"), 0);
    EXPECT_EQ(w.CallCommand(THREAD_CMD_TERMINATE), 0);
    // the body has left its loop: nothing answers any more
    EXPECT_EQ(w.CallCommand(THREAD_CMD_STOP), -1);
    EXPECT_EQ(w.Terminate(), 0);
    EXPECT_EQ(w.IsRunThread(), 0);
    EXPECT_EQ(w.stops.load(), 1);
}

TEST(AdvThread, DefaultOnPlayStepReportsItIsMissing) {
    CLogCapture log;
    class Bare : public CAdvThread {
    } w;
    ASSERT_EQ(w.Execute("dr:bare"), 0);
    EXPECT_EQ(w.CallCommand(THREAD_CMD_PLAY), 0);
    EXPECT_EQ(w.CallCommand(9), 0);  // the play step of this pass runs before the next pass
    EXPECT_EQ(w.CallCommand(THREAD_CMD_STOP), 0);
    EXPECT_EQ(w.Terminate(), 0);
    EXPECT_TRUE(log.Contains("\33[32mErr (dr:bare/adv_thread.cpp:"));
    EXPECT_TRUE(log.Contains(") must be implement\n\33[39m"));
}

TEST(CThreadTest, PlainBodyRunsOnceAndIsJoined) {
    class Once : public CThread {
    public:
        Once() : CThread(0x20000) {}
        std::atomic<int> runs{0};

    protected:
        int OnThread() override {
            runs++;
            return 0;
        }
    } t;
    ASSERT_EQ(t.Execute(nullptr), 0);
    EXPECT_EQ(t.Terminate(), 0);
    EXPECT_EQ(t.runs.load(), 1);
    EXPECT_EQ(t.IsRunThread(), 0);
    ASSERT_EQ(t.Execute("dr:once"), 0);
    EXPECT_EQ(t.Terminate(), 0);
    EXPECT_EQ(t.runs.load(), 2);
}

// A worker left running by a bounded stop reads as running until its body returns, so that a
// caller freeing ended threads never frees it under its body; once ended, the object is taken
// back and may be started again or freed at once.
TEST(CThreadTest, WorkerLeftByABoundedStopIsNotEndedUntilItsBodyReturns) {
    class Stuck : public CThread {
    public:
        Stuck() : CThread(0x20000) {}
        std::atomic<bool> release{false};
        void Stop() {
            BeginStop();
            DestroyThread();
        }

    protected:
        int OnThread() override {
            while (!release.load()) sched_yield();
            return 0;
        }
    };
    auto* t = new Stuck();
    ASSERT_EQ(t->Execute("dr:stuck"), 0);
    t->SetStopTimeout(50);
    t->Stop();
    ASSERT_TRUE(t->IsLeft());
    EXPECT_EQ(t->IsRunThread(), 0);
    EXPECT_FALSE(t->Ended());
    const int left = CThread::LeftCount();
    EXPECT_EQ(t->ReclaimLeft(), -1);
    EXPECT_TRUE(t->IsLeft());
    t->release.store(true);
    for (int i = 0; i < 30000 && !t->Ended(); i++) usleep(1000);
    EXPECT_TRUE(t->Ended());
    EXPECT_EQ(t->ReclaimLeft(), 0);
    EXPECT_FALSE(t->IsLeft());
    EXPECT_EQ(CThread::LeftCount(), left - 1);
    ASSERT_EQ(t->Execute("dr:stuck"), 0);
    t->SetStopTimeout(-1);
    t->Stop();
    EXPECT_FALSE(t->IsLeft());
    delete t;
}

// A body that stays in its step until released, counting how many bodies run at once.
class HeldBody : public CThread {
public:
    HeldBody() : CThread(0x20000) {}
    std::atomic<bool> release{false};
    std::atomic<int> bodies{0}, most{0}, runs{0};
    void Stop() {
        BeginStop();
        DestroyThread();
    }

protected:
    int OnThread() override {
        runs++;
        int now = ++bodies;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        while (!release.load()) usleep(1000);
        bodies--;
        return 0;
    }
};

// A stop that left its worker stuck in a step: a new Execute must not start a second body on
// the same object while the first one runs; once that body has returned, the object starts again.
TEST(CThreadTest, ExecuteIsRefusedWhileALeftWorkerRuns) {
    CLogCapture log;
    auto* t = new HeldBody();
    ASSERT_EQ(t->Execute("dr:held"), 0);
    t->SetStopTimeout(50);
    t->Stop();  // Terminate's join, bounded
    ASSERT_TRUE(t->IsLeft());
    EXPECT_EQ(t->Execute("dr:held"), -1);
    EXPECT_EQ(t->IsRunThread(), 0);
    EXPECT_TRUE(t->IsLeft());
    EXPECT_TRUE(log.Contains("still runs: not started"));
    t->release.store(true);
    for (int i = 0; i < 30000 && !t->Ended(); i++) usleep(1000);
    ASSERT_TRUE(t->Ended());
    EXPECT_EQ(t->runs.load(), 1);
    EXPECT_EQ(t->most.load(), 1);
    // The left worker has ended: the next start takes the object back by itself.
    const int left = CThread::LeftCount();
    ASSERT_EQ(t->Execute("dr:held"), 0);
    EXPECT_FALSE(t->IsLeft());
    EXPECT_EQ(CThread::LeftCount(), left - 1);
    t->SetStopTimeout(-1);
    t->Stop();
    EXPECT_EQ(t->runs.load(), 2);
    EXPECT_EQ(t->most.load(), 1);
    delete t;
}

// The wall clock read an hour ahead of where the system's timed waits will find it: what a step
// back of the clock by an hour, right after a deadline was taken from it, does to that deadline.
int clock_stepped_back(clockid_t clock, struct timespec* ts) {
    int r = clock_gettime(clock, ts);
    if (clock == CLOCK_REALTIME) ts->tv_sec += 3600;
    return r;
}

TEST(CThreadTest, BoundedJoinKeepsItsBoundWhenTheWallClockStepsBack) {
    CLogCapture log;
    CThread::SetClockForTest(clock_stepped_back);
    auto* t = new HeldBody();
    ASSERT_EQ(t->Execute("dr:held"), 0);
    t->SetStopTimeout(50);
    // Waits for the stop itself; only a join stretched to the hour reaches the outer bound.
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<Done>();
    std::thread stopper([t, state] {
        t->Stop();
        std::lock_guard<std::mutex> hold(state->m);
        state->done = true;
        state->cv.notify_one();
    });
    bool stopped;
    {
        std::unique_lock<std::mutex> hold(state->m);
        stopped = state->cv.wait_for(hold, std::chrono::seconds(60), [&] { return state->done; });
    }
    CThread::SetClockForTest(nullptr);
    if (!stopped) {
        // The stuck join and its object are left to the end of the process.
        stopper.detach();
        FAIL() << "the bounded join waited on the stepped wall clock";
    }
    stopper.join();
    EXPECT_TRUE(t->IsLeft());
    t->release.store(true);
    for (int i = 0; i < 30000 && !t->Ended(); i++) usleep(1000);
    ASSERT_TRUE(t->Ended());
    EXPECT_EQ(t->ReclaimLeft(), 0);
    delete t;
}

}  // namespace
