// A serial port that never takes a write: a pseudo-terminal whose output is full and whose other
// side nobody reads, as a hung modem's AT port. For the tests of the bounded AT port.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "board.h"
#include "test_waits.h"

// Creates the port at `logical` and fills its output. Returns the descriptor that filled it (keep
// it open while the port must stay full, then bsp_close it), or -1; `*master` gets the other side
// (close it with close_test_pty).
inline int open_full_port(const char* logical, int* master) {
    *master = bsp_pty_create(logical);
    if (*master < 0) return -1;
    const int filler = bsp_open(logical, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (filler < 0) return -1;
    // Output as the AT port's own settings send it (no output processing).
    struct termios tio;
    if (tcgetattr(filler, &tio) != 0) return -1;
    cfmakeraw(&tio);
    if (tcsetattr(filler, TCSANOW, &tio) != 0) return -1;
    // The kernel moves what was written on to the reader's side in its own time, making room
    // again: full once a round of writes finds none.
    auto fill = [&] {
        int taken = 0;
        while (taken < (1 << 20) && bsp_write(filler, "xxxxxxxxxxxxxxxx", 16) > 0) taken++;
        while (taken < (1 << 20) && bsp_write(filler, "x", 1) == 1) taken++;
        return taken;
    };
    if (fill() <= 0) return -1;
    if (!wait_until([&] {
            usleep(50 * 1000);
            return fill() == 0;
        }))
        return -1;
    return filler;
}
