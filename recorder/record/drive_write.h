// Driving-data writer thread ("qm:drive_write", thread id 25).
#pragma once

void* DrivingWriteThread(void* arg);
