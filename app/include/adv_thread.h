// Worker thread with a command channel: other threads post a command word with CallCommand
// and block until the worker answers it. The worker runs an idle loop (OnStart, repeated
// OnStep, OnStop) and, after the play command, a stream loop (OnPlayStart, repeated
// OnPlayStep, OnPlayStop). The loops never sleep: each subclass paces its own steps.
#pragma once

#include <stdint.h>

#include "thread.h"

class CAdvThread : public CThread {
public:
    CAdvThread() : CThread(0x20000) {}  // 128 KiB stack
    explicit CAdvThread(int stackSize) : CThread(stackSize) {}
    // Does not send the terminate command: terminate the thread before destroying it.
    ~CAdvThread() override = default;

    // Sends terminate (ignored while playing: stop the stream first), then joins.
    int Terminate() override;
    // -1 at once when the thread does not run; otherwise the worker's answer. One command
    // at a time per object: callers on several threads serialise themselves.
    virtual int CallCommand(int command, intptr_t argument = 0);

protected:
    // The idle loop.
    int OnThread() override;
    virtual int OnStart() { return 0; }
    virtual int OnStop() { return 0; }
    virtual int OnStep() { return 0; }
    virtual int OnPlayStart() { return 0; }
    virtual int OnPlayStop() { return 0; }
    virtual int OnPlayStep();
    // A command other than stop taken by the stream loop; runs on the worker with the lock
    // held while its caller waits. The argument is in m_argument.
    virtual int OnCommand(int command);

    int DoStreamLoop();
};
