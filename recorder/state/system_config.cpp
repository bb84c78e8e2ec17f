// The process-wide settings record (static storage: zero until the start-up fills it).
#include "system_config.h"

System_Config SYS;
