/*
 * Wraps AF_UNIX sockets so that their addresses are logical board paths and a received message can
 * tell its sender's uid and pid. Bind, unbind and send turn the path into a host address through
 * make_address, and no state is kept between calls. A receiver opens, then binds; a datagram
 * sender needs only an open descriptor and the receiver's path. Calls that return a value report
 * failure as -1 with errno set.
 */
#include "sim_socket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "board.h"

namespace {
// Fills `addr` and `len` for bind, connect and sendto. An empty result from board_path gives
// EACCES. The path must fit with its ending NUL: in Linux's 108-byte sun_path, 107 characters pass
// and 108 give ENAMETOOLONG.
int make_address(const char* logical_path, sockaddr_un* addr, socklen_t* len) {
    std::string host = board_path(logical_path);
    if (host.empty()) {
        errno = EACCES;
        return -1;
    }
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (host.size() >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr->sun_path, host.c_str(), host.size() + 1);
    *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + host.size() + 1);
    return 0;
}

// True when a live socket answers at the address (a stale file refuses the connection).
bool address_alive(int type, const sockaddr_un& addr, socklen_t len) {
    int probe = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (probe < 0) return true;  // cannot tell: do not steal the name
    // Only ECONNREFUSED counts as a dead name; any other failure, such as a missing permission,
    // leaves the file in place.
    bool alive = connect(probe, reinterpret_cast<const sockaddr*>(&addr), len) == 0 || errno != ECONNREFUSED;
    close(probe);
    return alive;
}
}  // namespace

int sim_socket_open(int type) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
        // close may change errno, so the setsockopt error is kept across it.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int sim_socket_bind(int fd, const char* logical_path) {
    sockaddr_un addr;
    socklen_t len;
    if (make_address(logical_path, &addr, &len) < 0) return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return 0;
    if (errno != EADDRINUSE) return -1;
    // The probe needs the same type as `fd`: connecting sockets of different types fails with
    // EPROTOTYPE, which would count as alive.
    int type = 0;
    socklen_t tlen = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen);
    if (address_alive(type, addr, len)) {
        errno = EADDRINUSE;
        return -1;
    }
    unlink(addr.sun_path);
    return bind(fd, reinterpret_cast<const sockaddr*>(&addr), len);
}

void sim_socket_unbind(const char* logical_path) {
    sockaddr_un addr;
    socklen_t len;
    if (make_address(logical_path, &addr, &len) == 0) unlink(addr.sun_path);
}

ssize_t sim_socket_send_to(int fd, const char* logical_path, const void* buf, size_t len, int flags) {
    sockaddr_un addr;
    socklen_t alen;
    if (make_address(logical_path, &addr, &alen) < 0) return -1;
    ssize_t r;
    do {
        r = sendto(fd, buf, len, flags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), alen);
    } while (r < 0 && errno == EINTR);
    // Gives the sender one error for a missing socket file and a stale one.
    if (r < 0 && errno == ENOENT) errno = ECONNREFUSED;
    return r;
}

ssize_t sim_socket_recv(int fd, void* buf, size_t len, uid_t* peer_uid, pid_t* peer_pid, int flags) {
    iovec iov = {buf, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t r;
    do {
        r = recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (msg.msg_flags & MSG_TRUNC) {
        errno = EMSGSIZE;  // the rest of the message is gone: refuse it whole
        return -1;
    }
    // What the caller gets when no credentials came with the message: pid 0 and uid -1, so the
    // default never reads as root.
    ucred cred = {0, (uid_t)-1, (gid_t)-1};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
            memcpy(&cred, CMSG_DATA(c), sizeof cred);
    if (peer_uid) *peer_uid = cred.uid;
    if (peer_pid) *peer_pid = cred.pid;
    return r;
}
