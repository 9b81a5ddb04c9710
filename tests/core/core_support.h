/* core_support: set-up shared by the core tests that make the camera reboot:
 * a fresh root in use, with a stand-in for the host's reboot program first
 * on the host PATH, so a reboot reaching the host would leave a mark. */
#pragma once

#include "support/testroot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

struct host_reboot_trap {
    std::string root;     /* the camera root, in use */
    std::string host;     /* the stand-in's folder; it touches host/HOST-REBOOTED when run */
    std::string old_path; /* the host PATH before; the test puts it back */
};

/* Lays out the root, writes the stand-in, puts its folder first on PATH and
 * points the process at the root. */
inline void host_reboot_trap_set_up(host_reboot_trap *t)
{
    t->root = test_make_root();
    ASSERT_FALSE(t->root.empty());
    /* A stand-in for the host's reboot, found first on the host PATH. */
    t->host = test_temp_dir();
    std::string trap = t->host + "/reboot";
    ASSERT_EQ(system(("printf '#!/bin/sh\\ntouch " + t->host + "/HOST-REBOOTED\\n' > " + trap + " && chmod +x " + trap).c_str()), 0);
    t->old_path = getenv("PATH");
    setenv("PATH", (t->host + ":" + t->old_path).c_str(), 1);
    test_use_root(t->root);
}
