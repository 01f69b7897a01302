// The remote front ends the set-up starts (the SCPI server, VXI-11, the web
// page), the wake their commands give the key wait, and their announcement.
// Internal to the platform.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/platform.h"

// Every front end's address is one it can listen on (nothing is bound);
// else false with *err. Before anything of the set-up is opened.
bool front_ends_check(const PlatformConfig& config, std::string* err);
// Starts what config names, opens the mailbox they share, says where each
// listens and announces what listens beyond loopback. False with *err when
// one cannot start: then whatever started before it is stopped again and
// nothing was said.
bool front_ends_start(const PlatformConfig& config, std::string* err);
// Stops every front end (idempotent).
void front_ends_stop();
// Some front end is on: its keys and operations may still come.
bool front_ends_on();
bool front_end_web_on();
// Sleeps for ns real time; a remote command or a signal ends it early.
void front_ends_sleep_ns(std::uint64_t ns);
