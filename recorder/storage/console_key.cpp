#include "console_key.h"

#include <poll.h>
#include <unistd.h>

int getch() {
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int r = poll(&p, 1, 500);
    if (r == 0) return 255;
    unsigned char c;
    if (r < 0 || !(p.revents & POLLIN) || read(STDIN_FILENO, &c, 1) != 1) {
        // A closed, hung-up or /dev/null standard input: keep the pass length as if no key came.
        usleep(500 * 1000);
        return 255;
    }
    return c;
}
