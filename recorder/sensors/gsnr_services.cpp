/*
 * Holds the strategy factory in one atomic pointer, so it can be installed, cleared and called
 * from different threads without locking.
 */
#include "gsnr_services.h"

#include <atomic>

namespace {
std::atomic<IGsnrProc* (*)(int)> s_proc_create{nullptr};
}  // namespace

void gsnr_set_services(const st_GSNR_SERVICES* services) {
    s_proc_create.store(services ? services->proc_create : nullptr);
}

IGsnrProc* gsnr_service_proc_create(int algorithm) {
    IGsnrProc* (*create)(int) = s_proc_create.load();
    return create ? create(algorithm) : nullptr;
}
