// The calls of the Pelinor protocol: one HTTP POST of a request record to a path under the
// fleet server's URL, answered by the call's response record.
//
// Result of every call: 200 when the server answered 200 with the protocol's content type and
// the response record used exactly the whole body; another HTTP status as the server gave it
// (the body unread); 500 for a 200 with another content type or a body that does not parse
// exactly, or without a handle; 0 when no answer came (no connection, time-out); RPC_CUT when
// the abort flag cut it; otherwise below 0 when the request record could not be written.
#pragma once

#include <atomic>

#include "pelinor_records.h"
#include "rpc_call.h"

// CA bundle the calls verify the server against (a board path).
constexpr const char* PELINOR_CA_BUNDLE = RPC_CA_BUNDLE;
// Longest URL (server URL and path) a call sends.
constexpr int PELINOR_URL_MAX = RPC_URL_MAX;

// Compression of request bodies (server command 7).
enum {
    PELINOR_COMPRESS_NONE = RPC_COMPRESS_NONE,
    PELINOR_COMPRESS_GZIP = RPC_COMPRESS_GZIP,
    PELINOR_COMPRESS_DEFLATE = RPC_COMPRESS_DEFLATE
};

#define PELINOR_CALL_DECL(NAME, REQ, RESP)                                                     \
    int NAME(CURL* handle, const char* server_url, REQ* request, RESP* response, int timeout, \
             std::atomic<int>* abort, int compression);

PELINOR_CALL_DECL(RemoteGetSetupAndCommand, GetSetupAndCommandRequest, GetSetupAndCommandResponse)
PELINOR_CALL_DECL(RemoteUploadLastDrvTime, UploadLastDrvTimeRequest, UploadLastDrvTimeResponse)
PELINOR_CALL_DECL(RemoteUploadDrivingData, UploadDrivingDataRequest, UploadDrivingDataResponse)
PELINOR_CALL_DECL(RemoteUploadLogData, UploadLogDataRequest, UploadLogDataResponse)
PELINOR_CALL_DECL(RemoteUploadSetting, UploadSettingRequest, UploadSettingResponse)
PELINOR_CALL_DECL(RemoteUploadGSensorAdjustInfo, UploadGSensorAdjustInfoRequest, UploadGSensorAdjustInfoResponse)
PELINOR_CALL_DECL(RemoteUploadMdtData, UploadMdtDataRequest, UploadMdtDataResponse)
PELINOR_CALL_DECL(RemoteCommandComplete, CommandCompleteRequest, CommandCompleteResponse)
PELINOR_CALL_DECL(RemoteUploadEventData, UploadEventDataRequest, UploadEventDataResponse)
PELINOR_CALL_DECL(RemoteEventNotify, EventNotifyRequest, EventNotifyResponse)
PELINOR_CALL_DECL(RemoteEventNotify2, EventNotify2Request, EventNotify2Response)
PELINOR_CALL_DECL(RemoteShutdownNotify, ShutdownNotifyRequest, ShutdownNotifyResponse)
PELINOR_CALL_DECL(RemoteHealthCheck, HealthCheckRequest, HealthCheckResponse)
PELINOR_CALL_DECL(RemoteErrorReport, ErrorReportRequest, ErrorReportResponse)
