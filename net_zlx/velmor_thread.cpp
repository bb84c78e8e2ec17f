// The insurer edition's uploader.
#include "zlx_uploader.h"

// TODO(build-order): the insurer edition's own steps (its notifications, alive repeats and call
// failure reports). Until then it runs as the ZLX flavour's uploader.
IPelinorThread* CreateVelmorThread(INetAppNotify* notify) { return CreatePelinorThread(notify, 1); }
