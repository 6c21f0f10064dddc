#include "ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace {

/// A status is one line of the manager's own protocol: a line break would start an
/// assignment of its own.
std::string OneLine(std::string Text) {
  for (char& C : Text)
    if (C == '\n' || C == '\r') C = ' ';
  return Text;
}

} // namespace

void NotifyServiceReady(const std::string& Status) {
  // The variable stays set: a stop notice goes to the same socket later.
  (void)::sd_notify(0, ("READY=1\nSTATUS=" + OneLine(Status)).c_str());
}

void NotifyServiceStopping() { (void)::sd_notify(0, "STOPPING=1"); }
