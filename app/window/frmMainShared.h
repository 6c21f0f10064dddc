// What the main window's files share: text conversions, the system colours and the program's
// pictures. Window thread only.
#pragma once

#include "AppTexts.h"

#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <string>

namespace window {

inline const QColor clRed(255, 0, 0);
inline const QColor clLime(0, 255, 0);
inline const QColor clMaroon(128, 0, 0);
inline constexpr int PanelTop = 4;

inline QString Q(const std::string& S) { return QString::fromStdString(S); }
inline QString Q(const TResourceString& R) { return QString::fromStdString(R.Text()); }
inline std::string S(const QString& Q) { return Q.toStdString(); }

inline QColor clBtnFace() { return QApplication::palette().color(QPalette::Active, QPalette::Button); }
inline QColor clWindow() { return QApplication::palette().color(QPalette::Active, QPalette::Base); }

inline void SetBackground(QWidget* W, const QColor& Color) {
  QPalette P = W->palette();
  for (auto Group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) P.setColor(Group, QPalette::Base, Color);
  W->setPalette(P);
}

inline QFont BoldFont(const QFont& Base) {
  QFont F = Base;
  F.setBold(true);
  return F;
}

inline QFont CourierNew(int Points) {
  QFont F("Courier New", Points);
  F.setStyleHint(QFont::TypeWriter);
  return F;
}

inline QIcon Picture(const char* Name) {
  QIcon I;
  const QString Base = QString(":/tarvelo/") + Name;
  I.addFile(Base + "16.png", QSize(16, 16));
  I.addFile(Base + "32.png", QSize(32, 32));
  return I;
}

inline QIcon ProgramIcon() {
  QIcon I;
  for (int Size : {16, 22, 24, 32, 48, 64, 128, 256})
    I.addFile(QString(":/tarvelo/tarvelo%1.png").arg(Size), QSize(Size, Size));
  return I;
}

// A flat menu look: system menu colours, a 24-pixel picture column, the chosen item framed
// in the highlight colour, no gradient.
} // namespace window
