// SIGINT, SIGTERM and SIGHUP: a quit request and a byte to the watcher's pipe.
// Internal to the platform.
#pragma once

void signals_install();
// The pipe a caught signal writes a byte to, which the watcher thread reads.
void signals_set_wake_fd(int fd);
