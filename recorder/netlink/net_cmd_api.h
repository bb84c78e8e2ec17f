// Remote command queue of the network program's requests (settings update, firmware).
#pragma once

// TODO(build-order): the remote command queue is not built yet; commands are logged and dropped.
class CNetCmdAPI {
public:
    CNetCmdAPI();
    ~CNetCmdAPI();
    CNetCmdAPI(const CNetCmdAPI&) = delete;
    CNetCmdAPI& operator=(const CNetCmdAPI&) = delete;

    // Queues command `id` (5 with the 400-byte update record, 8 with a text). 0 or -1.
    int AddCmd(int id, void* data, int length);
    // One step of the oldest command.
    void ProcessCmd();
};
