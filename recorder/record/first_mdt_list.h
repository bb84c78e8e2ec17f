// First-recording-time list.
#pragma once

// TODO(build-order): the first-recording-time list is not built yet.
void IFirstMdtListCtx_Clear();
void IFirstMdtList_Create();
void IFirstMdtList_Destroy();
