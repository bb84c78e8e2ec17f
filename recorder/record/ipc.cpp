#include "ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <mutex>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "kv_msg.h"

namespace {

CKvMsg s_kvmsg;                  // the recorder's endpoint, for the whole process
// Held by a frame sender from the descriptor check through the write, and by ipc_init/ipc_exit
// while they open or close the endpoint: a thread still sending after the shutdown's thread-end
// wait must not write into a descriptor number that a later open (a log file, the LED device)
// has reused. A write never blocks for long (the device refuses a full receiver after a short
// grace), so holding it across the write is cheap.
std::mutex s_kvmsg_lock;
std::atomic<int> s_mtq_fd{-1};   // media queue descriptor, -1 while closed
std::atomic<uint32_t> s_seq{0};  // running count of frames sent; never reset
sem_t sem_gbl_ipc;               // serialises media items from reserve to post
std::atomic<bool> s_sem_ready{false};

uint32_t get_u32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void put_u32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Data length limits of the messages the recorder takes from the network program.
struct net_rule {
    int min;
    int max;
    bool text;  // NUL-terminated text of at most IPC_TEXT_MAX characters
};
bool rule_of(uint32_t id, net_rule* r) {
    switch (id) {
        case ipc_system_log:
            *r = {4, 8, false};
            return true;
        case ipc_update_config:
            *r = {(int)sizeof(ipc_update_config_header), (int)sizeof(ipc_update_config_header), false};
            return true;
        case ipc_alarm_out_control:
            *r = {8, 8, false};
            return true;
        case ipc_fw_upgrade:
        case ipc_current_imei:
        case ipc_current_meid:
        case ipc_current_temperature:
        case ipc_current_id:
        case ipc_modem_info:
            *r = {1, IPC_TEXT_MAX + 1, true};
            return true;
        case ipc_remote_reboot:
            *r = {0, 0, false};
            return true;
        case ipc_remote_calibration:
        case ipc_remote_media_format:
        case ipc_server_noti_wav:
            *r = {4, 4, false};
            return true;
        case ipc_current_status:
            *r = {8, 8, false};
            return true;
        case ipc_shutdown_mode:
            *r = {4, 4, false};
            return true;
        default:
            return false;  // not a message of the network program: handed out as its id alone
    }
}

int drop(const char* why, uint32_t id, int nread) {
    LOG_E("dropped a frame from the network link: %s (id %u, %d bytes)\n", why, id, nread);
    return 0;
}

int send_media(ipc_message id, const void* hdr, int hdr_len, const void* data, int data_len) {
    if (s_mtq_fd.load() < 0) return 0;
    (void)id;
    while (sem_wait(&sem_gbl_ipc) != 0 && errno == EINTR) {
    }
    // Read the descriptor again under the semaphore: ipc_exit may have closed it (and the number
    // may already name another file) while this sender waited.
    const int fd = s_mtq_fd.load();
    int result = fd < 0 ? 0 : -1;
    do {
        if (fd < 0) break;
        if (hdr_len > MTQ_ITEM_HEADER_MAX) {
            LOG_E("too big size hdr");
            break;
        }
        if (hdr_len < 0 || data_len < 0 || (hdr_len > 0 && !hdr) || (data_len > 0 && !data)) {
            LOG_E("mtq bad item. %s\n", strerror(EINVAL));
            break;
        }
        mtq_item item;
        memset(&item, 0, sizeof(item));
        item.length = (uint32_t)data_len;
        // Full for good once the network program has ended: one line an interval.
        static CLogRepeat full_rep;
        if (bsp_ioctl(fd, MTQ_IOCTL_RESERVE, &item) < 0) {
            LOG_REPEAT(full_rep, LOG_E, "mtq is full. %s\n", strerror(errno));
            break;
        }
        LOG_REPEAT_END(full_rep, LOG_D, "mtq has room again\n");
        void* map = bsp_mmap(nullptr, (size_t)data_len, PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            LOG_E("mmap. %s\n", strerror(errno));
            break;
        }
        if (hdr_len > 0) memcpy(item.header, hdr, (size_t)hdr_len);
        if (data_len > 0) memcpy(map, data, (size_t)data_len);
        bsp_munmap(map, (size_t)data_len);
        result = bsp_ioctl(fd, MTQ_IOCTL_POST, &item);
        if (result < 0) {
            LOG_E("mtq post. %s\n", strerror(errno));
            result = -1;
        }
    } while (false);
    sem_post(&sem_gbl_ipc);
    return result;
}

int send_frame(ipc_message id, const void* hdr, int hdr_len, const void* data, int data_len) {
    std::lock_guard<std::mutex> lock(s_kvmsg_lock);
    if (s_kvmsg.GetFd() < 0) return 0;
    if (hdr_len < 0 || data_len < 0 || hdr_len > IPC_DATA_MAX || data_len > IPC_DATA_MAX - hdr_len) {
        // Every receiver reads 4096 bytes and terminates the body: nothing longer can arrive whole.
        LOG_E("ipc message %u too long (%d + %d bytes)\n", (unsigned)id, hdr_len, data_len);
        return -1;
    }
    kv_msgbuf frame;
    uint8_t* f = reinterpret_cast<uint8_t*>(&frame);
    const int body = 8 + hdr_len + data_len;
    put_u32(f + 0, IPC_MASK_RECORDER);
    put_u32(f + 4, IPC_MASK_NETWORK);
    put_u32(f + 8, 0);
    put_u32(f + 12, (uint32_t)body);
    put_u32(f + 16, (uint32_t)id);
    put_u32(f + 20, s_seq.fetch_add(1));
    // A header part without a pointer keeps its place in the body, unset (zero here).
    if (hdr_len > 0) {
        if (hdr)
            memcpy(f + 24, hdr, (size_t)hdr_len);
        else
            memset(f + 24, 0, (size_t)hdr_len);
    }
    if (data_len > 0) {
        if (data)
            memcpy(f + 24 + hdr_len, data, (size_t)data_len);
        else
            memset(f + 24 + hdr_len, 0, (size_t)data_len);
    }
    int n = s_kvmsg.Send(&frame, IPC_FRAME_HEAD + body);
    // Every send fails once the network program has ended: one line an interval, not each.
    static CLogRepeat send_rep;
    if (n < 0)
        LOG_REPEAT(send_rep, dr_log_printf, "hKvMsg.Send: %s\n", strerror(errno));
    else
        LOG_REPEAT_END(send_rep, dr_log_printf, "hKvMsg.Send ok again\n");
    return n;
}

}  // namespace

int ipc_init() {
    GlobalRegister* reg = GetGlobalRegister();
    if (reg->net_service_type.load() <= 0) {
        LOG_DBG("3G Option Disable\n");
        return -1;
    }
    if (!s_sem_ready.exchange(true)) sem_init(&sem_gbl_ipc, 0, 1);
    int msg_fd;
    {
        std::lock_guard<std::mutex> lock(s_kvmsg_lock);
        if (s_kvmsg.Init(IPC_ENDPOINT_RECORDER) != 0) {
            dr_log_printf("hKvMsg->InitInstance: %s\n", strerror(errno));
            return -1;
        }
        msg_fd = s_kvmsg.GetFd();
    }
    if (s_mtq_fd.load() >= 0) return msg_fd;  // already open
    int fd = bsp_open("/dev/multitarget_queue", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        LOG_E("mtq open. %s\n", strerror(errno));
        // The message channel works without the media queue: hand it out so it gets polled.
        return msg_fd;
    }
    mtq_stream stream;
    memset(&stream, 0, sizeof(stream));
    strncpy(stream.name, MTQ_STREAM_NAME, sizeof(stream.name) - 1);
    strncpy(stream.client, MTQ_CLIENT_RECORDER, sizeof(stream.client) - 1);
    stream.role = MTQ_ROLE_SENDER;
    stream.depth = 0;
    if (bsp_ioctl(fd, MTQ_IOCTL_OPEN_STREAM, &stream) < 0) {
        LOG_E("mtq sender stream open. %s\n", strerror(errno));
        bsp_close(fd);
        return msg_fd;
    }
    s_mtq_fd.store(fd);
    return msg_fd;
}

int ipc_exit() {
    {
        std::lock_guard<std::mutex> lock(s_kvmsg_lock);
        s_kvmsg.Clean();
    }
    int fd = s_mtq_fd.load();
    if (fd < 0) return 0;
    // Wait for a media send in progress so the descriptor is not closed under it.
    if (s_sem_ready.load())
        while (sem_wait(&sem_gbl_ipc) != 0 && errno == EINTR) {
        }
    if (bsp_ioctl(fd, MTQ_IOCTL_CLOSE_STREAM, nullptr) < 0)
        LOG_E("mtq sender stream close. %s\n", strerror(errno));
    s_mtq_fd.store(-1);
    int r = bsp_close(fd);
    if (s_sem_ready.load()) sem_post(&sem_gbl_ipc);
    return r;
}

int ipc_send(ipc_message id, const void* hdr, int hdr_len, const void* data, int data_len) {
    if (id == ipc_new_sensor || id == ipc_new_image) return send_media(id, hdr, hdr_len, data, data_len);
    return send_frame(id, hdr, hdr_len, data, data_len);
}

int ipc_take_net_frame(const uint8_t* frame, int nread, int* log_code, ipc_update_config_header* buf,
                       int* alarm_mask, int* alarm_duration, int* calibration, int* value) {
    if (!frame || nread < IPC_FRAME_HEAD + (int)sizeof(ipc_header) || nread > IPC_FRAME_MAX)
        return drop("frame size", 0, nread);
    const uint32_t id = get_u32(frame + 16);
    const uint32_t body = get_u32(frame + 12);
    if (get_u32(frame + 0) != IPC_MASK_NETWORK) return drop("source mask", id, nread);
    if (get_u32(frame + 4) != IPC_MASK_RECORDER) return drop("destination mask", id, nread);
    if (body > (uint32_t)IPC_BODY_MAX || (uint32_t)IPC_FRAME_HEAD + body != (uint32_t)nread)
        return drop("body length disagrees with the bytes read", id, nread);
    // The id is handed out as a positive int; a negative one would read as a failed receive.
    if (id > (uint32_t)INT32_MAX) return drop("message id out of range", id, nread);

    const uint8_t* d = frame + IPC_FRAME_HEAD + sizeof(ipc_header);
    const int len = (int)body - (int)sizeof(ipc_header);
    net_rule rule;
    if (!rule_of(id, &rule)) return (int)id;  // no outputs for ids outside the table
    if (len < rule.min || len > rule.max) return drop("data length of its id", id, nread);
    if (rule.text && strnlen(reinterpret_cast<const char*>(d), (size_t)len) > (size_t)IPC_TEXT_MAX)
        return drop("text longer than 127 characters", id, nread);

    switch (id) {
        case ipc_system_log:
            if (log_code) *log_code = d[0];
            break;
        case ipc_update_config:
            if (buf) {
                memcpy(buf, d, sizeof(*buf));
                buf->vehicle_id[sizeof(buf->vehicle_id) - 1] = 0;
                buf->driver_id[sizeof(buf->driver_id) - 1] = 0;
                buf->setting_path[sizeof(buf->setting_path) - 1] = 0;
            }
            break;
        case ipc_alarm_out_control:
            if (alarm_mask) *alarm_mask = (int)get_u32(d);
            if (alarm_duration) *alarm_duration = (int)get_u32(d + 4);
            break;
        case ipc_fw_upgrade:
        case ipc_current_imei:
        case ipc_current_meid:
        case ipc_current_temperature:
        case ipc_current_id:
        case ipc_current_status:
        case ipc_modem_info:
        case ipc_shutdown_mode:
            if (buf) {
                memcpy(buf->setting_path, d, (size_t)len);  // len <= 128 by the rules above
                if (len < (int)sizeof(buf->setting_path)) buf->setting_path[len] = 0;
            }
            break;
        case ipc_remote_calibration:
            if (calibration) *calibration = (int)get_u32(d);
            break;
        case ipc_remote_media_format:
        case ipc_server_noti_wav:
            if (value) *value = (int)get_u32(d);
            break;
        default:
            break;
    }
    return (int)id;
}

int RcvNetMessage(int fd, int* log_code, ipc_update_config_header* buf, int* alarm_mask, int* alarm_duration,
                  int* calibration, int* value) {
    kv_msgbuf frame;
    int n = s_kvmsg.Receive(&frame, (int)sizeof(frame));
    if (n <= 0) {
        LOG_E("failed to hKvMsg.Receive(), ipcFD(%d)\n", fd);
        return -1;
    }
    return ipc_take_net_frame(reinterpret_cast<const uint8_t*>(&frame), n, log_code, buf, alarm_mask,
                              alarm_duration, calibration, value);
}
