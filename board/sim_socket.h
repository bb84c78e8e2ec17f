// Unix-domain socket endpoints under DR_ROOT/dev for simulated devices that join processes
// (message device, media queue). Datagram and sequenced-packet sockets keep whole messages.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// New unbound socket of `type` (SOCK_DGRAM or SOCK_SEQPACKET), close-on-exec, with sender
// credentials passed on every message. Returns the descriptor or -1.
int sim_socket_open(int type);
// Binds `fd` at the logical path (mapped under DR_ROOT). A socket file left by an ended process
// is replaced; one that a live endpoint holds gives -1 with EADDRINUSE.
int sim_socket_bind(int fd, const char* logical_path);
// Removes the socket file at the logical path.
void sim_socket_unbind(const char* logical_path);
// Sends one whole message to the socket bound at the logical path; returns bytes sent or -1
// (ECONNREFUSED when nobody is bound there). Blocks while the receiver's queue is full, unless
// `flags` holds MSG_DONTWAIT (then -1 with EAGAIN).
ssize_t sim_socket_send_to(int fd, const char* logical_path, const void* buf, size_t len, int flags = 0);
// Receives one whole message. A message longer than `len` is discarded and gives -1 with
// EMSGSIZE. `peer_uid`/`peer_pid` (optional) receive the sender's credentials.
ssize_t sim_socket_recv(int fd, void* buf, size_t len, uid_t* peer_uid, pid_t* peer_pid, int flags = 0);
