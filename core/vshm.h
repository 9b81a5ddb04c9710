/* vshm: the service's main function: start-up, the analysis loop, shutdown. */
#pragma once

int vshm_main(int argc, char **argv);
