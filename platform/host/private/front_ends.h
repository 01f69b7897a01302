// The remote front ends the set-up starts (the SCPI server, VXI-11, the web
// page), the wake their commands give the key wait, and their announcement.
// Internal to the platform.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/platform.h"

// Starts what config names, opens the mailbox they share and announces what
// listens beyond loopback; false with *err when one cannot start.
bool front_ends_start(const PlatformConfig& config, std::string* err);
// Some front end is on: its keys and operations may still come.
bool front_ends_on();
bool front_end_web_on();
// Sleeps for ns real time; a remote command or a signal ends it early.
void front_ends_sleep_ns(std::uint64_t ns);
