/* messages: status messages for the user, (code, message) pairs of constant
 * strings, at most PARAM_MAX_ERRORS; published by "errors.json" and
 * "params.json". Adding a message already shown does nothing. */
#pragma once

#define PARAM_MAX_ERRORS 10

void param_add_error(const char *code, const char *message);
void param_remove_error(const char *message);
/* Copies the occupied slots (code, message) in slot order; returns the count. */
int param_errors(const char *codes[], const char *messages[], int max);

/* Empties the table (start-up). */
void param_clear_errors(void);
