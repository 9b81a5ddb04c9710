/* param: the one door through which every part of the service reads and
 * writes configuration. Application parameters are named group, dot, name
 * ("Counter.Roi") and stored flat in the camera's parameter service
 * (Counter0Roi in the application group "viru"); names beginning with "root."
 * reach the camera's own parameters. Passwords are routed to the secrets
 * storage instead. The module also owns the change flag that ends the
 * analysis loop, factory defaults and the device service account. Status
 * messages are in config/messages.h, cached camera properties in
 * config/device.h; the parameter pages are web/param_pages.cpp. */
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

enum { PARAM_OK = 0, PARAM_FAILED = 1, PARAM_UNCHANGED = 26 };

#define PARAM_BUF_SIZE 10240
#define PARAM_DEFAULTS_FILE "/usr/local/packages/viru/param.conf.default"

/* Loads the secrets, opens the camera's parameter service, registers the
 * parameter pages. Start-up goes on when the service cannot be reached
 * (writes then fail). */
int param_init(void);
void param_cleanup(void);

/* Current value as text in the calling thread's read buffer (valid until the
 * same thread's next read); "" when unknown or on any failure, never null. */
const char *vx_param_get(const char *name);
/* 0 done, 1 failed, 26 unchanged. A synchronised write saves the secrets and
 * raises the change flag. */
int vx_param_set_ex(const char *name, const char *value, int sync);
int vx_param_set(const char *name, const char *value);

struct param_pair {
    const char *name, *value;
};
/* Writes every pair as one transaction of the camera's parameter service (one
 * rewrite of the store, however many pairs); results[k] gets 0, 1 or 26 for
 * pair k as vx_param_set_ex would. Passwords go to the secrets storage. With
 * sync, when anything was written, the secrets are saved and the change flag
 * raised once. Returns how many pairs were written. */
int vx_param_set_many(const param_pair *pairs, size_t count, int *results, int sync);

/* Every parameter of the service's group with its whole value, by flat name
 * ("Counter0Roi"), sorted; false when the store cannot be read. */
bool vx_param_list(std::vector<std::pair<std::string, std::string>> *out);

/* 1 once after any synchronised change (test-and-clear), else 0. */
int param_changed(void);

/* "Counter.Roi" -> "Counter0Roi"; "root." names unchanged. 0, or 1 when the
 * name cannot be mapped (no dot). */
int param_map_name(const char *name, char *out, size_t size);

/* The calling thread's read buffer (PARAM_BUF_SIZE bytes), created on first use. */
char *param_thread_buffer(void);

/* Reloads every application parameter from the package's defaults file. */
void param_factory_defaults(void);
/* Creates the device service account "OrvoAnalytics" when needed. 0 or 1. */
int param_setup_service_account(void);
/* A random password of `len` characters from the account alphabet, drawn
 * from the system's cryptographic random source. 0, or 1 on failure. */
int param_random_password(char *out, size_t len);
