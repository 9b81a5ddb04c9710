/* param_internal: what the parameter store's own files share. */
#pragma once

#include <mutex>

/* Serialises every get, set, save of secrets and the change flag. */
extern std::mutex g_param_mutex;

void param_raise_changed(void);
void param_device_cleanup(void);
