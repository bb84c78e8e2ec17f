/*
 * Defines the protocol's remote calls as thin typed wrappers. Each one binds a path, a request
 * type and a response type and passes them to rpc_call, which works on untyped pointers. The
 * functions from pelinor_records turn the request into bytes and the answer's body back into a
 * record. The wrappers keep no state between calls and return rpc_call's result unchanged.
 */
#include "pelinor_calls.h"

#include "rpc_call.h"

namespace {

// Shared by all the calls below, so a change here reaches every one of them at once.
const rpc_protocol kPelinor = {"2.2"};

}  // namespace

// REQ and RESP must be bare type names, since the suffixes of the record functions are pasted onto
// them. The last lambda resets the response and destroys before it initializes: the other order
// would overwrite pointers to memory still held. For the same reason the caller must pass in a
// response that is already initialized.
#define PELINOR_CALL_DEF(NAME, PATH, REQ, RESP)                                                                 \
    int NAME(CURL* handle, const char* server_url, REQ* request, RESP* response, int timeout,                \
             std::atomic<int>* abort, int compression) {                                                      \
        return rpc_call(                                                                                      \
            kPelinor, handle, server_url, PATH, request,                                                      \
            [](char* d, int r, const void* q) { return REQ##_to_buffer(d, r, static_cast<const REQ*>(q)); }, \
            response, [](const char* s, int a, void* p) { return RESP##_from_buffer(s, a, static_cast<RESP*>(p)); }, \
            [](void* p) {                                                                                     \
                RESP##_destroy(static_cast<RESP*>(p));                                                        \
                RESP##_initialize(static_cast<RESP*>(p));                                                     \
            },                                                                                                \
            timeout, abort, compression);                                                                     \
    }

// A path can't be derived from the function's name: RemoteCommandComplete posts to
// "/api/initializeEnd". The types must match the header's declaration, or the definition becomes a
// separate overload and callers fail to link.
PELINOR_CALL_DEF(RemoteGetSetupAndCommand, "/api/initialize", GetSetupAndCommandRequest, GetSetupAndCommandResponse)
PELINOR_CALL_DEF(RemoteUploadLastDrvTime, "/api/uploadLastDrvTime", UploadLastDrvTimeRequest, UploadLastDrvTimeResponse)
PELINOR_CALL_DEF(RemoteUploadDrivingData, "/api/uploadDriveData", UploadDrivingDataRequest, UploadDrivingDataResponse)
PELINOR_CALL_DEF(RemoteUploadLogData, "/api/uploadLog", UploadLogDataRequest, UploadLogDataResponse)
PELINOR_CALL_DEF(RemoteUploadSetting, "/api/uploadSetting", UploadSettingRequest, UploadSettingResponse)
PELINOR_CALL_DEF(RemoteUploadGSensorAdjustInfo, "/api/uploadGsensorAdjInfo", UploadGSensorAdjustInfoRequest,
                 UploadGSensorAdjustInfoResponse)
PELINOR_CALL_DEF(RemoteUploadMdtData, "/api/uploadMdtData", UploadMdtDataRequest, UploadMdtDataResponse)
PELINOR_CALL_DEF(RemoteCommandComplete, "/api/initializeEnd", CommandCompleteRequest, CommandCompleteResponse)
PELINOR_CALL_DEF(RemoteUploadEventData, "/api/uploadEvent", UploadEventDataRequest, UploadEventDataResponse)
PELINOR_CALL_DEF(RemoteEventNotify, "/api/notifyEvent", EventNotifyRequest, EventNotifyResponse)
PELINOR_CALL_DEF(RemoteEventNotify2, "/api/notifyEvent2", EventNotify2Request, EventNotify2Response)
PELINOR_CALL_DEF(RemoteShutdownNotify, "/api/shutdownEvent", ShutdownNotifyRequest, ShutdownNotifyResponse)
PELINOR_CALL_DEF(RemoteHealthCheck, "/api/healthCheck", HealthCheckRequest, HealthCheckResponse)
PELINOR_CALL_DEF(RemoteErrorReport, "/api/notifyError", ErrorReportRequest, ErrorReportResponse)
