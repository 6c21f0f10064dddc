#include "SessionAutostart.h"

#include "IdGlobal.h"
#include "StartOptions.h"
#include "WindowTexts.h"
#include "frmMainUnit.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace {

std::string Utf8(const QString& Text) { return Text.toUtf8().toStdString(); }

/// One word of an Exec line: plain when it holds nothing the format reserves, else in double
/// quotes with `"`, `` ` ``, `$` and `\` escaped; `%` is doubled either way. The file's
/// own escapes then double every backslash once more.
QString ExecWord(const QString& Word) {
  static const QString Reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  QString Out;
  bool Quote = Word.isEmpty();
  for (QChar C : Word) {
    if (Reserved.contains(C)) Quote = true;
    if (C == '%') Out += '%';
    if (C == '"' || C == '`' || C == '$' || C == '\\') Out += '\\';
    Out += C;
  }
  if (Quote) Out = '"' + Out + '"';
  return Out.replace('\\', QStringLiteral("\\\\"));
}

} // namespace

QString SessionAutostartPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/autostart/tarvelo.desktop");
}

bool SessionAutostartEnabled() {
  QFile Entry(SessionAutostartPath());
  if (!Entry.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  QTextStream In(&Entry);
  bool InEntry = false;
  for (QString Line; In.readLineInto(&Line);) {
    Line = Line.trimmed();
    if (Line.startsWith('[')) InEntry = Line == QStringLiteral("[Desktop Entry]");
    if (!InEntry) continue;
    const QString Key = Line.section('=', 0, 0).trimmed(), Value = Line.section('=', 1).trimmed();
    if ((Key == QStringLiteral("Hidden") && Value == QStringLiteral("true")) ||
        (Key == QStringLiteral("X-GNOME-Autostart-enabled") && Value == QStringLiteral("false")))
      return false;
  }
  return true;
}

QString SessionAutostartCommand(const QString& Program) {
  return ExecWord(Program) + ' ' + QString::fromLatin1(MinimizedOption);
}

void SetSessionAutostart(bool On, const QString& Program) {
  const QString Path = SessionAutostartPath();
  if (!On) {
    QFile Entry(Path);
    if (Entry.exists() && !Entry.remove())
      throw Exception(FormatText(SAutostartNotRemoved, Utf8(Path), Utf8(Entry.errorString())));
    return;
  }
  QDir().mkpath(QFileInfo(Path).path());
  // Written whole or not at all: the session never meets half an entry.
  QSaveFile Entry(Path);
  if (Entry.open(QIODevice::WriteOnly | QIODevice::Text)) {
    const QString Text = QStringLiteral(
                             "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Tarvelo\n"
                             "Comment=Share a folder with the browsers of your network\n"
                             "Comment[es]=Comparte una carpeta con los navegadores de tu red\n"
                             "Exec=%1\n"
                             "Icon=tarvelo\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n")
                             .arg(SessionAutostartCommand(Program));
    Entry.write(Text.toUtf8());
    if (Entry.commit()) return;
  }
  throw Exception(FormatText(SAutostartNotWritten, Utf8(Path), Utf8(Entry.errorString())));
}

void ShowStartMinimized(TfrmMain& Window) {
  // Asked for: the session's start needs no notice that the window went to the tray.
  Window.ShowTrayNotice = false;
  Window.showMinimized();
}
