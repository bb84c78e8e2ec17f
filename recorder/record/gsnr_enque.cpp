#include "gsnr_enque.h"

// TODO(build-order): queue the second for the recordings and the network program.
short gsnr_enque(int type, st_GsnrData10Hz_5P* second) {
    (void)type;
    (void)second;
    return 0;
}

// TODO(build-order): one step of the driving-packet builder.
void driving_process(st_GsnrData10Hz_5P* second, short value) {
    (void)second;
    (void)value;
}
