/*
 * Runs a worker that takes one command at a time from the slot in CThread and answers it under
 * m_lock. OnThread is the idle loop, which calls OnStep between commands; a play command nests
 * DoStreamLoop, which calls OnPlayStep until a stop comes. OnStep and OnPlayStep run without the
 * lock, OnCommand with it held.
 */
#include "adv_thread.h"

#include <stdio.h>

#include "dr_log.h"

int CAdvThread::Terminate() {
    BeginStop();
    // The budget is started first, so the wait for this answer counts against it as well as the
    // join.
    CallCommand(THREAD_CMD_TERMINATE, 0);
    return CThread::Terminate();
}

int CAdvThread::CallCommand(int command, intptr_t argument) {
    if (!IsRunThread()) return -1;
    CAutoLock hold(&m_lock);
    // A join may have finished while this caller waited for the lock, or the worker may have
    // left its loop after a terminate: either way nobody would answer.
    if (!IsRunThread() || m_exit) return -1;
    return PostAndWait(command, argument);
}

int CAdvThread::OnPlayStep() {
    LOG_E("must be implement\n");
    return 0;
}

int CAdvThread::OnCommand(int command) {
    (void)command;
    LOG_I("must be implement\n");
    return 0;
}

int CAdvThread::OnThread() {
    OnStart();
    bool done = false;
    while (!done) {
        m_lock.Lock();
        int command = m_command;
        m_command = THREAD_CMD_NONE;
        switch (command) {
            case THREAD_CMD_NONE:
                break;
            case THREAD_CMD_PLAY:
                ThreadRet(0);
                // DoStreamLoop takes the lock itself for each command, so it is given up here and
                // taken again for the common unlock below.
                m_lock.Unlock();
                DoStreamLoop();
                m_lock.Lock();
                break;
            case THREAD_CMD_STOP:
                ThreadRet(0);
                break;
            case THREAD_CMD_TERMINATE:
                m_exit = 1;  // later commands get -1 instead of waiting for ever
                ThreadRet(0);
                done = true;
                break;
            default:
                printf("unexpected command %d\n", command);
                fflush(stdout);
                ThreadRet(-1);
                break;
        }
        m_lock.Unlock();
        if (command != THREAD_CMD_STOP) OnStep();
    }
    OnStop();
    return 0;
}

int CAdvThread::DoStreamLoop() {
    OnPlayStart();
    bool done = false;
    while (!done) {
        m_lock.Lock();
        int command = m_command;
        m_command = THREAD_CMD_NONE;
        // Only a stop leaves this loop; a terminate goes to OnCommand like the other commands, and
        // playing goes on.
        if (command == THREAD_CMD_STOP) {
            ThreadRet(0);
            done = true;
        } else if (command != THREAD_CMD_NONE) {
            ThreadRet(OnCommand(command));
        }
        m_lock.Unlock();
        if (command != THREAD_CMD_STOP) OnPlayStep();
    }
    OnPlayStop();
    return 0;
}
