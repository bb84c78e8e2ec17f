#include "first_mdt_list.h"

// TODO(build-order): clear the list context.
void IFirstMdtListCtx_Clear() {}
// TODO(build-order): create the list (models with the first-recording-time message).
void IFirstMdtList_Create() {}
// TODO(build-order): free the list.
void IFirstMdtList_Destroy() {}
