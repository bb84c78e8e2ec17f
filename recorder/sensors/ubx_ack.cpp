// The acknowledgement wait of the UBX set-up, over the GPS serial port.
#include <stdio.h>
#include <sys/stat.h>

#include <vector>

#include "board.h"
#include "global_data.h"
#include "global_status.h"
#include "sensor_sleep.h"
#include "serial.h"
#include "ubx.h"

namespace {
int write_all(CSerial* port, const uint8_t* data, int len) {
    int n = port->Write(data, len);
    return n < 0 ? 0 : n;
}
}  // namespace

int UbxWaitAck(CSerial* port, int cls, int id) {
    struct stat st;
    if (bsp_stat(UBX_ACK_SKIP_FILE, &st) == 0) {
        printf("UBX____%04d: ", __LINE__);
        printf("Configured GPS TEST MODE");
        return 0;
    }
    std::vector<uint8_t> buf(UBX_FRAME_MAX), store(UBX_FRAME_MAX);
    UbxInit(nullptr);
    for (int round = 0; round < 10; ++round) {
        if (GetGlobalStatus()->GetThreadQuit()) return -1;
        int n = port ? port->Read(buf.data(), UBX_FRAME_MAX) : -1;
        if (n <= 0) continue;
        for (int i = 0; i < n; ++i) {
            if (!UbxDecodeChar(buf[i], store.data(), 0)) continue;
            if (store[2] != 0x05 || store[6] != (uint8_t)cls || store[7] != (uint8_t)id) continue;
            if (store[3] == 0x01) return 0;
            if (store[3] == 0x00) return -1;
        }
        sensors_msleep(100);
    }
    return -1;
}

int UbxAGPSEnable(CSerial* port) {
    uint8_t frame[UBX_NAVX5_FRAME_SIZE];
    UbxMakeNavx5Frame(frame);
    if (!port || write_all(port, frame, sizeof frame) < (int)sizeof frame) return 0;
    sensors_msleep(500);
    return UbxWaitAck(port, 0x06, 0x23) == 0 ? 1 : 0;
}

int UbxProbe(CSerial* port) {
    uint8_t poll[8] = {0xB5, 0x62, 0x06, 0x24, 0x00, 0x00, 0, 0};
    GetCheckSum(poll, sizeof poll, &poll[6], &poll[7]);
    if (!port || write_all(port, poll, sizeof poll) < (int)sizeof poll) return 0;
    return UbxWaitAck(port, 0x06, 0x24) == 0 ? 1 : 0;
}
