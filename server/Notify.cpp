#include "Notify.h"

#include <stdlib.h>
#include <systemd/sd-daemon.h>
#include <time.h>

#include <string>

namespace sitedropserver {
namespace {

void Send(const std::string& state) {
  if (getenv("NOTIFY_SOCKET") == nullptr) return;
  sd_notify(0, state.c_str());
}

}  // namespace

void NotifyReady() { Send("READY=1\nSTATUS=serving"); }

void NotifyReloading() {
  // Newer service managers want the moment of the reload with it, on the monotonic clock.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const unsigned long long usec =
      static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000;
  Send("RELOADING=1\nSTATUS=reopening the access log\nMONOTONIC_USEC=" + std::to_string(usec));
}

void NotifyStopping() { Send("STOPPING=1\nSTATUS=stopping"); }

}  // namespace sitedropserver
