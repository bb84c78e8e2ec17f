// TODO(build-order): stand-ins for the command-mail handling that a later step builds.
#include "dr_log.h"
#include "email.h"
#include "uploader.h"

// Until command mails are understood, a fetched mail is kept aside in the trash unanswered
// rather than deleted.
int CTramoThread::ParseEmail(char* path) {
    LOG_I("parsing email %s\n", path);
    trash(path);
    return 0;
}

