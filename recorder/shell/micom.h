// Micro-controller link: start and stop of the protocol object, the once-a-second
// configuration of the micro-controller, and the commands the rest of the recorder sends it
// (one-try, five-try and non-blocking forms).
#pragma once

#include <stdint.h>

#include <atomic>

#include "user_count.h"

// Handle of the running protocol object (null while the link is not running). Other threads
// reach it through CMicomRef only.
extern std::atomic<void*> McProtocol;

// A caller's hold on the running link for its scope: the stop frees the protocol object only
// once no caller holds it. get() is the handle, null while there is no link.
class CMicomRef : public CUserRef<void> {
public:
    CMicomRef();
};

struct MICOMEnv {
    int port;
};

// Configuration context. state: 0 configuring, 1 complete, -1 the port never opened, -2 the
// commands failed too often, -3 complete but the protocol does not fit the power type, -4
// skipped (no junction box, or switched off for debugging).
struct st_MICOM_CTX {
    // Single words written by the state monitor and the main thread and read by the protocol
    // thread (the version ack): whole-word atomic accesses, no lock.
    std::atomic<int> state;
    std::atomic<int> version_ack;
    std::atomic<int> bootflag_ack;
    std::atomic<int> poi_ack;  // power-off inhibit released
    std::atomic<int> watchdog_ack;
    std::atomic<int> protocol_match;
    std::atomic<int> try_count;   // passes with the port open
    std::atomic<int> open_count;  // passes in all
};
static_assert(sizeof(st_MICOM_CTX) == 32, "context is eight ints");

enum {
    MICOM_CTX_CONFIGURING = 0,
    MICOM_CTX_COMPLETE = 1,
    MICOM_CTX_NO_PORT = -1,
    MICOM_CTX_FAILED = -2,
    MICOM_CTX_MISMATCH = -3,
    MICOM_CTX_SKIPPED = -4,
};

void micom_load_StaticParam();
// Back to "configuring" (start-up, and the configuration step itself).
void clear_micom_ctx();
// Asks the configuration step to start over (DC power came back): the step clears the context
// at its next run, so a step in progress never stores its result over a cleared context.
void micom_request_reconfigure();
st_MICOM_CTX* get_micom_ctx();

int StartMicomThread(MICOMEnv* env);
int FinishMicomThread();
// Withdraws the handle, waits (bounded) for the callers inside to leave, then stops and frees
// the protocol object: 0. -1 when a caller did not leave in time: the object is then left
// running, never freed under it.
int StopMicomThread();
// Non-zero once a stop left the link to a caller still inside it (its thread may still use the
// global state).
int micom_link_left();

// Step callback of the protocol thread: liveness, watchdog tick and the quit hand-shake.
int OnStepMicom();
// The protocol thread's liveness counter (g_cnt_micom, the timer's activity counter): raised
// by every step, reset with the other activity counters every 100 s.
int micom_alive_count();
void micom_alive_reset();

// The configuration step, once a second on the state monitor thread.
void micom_comm_init_ex();
void SetMicomIOConfig_ex();

// One-try forms: 1 when the micro-controller answered, 0 otherwise.
int get_MicomVersion();
int get_BootFlag();
int set_WatchdogTimeUpdate(int time);
int set_SensorConfig(int enable, int mode);
int set_TPS(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
int set_PowerOffInhibit();
int set_RunPowerOff();
int get_ShutdownLog();
int set_ClearShutdownLog();
int set_ENABLE_CHECKSUM();
int AlarmOutMicom(int channel, int on);
// Five-try forms (0 at once when the quit flag is set).
int GetMicomVersion();
int GetBootFlag();
int WatchdogTimeUpdate(int time);
int SensorConfig(int enable, int mode);
int SetTPS(uint32_t word);
int SetPowerOffInhibit();
int RunPowerOff();
int GetShutdownLog();
int SetClearShutdownLog();
int Set_Enable_Checksum();
// Non-blocking forms: 0 at once when the quit flag is set, otherwise the one-try result.
int GetMicomVersion_NoneBlock();
int GetBootFlag_NoneBlock();
int WatchdogTimeUpdate_NoneBlock(int time);
int SetPowerOffInhibit_NoneBlock();
