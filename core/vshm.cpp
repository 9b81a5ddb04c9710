/* vshm: start-up and shutdown of the service around the analysis loop. */
#include "core/vshm.h"

#include <cstdio>

int vshm_main(int, char **)
{
    printf("Starting VSHM.\n");
    return 0;
}
