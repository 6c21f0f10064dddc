// The window's share-link boxes under the offscreen platform: "Compartir enlace..." makes the
// link chosen in its controls and shows its full address as a QR code with a copy button
// (the path alone while stopped), refuses a path outside the root with a message and keeps
// nothing; "Enlaces compartidos" lists the links and revokes the chosen one after a question.
#include "Dialogs.h"
#include "LinkDialogs.h"
#include "QrCodeDialog.h"
#include "ShareLinks.h"
#include "TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>

namespace {

// Stands in for the window's boxes so that no test waits on a person. Each call is answered at
// once from what the test queued, and what the code asked or said is kept for checking afterwards.
class FakeDialogs : public Dialogs {
public:
  QStringList Messages;
  QStringList Questions;
  std::deque<bool> Answers;   // then No
  // Returned by every BrowseFolder call, not used up like an answer; left unset it is an empty
  // string.
  QString NextFolder;
  /// Runs on each modal form in turn; the form's result is returned.
  std::deque<std::function<void(QDialog&)>> OnModal;
  // Filled before the form's step runs, so its size counts the modal forms opened, including those
  // without a step.
  QStringList ModalTitles;

  void Message(QWidget*, const QString&, const QString& Text, TMsgIcon) override { Messages << Text; }
  bool Ask(QWidget*, const QString&, const QString& Text) override {
    Questions << Text;
    if (Answers.empty()) return false;
    const bool A = Answers.front();
    Answers.pop_front();
    return A;
  }
  QString BrowseFolder(QWidget*, const QString&, const QString&) override { return NextFolder; }
  QString SaveFileName(QWidget*, const TSaveDialogOptions&) override { return {}; }
  int RunModal(QDialog& Form) override {
    ModalTitles << Form.windowTitle();
    Form.show();
    if (!OnModal.empty()) {
      // Taken off the queue before it runs: a step that opens another modal form gets the next
      // step there, not itself again.
      auto Step = std::move(OnModal.front());
      OnModal.pop_front();
      Step(Form);
    }
    // No event loop runs here, so a form its step left open is rejected to end the call. One the
    // step already closed keeps its own result.
    if (Form.isVisible()) Form.reject();
    return Form.result();
  }
  void Balloon(QSystemTrayIcon&, const QString&, const QString&, int) override {}
  QString OpenFileName(QWidget*, const QString&, const QStringList&, const QString&) override { return {}; }
  bool OpenUrl(const QString&) override { return true; }
};

} // namespace

// One object serves every test, so the fields outlive each of them and init() has to put them back
// to a known state.
class TestLinkDialogs : public QObject {
  Q_OBJECT

  testsupport::TempDir Dir;
  std::unique_ptr<TSettingsFile> Settings;

  std::string Root() const { return Dir.Str() + "/www"; }
  // Holds a bare pointer to the current Settings, so a context is good only until init() replaces
  // them. No addresses means a stopped server.
  TLinkContext Context(QStringList Urls = {}) { return {Settings.get(), Root(), std::move(Urls)}; }

private slots:
  // Qt Test calls this before each test function. It empties the one temporary folder, so no link
  // made by an earlier test is counted, and puts "fuera" beside the shared root "www", not in it.
  void init() {
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    Dir.Write("www/fotos/a.jpg", "x");
    Dir.Write("fuera/b.txt", "x");
    Settings = std::make_unique<TSettingsFile>(Dir.Str() + "/Tarvelo.ini");
  }

  void aLinkChosenInTheBoxIsStoredAndShownAsAQrCode() {
    FakeDialogs D;
    D.NextFolder = QString::fromStdString(Root() + "/fotos");
    QString Shown;
    // The steps must stand in the order the forms open, as this cast is unchecked. A failed
    // QCOMPARE in a step leaves only the step; the test goes on, though it is recorded as failed.
    D.OnModal.push_back([this](QDialog& Form) {
      auto& Box = static_cast<TMakeLinkDialog&>(Form);
      QCOMPARE(Box.edtRuta->text(), QString::fromStdString(Root()));
      QTest::mouseClick(Box.btnElegir, Qt::LeftButton);
      Box.cboCaduca->setCurrentIndex(0);
      Box.spnDescargas->setValue(2);
      QTest::mouseClick(Box.btnCrear, Qt::LeftButton);
    });
    D.OnModal.push_back([&Shown](QDialog& Form) {
      auto* Qr = qobject_cast<TQrCodeDialog*>(&Form);
      QVERIFY(Qr);
      Shown = Qr->Url();
      QTest::mouseClick(Qr->btnCopiar, Qt::LeftButton);
      QCOMPARE(QGuiApplication::clipboard()->text(), Shown);
    });
    const int64_t Before = int64_t(std::time(nullptr));
    ShowMakeLinkDialog(D, Context({"http://192.0.2.1:8080/", "http://127.0.0.1:8080/"}), nullptr, {});
    QCOMPARE(D.ModalTitles.size(), 2);
    QVERIFY2(D.Messages.isEmpty(), qPrintable(D.Messages.join('|')));

    const std::vector<TShareLink> Links = ReadShareLinks(*Settings);
    QCOMPARE(Links.size(), size_t(1));
    QCOMPARE(Links[0].Kind, TLinkKind::ReadOnly);
    QCOMPARE(Links[0].MaxDownloads, 2);
    // The link was made somewhere between the two clock readings. With Before at 1000 and the
    // click at 1001, Expires is 4601, which lies between 4600 and the present plus 3600.
    QVERIFY(Links[0].Expires >= Before + 3600 && Links[0].Expires <= int64_t(std::time(nullptr)) + 3600);
    // The stored path is the resolved one, so the expected path is resolved too; a symbolic link
    // in the temporary folder's own path would otherwise make them differ.
    QCOMPARE(Links[0].Path, std::filesystem::canonical(Root() + "/fotos").string());

    QVERIFY2(Shown.startsWith("http://192.0.2.1:8080/enlace/") && Shown.endsWith("/"), qPrintable(Shown));
    // Cuts out just the token: the prefix is skipped and the closing slash stays outside the
    // length taken. The check below then proves that the address shown leads to the very link
    // stored.
    const std::string Token = Shown.mid(QString("http://192.0.2.1:8080/enlace/").size(), LinkTokenLength).toStdString();
    TShareLinks Check;
    TLoginQueue Throttle;
    const TShareLinks::TCheck Found = Check.Check(Settings->FileName(), Token, {}, Throttle);
    QCOMPARE(Found.Result, TShareLinks::TCheck::Found);
    QCOMPARE(Found.Link.Id, Links[0].Id);
  }

  void anUploadLinkCountsNoDownloadsAndAStoppedServerShowsThePath() {
    FakeDialogs D;
    D.OnModal.push_back([](QDialog& Form) {
      auto& Box = static_cast<TMakeLinkDialog&>(Form);
      // Set before the kind is changed, so the 0 expected below shows that a count already entered
      // is dropped for an upload link.
      Box.spnDescargas->setValue(5);
      Box.cboTipo->setCurrentIndex(1);
      QVERIFY(!Box.spnDescargas->isEnabled());
      QTest::mouseClick(Box.btnCrear, Qt::LeftButton);
    });
    ShowMakeLinkDialog(D, Context(), nullptr, {});
    QCOMPARE(D.ModalTitles.size(), 1);
    QCOMPARE(D.Messages.size(), 1);
    // The line break straight before the path shows that no host was put in front of it.
    QVERIFY2(D.Messages[0].contains("\n/enlace/"), qPrintable(D.Messages[0]));
    const std::vector<TShareLink> Links = ReadShareLinks(*Settings);
    QCOMPARE(Links.size(), size_t(1));
    QCOMPARE(Links[0].Kind, TLinkKind::UploadOnly);
    QCOMPARE(Links[0].MaxDownloads, 0);
    QCOMPARE(Links[0].Path, std::filesystem::canonical(Root()).string());
  }

  void aPathOutsideTheRootIsRefusedAndTheBoxStaysOpen() {
    FakeDialogs D;
    bool StillOpen = false;
    D.OnModal.push_back([this, &StillOpen](QDialog& Form) {
      auto& Box = static_cast<TMakeLinkDialog&>(Form);
      Box.edtRuta->setText(QString::fromStdString(Dir.Str() + "/fuera"));
      QTest::mouseClick(Box.btnCrear, Qt::LeftButton);
      // Must be read inside the step, since RunModal rejects a form still open once the step
      // returns.
      StillOpen = Box.isVisible();
    });
    ShowMakeLinkDialog(D, Context({"http://127.0.0.1:8080/"}), nullptr, {});
    QVERIFY(StillOpen);
    QCOMPARE(D.ModalTitles.size(), 1);   // no QR code
    QCOMPARE(D.Messages.size(), 1);
    QVERIFY2(D.Messages[0].contains(QString::fromUtf8("no está dentro de la carpeta compartida")),
             qPrintable(D.Messages[0]));
    QVERIFY(ReadShareLinks(*Settings).empty());
  }

  void theListShowsTheLinksAndRevokesTheChosenOneAfterAsking() {
    const int64_t Later = int64_t(std::time(nullptr)) + 3600;
    const TNewLink A = MakeShareLink(*Settings, Root(), Root() + "/fotos", TLinkKind::ReadOnly, Later, 3);
    const TNewLink B = MakeShareLink(*Settings, Root(), Root(), TLinkKind::UploadOnly, Later, 0);
    FakeDialogs D;
    TLinkListDialog Box(D, Context(), nullptr);
    QTreeWidget* List = Box.lstEnlaces;
    QCOMPARE(List->topLevelItemCount(), 2);
    QCOMPARE(List->topLevelItem(0)->text(0), QString::fromStdString(A.Link.Id));
    QCOMPARE(List->topLevelItem(0)->text(1), QString("solo lectura"));
    QCOMPARE(List->topLevelItem(0)->text(2), QString("vigente"));
    QCOMPARE(List->topLevelItem(0)->text(4), QString("0 de 3"));
    QCOMPARE(List->topLevelItem(1)->text(1), QString("solo para subir"));

    List->setCurrentItem(List->topLevelItem(1));
    // Answers is empty, so Ask returns false: the question is recorded and both links must remain.
    QTest::mouseClick(Box.btnRetirar, Qt::LeftButton);   // answered No
    QCOMPARE(D.Questions.size(), 1);
    QVERIFY(D.Questions[0].contains(QString::fromStdString(B.Link.Id)));
    QCOMPARE(ReadShareLinks(*Settings).size(), size_t(2));

    D.Answers.push_back(true);
    // Chosen again so that the step does not depend on the selection the refused attempt left
    // behind.
    List->setCurrentItem(List->topLevelItem(1));
    QTest::mouseClick(Box.btnRetirar, Qt::LeftButton);
    const std::vector<TShareLink> Left = ReadShareLinks(*Settings);
    QCOMPARE(Left.size(), size_t(1));
    QCOMPARE(Left[0].Id, A.Link.Id);
    QCOMPARE(List->topLevelItemCount(), 1);

    D.Answers.push_back(true);
    // No row is chosen here on purpose: the click works only if the list made the remaining link
    // current after the removal.
    QTest::mouseClick(Box.btnRetirar, Qt::LeftButton);
    QCOMPARE(List->topLevelItemCount(), 0);
    QVERIFY(!Box.btnRetirar->isEnabled());
    QVERIFY(ReadShareLinks(*Settings).empty());
  }
};

// Supplies the application object that the widgets and the clipboard need, then runs the private
// slots as tests.
QTEST_MAIN(TestLinkDialogs)
#include "tst_LinkDialogs.moc"
