// The modem trace logger: while modem tracing is on (LOG_3G), a thread copies the raw trace
// output of the module's trace port into size-limited files on the card for later analysis.
#pragma once

#include "adv_thread.h"

class C3GLog : public CAdvThread {
public:
    // Starts the thread "3G_LOG" and logging at once. An empty prefix names the files "MODEM_...".
    C3GLog(const char* tty, const char* folder, const char* extension, const char* prefix, const char* header);
    ~C3GLog() override;

    // A new file starts once the current one holds more than this many bytes.
    static constexpr long long kSplitBytes = 1073741823;
    // Bytes of one read and reads per step.
    static constexpr int kBlock = 4096;
    static constexpr int kBlocksPerStep = 16;

protected:
    int OnPlayStart() override;
    int OnPlayStop() override;
    int OnPlayStep() override;

    // Opens a new file named from the current local time and writes the header; 0 or -1.
    int OpenFile();
    void CloseFile();
    int OpenTty();

    char* mTtyPath = nullptr;
    char* mFolder = nullptr;
    char* mExtension = nullptr;
    char* mPrefix = nullptr;
    char* mHeader = nullptr;
    int mFile = -1;  // descriptor of the current log file, -1 when none
    int mTtyFd = -1;
    long long mBytes = 0;
    // Test side: a smaller split size (the real one is 1 GiB).
    long long mSplitBytes = kSplitBytes;
    char mFileName[512] = {0};
};
