// Micro-controller link: loader of start-up and the context reset after a DC recovery.
#pragma once

// TODO(build-order): the micro-controller link is not built yet.
void micom_load_StaticParam();
void clear_micom_ctx();
