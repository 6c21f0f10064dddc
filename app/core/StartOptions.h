// Options of the program's start that the window writes into commands of its own and the
// command line reads: one spelling for both. Constant; any thread.
#pragma once

/// Opens the window minimised (to the notification area when there is one), as the session's
/// autostart entry starts it.
inline constexpr const char* MinimizedOption = "--minimizada";
