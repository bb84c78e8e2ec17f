// State monitor thread ("qm:monitor", thread id 28).
#pragma once

void* StateMonitorThread(void* arg);
