/* sv_pgtemp: a private PostgreSQL server for the statistics server's tests
 * and benchmark.
 *
 * Started on first use in a fresh temporary folder: initdb and pg_ctl run as
 * the "postgres" system user when this process is root (as CI runs), as the
 * current user otherwise; the server listens only on a Unix socket inside
 * that folder, never on TCP. It is stopped and its folder removed when the
 * process exits. The tests never skip PostgreSQL: a missing server is a
 * failure. */
#pragma once

#include <string>
#include <vector>

/* The connection text ("postgresql:///postgres?host=DIR&user=postgres") of
 * this process's server, starting it when needed; "" with *why on failure. */
std::string sv_pg_spec(std::string *why);

/* A new, empty database on this process's server; its connection text, or
 * "" with *why on failure. */
std::string sv_pg_new_database(std::string *why);

/* Tests run the server with fsync and synchronous commits off (their data
 * need not outlive them); durable gives both on, as a production server
 * runs, for the benchmark. A running server of the other setting is
 * stopped; the next use starts one of this setting. */
void sv_pg_set_durable(bool durable);

/* Stops the server now (also done at exit). */
void sv_pg_stop(void);

/* Runs argv (argv[0] an absolute path) in "/" with input on its standard
 * input and its output appended to log; its exit status, or -1 when it could
 * not run. */
int sv_run(const std::vector<std::string> &argv, const std::string &log, const std::string &input = "");
