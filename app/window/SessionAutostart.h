// Starting with the desktop session: the autostart entry $XDG_CONFIG_HOME/autostart/tarvelo.desktop
// (~/.config/autostart without the variable) that opens the window minimised to the
// notification area. The entry's existence is the choice; nothing else stores it.
// Window thread only.
#pragma once

#include <QString>

class TfrmMain;

/// Where the entry lives.
QString SessionAutostartPath();

/// Whether the session starts the program: the entry is there and not switched off by the
/// desktop's own settings (Hidden=true, or GNOME's X-GNOME-Autostart-enabled=false).
bool SessionAutostartEnabled();

/// Writes the entry, starting `Program` (an absolute path) minimised, or removes it.
/// Throws Exception with a message naming the entry when it cannot.
void SetSessionAutostart(bool On, const QString& Program);

/// The `Exec` line's command for `Program` with the option of a minimised start, quoted as the
/// desktop entry format wants it.
QString SessionAutostartCommand(const QString& Program);

/// The window's start as the autostart entry asks for it: minimised to the notification area,
/// or only minimised where the desktop has none. The window loads its settings as at any start.
void ShowStartMinimized(TfrmMain& Window);
