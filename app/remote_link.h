// The instrument's side of remote control (platform/remote): fills in the
// meter's hooks, so the loop publishes its readings and carries out remote
// commands at its key wait.
#pragma once

void remote_link_install();
