#include "gsnr_enque.h"

// TODO(build-order): one step of the driving-packet builder.
void driving_process(st_GsnrData10Hz_5P* second, short value) {
    (void)second;
    (void)value;
}
