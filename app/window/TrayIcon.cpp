#include "TrayIcon.h"

#include "WindowTexts.h"

#include <QMenu>

TTrayIcon::TTrayIcon(const QIcon& Picture, QObject* Owner) : QSystemTrayIcon(Picture, Owner) {
  setObjectName("ctIconoTarea");
  setToolTip(QString::fromStdString(STrayTip.Text()));
  // A menu has no parent widget here: the icon is no widget. Deleted with the icon.
  pmIconoTarea = new QMenu();
  pmIconoTarea->setObjectName("pmIconoTarea");
  Restaurar1 = pmIconoTarea->addAction(QString::fromStdString(STrayRestore.Text()));
  Restaurar1->setObjectName("Restaurar1");
  pmIconoTarea->addSeparator();
  SalirIcono1 = pmIconoTarea->addAction(QString::fromStdString(STrayQuit.Text()));
  SalirIcono1->setObjectName("SalirIcono1");
  connect(Restaurar1, &QAction::triggered, this, &TTrayIcon::RestoreRequested);
  connect(SalirIcono1, &QAction::triggered, this, &TTrayIcon::QuitRequested);
  setContextMenu(pmIconoTarea);
  connect(this, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason Reason) {
    // Context opens the menu, which the tray shows itself; a middle click does nothing.
    if (Reason == QSystemTrayIcon::Trigger || Reason == QSystemTrayIcon::DoubleClick) emit RestoreRequested();
  });
  if (isSystemTrayAvailable()) show();
}

TTrayIcon::~TTrayIcon() {
  setContextMenu(nullptr);
  delete pmIconoTarea;
}

bool TTrayIcon::Reachable() const { return AreaAvailable() && isVisible(); }
