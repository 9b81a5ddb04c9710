/* vshm: the service's main function: start-up, the analysis loop, shutdown. */
#pragma once

int vshm_main(int argc, char **argv);

/* Turns the process into a daemon: two forks around setsid, every descriptor
 * closed, descriptors 0 to 11 opened on /dev/null. Exits on failure. */
void vshm_daemonise(void);
