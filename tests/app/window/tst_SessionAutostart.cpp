// Starting with the desktop session, under Qt Test offscreen with an XDG_CONFIG_HOME of the
// test's own: "Iniciar con la sesión" writes and removes the autostart entry (valid for
// desktop-file-validate, starting this program minimised), shows the entry as it is, says
// when it cannot write it; and the minimised start, with and without a notification area.
#include "Dialogs.h"
#include "SessionAutostart.h"
#include "TestSupport.h"
#include "frmMainUnit.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <fstream>
#include <memory>

using testsupport::TempDir;

namespace {

class FakeDialogs : public Dialogs {
public:
  QStringList Messages;
  int Balloons = 0;
  void Message(QWidget*, const QString&, const QString& Text, TMsgIcon) override { Messages << Text; }
  bool Ask(QWidget*, const QString&, const QString&) override { return false; }
  QString BrowseFolder(QWidget*, const QString&, const QString&) override { return {}; }
  QString SaveFileName(QWidget*, const TSaveDialogOptions&) override { return {}; }
  int RunModal(QDialog&) override { return 0; }
  void Balloon(QSystemTrayIcon&, const QString&, const QString&, int) override { ++Balloons; }
  QString OpenFileName(QWidget*, const QString&, const QStringList&, const QString&) override { return {}; }
  bool OpenUrl(const QString&) override { return false; }
};

QString ReadText(const QString& Path) {
  QFile F(Path);
  return F.open(QIODevice::ReadOnly) ? QString::fromUtf8(F.readAll()) : QString();
}

/// desktop-file-validate's complaints about the file; empty when it is content. A null
/// string when the tool is missing.
QString ValidatorSays(const QString& Path) {
  QProcess Validator;
  Validator.setProcessChannelMode(QProcess::MergedChannels);
  Validator.start("desktop-file-validate", {Path});
  if (!Validator.waitForStarted(20000) || !Validator.waitForFinished(20000)) return QString();
  const QString Said = QString::fromUtf8(Validator.readAll()).trimmed();
  if (Validator.exitCode() != 0 && Said.isEmpty()) return QStringLiteral("exit %1").arg(Validator.exitCode());
  return Said.isEmpty() ? QStringLiteral("") : Said;
}

} // namespace

class TestSessionAutostart : public QObject {
  Q_OBJECT
  std::unique_ptr<TempDir> Config, App;
  std::unique_ptr<FakeDialogs> Dlg;
  std::unique_ptr<TfrmMain> W;

  QString Entry() const { return QString::fromStdString(Config->Str()) + "/autostart/tarvelo.desktop"; }
  TfrmMain& Open() {
    W = std::make_unique<TfrmMain>(*Dlg, App->Str() + "/");
    return *W;
  }

private slots:
  void init() {
    Config = std::make_unique<TempDir>();
    App = std::make_unique<TempDir>();
    Dlg = std::make_unique<FakeDialogs>();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(Config->Str()));
  }
  void cleanup() {
    W.reset();
    qunsetenv("XDG_CONFIG_HOME");
  }

  void theEntryLivesInTheConfigFolderOfTheSession() { QCOMPARE(SessionAutostartPath(), Entry()); }

  void theItemWritesAndRemovesTheEntry() {
    auto& F = Open();
    QAction* Item = F.findChild<QAction*>("IniciarConSesion1");
    QVERIFY(Item);
    QCOMPARE(Item->text().remove('&'), QString("Iniciar con la sesión"));
    QVERIFY(Item->isCheckable());
    QVERIFY(F.Archivo1->actions().contains(Item));
    QVERIFY(!Item->isChecked());

    Item->trigger();
    QVERIFY2(QFile::exists(Entry()), qPrintable(Dlg->Messages.join('|')));
    QVERIFY(Item->isChecked());
    QVERIFY(SessionAutostartEnabled());
    const QString Text = ReadText(Entry());
    QVERIFY2(Text.contains("\nExec=" + QCoreApplication::applicationFilePath() + " --minimizada\n"), qPrintable(Text));
    QVERIFY2(Text.startsWith("[Desktop Entry]\nType=Application\n"), qPrintable(Text));
    const QString Said = ValidatorSays(Entry());
    if (Said.isNull()) QSKIP("desktop-file-validate is not installed");
    QVERIFY2(Said.isEmpty(), qPrintable(Said));

    Item->trigger();
    QVERIFY(!QFile::exists(Entry()));
    QVERIFY(!Item->isChecked());
    QVERIFY(Dlg->Messages.isEmpty());
  }

  void theMenuShowsTheEntryAsTheDesktopLeftIt() {
    auto& F = Open();
    QVERIFY(!F.IniciarConSesion1->isChecked());
    SetSessionAutostart(true, "/usr/bin/tarvelo");
    emit F.Archivo1->aboutToShow();
    QVERIFY(F.IniciarConSesion1->isChecked());
    // The desktop's own "startup applications" switch it off without removing it.
    for (const char* Off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
      QString Text = ReadText(Entry()).replace("X-GNOME-Autostart-enabled=true\n", "");
      std::ofstream(Entry().toStdString(), std::ios::trunc) << (Text + Off + "\n").toStdString();
      emit F.Archivo1->aboutToShow();
      QVERIFY2(!F.IniciarConSesion1->isChecked(), Off);
      // Chosen again, the entry is written anew and starts the program once more.
      F.IniciarConSesion1->trigger();
      QVERIFY(F.IniciarConSesion1->isChecked());
      QVERIFY(!ReadText(Entry()).contains(Off));
    }
    QFile::remove(Entry());
    emit F.Archivo1->aboutToShow();
    QVERIFY(!F.IniciarConSesion1->isChecked());
  }

  void anEntryThatCannotBeWrittenIsReported() {
    // A file where the autostart folder should be: nothing can be written below it.
    std::ofstream(Config->Str() + "/autostart") << "no es una carpeta";
    auto& F = Open();
    F.IniciarConSesion1->trigger();
    QVERIFY(!F.IniciarConSesion1->isChecked());
    QCOMPARE(Dlg->Messages.size(), 1);
    QVERIFY2(Dlg->Messages[0].startsWith("No se pudo escribir la entrada de inicio de sesión " + Entry() + ": "),
             qPrintable(Dlg->Messages[0]));
    QCOMPARE(ReadText(QString::fromStdString(Config->Str()) + "/autostart"), QString("no es una carpeta"));
  }

  void anEntryThatCannotBeRemovedIsReported() {
    // A folder with something in it, where the entry is: no removal of a file takes it.
    QDir().mkpath(Entry());
    std::ofstream((Entry() + "/dentro").toStdString()) << "x";
    auto& F = Open();
    F.IniciarConSesion1->setChecked(true);
    F.IniciarConSesion1->trigger();  // unchecks: remove
    QCOMPARE(Dlg->Messages.size(), 1);
    QVERIFY2(Dlg->Messages[0].startsWith("No se pudo borrar la entrada de inicio de sesión " + Entry()),
             qPrintable(Dlg->Messages[0]));
    QVERIFY(QFileInfo(Entry()).isDir());
  }

  void programPathsAreQuotedForTheExecLine_data() {
    QTest::addColumn<QString>("Program");
    QTest::addColumn<QString>("Exec");
    QTest::newRow("plain") << "/usr/bin/tarvelo" << "/usr/bin/tarvelo --minimizada";
    QTest::newRow("space") << "/opt/mis programas/tarvelo" << "\"/opt/mis programas/tarvelo\" --minimizada";
    QTest::newRow("dollar") << "/opt/a$b/tarvelo" << "\"/opt/a\\\\$b/tarvelo\" --minimizada";
    QTest::newRow("percent") << "/opt/100%/tarvelo" << "/opt/100%%/tarvelo --minimizada";
    QTest::newRow("quote") << "/opt/\"x\"/tarvelo" << "\"/opt/\\\\\"x\\\\\"/tarvelo\" --minimizada";
    QTest::newRow("accent") << "/home/año/tarvelo" << "/home/año/tarvelo --minimizada";
  }
  void programPathsAreQuotedForTheExecLine() {
    QFETCH(QString, Program);
    QFETCH(QString, Exec);
    QCOMPARE(SessionAutostartCommand(Program), Exec);
    SetSessionAutostart(true, Program);
    QVERIFY(ReadText(Entry()).contains("\nExec=" + Exec + "\n"));
    const QString Said = ValidatorSays(Entry());
    if (Said.isNull()) QSKIP("desktop-file-validate is not installed");
    QVERIFY2(Said.isEmpty(), qPrintable(Said));
  }

  void theMinimisedStartGoesToTheNotificationArea() {
    // Stored choices are loaded as at any start, though the window is never shown.
    std::ofstream(App->Str() + "/Tarvelo.ini") << "[httpservercfg]\r\nlistardir=1\r\n";
    auto& F = Open();
    // A desktop with a notification area, as the offscreen platform has none.
    F.ctIconoTarea->AreaAvailable = [] { return true; };
    F.ctIconoTarea->show();
    ShowStartMinimized(F);
    QTRY_VERIFY(!F.isVisible());
    QVERIFY(F.ctIconoTarea->isVisible());
    QCOMPARE(F.cbListadoDir->currentIndex(), 1);
    QCOMPARE(Dlg->Balloons, 0);
    emit F.ctIconoTarea->activated(QSystemTrayIcon::Trigger);
    QVERIFY(F.isVisible());
    QVERIFY(!F.isMinimized());
  }

  void theMinimisedStartWithoutANotificationAreaOnlyMinimises() {
    auto& F = Open();
    F.ctIconoTarea->AreaAvailable = [] { return false; };
    ShowStartMinimized(F);
    QTRY_VERIFY(F.isMinimized());
    // Never hidden beyond reach: the taskbar still has it.
    QTest::qWait(100);
    QVERIFY(F.isVisible());
    QCOMPARE(Dlg->Balloons, 0);
  }
};

int main(int argc, char** argv) {
  QApplication App(argc, argv);
  App.setQuitOnLastWindowClosed(false);
  TestSessionAutostart Test;
  return QTest::qExec(&Test, argc, argv);
}

#include "tst_SessionAutostart.moc"
