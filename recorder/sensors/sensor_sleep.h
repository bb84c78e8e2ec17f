// The pauses of the sensor threads' protocol steps (UBX waits, set-up sentences, retries). Tests
// replace them so that a receiver that never answers costs no wall-clock time.
#pragma once

void sensors_msleep(int ms);
// Test side: nullptr restores the real pause.
void sensors_set_sleep_hook(void (*hook)(int ms));
