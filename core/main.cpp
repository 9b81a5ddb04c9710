/* main: the viru executable; everything happens in vshm_main(). */
#include "core/vshm.h"

int main(int argc, char **argv)
{
    return vshm_main(argc, argv);
}
