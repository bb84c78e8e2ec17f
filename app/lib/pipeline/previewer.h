// Previewer and resizer of the image pipe, set up once in continuous mode. The previewer takes
// its noise-filter and gamma tuning from optional files on the first card and also carries the
// exposure thread's run-time parameter requests.
#pragma once

#include "bsp_abi.h"
#include "capture.h"

class CTiPreviewer : public IxIoctl {
public:
    CTiPreviewer();
    virtual ~CTiPreviewer();
    CTiPreviewer(const CTiPreviewer&) = delete;
    CTiPreviewer& operator=(const CTiPreviewer&) = delete;

    int Open(const char* path);
    // With a non-zero argument also the continuous configuration and the module parameters.
    int Init(int setModules);
    int DeInit() { return 1; }
    int Close();
    bool OnIoctl(int request, void* arg) override;

private:
    int mFd;
    char* mDevName;
    // The gamma tables the parameter request points to: one set per previewer object, since
    // both cameras' pipelines set theirs up at nearly the same moment.
    ipipe_gamma_entry mGammaRed[PREV_GAMMA_MAX_ENTRIES];
    ipipe_gamma_entry mGammaBlue[PREV_GAMMA_MAX_ENTRIES];
    ipipe_gamma_entry mGammaGreen[PREV_GAMMA_MAX_ENTRIES];
};

class CTiResiser {
public:
    CTiResiser();
    ~CTiResiser();
    CTiResiser(const CTiResiser&) = delete;
    CTiResiser& operator=(const CTiResiser&) = delete;

    int Open(const char* path);
    int Init(int displayWidth, int displayHeight, int rszWidth, int rszHeight);
    int DeInit() { return 1; }
    int Close();

private:
    int mFd;
    char* mDevName;
};

// Tuning files. Each reader fills the record with 0xFF first, so that a field the file does not
// give fails the check; a value above its field's range is stored as all ones (refused) rather
// than cut to the field's width. They return 1 when the file was read, 0 when there is none.
int prev_read_nf(const char* path, prev_nf* nf);
bool prev_check_nf(const prev_nf& nf);
// The three tables hold PREV_GAMMA_MAX_ENTRIES entries each and start cleared.
int prev_read_gamma(const char* path, prev_gamma* gamma, ipipe_gamma_entry* red, ipipe_gamma_entry* blue,
                    ipipe_gamma_entry* green);
bool prev_check_gamma(const prev_gamma& gamma);
