/* write_defaults: writes the package's factory defaults file from the
 * settings table at build time, so the defaults are declared only there. */
#include "config/settings.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: write_defaults FILE\n");
        return 2;
    }
    if (settings_write_defaults(argv[1]) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
