// The micro-controller's reports as the recorder's view of the vehicle: ignition (ACC) with a
// three-report filter, the power-failure report, the car-signal inputs held over eight reports,
// speed and engine-speed pulses and the alarm-input byte. Runs on the protocol thread.
#pragma once

#include <stdint.h>

#include <atomic>

// Last alarm-input byte reported by the micro-controller (written on the protocol thread, read by
// the alarm thread).
extern std::atomic<int> AlarmIn_Status;
// Car-signal history: the last seven signal bytes and the next write position.
extern uint8_t buf_signal_status[7];
extern int buf_signal_cnt;
// Key timing pair, chosen by the micro-controller's protocol generation.
extern int g_key_timeout1;
extern int g_key_timeout2;

// Message callback of the protocol object; returns 0.
int OnNewMicom(uint8_t type, uint32_t data);
// The car-signal hold; returns the held signal bits.
int DetectSignal(uint8_t bits);
// First position i (0 <= i <= count - 2) where data[i] << 8 | data[i + 1] equals `code`, or
// null; null also when count is 3 or less.
char* CheckCustomCode(char* data, int count, uint16_t code);
// Key timing for the micro-controller's protocol generation; returns the protocol version.
int set_key_delay();

// The event raiser (gblSetEventStatus_ex2 of the event subsystem, which builds on this library);
// installed by the start-up sequence. Without one the car-signal events are not raised.
void micom_set_event_raiser(int (*raise)(int id));

// Back to the start values (ACC counter, signal history, alarm-input byte); for tests.
void micom_signal_reset();
