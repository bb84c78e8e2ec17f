// G-sensor thread ("dr:gsnr", thread id 17).
#pragma once

// TODO(build-order): the G-sensor subsystem is not built yet.
// Starts the thread: 0 or an error number.
int gsnr_thread_create();
// Stops it (the shutdown releases it first).
void gsnr_thread_destroy();
