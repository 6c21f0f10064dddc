// The window's part of each user's rights under Qt Test offscreen: the "Permisos" column,
// the "Carpetas..." dialog saving the rules in their own section (and serving them at once),
// a deleted user's rules going with it, the access mode "Abierto para leer", and a damaged
// rule told once in the history.
#include "Dialogs.h"
#include "RightsDialog.h"
#include "SettingsKeys.h"
#include "TestSupport.h"
#include "frmMainUnit.h"

#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

/// Answers every box at once; a modal form is handed to `OnModal`.
class FakeDialogs : public Dialogs {
public:
  QStringList Texts;
  std::deque<bool> Answers;  // then No
  std::function<int(QDialog&)> OnModal = [](QDialog&) { return int(QDialog::Rejected); };
  int ModalRuns = 0;

  void Message(QWidget*, const QString&, const QString& Text, TMsgIcon) override { Texts << Text; }
  bool Ask(QWidget*, const QString&, const QString&) override {
    if (Answers.empty()) return false;
    const bool A = Answers.front();
    Answers.pop_front();
    return A;
  }
  QString BrowseFolder(QWidget*, const QString&, const QString&) override { return {}; }
  QString SaveFileName(QWidget*, const TSaveDialogOptions&) override { return {}; }
  int RunModal(QDialog& Form) override {
    ++ModalRuns;
    return OnModal(Form);
  }
  void Balloon(QSystemTrayIcon&, const QString&, const QString&, int) override {}
  QString OpenFileName(QWidget*, const QString&, const QStringList&, const QString&) override { return {}; }
  bool OpenUrl(const QString&) override { return true; }
};

/// The lines of one section as the file holds them.
std::string SectionText(const std::string& Text, const std::string& Section) {
  std::istringstream In(Text);
  std::string Line, Out;
  bool Inside = false;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line[0] == '[') Inside = Line.starts_with("[" + Section + "]");
    if (Inside) Out += Line + "\n";
  }
  return Out;
}

} // namespace

class TestRights : public QObject {
  Q_OBJECT

  std::unique_ptr<TempDir> Dir;
  std::unique_ptr<FakeDialogs> Dlg;
  std::unique_ptr<TfrmMain> W;

  std::string Ini() const { return ReadFile(Dir->Path() / "Tarvelo.ini"); }

  /// A settings file with three users, two of them with rules, then the window on it.
  TfrmMain& Open() {
    std::ofstream(Dir->Path() / "Tarvelo.ini", std::ios::binary)
        << "[httpservercfg]\r\nusarusers=1\r\nnrousers=3\r\nuser1=ana\r\npass1=a\r\nuser2=beto\r\npass2=b\r\n"
           "user3=carla\r\npass3=c\r\n[tarvelo-permisos]\r\nana=modificar:/,leer:/privado\r\nbeto=leer:/\r\n";
    W = std::make_unique<TfrmMain>(*Dlg, Dir->Str() + "/");
    W->show();
    if (!QTest::qWaitForWindowExposed(W.get())) qWarning("window never exposed");
    return *W;
  }
  QString Cell(int Row) const { return W->lvUsuarios->item(Row, 2) ? W->lvUsuarios->item(Row, 2)->text() : "(none)"; }

private slots:
  void init() {
    Dir = std::make_unique<TempDir>();
    Dlg = std::make_unique<FakeDialogs>();
  }
  void cleanup() {
    W.reset();
    Dlg.reset();
    Dir.reset();
  }

  void theUserTableShowsEachUsersRights() {
    auto& F = Open();
    QCOMPARE(F.lvUsuarios->columnCount(), 3);
    QCOMPARE(F.lvUsuarios->horizontalHeaderItem(2)->text(), QString("Permisos"));
    QCOMPARE(F.lvUsuarios->rowCount(), 3);
    QCOMPARE(Cell(0), QString("modificar +1"));
    QCOMPARE(Cell(1), QString("leer"));
    QCOMPARE(Cell(2), QString("general"));
    // The column fits inside the table: no scrolling sideways to see it.
    QVERIFY(F.lvUsuarios->columnWidth(0) + F.lvUsuarios->columnWidth(1) + F.lvUsuarios->columnWidth(2) <=
            F.lvUsuarios->viewport()->width());
    QCOMPARE(F.btnCarpetas->toolTip(), QString("Carpetas..."));
    QVERIFY(!F.btnCarpetas->isEnabled());   // until a user is chosen
    F.lvUsuarios->selectRow(1);
    QVERIFY(F.btnCarpetas->isEnabled());
  }

  void theFoldersDialogSavesAndServesTheRules() {
    auto& F = Open();
    const std::string SpecBefore = SectionText(Ini(), settingskeys::Section);
    QString Error;
    Dlg->OnModal = [&](QDialog& Form) {
      auto* D = qobject_cast<TRightsDialog*>(&Form);
      if (!D) return int(QDialog::Rejected);
      Form.show();
      // carla had no rules: general.
      if (D->cbToda->currentIndex() != 0 || D->tblCarpetas->rowCount() != 0) Error = "carla did not start general";
      D->cbToda->setCurrentIndex(D->cbToda->findText("subir"));
      D->txtCarpeta->setText("../fuera");
      D->btnAgregarCarpeta->click();
      if (D->lblError->isHidden() || D->tblCarpetas->rowCount() != 0) Error = "a folder out of the share was taken";
      D->txtCarpeta->setText("/trabajo/");
      D->cbPermiso->setCurrentIndex(D->cbPermiso->findText("modificar"));
      D->btnAgregarCarpeta->click();
      if (!D->lblError->isHidden()) Error = "a good folder was refused";
      D->txtCarpeta->setText("/casa");
      D->cbPermiso->setCurrentIndex(D->cbPermiso->findText("leer"));
      QTest::keyClick(D->txtCarpeta, Qt::Key_Return);
      // Removed again: only /trabajo stays.
      D->tblCarpetas->selectRow(0);
      D->btnQuitarCarpeta->click();
      Form.accept();
      return int(Form.result());
    };
    F.lvUsuarios->selectRow(2);
    F.btnCarpetas->click();
    QCOMPARE(Dlg->ModalRuns, 1);
    QVERIFY2(Error.isEmpty(), qPrintable(Error));
    QCOMPARE(Cell(2), QString("subir +1"));
    QVERIFY(Ini().find("carla=subir:/,modificar:/trabajo") != std::string::npos);
    QCOMPARE(SectionText(Ini(), settingskeys::Section), SpecBefore);
    // Served from now on, without a restart.
    const auto Served = F.ServerState().Rules();
    QVERIFY(Served->Of("carla"));
    QCOMPARE(TAccessRules::RightAt(*Served->Of("carla"), "/trabajo/x", true), TRight::Change);
    QCOMPARE(TAccessRules::RightAt(*Served->Of("carla"), "/casa/x", true), TRight::Upload);

    // A cancelled dialog changes nothing; a user with rules opens with them.
    const std::string Before = Ini();
    Dlg->OnModal = [&](QDialog& Form) {
      auto* D = qobject_cast<TRightsDialog*>(&Form);
      if (!D || D->cbToda->currentText() != "modificar" || D->tblCarpetas->rowCount() != 1 ||
          D->tblCarpetas->item(0, 0)->text() != "/privado")
        Error = "ana's rules were not shown";
      if (D) D->cbToda->setCurrentIndex(0);
      return int(QDialog::Rejected);
    };
    F.lvUsuarios->selectRow(0);
    emit F.lvUsuarios->itemDoubleClicked(F.lvUsuarios->item(0, 0));
    QCOMPARE(Dlg->ModalRuns, 2);
    QVERIFY2(Error.isEmpty(), qPrintable(Error));
    QCOMPARE(Ini(), Before);
    QCOMPARE(Cell(0), QString("modificar +1"));
  }

  void aDeletedUserTakesItsRulesAlong() {
    auto& F = Open();
    Dlg->Answers = {true};
    F.lvUsuarios->selectRow(0);
    F.btnDelUser->click();
    QCOMPARE(F.lvUsuarios->rowCount(), 2);
    QVERIFY(Ini().find("ana=") == std::string::npos);
    QVERIFY(Ini().find("beto=leer:/") != std::string::npos);
    QVERIFY(!F.ServerState().Rules()->Of("ana"));
    // A new ana starts without the old one's rules.
    F.txtUser->setText("ana");
    F.txtPassword->setText("nueva");
    F.btnAddUser->click();
    QCOMPARE(F.lvUsuarios->rowCount(), 3);
    QCOMPARE(Cell(2), QString("general"));
  }

  void openForReadingIsAnAccessMode() {
    auto& F = Open();
    QCOMPARE(F.cbTipoUsuario->count(), 3);
    QCOMPARE(F.cbTipoUsuario->itemText(2), QString("Abierto para leer"));
    F.cbTipoUsuario->setCurrentIndex(2);
    F.cbTipoUsuarioChange();
    QCOMPARE(F.ServerState().AccessMode(), TAccessMode::OpenRead);
    QVERIFY(F.lvUsuarios->isEnabled());
    QVERIFY(F.txtUser->isEnabled());
    QVERIFY(!F.Restringirporusuarios1->isChecked());
    TSettingsFile S(Dir->Str() + "/Tarvelo.ini");
    QCOMPARE(S.ReadString("httpservercfg", "usarusers", "?"), std::string("0"));
    QCOMPARE(S.ReadString("tarvelo", "abiertoparaleer", "?"), std::string("1"));
    // The menu's restriction goes from it to restricted, and stores the mode it left.
    F.Restringirporusuarios1->trigger();
    QCOMPARE(F.ServerState().AccessMode(), TAccessMode::Restricted);
    QCOMPARE(S.ReadString("tarvelo", "abiertoparaleer", "?"), std::string("0"));
    F.cbTipoUsuario->setCurrentIndex(2);
    F.cbTipoUsuarioChange();
    W = std::make_unique<TfrmMain>(*Dlg, Dir->Str() + "/");
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
    QCOMPARE(W->cbTipoUsuario->currentIndex(), 2);
    QCOMPARE(W->ServerState().AccessMode(), TAccessMode::OpenRead);
  }

  void aDamagedRuleIsToldOnceInTheHistory() {
    Open();
    W.reset();
    std::string Text = Ini();
    Text.replace(Text.find("beto=leer:/"), 11, "beto=leer:/,escribir:/x");
    std::ofstream(Dir->Path() / "Tarvelo.ini", std::ios::binary) << Text;
    W = std::make_unique<TfrmMain>(*Dlg, Dir->Str() + "/");
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
    W->FormActivate();   // read again, as after the about box
    int Told = 0;
    for (const auto& Line : W->History().Lines()) Told += Line.find("«beto»") != std::string::npos ? 1 : 0;
    QCOMPARE(Told, 1);
    QCOMPARE(W->lvUsuarios->item(1, 2)->text(), QString("leer"));
  }
};

QTEST_MAIN(TestRights)
#include "tst_RightsDialog.moc"
