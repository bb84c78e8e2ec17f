// System-wide bookkeeping of the global state: recording counters and sequence numbers, card
// roles and errors, key-frame and close-request masks, identities, driving-data space,
// temperature state, the shutdown mode and the card-access thread mask. One recursive lock;
// every accessor but GetBoardID and GetValidHDD takes it for its whole work.
#pragma once

#include <stdint.h>

#include "lock.h"
#include "sensor_records.h"

enum en_ShutdownType : int32_t {
    SHUTDOWN_REBOOT = 0,
    SHUTDOWN_GSENSOR = 1,
    SHUTDOWN_POWEROFF = 2,
    SHUTDOWN_HIGHTEMP = 3,
};

// Sequence-number bounds.
constexpr unsigned long long FILE_SEQ_MAX = 2000000000ULL;
constexpr unsigned long long DRV_SEQ_LIMIT = 10000000000ULL;  // first value that wraps to 1

constexpr int ID_TEXT_LEN = 60;  // vehicle ID, driver ID, recorder ID, versions, setting path
constexpr int MICOM_VERSION_LEN = 32;

class CGlobalSystem {
public:
    CGlobalSystem();
    ~CGlobalSystem() = default;
    CGlobalSystem(const CGlobalSystem&) = delete;
    CGlobalSystem& operator=(const CGlobalSystem&) = delete;

    void SetVideoSTD(unsigned v);
    unsigned GetVideoSTD();
    void SetSDFormat(int v);
    int GetSDFormat();
    void SetBTNSDFormatTimeOut(int v);
    int GetBTNSDFormatTimeOut();
    void SetForceSDFormat(int v);
    int GetForceSDFormat();
    void SetFrameSeq(int v);
    int GetFrameSeq();
    void SetFrameOffset_N(int v);
    int GetFrameOffset_N();
    void SetFrameOffset_E(int v);
    int GetFrameOffset_E();
    void SetFrameOffset_NET(int v);
    int GetFrameOffset_NET();
    void SetRecordStatus(int v);
    int GetRecordStatus();
    void SetSyncTime(int v);
    int GetSyncTime();
    void SetEncPassword(int v);
    int GetEncPassword();
    void SetSensorEnable(int v);
    int GetSensorEnable();
    void SetWakeupSensorEnable(int v);
    int GetWakeupSensorEnable();
    void SetSensorMode(int v);
    int GetSensorMode();

    // Texts: the getters copy the whole field (60 bytes unless noted) into `out`.
    void SetLoadConfigPath(const char* path);
    void GetLoadConfigPath(char* out);
    void SetVehicleID(const unsigned char* id);
    void GetVehicleID(unsigned char* out);
    void SetDriverID(const unsigned char* id);
    void GetDriverID(unsigned char* out);
    void SetVersion(const unsigned char* v);
    void GetVersion(unsigned char* out);
    // The recorder ID: up to 60 characters, NUL-terminated only when shorter; nullptr changes
    // nothing. Read it into a zeroed buffer of at least 61 bytes to use it as text.
    void SetDRID(const unsigned char* id);
    void GetDRID(unsigned char* out);
    void SetPowerMicomVersion(const char* v);
    void GetPowerMicomVersion(char* out);
    void SetMicomVersion(const char* v);  // 32 bytes
    void GetMicomVersion(char* out);
    void SetMacAddressEx(const unsigned char* mac);  // 6 bytes
    void GetMacAddressEx(unsigned char* out);

    void SetBoardID(int v);
    int GetBoardID();  // no lock
    void SetValidHDD(int v);
    int GetValidHDD();  // always 1, no lock
    void SetValidSD(int v);
    int GetValidSD();
    void SetSystemStatus(int v);  // micro-controller shutdown-log flags, kept as a byte
    int GetSystemStatus();
    void SetMicomBootFlag(int v);
    int GetMicomBootFlag();
    void SetTimeSyncOnOff(int v);
    int GetTimeSyncOnOff();
    void SetDrivingInfo(char write_sd, char cycle, int size);
    int GetDrivingWriteSD();
    int GetDrivingWriteCycle();
    int GetDrivingWriteSize();
    void SetWatchdogStart(int v);
    int GetWatchdogStart();

    // card roles
    void SetSD_count(int v);
    int GetSD_count();
    void SetSD_P1_idx(int v);
    int GetSD_P1_idx();
    void SetSD_P2_idx(int v);
    int GetSD_P2_idx();
    void SetSD_normal_idx(int v);
    int GetSD_normal_idx();
    void SetSD_event_idx(int v);
    int GetSD_event_idx();
    void SetSdUpdateIdx(int normal, int event);
    int GetSD_Priority_idx(int priority);  // 1 or 2; -1 for any other
    void AddSDWriteFail(int n, int slot);  // slot 0 or 1; others ignored
    int GetSDWriteFail(int slot);          // -1 for another slot
    unsigned GetSDError();
    void SetSDError(unsigned bits);  // ORs bits in
    void ClearSDError();

    // file counters (subtracting never goes below 0)
    void AddNormalFileCount(int n);
    void AddEventFileCount(int n);
    void AddNormalFileCount_P1(int n);
    void AddEventFileCount_P1(int n);
    void AddNormalFileCount_P2(int n);
    void AddEventFileCount_P2(int n);
    void SubNormalFileCount(int n);
    void SubEventFileCount(int n);
    void SubNormalFileCount_P1(int n);
    void SubEventFileCount_P1(int n);
    void SubNormalFileCount_P2(int n);
    void SubEventFileCount_P2(int n);
    int GetNormalFileCount();
    int GetEventFileCount();
    int GetNormalFileCount_P1();
    int GetEventFileCount_P1();
    int GetNormalFileCount_P2();
    int GetEventFileCount_P2();

    // sequence numbers: 0 or above the maximum is stored as 1
    void SetNormalFileSeqNum(unsigned long long v);
    unsigned long long GetNormalFileSeqNum();
    void SetEventFileSeqNum(unsigned long long v);
    unsigned long long GetEventFileSeqNum();
    void SetEcallFileSeqNum(unsigned long long v);
    unsigned long long GetEcallFileSeqNum();
    void SetDrvFileSeqNum(unsigned long long v);
    unsigned long long GetDrvFileSeqNum();
    void AddDrvFileSeqNum(int n);  // n <= 0 changes nothing; reaching the limit wraps to 1

    // key-frame masks: channel taken modulo 256, 0-31 name a bit
    void SetKeyFrameBit_n(unsigned ch, int on);
    void SetKeyFrameBit_e(unsigned ch, int on);
    void SetKeyFrameBit_net(unsigned ch, int on);
    int GetKeyFrameBit_n(unsigned ch);
    int GetKeyFrameBit_e(unsigned ch);
    int GetKeyFrameBit_net(unsigned ch);

    // close-request masks: channel -1 stands for all channels
    void SetCloseBit_n(int ch, int on);
    void SetCloseBit_e(int ch, int on);
    void SetCloseBit_net(int ch, int on);
    int GetCloseBit_n(int ch, int unused = 0);
    int GetCloseBit_e(int ch, int unused = 0);
    int GetCloseBit_net(int ch, int unused = 0);

    // driving-data space on the card, and the hard-disk set beside it
    void SetDRVFileInfo_SD(unsigned long long size, int count);
    void AddDRVFileSize_SD(unsigned n);
    void AddDRVFileCount_SD();
    // Takes a deleted file off the totals in one locked step, so that growth the driving writer
    // added meanwhile is kept (never below 0).
    void SubDRVFileInfo_SD(unsigned long long size, int count);
    int GetDRVFileInfo_SD(unsigned long long* size, int* count);  // returns 1
    int GetDRVFreeSize_SD(unsigned long long* free_size);         // returns 1
    void SetDRVFreeSize_SD(unsigned long long free_size);
    void AddDRVFileSize(unsigned n);
    void AddDRVFileCount();
    int GetDRVFileInfo_HDD(unsigned long long* size, int* count);  // returns 1
    int GetDRVFreeSize(unsigned long long* free_size);             // returns 1
    void SetDRVFreeSize(unsigned long long free_size);

    // temperature
    void SetTemperatue_3g(const st_Temperature_Value* v);
    void GetTemperatue_3g(st_Temperature_Value* out);
    void SetTemperatue_3g_off(int v);
    int GetTemperatue_3g_off();
    void SetTemperatue_ap_off(int v);
    int GetTemperatue_ap_off();

    // card-access thread mask (thread number modulo 256, 0-31 name a bit)
    unsigned GetSDAccessThread();
    void RegSDAccessThread(int n);
    void UnRegSDAccessThread(int n);

    // shutdown mode, mirrored in "/proc/shutdown_mode"; it only rises
    void ShutDown_SetMode(en_ShutdownType mode);
    en_ShutdownType ShutDown_GetMode();

private:
    friend struct GlobalPartLockProbe;  // tests: hold one part's lock

    static unsigned long long DrvLimitBytes();
    void UpdateFreeSD();
    void UpdateFreeHDD();

    CLock m_lock;
    unsigned m_videoStd = 0;
    int m_frameSeq = 0;
    int m_frameOffsetN = 0;
    int m_frameOffsetE = 0;
    int m_frameOffsetNet = 0;
    int m_recordStatus = 0;
    int m_timeSyncOnOff = 0;
    unsigned long long m_drvFileSeq = 0;
    unsigned long long m_normalFileSeq = 0;
    unsigned long long m_eventFileSeq = 0;
    unsigned long long m_ecallFileSeq = 0;
    int m_normalFileCount = 0;
    int m_eventFileCount = 0;
    int m_normalFileCountP1 = 0;
    int m_eventFileCountP1 = 0;
    int m_normalFileCountP2 = 0;
    int m_eventFileCountP2 = 0;
    unsigned long long m_drvSizeHdd = 0;
    unsigned long long m_drvFreeHdd = 0;
    int m_drvCountHdd = 0;
    unsigned long long m_drvSizeSd = 0;
    unsigned long long m_drvFreeSd = 0;
    int m_drvCountSd = 0;
    unsigned char m_vehicleId[ID_TEXT_LEN] = {};
    unsigned char m_driverId[ID_TEXT_LEN] = {};
    unsigned char m_drid[ID_TEXT_LEN] = {};
    unsigned char m_version[ID_TEXT_LEN] = {};
    char m_powerMicomVersion[ID_TEXT_LEN] = {};
    int m_boardId = 0;
    int m_encPassword = 0;
    int m_sensorEnable = 0;
    int m_wakeupSensorEnable = 0;
    int m_sensorMode = 0;
    int m_syncTime = 0;
    int m_validHdd = 0;
    int m_validSd = 0;
    unsigned m_keyFrameN = 0;
    unsigned m_keyFrameE = 0;
    unsigned m_keyFrameNet = 0;
    unsigned m_closeN = 0;
    unsigned m_closeE = 0;
    unsigned m_closeNet = 0;
    unsigned char m_micomShutdownLog = 0;
    char m_micomVersion[MICOM_VERSION_LEN] = {};
    unsigned char m_mac[6] = {};
    int m_micomBootFlag = 0;
    unsigned char m_drvWriteSd = 0;
    unsigned char m_drvWriteCycle = 0;
    int m_drvWriteSize = 0;
    int m_watchdogStart = 0;
    int m_sdCount = 0;
    int m_sdP1 = 0;
    int m_sdP2 = 0;
    int m_sdNormal = 0;
    int m_sdEvent = 0;
    int m_sdFormat = 0;
    int m_btnSdFormatTimeout = 0;
    int m_forceSdFormat = 0;
    char m_loadConfigPath[ID_TEXT_LEN] = {};
    unsigned m_sdError = 0;
    int m_sdWriteFail[2] = {};
    st_Temperature_Value m_temperature = {};
    int m_temp3gOff = 0;
    int m_tempApOff = 0;
    unsigned m_sdAccessThread = 0;
    en_ShutdownType m_shutdownMode = SHUTDOWN_REBOOT;
};
