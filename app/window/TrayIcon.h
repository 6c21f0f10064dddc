// The notification-area icon: the program's picture and tool tip, shown from start to end
// where the desktop has a notification area, asking for the window back on a click or a double
// click, with a small menu of its own. Owned by the main window; window thread only.
#pragma once

#include <QSystemTrayIcon>

#include <functional>

class QAction;
class QMenu;

class TTrayIcon : public QSystemTrayIcon {
  Q_OBJECT
public:
  TTrayIcon(const QIcon& Picture, QObject* Owner);
  ~TTrayIcon() override;
  /// Whether the desktop shows it (there is a notification area and it is shown).
  bool Reachable() const;
  /// Whether the desktop has a notification area; a test may put its own answer.
  std::function<bool()> AreaAvailable = &QSystemTrayIcon::isSystemTrayAvailable;

  /// The icon's menu: "Restaurar" and "Salir".
  QMenu* pmIconoTarea = nullptr;
  QAction* Restaurar1 = nullptr;
  QAction* SalirIcono1 = nullptr;
signals:
  /// A click or a double click: trays that speak the StatusNotifierItem protocol report only
  /// the first.
  void RestoreRequested();
  /// "Salir" from the icon's menu; the window's close query decides.
  void QuitRequested();
};
