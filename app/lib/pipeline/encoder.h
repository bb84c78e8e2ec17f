// Video and audio encoder thread ("qm:encoder", thread id 11).
#pragma once

// TODO(build-order): capture and encoding are not built yet.
// Thread entry; the argument points to a word holding 1.
void* EncodeThread(void* arg);
