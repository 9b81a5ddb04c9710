/* param: the one door through which every part of the service reads and
 * writes configuration, plus the change flag that ends the analysis loop and
 * the table of status messages shown to the user. */
#pragma once

enum { PARAM_OK = 0, PARAM_FAILED = 1, PARAM_UNCHANGED = 26 };

int param_init(void);
void param_cleanup(void);

/* Current value as text in the calling thread's read buffer (valid until the
 * same thread's next read); "" when unknown or on any failure, never null. */
const char *vx_param_get(const char *name);
/* 0 done, 1 failed, 26 unchanged. A synchronised write raises the change flag. */
int vx_param_set_ex(const char *name, const char *value, int sync);
int vx_param_set(const char *name, const char *value);

/* 1 once after any synchronised change (test-and-clear), else 0. */
int param_changed(void);

/* Status messages: (code, message) pairs of constant strings, at most 10. */
void param_add_error(const char *code, const char *message);
void param_remove_error(const char *message);
/* Copies the occupied slots (code, message) in slot order; returns the count. */
int param_errors(const char *codes[], const char *messages[], int max);

/* The calling thread's read buffer (10240 bytes), created on first use. */
char *param_thread_buffer(void);

/* Cached camera properties. */
const char *param_serial(void);
const char *param_model(void);
