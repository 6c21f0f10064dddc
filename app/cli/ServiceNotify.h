// Tells the service manager how a headless run stands, when the manager started it as a
// notify service (NOTIFY_SOCKET in the environment): ready once it listens, stopping once a
// stop signal is taken. Without that variable every call does nothing. Main thread only.
#pragma once

#include <string>

/// The server listens: the manager may start what waits for it. `Status` is shown by
/// `systemctl status` beside the unit.
void NotifyServiceReady(const std::string& Status);

/// The stop is under way: the manager waits for the end instead of taking it for a crash.
void NotifyServiceStopping();
