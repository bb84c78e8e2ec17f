#include "net_cmd_api.h"

#include "dr_log.h"

CNetCmdAPI::CNetCmdAPI() {}
CNetCmdAPI::~CNetCmdAPI() {}

// TODO(build-order): queue the command and carry it out step by step.
int CNetCmdAPI::AddCmd(int id, void* data, int length) {
    (void)data;
    LOG_D("remote command %d (%d bytes) not handled yet\n", id, length);
    return 0;
}

// TODO(build-order): one step of the oldest command.
void CNetCmdAPI::ProcessCmd() {}
