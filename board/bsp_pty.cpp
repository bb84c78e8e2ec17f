/*
 * Creates a pseudo-terminal and publishes its slave side as a symbolic link at a board path; the
 * caller gets the master descriptor and must close it.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "board.h"

int bsp_pty_create(const char* logical_link) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return -1;
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        close(master);
        return -1;
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return -1;
    }
    struct termios tio;
    if (tcgetattr(master, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(master, TCSANOW, &tio);
    }
    // An old link is removed first, since symlink fails when the name already exists.
    bsp_unlink(logical_link);
    std::string link = board_path(logical_link);
    if (link.empty() || symlink(name, link.c_str()) != 0) {
        close(master);
        return -1;
    }
    return master;
}
