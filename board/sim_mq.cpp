/*
 * Hands memory items from a sender to a receiver by passing memfd descriptors over a local socket,
 * so the payload itself is not copied. The receiver listens at a path made from the stream name,
 * and the sender connects on its first Reserve. A sender then goes Reserve, Mmap, Post; a receiver
 * goes Get, Mmap, Release. The sender counts outstanding items against the receiver's depth, and
 * release words coming back lower that count. The device's descriptor is an epoll set over these
 * sockets, so polling it shows when either end has something to handle.
 */
#include "sim_mq.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "board.h"

namespace {

// Used when the receiver asks for depth 0, and by a sender that finds no usable depth file.
constexpr uint32_t DEFAULT_DEPTH = 100;
constexpr uint32_t MAX_DEPTH = 1000;
constexpr uint32_t MAX_ITEM = 16u << 20;  // a picture is far below this

// Receiver -> sender: one word per released item.
constexpr uint32_t MSG_RELEASED = 1;

// The name becomes part of a file name, so '/' and '.' are refused. strnlen returning cap means
// the field holds no terminator. Valid names have 1 to 32 characters.
bool valid_stream_name(const char* name, size_t cap) {
    size_t n = strnlen(name, cap);
    if (n == 0 || n == cap || n > 32) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

// Fills a socket address for a host path; fails with ENAMETOOLONG when it does not fit.
bool make_addr(const std::string& path, sockaddr_un* addr) {
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // A path as long as sun_path is refused as well, because the terminating zero left by the
    // memset needs one byte.
    if (path.size() >= sizeof(addr->sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

// One end of a stream. m_role is 0 until OPEN_STREAM succeeds and decides which requests are
// allowed; with role 0 the four item requests fail with EPERM.
class CSimMq : public CBspDevice {
public:
    static std::unique_ptr<CBspDevice> Open(const char*, int) {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) return nullptr;
        std::unique_ptr<CSimMq> dev(new CSimMq);
        dev->m_fd = ep;
        return dev;
    }
    // Running Reset again after Close does no harm: closed descriptors are set to -1, so none is
    // closed twice.
    ~CSimMq() override { Reset(); }

    ssize_t Read(void*, size_t) override { return Fail(EINVAL); }
    ssize_t Write(const void*, size_t) override { return Fail(EINVAL); }
    void Close() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Reset();
    }

    int Ioctl(unsigned long request, void* arg) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (request) {
            case MTQ_IOCTL_OPEN_STREAM:
                return OpenStream(static_cast<mtq_stream*>(arg));
            case MTQ_IOCTL_CLOSE_STREAM:
                Reset();
                return 0;
            case MTQ_IOCTL_RESERVE:
                return m_role == MTQ_ROLE_SENDER ? Reserve(static_cast<mtq_item*>(arg)) : Fail(EPERM);
            case MTQ_IOCTL_POST:
                return m_role == MTQ_ROLE_SENDER ? Post(static_cast<mtq_item*>(arg)) : Fail(EPERM);
            case MTQ_IOCTL_GET:
                return m_role == MTQ_ROLE_RECEIVER ? Get(static_cast<mtq_item*>(arg)) : Fail(EPERM);
            case MTQ_IOCTL_RELEASE:
                return m_role == MTQ_ROLE_RECEIVER ? Release() : Fail(EPERM);
            default:
                return Fail(ENOTTY);
        }
    }

    // Maps the item the sender has reserved or the receiver holds. The caller may map less than
    // the item's length, but the mapping must start at offset 0.
    void* Mmap(size_t len, int prot, int flags, off_t offset) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        int fd = -1;
        uint32_t have = 0;
        if (m_role == MTQ_ROLE_SENDER) {
            fd = m_reserved_fd;
            have = m_reserved_len;
        } else if (m_role == MTQ_ROLE_RECEIVER) {
            fd = m_held_fd;
            have = m_held_len;
            if (prot & PROT_WRITE) {  // the receiver only reads
                errno = EACCES;
                return MAP_FAILED;
            }
        }
        if (fd < 0) {
            errno = ENXIO;  // no item reserved or held
            return MAP_FAILED;
        }
        // MAP_SHARED is required because a sender's writes to a private mapping would not reach
        // the memory the receiver gets.
        if (offset != 0 || len == 0 || len > have || !(flags & MAP_SHARED)) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        // The mapping keeps the memory alive by itself, so it remains usable after Post or Release
        // closes the descriptor. The caller has to unmap it.
        return ::mmap(nullptr, len, prot, MAP_SHARED, fd, 0);
    }

private:
    static int Fail(int err) {
        errno = err;
        return -1;
    }

    // Returns the device to its unopened state, after which OPEN_STREAM works again. The
    // connection goes first; the other end learns from its closing, so a held item is dropped
    // without a release word.
    void Reset() {
        DropConnection();
        if (m_listen >= 0) {
            // Remove the rendezvous only when it is still ours (a newer receiver may own it).
            struct stat st;
            if (::stat(m_path.c_str(), &st) == 0 && st.st_ino == m_path_ino) ::unlink(m_path.c_str());
            epoll_ctl(m_fd, EPOLL_CTL_DEL, m_listen, nullptr);
            ::close(m_listen);
            m_listen = -1;
        }
        DropReserved();
        DropHeld(false);
        m_role = 0;
    }

    void DropConnection() {
        if (m_conn >= 0) {
            epoll_ctl(m_fd, EPOLL_CTL_DEL, m_conn, nullptr);
            ::close(m_conn);
            m_conn = -1;
        }
        // Releases for items sent on this connection can no longer arrive, so the count starts
        // over.
        m_outstanding = 0;
    }
    void DropReserved() {
        if (m_reserved_fd >= 0) {
            ::close(m_reserved_fd);
            m_reserved_fd = -1;
            // Gives back the slot that Reserve counted. The test matters when DropConnection has
            // already zeroed the count, since an unsigned decrement would wrap.
            if (m_outstanding > 0) --m_outstanding;
        }
        m_reserved_len = 0;
    }
    // Closes the held item. With tell_sender set, the sender is sent one word that frees a slot in
    // its count; MSG_NOSIGNAL keeps a vanished sender from raising SIGPIPE here.
    void DropHeld(bool tell_sender) {
        if (m_held_fd < 0) return;
        ::close(m_held_fd);
        m_held_fd = -1;
        m_held_len = 0;
        if (tell_sender && m_conn >= 0) {
            uint32_t msg = MSG_RELEASED;
            ::send(m_conn, &msg, sizeof(msg), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
    // Adds a socket to the epoll set behind m_fd. Level-triggered EPOLLIN keeps the device
    // readable while a connection, an item or a release word waits, and also after the peer has
    // closed.
    void Watch(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(m_fd, EPOLL_CTL_ADD, fd, &ev);
    }

    int OpenStream(mtq_stream* s) {
        if (!s) return Fail(EFAULT);
        if (m_role != 0) return Fail(EBUSY);
        if (!valid_stream_name(s->name, sizeof(s->name))) return Fail(EINVAL);
        std::string dir = board_path("/dev");
        if (dir.empty()) return Fail(EACCES);
        m_path = dir + "/multitarget_queue." + std::string(s->name, strnlen(s->name, sizeof(s->name)));
        // A sender just notes the path here and connects in Reserve, so it can be opened before
        // its receiver exists.
        if (s->role == MTQ_ROLE_SENDER) {
            m_role = MTQ_ROLE_SENDER;
            return 0;
        }
        if (s->role != MTQ_ROLE_RECEIVER) return Fail(EINVAL);
        uint32_t depth = s->depth ? s->depth : DEFAULT_DEPTH;
        if (depth > MAX_DEPTH) return Fail(EINVAL);
        sockaddr_un addr;
        if (!make_addr(m_path, &addr)) return -1;
        // SOCK_SEQPACKET keeps message boundaries, so one receive yields one item, and being
        // connection-based it lets either end notice that the other has gone.
        int ls = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (ls < 0) return -1;
        ::unlink(m_path.c_str());  // a receiver that died left its rendezvous behind
        if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(ls, 4) != 0) {
            int e = errno;
            ::close(ls);
            return Fail(e);
        }
        struct stat st;
        // Remembered so that Reset can tell this socket file from one a newer receiver has bound
        // at the same path.
        m_path_ino = ::stat(m_path.c_str(), &st) == 0 ? st.st_ino : 0;
        // The sender learns the depth from here when it connects.
        std::string depth_file = m_path + ".depth";
        // Written under a temporary name and renamed, so a connecting sender does not read a
        // half-written number.
        std::string tmp = depth_file + ".tmp";
        int df = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (df >= 0) {
            char text[16];
            int n = snprintf(text, sizeof(text), "%u\n", depth);
            bool ok = ::write(df, text, n) == n;
            ::close(df);
            if (ok) ::rename(tmp.c_str(), depth_file.c_str());
        }
        m_listen = ls;
        m_depth = depth;
        Watch(ls);
        // Set last, so a failure above leaves the role at 0 and the open can be tried again.
        m_role = MTQ_ROLE_RECEIVER;
        return 0;
    }

    // Sender: connects to the receiver when not connected; reads its depth.
    int Connect() {
        if (m_conn >= 0) return 0;
        sockaddr_un addr;
        if (!make_addr(m_path, &addr)) return -1;
        int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) return -1;
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            int e = errno;
            ::close(s);
            return Fail(e);
        }
        // The default stands unless the file holds a number from 1 to MAX_DEPTH.
        m_depth = DEFAULT_DEPTH;
        FILE* f = ::fopen((m_path + ".depth").c_str(), "re");
        if (f) {
            unsigned d = 0;
            if (fscanf(f, "%u", &d) == 1 && d > 0 && d <= MAX_DEPTH) m_depth = d;
            fclose(f);
        }
        m_conn = s;
        m_outstanding = 0;
        Watch(s);
        return 0;
    }

    // Sender: counts the receiver's releases; notices a receiver that went away.
    void DrainReleases() {
        while (m_conn >= 0) {
            uint32_t msg = 0;
            ssize_t n = ::recv(m_conn, &msg, sizeof(msg), MSG_DONTWAIT);
            // Nothing more is waiting; the connection stays.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            if (n <= 0) {  // receiver closed: its queue died with it
                DropConnection();
                return;
            }
            if (n == sizeof(msg) && msg == MSG_RELEASED && m_outstanding > 0) --m_outstanding;
        }
    }

    int Reserve(mtq_item* item) {
        if (!item) return Fail(EFAULT);
        // A sender has at most one reservation. An earlier one that was not posted is discarded
        // even if the new length is then refused.
        DropReserved();
        if (item->length == 0 || item->length > MAX_ITEM) return Fail(EINVAL);
        // Draining comes before connecting: if the receiver has gone, this drops the old
        // connection and Connect can reach its successor in the same call.
        DrainReleases();
        if (Connect() != 0) return -1;
        // With depth 2 and two items posted but not released, the count is 2 and the caller gets
        // EAGAIN; one release word lowers it to 1 and the next Reserve passes.
        if (m_outstanding >= m_depth) return Fail(EAGAIN);
        int mfd = memfd_create("mtq_item", MFD_CLOEXEC);
        if (mfd < 0) return -1;
        // Gives the memfd its size; the new memory reads as zeros until the sender fills it.
        if (ftruncate(mfd, item->length) != 0) {
            int e = errno;
            ::close(mfd);
            return Fail(e);
        }
        m_reserved_fd = mfd;
        m_reserved_len = item->length;
        ++m_outstanding;
        return 0;
    }

    int Post(mtq_item* item) {
        if (!item) return Fail(EFAULT);
        if (m_reserved_fd < 0) return Fail(ENXIO);
        if (m_conn < 0) {
            DropReserved();
            return Fail(EPIPE);
        }
        mtq_item out;
        memcpy(&out, item, sizeof(out));
        // The length comes from the reservation, whatever the caller put in the item, so it
        // matches the size of the memfd.
        out.length = m_reserved_len;
        out.reserved = 0;
        iovec iov{&out, sizeof(out)};
        char control[CMSG_SPACE(sizeof(int))];
        memset(control, 0, sizeof(control));
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        // SCM_RIGHTS makes the kernel install a descriptor for the same memory in the receiving
        // process.
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cm), &m_reserved_fd, sizeof(int));
        ssize_t n = ::sendmsg(m_conn, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        // Saved before close, which may change errno.
        int e = errno;
        ::close(m_reserved_fd);  // the receiver holds its own reference now
        m_reserved_fd = -1;
        m_reserved_len = 0;
        // The reservation is already gone, so after a failed Post, even with EAGAIN, the caller
        // must reserve and fill the item again. A full socket keeps the connection; other send
        // errors drop it.
        if (n != static_cast<ssize_t>(sizeof(out))) {
            if (m_outstanding > 0) --m_outstanding;
            if (n < 0 && e != EAGAIN && e != EWOULDBLOCK) DropConnection();
            return Fail(n < 0 ? e : EIO);
        }
        return 0;
    }

    // Receiver: takes the newest sender (a restarted sender replaces the old one).
    void Accept() {
        // Runs until no connection is pending, so the last one queued wins. Items still unread on
        // a replaced connection are lost with it, and the held item is dropped without a word
        // because its sender's connection is closing.
        for (;;) {
            int c = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) return;
            DropHeld(false);
            DropConnection();
            m_conn = c;
            Watch(c);
        }
    }

    int Get(mtq_item* item) {
        if (!item) return Fail(EFAULT);
        // Taking the next item releases the previous one. This precedes Accept so that the release
        // word goes to the connection the item came from.
        DropHeld(true);
        Accept();
        while (m_conn >= 0) {
            mtq_item in;
            iovec iov{&in, sizeof(in)};
            // Room for several descriptors, so that surplus ones in a message are received and can
            // be closed below.
            char control[CMSG_SPACE(sizeof(int) * 4)];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            ssize_t n = ::recvmsg(m_conn, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) {  // the sender went away
                DropConnection();
                break;
            }
            int fd = -1;
            for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
                if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
                // The length beyond the control header is the descriptor data: 8 bytes with 4-byte
                // ints mean two descriptors.
                int count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (int i = 0; i < count; ++i) {
                    int f;
                    memcpy(&f, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
                    // The first descriptor is kept and further ones are closed, otherwise they
                    // would leak into this process.
                    if (fd < 0)
                        fd = f;
                    else
                        ::close(f);
                }
            }
            struct stat st;
            // The memory must be at least as large as the stated length, because touching a
            // mapping beyond the end of its file raises SIGBUS.
            if (n != static_cast<ssize_t>(sizeof(in)) || fd < 0 || fstat(fd, &st) != 0 ||
                st.st_size < static_cast<off_t>(in.length) || in.length == 0) {
                if (fd >= 0) ::close(fd);
                continue;  // not an item of this queue
            }
            // The device owns the descriptor from here until DropHeld closes it.
            m_held_fd = fd;
            m_held_len = in.length;
            memset(item, 0, sizeof(*item));
            item->length = in.length;
            memcpy(item->header, in.header, sizeof(item->header));
            return 0;
        }
        // Get does not wait: an empty queue, no sender and a sender that has just gone all end
        // here, and the caller polls the device before trying again.
        return Fail(EAGAIN);
    }

    int Release() {
        // A second Release for the same item ends here with ENXIO and sends no word, so the
        // sender's count is not lowered twice.
        if (m_held_fd < 0) return Fail(ENXIO);
        DropHeld(true);
        return 0;
    }

    // Serialises Ioctl, Mmap and Close; the private helpers expect it to be held and do not lock
    // it themselves.
    std::mutex m_mutex;
    uint32_t m_role = 0;
    uint32_t m_depth = DEFAULT_DEPTH;
    std::string m_path;
    // Inode of the bound socket file, or 0 if it could not be read, in which case Reset leaves the
    // file in place.
    ino_t m_path_ino = 0;
    int m_listen = -1;  // receiver: rendezvous socket
    int m_conn = -1;    // the connection between the two ends
    // sender
    uint32_t m_outstanding = 0;  // reserved or posted, not yet released
    int m_reserved_fd = -1;
    uint32_t m_reserved_len = 0;
    // receiver
    int m_held_fd = -1;
    uint32_t m_held_len = 0;
};

}  // namespace

void sim_mq_register() {
    bsp_register_device("/dev/multitarget_queue", CSimMq::Open);
}
