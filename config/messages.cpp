/* messages: the table of status messages shown to the user (clock not set,
 * schedule untouched, capture mode wrong, ...). Written by the main thread,
 * read by the page thread, hence the small lock. */
#include "config/messages.h"

#include "common/vx_log.h"

#include <cstring>
#include <mutex>

struct ErrorSlot {
    const char *code;
    const char *message;
};
static ErrorSlot g_errors[PARAM_MAX_ERRORS];
static std::mutex g_errors_lock;

void param_clear_errors(void)
{
    std::lock_guard<std::mutex> hold(g_errors_lock);
    memset(g_errors, 0, sizeof g_errors);
}

void param_add_error(const char *code, const char *message)
{
    VX_LOG("%s", code);
    std::lock_guard<std::mutex> hold(g_errors_lock);
    for (const ErrorSlot &slot : g_errors)
        if (slot.code && strcmp(slot.message, message) == 0)
            return;
    for (ErrorSlot &slot : g_errors)
        if (!slot.code) {
            slot = {code, message};
            return;
        }
}

void param_remove_error(const char *message)
{
    std::lock_guard<std::mutex> hold(g_errors_lock);
    for (ErrorSlot &slot : g_errors)
        if (slot.code && strcmp(slot.message, message) == 0)
            slot = {nullptr, nullptr};
}

int param_errors(const char *codes[], const char *messages[], int max)
{
    std::lock_guard<std::mutex> hold(g_errors_lock);
    int n = 0;
    for (const ErrorSlot &slot : g_errors)
        if (slot.code && n < max) {
            codes[n] = slot.code;
            messages[n] = slot.message;
            n++;
        }
    return n;
}
