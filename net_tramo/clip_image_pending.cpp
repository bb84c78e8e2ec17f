// TODO(build-order): stand-in for the event clip's picture handler, which is built beside this.
#include "tramo_app.h"

// No clip is collected yet, so there is never one to finish.
int CTramoApp::OnImage(st_FRAME_INFO_V4* record, char*) { return record ? 0 : 0; }
