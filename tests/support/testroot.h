/* testroot: fresh emulated camera roots for tests.
 *
 * Every test that touches camera files gets a root of its own in a temporary
 * folder, laid out as installing the package on a camera would, so tests can
 * run in parallel. */
#pragma once

#include <string>

/* Lays out a fresh root (platform/layout.sh with this build's programs) and
 * returns its path; empty on failure. */
std::string test_make_root(void);

/* Sets camera parameters of a root through its confclient, as lines
 * "root.viru.Counter0Name=\"x\"". true on success. */
bool test_set_params(const std::string &root, const std::string &lines);

/* A fresh, empty temporary folder. */
std::string test_temp_dir(void);

/* Points VIRU_ROOT at root and re-reads it in this process. */
void test_use_root(const std::string &root);

/* Whole content of a file; empty when missing. */
std::string test_read_file(const std::string &path);

/* Path of a program of this build (viru, confclient, ...). */
std::string test_build_path(const std::string &name);
