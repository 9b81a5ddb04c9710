/* statsvault_demo_secret: hands the demo camera the password of its
 * statistics folder.
 *
 *   VIRU_ROOT=ROOT statsvault_demo_secret NAME     value read from stdin
 *
 * Stores the secret parameter NAME (for the demo "WebReportUpload.Pass") in
 * the secrets file of the camera root, through the service's own secrets
 * module, as the service's parameter page would; the value never appears on
 * a command line. Run it only while the service of that root is stopped:
 * the service writes its own table back when it stops.
 *
 * Exit status: 0 stored, 1 failure, 2 usage error. */
#include "platform/lib/camroot.h"
#include "config/secrets.h"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2 || !vx_secret_is_secret_name(argv[1])) {
        fprintf(stderr, "usage: VIRU_ROOT=ROOT statsvault_demo_secret SECRET-NAME < value\n");
        return 2;
    }
    std::string value;
    std::getline(std::cin, value);
    if (cam_root_init() != 0 || !*cam_root()) {
        fprintf(stderr, "statsvault_demo_secret: VIRU_ROOT must name an emulated camera root\n");
        return 1;
    }
    vx_secret_init();
    vx_secret_add_default_names();
    int rc = vx_secret_set(argv[1], value.c_str()) == 0 && vx_secret_save() == 0 ? 0 : 1;
    vx_secret_free();
    if (rc != 0)
        fprintf(stderr, "statsvault_demo_secret: could not store %s\n", argv[1]);
    return rc;
}
