/*
 * Lists the network interface names and checks a name against that list. The simulated build takes
 * them from the entries of /sys/class/net, the other build asks the kernel through a socket ioctl;
 * bsp_iface_exists gathers a fresh list on each call.
 */
#include <errno.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "board.h"

int bsp_list_ifaces(std::vector<std::string>* names) {
    if (names) names->clear();
#ifdef DR_BOARD_SIM
    DIR* dir = bsp_opendir("/sys/class/net");
    // A missing folder counts as no interfaces; another error is a failure.
    if (!dir) return errno == ENOENT ? 0 : -1;
    int count = 0;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        if (names) names->push_back(e->d_name);
        count++;
    }
    closedir(dir);
    return count;
#else
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return -1;
    // Grow the buffer until the kernel's list fits.
    std::vector<struct ifreq> reqs(2);
    struct ifconf conf;
    for (;;) {
        conf.ifc_len = static_cast<int>(reqs.size() * sizeof(struct ifreq));
        conf.ifc_req = reqs.data();
        if (ioctl(sock, SIOCGIFCONF, &conf) < 0) {
            close(sock);
            return -1;
        }
        // A full buffer may hide a cut-off list, so only a shorter answer is accepted: two
        // interfaces fill the first two slots, and the retry with three slots ends the loop.
        if (static_cast<size_t>(conf.ifc_len) < reqs.size() * sizeof(struct ifreq)) break;
        reqs.resize(reqs.size() + 1);
    }
    close(sock);
    int count = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
    for (int i = 0; names && i < count; i++)
        names->push_back(std::string(reqs[i].ifr_name, strnlen(reqs[i].ifr_name, IFNAMSIZ)));
    return count;
#endif
}

bool bsp_iface_exists(const char* name) {
    if (!name || !*name) return false;
    std::vector<std::string> names;
    if (bsp_list_ifaces(&names) < 0) return false;
    for (const std::string& n : names)
        if (n == name) return true;
    return false;
}
