/* vx_state: the one operating-state record of the process. */
#include "common/vx_state.h"

vx_status g_status;
