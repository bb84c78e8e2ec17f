// Alarm input/output thread ("qm:alarm", thread id 4; alive bit only, no watchdog entry).
#pragma once

void* AlarmThread(void* arg);
