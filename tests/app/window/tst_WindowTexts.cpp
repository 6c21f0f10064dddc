// The window's texts come from one file, each replaceable through the strings file: with
// every name given a text of its own, the main window's controls and menus show those.
#include "Dialogs.h"
#include "TestSupport.h"
#include "frmMainUnit.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTest>

#include <fstream>
#include <map>

using testsupport::ReadFile;
using testsupport::TempDir;

// Writes a strings file that gives every declared name its own name in brackets as text, builds
// the real main window and gathers what its labels, buttons, combo boxes, menus and table headers
// show. A bracketed name missing from that list belongs to a control that does not take its text
// from the file. The overrides must be loaded before the window is built, so that texts taken
// during construction are already the replaced ones.
class TestWindowTexts : public QObject {
  Q_OBJECT

  /// Every text the window's texts file declares, by name.
  static QStringList DeclaredNames() {
    const QString Source = QString::fromStdString(ReadFile(std::string(TARVELO_SOURCE_DIR) + "/app/window/WindowTexts.h"));
    // Captures the variable and the key of a declaration such as TResourceString
    // SAddUser{"SAddUser"; a declaration spaced otherwise is not found.
    static const QRegularExpression Declaration("TResourceString (\\w+)\\{\"(\\w+)\"");
    QStringList Names;
    for (auto It = Declaration.globalMatch(Source); It.hasNext();) {
      auto M = It.next();
      // A declaration whose variable and key differ is left out, so an expected name of that kind
      // fails the first check below.
      if (M.captured(1) == M.captured(2)) Names << M.captured(1);
    }
    return Names;
  }

private slots:
  void everyTextOfTheControlsAndMenusComesFromTheStringsFile() {
    TempDir Dir;
    const QStringList Names = DeclaredNames();
    // Keeps the test from passing on an empty scan, which a change in the header's form would
    // give.
    QVERIFY2(Names.size() > 50, qPrintable(QString::number(Names.size())));
    std::string Overrides = "STitle=[STitle]\n";  // shared with the command line
    for (const QString& Name : Names) Overrides += Name.toStdString() + "=[" + Name.toStdString() + "]\n";
    auto File = Dir.Write("tarvelo.strings", Overrides);
    LoadResourceOverrides(File.string());

    TQtDialogs Dlg;
    TfrmMain F(Dlg, Dir.Str() + "/");
    QStringList Shown;
    for (auto* L : F.findChildren<QLabel*>()) Shown << L->text();
    for (auto* B : F.findChildren<QPushButton*>()) Shown << B->text() << B->toolTip();
    for (auto* C : F.findChildren<QComboBox*>())
      for (int I = 0; I < C->count(); ++I) Shown << C->itemText(I);
    for (auto* M : F.findChildren<QMenu*>()) {
      Shown << M->title();
      for (auto* A : M->actions()) Shown << A->text();
    }
    for (int I = 0; I < F.lvUsuarios->columnCount(); ++I) Shown << F.lvUsuarios->horizontalHeaderItem(I)->text();

    const QStringList Expected = {"SRootLabel", "SListingLabel", "SListingNo", "SListingYes", "SUserKindLabel",
      "SUsersAny", "SUsersRestricted", "SPortLabel", "SUserLabel", "SPasswordLabel", "SAddUser", "SUserColumn",
      "SPasswordColumn", "SAboutHint", "SHistoryLabel", "SFileMenu", "SListingItem", "SRestrictItem", "SUploadsItem",
      "SHistoryItem", "SUseHttps", "SCertificate", "SQuitItem", "SHelpMenu", "SContentsItem", "SAboutItem",
      "SClearHistoryItem", "SSaveHistoryItem", "SSwitchStart", "SCopyAddress", "SOpenAddress", "SShowQr",
      "SCopyFingerprint"};
    for (const QString& Name : Expected) {
      QVERIFY2(Names.contains(Name), qPrintable(Name + " is not in the texts file"));
      // Compares whole entries: a text with anything before or after the brackets, such as a
      // colon, does not count.
      QVERIFY2(Shown.contains("[" + Name + "]"), qPrintable(Name + " not shown; shown: " + Shown.join(" | ")));
    }
    QCOMPARE(F.windowTitle(), QString("[STitle]"));
    LoadResourceOverrides("/nonexistent/tarvelo.strings");
  }
};

int main(int argc, char** argv) {
  QApplication App(argc, argv);
  TestWindowTexts Test;
  return QTest::qExec(&Test, argc, argv);
}
#include "tst_WindowTexts.moc"
