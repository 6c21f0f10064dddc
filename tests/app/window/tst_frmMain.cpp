// The main window under the offscreen platform: controls, menus, focus, the switch with a
// real server on loopback, the user table, the history, the close query, the tray logic and
// the about box. Every box the window opens is answered by FakeDialogs.
#include "Dialogs.h"
#include "HttpsSetup.h"
#include "IdCustomHTTPServer.h"
#include "QrCodeDialog.h"
#include "TlsCertificate.h"
#include "TestSupport.h"
#include "frmAcercaDeUnit.h"
#include "frmMainUnit.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QStatusBar>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QFrame>
#include <QHeaderView>
#include <QLineEdit>
#include <QProcess>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>

#include <arpa/inet.h>
#include <atomic>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

using testsupport::PortHolder;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

// Takes the place of the boxes the window would open: each call records what it was given and
// answers at once from values the test set beforehand, so that no test waits for a person. Yes/no
// answers and names of files to open are queues, used up one per call; the folder, the save name
// and the browser's result stay until the test changes them. The records grow through a whole test
// unless the test trims them, so a size checked late counts the earlier boxes too.
class FakeDialogs : public Dialogs {
public:
  struct TShown {
    QString Caption, Text;
    TMsgIcon Icon;
  };
  std::vector<TShown> Messages;
  QStringList Questions;
  std::deque<bool> Answers;  // then No
  QStringList Browsed;
  // Returned by each browse until the test changes it; an empty string plays the cancelled browse.
  QString NextFolder;
  QString NextSaveName;
  std::vector<TSaveDialogOptions> SaveDialogs;
  // The default shows the form and accepts it at once, without an event loop, so the command that
  // opened it simply continues. A test that wants to look at the form, or press its buttons, puts
  // its own function here and works on the form before returning.
  std::function<int(QDialog&)> OnModal = [](QDialog& Form) {
    Form.show();
    Form.accept();
    return int(Form.result());
  };
  int ModalRuns = 0;
  struct TBalloon {
    QString Title, Text;
    int Milliseconds;
  };
  std::vector<TBalloon> Balloons;

  void Message(QWidget*, const QString& Caption, const QString& Text, TMsgIcon Icon) override {
    Messages.push_back({Caption, Text, Icon});
  }
  // Caption and text are joined with a bar into one string, so a test compares both with a single
  // value such as "Tarvelo|...". A question no test prepared for is answered No and still leaves
  // its trace in Questions.
  bool Ask(QWidget*, const QString& Caption, const QString& Text) override {
    Questions << Caption + "|" + Text;
    if (Answers.empty()) return false;
    bool A = Answers.front();
    Answers.pop_front();
    return A;
  }
  QString BrowseFolder(QWidget*, const QString& Text, const QString&) override {
    Browsed << Text;
    return NextFolder;
  }
  QString SaveFileName(QWidget*, const TSaveDialogOptions& Options) override {
    SaveDialogs.push_back(Options);
    return NextSaveName;
  }
  int RunModal(QDialog& Form) override {
    // Counted before OnModal runs, so the count holds whatever function a test has put there.
    ++ModalRuns;
    return OnModal(Form);
  }
  void Balloon(QSystemTrayIcon&, const QString& Title, const QString& Text, int Milliseconds) override {
    Balloons.push_back({Title, Text, Milliseconds});
  }
  QStringList OpenTitles;
  std::deque<QString> NextOpenNames;  // then cancelled
  // Only the title is kept; filters and starting folder are ignored. The certificate command asks
  // twice, first for the certificate and then for the key, so a test queues two names for one
  // command, and a queue that runs dry after the first plays a cancelled key.
  QString OpenFileName(QWidget*, const QString& Title, const QStringList&, const QString&) override {
    OpenTitles << Title;
    if (NextOpenNames.empty()) return {};
    QString Name = NextOpenNames.front();
    NextOpenNames.pop_front();
    return Name;
  }
  QStringList OpenedUrls;
  bool BrowserStarts = true;
  // The address is recorded whether or not the browser is said to start, so a test can check what
  // was tried even when the attempt fails.
  bool OpenUrl(const QString& Url) override {
    OpenedUrls << Url;
    return BrowserStarts;
  }
};

QString Str(const std::string& S) { return QString::fromStdString(S); }

/// What a QR reader makes of the image: zbarimg's raw output, or an error text.
QString DecodeQr(const QImage& Image, const std::filesystem::path& Folder) {
  const QString File = QString::fromStdString((Folder / "qr.png").string());
  // The error texts stand in parentheses and can never equal an address, so a comparison with the
  // expected address fails and prints the cause.
  if (!Image.save(File, "PNG")) return "(not saved)";
  QProcess Reader;
  Reader.start("zbarimg", {"--raw", "-q", File});
  // False both when the program cannot be started and when it is still running after 20 seconds.
  if (!Reader.waitForFinished(20000)) return "(zbarimg did not run)";
  // Trimmed because the reader ends its output with a line break, which the address does not have.
  return QString::fromUtf8(Reader.readAllStandardOutput()).trimmed();
}

/// A page fetched over TLS with curl, trusting `CaFile` (the self-signed certificate) for
/// the name 127.0.0.1; empty when refused.
QString FetchOverTls(uint16_t Port, const std::string& CaFile) {
  QProcess Curl;
  Curl.start("curl", {"-s", "--max-time", "10", "--cacert", QString::fromStdString(CaFile),
                      QString("https://127.0.0.1:%1/").arg(Port)});
  if (!Curl.waitForFinished(20000)) return {};
  return QString::fromUtf8(Curl.readAllStandardOutput());
}

// Both messages are compared whole, so they must match the window's texts letter for letter,
// spelling and capitals included.
const QString RootMessage = "La ruta donde se encuentran los archivos HTML, No es correcta.";
// SwitchOn also depends on this text: it is how a port taken by another program is told from every
// other refusal. The \r is a line break inside the box.
const QString PortMessage = "ERROR: Ocurrio algun error, pueda ser que el puerto que \rusted esta usando este siendo ocupado.";

} // namespace

class TestFrmMain : public QObject {
  Q_OBJECT

  std::unique_ptr<TempDir> Dir;
  // The window holds a reference to these dialogs, so they are declared before it and destroyed
  // after it; the folder, declared first, goes last.
  std::unique_ptr<FakeDialogs> Dlg;
  std::unique_ptr<TfrmMain> W;

  // Ends with a slash because file names are appended to it directly, here and in the window.
  std::string Folder() const { return Dir->Str() + "/"; }
  // The raw text of the file, for tests that must show that nothing at all was written, or that a
  // password is not in it.
  std::string Ini() const { return ReadFile(Dir->Path() / "Tarvelo.ini"); }
  // A new object at each call on the same path the window uses, so tests check what was stored and
  // not what the window remembers.
  TSettingsFile Settings() const { return TSettingsFile(Folder() + "Tarvelo.ini"); }

  // The new window is fully built before the assignment destroys the old one. A test that opens a
  // second window to play the next start therefore calls W.reset() first, so that the old one is
  // gone before the settings are read. A window that is never exposed only gives a warning; the
  // test then goes on to its own checks.
  TfrmMain& Open() {
    W = std::make_unique<TfrmMain>(*Dlg, Folder());
    W->show();
    if (!QTest::qWaitForWindowExposed(W.get())) qWarning("window never exposed");
    return *W;
  }
  /// A root folder with an index page, set through the browse button.
  void UseRoot() {
    // The page the server gives for "/"; several tests look for its text, hola, in the answer.
    Dir->Write("www/index.htm", "<p>hola</p>");
    Dlg->NextFolder = Str(Dir->Str() + "/www");
    // Goes through the button and not SetText, so the folder is also stored in the settings, as a
    // choice by hand would be. NextFolder keeps this value afterwards.
    W->deRaiz->Button->click();
  }
  /// Presses the switch on a free port, and again on another one when a program took that
  /// port between the choice and the press (the box takes no port 0). The port, or 0.
  uint16_t SwitchOn() {
    // FreePort tells only what was free at that moment, so another program can take the port
    // before the press. Ten rounds bound the retries.
    for (int Attempt = 0; Attempt < 10; ++Attempt) {
      const uint16_t Port = testsupport::FreePort();
      W->sePuerto->SetText(QString::number(Port));
      QTest::mouseClick(W->btnSwitch, Qt::LeftButton);
      if (W->ServerSession().Active()) return Port;
      // Any other refusal ends the search at once, with 0 as the result and its message left in
      // place for the test to check. The test for an empty list comes first because back() needs
      // an entry.
      if (Dlg->Messages.empty() || Dlg->Messages.back().Text != PortMessage) return 0;
      // Removes the trace of a lost race, so that a test that later expects no message, or exactly
      // one, is not upset by a retry.
      Dlg->Messages.pop_back();
    }
    return 0;
  }
  // The menu item toggles, so triggering it while the restriction is already on would lift it.
  void Restrict() {
    if (!W->RestrictUsers()) W->Restringirporusuarios1->trigger();
  }
  // click() does nothing on a disabled button, so the restriction must be on before this is
  // called; otherwise no user is added and no message appears. The two boxes are filled directly,
  // without regard to where the focus is.
  void AddUser(const QString& Name, const QString& Password) {
    W->txtUser->setText(Name);
    W->txtPassword->setText(Password);
    W->btnAddUser->click();
  }
  // The names as the table shows them, which can differ from the stored ones: a user typed as "
  // Ana " is shown so until the settings are read again, while the stored name is "ana".
  QStringList Rows() const {
    QStringList Out;
    for (int R = 0; R < W->lvUsuarios->rowCount(); ++R) Out << W->lvUsuarios->item(R, 0)->text();
    return Out;
  }

private slots:
  // Runs before each test and each data row, so every one starts with an empty folder and no
  // settings file.
  void init() {
    Dir = std::make_unique<TempDir>();
    Dlg = std::make_unique<FakeDialogs>();
  }
  // Runs after a failed test too, where a failed check has returned early and may have left the
  // server running. The server is stopped directly, without closing the window, so no question is
  // asked. Then the window goes first, since it uses the dialogs and the folder.
  void cleanup() {
    if (W && W->ServerSession().Active()) W->ServerSession().Servidor().SetActive(false);
    W.reset();
    Dlg.reset();
    Dir.reset();
  }

  // ---- start and looks ----

  void firstStartWithoutSettings() {
    auto& F = Open();
    QCOMPARE(F.deRaiz->Text(), Str(Folder() + "www"));
    QCOMPARE(F.cbListadoDir->currentIndex(), 0);
    QCOMPARE(F.cbTipoUsuario->currentText(), QString("Sin restriciones"));
    QVERIFY(F.chkHistorial->isChecked());
    QVERIFY(F.Historial1->isChecked());
    QCOMPARE(F.lvUsuarios->rowCount(), 0);
    QVERIFY(!F.ServerSession().Active());
    QCOMPARE(F.shLed->BrushColor(), QColor(255, 0, 0));
    QCOMPARE(F.btnSwitch->text(), QString("Activar Servidor"));
    auto S = Settings();
    QCOMPARE(Str(S.ReadString("httpservercfg", "rootpath", "?")), Str(Folder() + "www"));
    QCOMPARE(Str(S.ReadString("httpservercfg", "listardir", "?")), QString("0"));
    QCOMPARE(Str(S.ReadString("httpservercfg", "usarusers", "?")), QString("0"));
    // The default "?" coming back shows that the key is not in the file: the start writes the
    // root, the listing and the user restriction, but the history choice is only written when the
    // window closes or the session is saved.
    QCOMPARE(Str(S.ReadString("httpservercfg", "historial", "?")), QString("?"));
    QVERIFY(Dlg->Messages.empty());
    QCOMPARE(F.windowTitle(), QString("Tarvelo v1.2"));
    QCOMPARE(F.centralWidget()->width(), 454);
    // The status bar lies outside the central widget, so its height is added to reach the full
    // 447.
    QCOMPARE(F.centralWidget()->height() + F.StatusBar1->height(), 447);
    QVERIFY(F.lblDireccion->text().isEmpty());
    QVERIFY(!(F.windowFlags() & Qt::WindowMaximizeButtonHint));
    // Equal smallest and largest sizes mean that the window cannot be resized.
    QCOMPARE(F.minimumSize(), F.maximumSize());
  }

  // Starts from values in the odd forms the file may hold. The blanks around the root folder are
  // dropped, "0x10" reads as a number other than zero and so switches the listing on, and the
  // restriction comes from a plain stored bool.
  void storedChoicesApplied() {
    {
      // The inner block ends this object before the window opens the same file.
      TSettingsFile S(Folder() + "Tarvelo.ini");
      S.WriteString("httpservercfg", "rootpath", "  /srv/paginas  ");
      S.WriteString("httpservercfg", "listardir", "0x10");
      S.WriteBool("httpservercfg", "usarusers", true);
      S.WriteString("httpservercfg", "historial", "word");
      // The count says two users but only the first is stored, so the second row appears with an
      // empty name: the count decides how many rows there are.
      S.WriteInteger("httpservercfg", "nrousers", 2);
      S.WriteString("httpservercfg", "user1", "ana");
      S.WriteString("httpservercfg", "pass1", "clara");
    }
    auto& F = Open();
    QCOMPARE(F.deRaiz->Text(), QString("/srv/paginas"));
    QCOMPARE(F.cbListadoDir->currentIndex(), 1);
    QVERIFY(F.ListDirectories());
    QVERIFY(F.Listardirectorio1->isChecked());
    QCOMPARE(F.cbTipoUsuario->currentIndex(), 1);
    QVERIFY(F.RestrictUsers());
    QVERIFY(F.chkHistorial->isChecked());  // a word reads as the default
    QCOMPARE(Rows(), QStringList({"ana", ""}));
    // One row has a password and the other has none, yet their cells are the same, so the table
    // does not give away which users have one.
    QCOMPARE(F.lvUsuarios->item(0, 1)->text(), F.lvUsuarios->item(1, 1)->text());
    QVERIFY(!F.lvUsuarios->item(0, 1)->text().contains("clara"));
  }

  // Each place is x, y, width and height measured in the central widget, even for controls that
  // sit inside a panel. The row's name is the control's object name, so a failure says which
  // control moved. Text stays empty for controls that controlPlaces does not read a text from,
  // such as frames and line edits.
  void controlPlaces_data() {
    QTest::addColumn<QString>("Name");
    QTest::addColumn<QRect>("Place");
    QTest::addColumn<QString>("Text");
    QTest::addColumn<bool>("Enabled");
    auto Row = [](const char* N, QRect R, const char* T, bool E) { QTest::newRow(N) << QString(N) << R << QString::fromUtf8(T) << E; };
    Row("Bevel4", {0, 0, 454, 4}, "", true);
    Row("Panel1", {0, 4, 454, 236}, "", true);
    Row("RxLabel1", {11, 9, 83, 13}, "Carpeta Raiz :", true);
    Row("deRaiz", {98, 6, 347, 21}, "", true);
    Row("RxLabel6", {11, 35, 106, 13}, "Listar Directorio :", true);
    Row("cbListadoDir", {120, 31, 173, 21}, "No, listar archivos ni directorios", true);
    Row("RxLabel2", {11, 60, 106, 13}, "Tipo de Usuario :", true);
    Row("cbTipoUsuario", {120, 56, 173, 21}, "Sin restriciones", true);
    Row("RxLabel3", {11, 83, 106, 13}, "Puerto :", true);
    Row("sePuerto", {120, 81, 80, 22}, "80", true);
    Row("shLed", {297, 30, 150, 31}, "", true);
    Row("btnSwitch", {300, 33, 144, 25}, "Activar Servidor", true);
    Row("Bevel3", {-1, 108, 444, 3}, "", true);
    Row("RxLabel4", {4, 117, 34, 13}, "User :", true);
    Row("txtUser", {42, 114, 91, 20}, "", false);
    Row("RxLabel5", {144, 117, 59, 13}, "Password :", true);
    Row("txtPassword", {206, 114, 91, 19}, "", false);
    Row("btnAddUser", {309, 112, 136, 24}, "Agregar Usuario", false);
    Row("lvUsuarios", {7, 140, 409, 91}, "", false);
    Row("btnDelUser", {419, 140, 26, 24}, "", false);
    Row("btnAcercaDe", {419, 207, 26, 24}, "", true);
    Row("Bevel1", {0, 240, 454, 4}, "", true);
    Row("chkHistorial", {4, 244, 16, 17}, "", true);
    Row("lblHistorial", {20, 246, 43, 13}, " Historial", true);
    Row("txtLog", {5, 261, 445, 162}, "", true);
  }
  // Compares one control with its row. Wider fonts may move or widen a few controls, so for those
  // the permitted difference is checked first and then taken out of Actual; the one comparison
  // with Place further down then covers everything that must not change.
  void controlPlaces() {
    QFETCH(QString, Name);
    QFETCH(QRect, Place);
    QFETCH(QString, Text);
    QFETCH(bool, Enabled);
    auto& F = Open();
    auto* C = F.findChild<QWidget*>(Name);
    QVERIFY(C);
    // Position by mapping and size from the control itself, because geometry() would be relative
    // to the control's parent and not to the central widget.
    QRect Actual(C->mapTo(F.centralWidget(), QPoint(0, 0)), C->size());
    if (Name == "lblHistorial" && Actual.width() > Place.width()) Actual.setWidth(Place.width());  // may grow to fit its font
    // Where the desktop's font is wider than the original one, these fit their texts
    // (controlsFitTheirTexts); what fitting never changes stays.
    if (QStringList({"cbListadoDir", "cbTipoUsuario", "txtUser"}).contains(Name)) {
      QVERIFY(Actual.width() >= Place.width());
      Actual.setWidth(Place.width());
    } else if ((Name == "shLed" || Name == "btnSwitch") && Actual.y() != Place.y()) {
      // The lamp and the button inside it move down together: 30 becomes 77 and 33 becomes 80,
      // which puts them level with the port box at 81 and keeps the button 3 pixels inside the
      // lamp.
      QCOMPARE(Actual.y(), Place.y() + 47);  // beside the port box
      Actual.moveTop(Place.y());
    } else if (Name == "RxLabel5" || Name == "txtPassword") {
      // What the user box gained over its 91 pixels pushes the password label and box to the
      // right, and the password box gives up the same amount. With 40 more, the box starts at 246
      // and is 51 wide, so its right edge stays at 297, short of the button at 309.
      const int Grow = F.txtUser->width() - 91;
      QCOMPARE(Actual.x(), Place.x() + Grow);
      Actual.moveLeft(Place.x());
      if (Name == "txtPassword") Actual.setWidth(Actual.width() + Grow);
    }
    QCOMPARE(Actual, Place);
    QCOMPARE(C->isEnabled(), Enabled);
    QString Shown;
    if (auto* L = qobject_cast<QLabel*>(C)) Shown = L->text();
    else if (auto* B = qobject_cast<QAbstractButton*>(C)) Shown = B->text();
    else if (auto* Box = qobject_cast<QComboBox*>(C)) Shown = Box->currentText();
    else if (auto* Spin = qobject_cast<QSpinBox*>(C)) Shown = Spin->text();
    QCOMPARE(Shown, Text);
    if (Name.startsWith("RxLabel")) QVERIFY(qobject_cast<QLabel*>(C)->alignment() & Qt::AlignRight);
  }

  // Measures texts with each control's own font, so the test holds on desktops whose font is wider
  // than the one the places in controlPlaces_data were drawn for.
  void controlsFitTheirTexts() {
    auto& F = Open();
    for (QComboBox* Box : {F.cbListadoDir, F.cbTipoUsuario}) {
      for (int I = 0; I < Box->count(); ++I)
        QVERIFY2(Box->width() >= QFontMetrics(Box->font()).horizontalAdvance(Box->itemText(I)) + 20,
                 qPrintable(Box->itemText(I)));
      QVERIFY(Box->width() >= Box->sizeHint().width());
    }
    QCOMPARE(F.cbListadoDir->itemText(0), QString("No, listar archivos ni directorios"));
    // The user box shows 16 of its widest characters in the space inside its frame.
    F.cbTipoUsuario->setCurrentIndex(1);
    // Choosing an entry from code does not emit activated, so the handler is called by hand to
    // enable the user boxes.
    F.cbTipoUsuarioChange();
    // Sixteen is the box's maximum length, so this is the widest name that can be typed there.
    const QString Name(16, QLatin1Char('W'));
    F.txtUser->setText(Name);
    QVERIFY(F.txtUser->width() >= QFontMetrics(F.txtUser->font()).horizontalAdvance(Name));
    // With all of it in view, nothing scrolls: the cursor moves by the text's whole advance.
    F.txtUser->end(false);
    // The cursor's place at the end less its place at the start gives the visible length of the
    // text. Had the text scrolled to show its end, the difference would come out smaller than the
    // full advance.
    const QRect End = F.txtUser->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    F.txtUser->home(false);
    const QRect Home = F.txtUser->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    QCOMPARE(End.x() - Home.x(), QFontMetrics(F.txtUser->font()).horizontalAdvance(Name));
    QVERIFY(End.center().x() < F.txtUser->width() - 2);  // the rectangle reaches beyond the cursor
    // Nothing overlaps: the combos end before the switch's lamp or above it, the row of the
    // user boxes before "Agregar Usuario".
    auto Box = [&](QWidget* W) { return QRect(W->mapTo(F.centralWidget(), QPoint(0, 0)), W->size()); };
    // Places are compared in the central widget's coordinates because the controls have different
    // parents. The explicit list type is needed because the controls are of different classes.
    for (QWidget* A : std::initializer_list<QWidget*>{F.cbListadoDir, F.cbTipoUsuario, F.sePuerto})
      QVERIFY2(!Box(A).intersects(Box(F.shLed)), qPrintable(A->objectName()));
    QVERIFY(!Box(F.txtUser).intersects(Box(F.RxLabel5)));
    QVERIFY(!Box(F.txtPassword).intersects(Box(F.btnAddUser)));
    QVERIFY(Box(F.shLed).bottom() < Box(F.Bevel3).top());
    QVERIFY(Box(F.shLed).contains(Box(F.btnSwitch)));
  }

  void controlSettings() {
    auto& F = Open();
    QCOMPARE(F.cbListadoDir->count(), 2);
    QCOMPARE(F.cbListadoDir->itemText(1), QString("Si, listar archivos y directorios"));
    QCOMPARE(F.cbTipoUsuario->itemText(1), QString("Restringido por usuarios"));
    QVERIFY(!F.cbListadoDir->isEditable());
    QVERIFY(!(F.cbListadoDir->focusPolicy() & Qt::TabFocus));
    QVERIFY(!(F.cbTipoUsuario->focusPolicy() & Qt::TabFocus));
    QVERIFY(!(F.deRaiz->Edit->focusPolicy() & Qt::TabFocus));
    QCOMPARE(F.sePuerto->minimum(), 1);
    QCOMPARE(F.sePuerto->maximum(), 65535);
    QCOMPARE(F.btnSwitch->focusPolicy(), Qt::NoFocus);
    QVERIFY(F.btnSwitch->font().bold());
    for (QAbstractButton* B : {static_cast<QAbstractButton*>(F.btnSwitch), static_cast<QAbstractButton*>(F.btnAddUser),
                               static_cast<QAbstractButton*>(F.btnDelUser), static_cast<QAbstractButton*>(F.btnAcercaDe)})
      QVERIFY2(!B->icon().pixmap(16, 16).isNull(), qPrintable(B->objectName()));
    QCOMPARE(F.txtUser->maxLength(), 16);
    QCOMPARE(F.txtPassword->maxLength(), 16);
    QCOMPARE(F.txtPassword->echoMode(), QLineEdit::Password);
    QVERIFY(F.btnAddUser->isFlat());
    QCOMPARE(F.btnAddUser->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(F.btnAcercaDe->toolTip(), QString("Acerca de"));
    QVERIFY(!F.btnDelUser->icon().isNull() && F.btnDelUser->text().isEmpty());
    QCOMPARE(F.lvUsuarios->columnCount(), 3);  // the third: each user's rights
    QCOMPARE(F.lvUsuarios->horizontalHeaderItem(0)->text(), QString("Usuario"));
    QCOMPARE(F.lvUsuarios->horizontalHeaderItem(1)->text(), QString("Password"));
    QCOMPARE(F.lvUsuarios->columnWidth(0), 170);
    QCOMPARE(F.lvUsuarios->columnWidth(1), 170);
    QVERIFY(!F.lvUsuarios->horizontalHeader()->sectionsClickable());
    QCOMPARE(F.lvUsuarios->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(F.txtLog->isReadOnly());
    QCOMPARE(F.txtLog->palette().color(QPalette::Base), QColor(0x38, 0x38, 0x38));
    QCOMPARE(F.txtLog->palette().color(QPalette::Text), QColor(0xDB, 0xDB, 0xDB));
    QCOMPARE(F.txtLog->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(F.txtLog->viewport()->geometry().left(), 10);
    QCOMPARE(F.txtLog->width() - F.txtLog->viewport()->geometry().right() - 1 -
                 F.txtLog->verticalScrollBar()->width(), 10);
    QCOMPARE(F.Edit1->maxLength(), 1);
    QCOMPARE(F.Edit1->x(), -1000);
    QCOMPARE(F.Edit1->contextMenuPolicy(), Qt::NoContextMenu);
  }

  void menus_data() {
    QTest::addColumn<QString>("Name");
    QTest::addColumn<QString>("Caption");
    QTest::addColumn<QString>("Text");  // with its mnemonic
    QTest::addColumn<QKeySequence>("Shortcut");
    QTest::addColumn<bool>("Picture");
    QTest::newRow("Listardirectorio1") << "Listardirectorio1" << "Listar directorio" << "&Listar directorio" << QKeySequence() << false;
    QTest::newRow("Restringirporusuarios1") << "Restringirporusuarios1" << "Restringir por usuarios" << "&Restringir por usuarios" << QKeySequence() << false;
    QTest::newRow("Permitirsubirarchivos1") << "Permitirsubirarchivos1" << "Permitir subir archivos" << "&Permitir subir archivos" << QKeySequence() << false;
    QTest::newRow("Servirarchivosocultos1") << "Servirarchivosocultos1" << "Servir archivos ocultos" << "Servir archivos &ocultos" << QKeySequence() << false;
    QTest::newRow("Permitirmodificararchivos1") << "Permitirmodificararchivos1" << "Permitir modificar archivos" << "Permitir &modificar archivos" << QKeySequence() << false;
    QTest::newRow("Anunciarenlared1") << "Anunciarenlared1" << "Anunciar en la red" << "&Anunciar en la red" << QKeySequence() << false;
    QTest::newRow("Historial1") << "Historial1" << "Historial" << "&Historial" << QKeySequence() << false;
    QTest::newRow("UsarHttps1") << "UsarHttps1" << "Usar HTTPS" << "&Usar HTTPS" << QKeySequence() << false;
    QTest::newRow("Certificado1") << "Certificado1" << "Certificado..." << "&Certificado..." << QKeySequence() << false;
    QTest::newRow("Salir1") << "Salir1" << "Salir" << "&Salir" << QKeySequence("Ctrl+S") << true;
    QTest::newRow("Contenido1") << "Contenido1" << "Contenido" << "&Contenido" << QKeySequence() << true;
    QTest::newRow("Acercade1") << "Acercade1" << "Acerca de..." << "&Acerca de..." << QKeySequence() << false;
    QTest::newRow("LimpiarHistorial1") << "LimpiarHistorial1" << "Limpiar Historial" << "&Limpiar Historial" << QKeySequence("Ctrl+L") << true;
    QTest::newRow("GuardarHistorial1") << "GuardarHistorial1" << "Guardar Historial" << "&Guardar Historial" << QKeySequence("Ctrl+S") << true;
  }
  void menus() {
    QFETCH(QString, Name);
    QFETCH(QString, Caption);
    QFETCH(QString, Text);
    QFETCH(QKeySequence, Shortcut);
    QFETCH(bool, Picture);
    auto& F = Open();
    auto* A = F.findChild<QAction*>(Name);
    QVERIFY(A);
    QCOMPARE(A->text(), Text);
    QCOMPARE(QString(A->text()).remove('&'), Caption);  // the caption shown stays as it stands
    QCOMPARE(A->shortcut(), Shortcut);
    QCOMPARE(!A->icon().pixmap(16, 16).isNull(), Picture);
  }

  // Two items of one menu with the same letter would make the key ambiguous. Menus are checked one
  // at a time, since the same letter may well serve in different menus.
  void mnemonicsAreDistinctPerMenu() {
    auto& F = Open();
    auto Letters = [](const QList<QAction*>& Actions) {
      QStringList Out;
      for (QAction* A : Actions) {
        if (A->isSeparator()) continue;
        // Gives Alt+S for "&Salir" and an empty sequence for a text without a marked letter.
        const QKeySequence Key = QKeySequence::mnemonic(A->text());
        // Returns a single entry naming the item, which the check below recognises by its first
        // word and prints.
        if (Key.isEmpty()) return QStringList{"none in " + A->objectName()};
        Out << Key.toString();
      }
      return Out;
    };
    QCOMPARE(F.Archivo1->title(), QString("&Archivo"));
    QCOMPARE(F.ayuda1->title(), QString("A&yuda"));
    for (const QList<QAction*>& Menu : {F.MainMenu1->actions(), F.Archivo1->actions(), F.ayuda1->actions(),
                                        F.pmMenu01->actions(), F.pmDireccion->actions()}) {
      QStringList Keys = Letters(Menu);
      // removeDuplicates returns how many entries it took out, so 0 means that all letters differ;
      // "&Salir" beside "&Subir" would give 1. The test for an empty list comes before first(),
      // which needs an entry.
      QVERIFY2(Keys.removeDuplicates() == 0 && !Keys.isEmpty() && !Keys.first().startsWith("none"),
               qPrintable(Keys.join('|')));
    }
  }

  void altOpensTheMenusAndLettersChooseItems() {
    auto& F = Open();
    F.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&F));
    QTest::keyClick(&F, Qt::Key_A, Qt::AltModifier);
    QTRY_VERIFY(F.Archivo1->isVisible());
    QVERIFY(!F.ayuda1->isVisible());
    // A letter inside the open menu chooses its item.
    QTest::keyClick(F.Archivo1, Qt::Key_L);
    QTRY_VERIFY(!F.Archivo1->isVisible());
    QVERIFY(F.ListDirectories());
    QTest::keyClick(&F, Qt::Key_A, Qt::AltModifier);
    QTRY_VERIFY(F.Archivo1->isVisible());
    QTest::keyClick(F.Archivo1, Qt::Key_P);
    QTRY_VERIFY(F.ServerState().Serving()->AllowUploads);
    QTest::keyClick(&F, Qt::Key_Y, Qt::AltModifier);
    QTRY_VERIFY(F.ayuda1->isVisible());
    QTest::keyClick(F.ayuda1, Qt::Key_Escape);
    QTRY_VERIFY(!F.ayuda1->isVisible());
    QVERIFY(Dlg->Messages.empty());
  }

  // Return and the keypad's Enter are different key codes, so each adds a user of its own. After
  // each one the password box is empty and the focus is back in the user box, ready for the next
  // name.
  void enterInThePasswordBoxAddsTheUser() {
    auto& F = Open();
    F.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&F));
    Restrict();
    for (Qt::Key Key : {Qt::Key_Return, Qt::Key_Enter}) {
      const QString Name = Key == Qt::Key_Return ? "ana" : "beto";
      QTest::keyClicks(F.txtUser, Name);
      F.txtPassword->setFocus();
      QTest::keyClicks(F.txtPassword, "clave");
      QTest::keyClick(F.txtPassword, Key);
      QCOMPARE(Rows().last(), Name);
      QVERIFY(F.txtPassword->text().isEmpty());
      QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(F.txtUser));
    }
    QCOMPARE(Settings().ReadInteger("httpservercfg", "nrousers", -1), 2);
    QVERIFY(F.Users().CheckUser("beto", "clave"));
    // An existing name gets the button's message, once.
    QTest::keyClicks(F.txtUser, "ANA");
    F.txtPassword->setFocus();
    QTest::keyClicks(F.txtPassword, "x");
    QTest::keyClick(F.txtPassword, Qt::Key_Return);
    // Exactly one message shows that Enter reaches a single handler; a box and a default button
    // both answering the key would report twice.
    QCOMPARE(Dlg->Messages.size(), size_t(1));
    QCOMPARE(Dlg->Messages[0].Text, QString("Usuario ingresado ya existe."));
    QCOMPARE(Rows().size(), 2);
  }

  // Walks the window with Tab, checks which controls are reached, and then compares pictures of
  // each one with and without the focus, so that a person without a mouse can always see where
  // they are.
  void everyTabStopShowsTheFocus() {
    auto& F = Open();
    F.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&F));
    Restrict();  // every control of the user table can take the focus
    F.Edit1->setFocus();
    QList<QWidget*> Stops;
    // Stops at the first control seen before, which closes the circle; 20 rounds are only the
    // limit should that never happen.
    for (int I = 0; I < 20; ++I) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* Now = QApplication::focusWidget();
      QVERIFY(Now);
      if (Stops.contains(Now)) break;
      Stops << Now;
    }
    QStringList Names;
    for (QWidget* S : Stops) Names << S->objectName();
    // Sorted because the test is about which controls Tab reaches, not about their order.
    Names.sort();
    QCOMPARE(Names, QStringList({"chkHistorial", "lvUsuarios", "sePuerto", "txtPassword", "txtUser"}));

    // The frame of each stop changes when it takes the focus.
    for (QWidget* Stop : Stops) {
      // The focus goes to the box outside the visible area first, so the first picture shows the
      // control without it, even if the previous round left it there.
      F.Edit1->setFocus();
      const QImage Off = Stop->grab().toImage();
      Stop->setFocus();
      QCOMPARE(QApplication::focusWidget(), Stop);
      const QImage On = Stop->grab().toImage();
      int Ring = 0, Changed = 0;
      for (int X = 0; X < On.width(); ++X)
        for (int Y = 0; Y < On.height(); ++Y) {
          // Skips every pixel that is not on the outermost edge, so a blinking cursor or a
          // selection inside cannot pass for a focus frame.
          if (X != 0 && Y != 0 && X != On.width() - 1 && Y != On.height() - 1) continue;
          ++Ring;
          Changed += On.pixel(X, Y) != Off.pixel(X, Y);
        }
      // More than half of the edge must change. A box of 91 by 20 pixels has 2 * 91 + 2 * 20 - 4 =
      // 218 edge pixels, so at least 110 have to differ.
      QVERIFY2(Changed * 2 > Ring, qPrintable(QString("%1: %2 of %3 frame pixels change")
                                                   .arg(Stop->objectName()).arg(Changed).arg(Ring)));
    }
  }

  void tabGoesThroughTheUserTableOnce() {
    auto& F = Open();
    F.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&F));
    Restrict();
    for (const char* Name : {"ana", "beto", "carla"}) AddUser(Name, "clave");
    F.lvUsuarios->selectRow(0);
    // Every control that Tab may reach: enabled, shown and taking the focus by Tab.
    QStringList Expected;
    for (QWidget* C : F.findChildren<QWidget*>())
      if ((C->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && C->isEnabled() && C->isVisibleTo(&F) &&
          !C->focusProxy() && !C->objectName().isEmpty() && C->window() == &F)
        Expected << C->objectName();
    Expected.sort();
    F.txtUser->setFocus();
    QStringList Walk{"txtUser"};
    const int Row = F.lvUsuarios->currentRow();
    for (int I = 0; I < 40; ++I) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* Now = QApplication::focusWidget();
      QVERIFY(Now);
      if (Now == F.txtUser) break;
      QVERIFY2(!Walk.contains(Now->objectName()),
               qPrintable(QString("%1 reached twice: %2").arg(Now->objectName(), Walk.join(" > "))));
      Walk << Now->objectName();
    }
    QCOMPARE(QApplication::focusWidget(), F.txtUser);
    QCOMPARE(F.lvUsuarios->currentRow(), Row);  // passing through does not move the chosen row
    QStringList Reached = Walk;
    Reached.sort();
    QCOMPARE(Reached, Expected);
    QVERIFY2(Walk.contains("sePuerto") && Walk.contains("chkHistorial"), qPrintable(Walk.join(" > ")));
    // Shift+Tab walks the same cycle backwards.
    QStringList Back{"txtUser"};
    for (int I = 0; I < 40; ++I) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
      if (QApplication::focusWidget() == F.txtUser) break;
      Back << QApplication::focusWidget()->objectName();
    }
    std::reverse(Back.begin() + 1, Back.end());
    QCOMPARE(Back, Walk);
  }

  void disabledBoxesLookDisabled_data() {
    QTest::addColumn<bool>("Dark");
    QTest::newRow("default") << false;
    QTest::newRow("dark desktop") << true;
  }
  void disabledBoxesLookDisabled() {
    QFETCH(bool, Dark);
    const QPalette Before = QApplication::palette();
    auto Restore = qScopeGuard([&] { QApplication::setPalette(Before); });
    if (Dark) {
      QPalette P = Before;
      for (auto Group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        P.setColor(Group, QPalette::Window, QColor(0x2d, 0x2d, 0x2d));
        P.setColor(Group, QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
        P.setColor(Group, QPalette::Button, QColor(0x3c, 0x3c, 0x3c));
        P.setColor(Group, QPalette::Text, QColor(0xe0, 0xe0, 0xe0));
        P.setColor(Group, QPalette::WindowText, QColor(0xe0, 0xe0, 0xe0));
      }
      QApplication::setPalette(P);
    }
    const QColor Face = QApplication::palette().color(QPalette::Active, QPalette::Button);
    const QColor Base = QApplication::palette().color(QPalette::Active, QPalette::Base);
    auto& F = Open();
    // The colour drawn inside the box, away from its frame and text.
    auto Inside = [](QWidget* Box) {
      const QImage Shot = Box->grab().toImage();
      return QColor(Shot.pixel(Shot.width() - 8, Shot.height() / 2));
    };
    QWidget* Table = F.lvUsuarios->viewport();
    for (QWidget* Box : {static_cast<QWidget*>(F.txtUser), static_cast<QWidget*>(F.txtPassword), Table}) {
      QVERIFY(!Box->isEnabled());
      QVERIFY2(Inside(Box) == Face, qPrintable(QString("%1 disabled: %2, button face %3")
                                                   .arg(Box->objectName(), Inside(Box).name(), Face.name())));
    }
    Restrict();
    for (QWidget* Box : {static_cast<QWidget*>(F.txtUser), static_cast<QWidget*>(F.txtPassword), Table}) {
      QVERIFY(Box->isEnabled());
      QVERIFY2(Inside(Box) == Base, qPrintable(QString("%1 enabled: %2, base %3")
                                                   .arg(Box->objectName(), Inside(Box).name(), Base.name())));
    }
  }

  void userTableShowsFourUsers() {
    auto& F = Open();
    Restrict();
    for (const char* Name : {"ana", "beto", "carla", "dario", "elena", "fabio"}) AddUser(Name, "clave");
    QTableWidget* T = F.lvUsuarios;
    const int Row = T->rowHeight(0);
    const int Text = T->fontMetrics().height();
    QVERIFY2(Row >= Text, qPrintable(QString("row %1 px, text %2 px").arg(Row).arg(Text)));
    const int Visible = T->viewport()->height() / Row;
    QVERIFY2(Visible >= 4, qPrintable(QString("%1 rows of %2 px in %3 px").arg(Visible).arg(Row).arg(T->viewport()->height())));
    // The cell inside the grid lines still holds a whole line of text.
    const int Cell = T->visualRect(T->model()->index(0, 0)).height();
    QVERIFY2(Cell >= Text, qPrintable(QString("cell %1 px, text %2 px").arg(Cell).arg(Text)));
  }

  void menuOrder() {
    auto& F = Open();
    auto Names = [](QMenu* M) {
      QStringList Out;
      for (QAction* A : M->actions()) Out << (A->isSeparator() ? "-" : A->objectName());
      return Out;
    };
    QCOMPARE(F.Archivo1->title().remove('&'), QString("Archivo"));
    QCOMPARE(F.ayuda1->title().remove('&'), QString("Ayuda"));
    QCOMPARE(Names(F.Archivo1), QStringList({"Listardirectorio1", "Restringirporusuarios1", "Permitirsubirarchivos1",
                                              "Servirarchivosocultos1", "Permitirmodificararchivos1", "Anunciarenlared1", "-", "Historial1", "-",
                                              "UsarHttps1", "Certificado1", "-", "CompartirEnlace1",
                                              "EnlacesCompartidos1", "-", "IniciarConSesion1", "-", "Salir1"}));
    QCOMPARE(Names(F.pmDireccion), QStringList({"CopiarDireccion1", "AbrirDireccion1", "MostrarQr1", "CopiarHuella1"}));
    QCOMPARE(Names(F.ayuda1), QStringList({"Contenido1", "-", "Acercade1"}));
    QCOMPARE(Names(F.pmMenu01), QStringList({"LimpiarHistorial1", "-", "GuardarHistorial1"}));
    QVERIFY(F.pmVacio->actions().isEmpty());
    QCOMPARE(F.txtLog->contextMenuPolicy(), Qt::CustomContextMenu);
  }

  // The item is there but has no effect: the raw settings text is compared before and after, so
  // even a rewrite with other values would show.
  void contenidoDoesNothing() {
    auto& F = Open();
    std::string Before = Ini();
    F.Contenido1->trigger();
    QVERIFY(Dlg->Messages.empty());
    QCOMPARE(Dlg->ModalRuns, 0);
    QCOMPARE(Ini(), Before);
    QVERIFY(F.isVisible());
  }

  // ---- keyboard and focus ----

  void ctrlSRunsSalirWhereverTheFocusIs_data() {
    QTest::addColumn<QString>("Focus");
    QTest::newRow("Edit1") << "Edit1";
    QTest::newRow("txtUser") << "txtUser";
    QTest::newRow("cbListadoDir") << "cbListadoDir";
    QTest::newRow("txtLog") << "txtLog";
  }
  // Ctrl+S belongs to two menu items, and the one that quits must win from each place the focus
  // can be. The text of the history never holds the focus itself, so in that row the key goes to
  // whichever control took it over.
  void ctrlSRunsSalirWhereverTheFocusIs() {
    QFETCH(QString, Focus);
    auto& F = Open();
    Restrict();  // so that txtUser can hold the focus
    F.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&F));
    auto* Target = F.findChild<QWidget*>(Focus);
    Target->setFocus();
    // Set up before the key is sent, since a spy only counts signals emitted after it was made.
    QSignalSpy Closed(&F, &TfrmMain::Closed);
    // The key goes to the control that really has the focus, or to the window itself when none
    // has.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &F, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(Closed.count(), 1);
    QVERIFY(!F.isVisible());
    QVERIFY(Dlg->SaveDialogs.empty());  // never the history's "Guardar Historial"
  }

  // The history menu shows Ctrl+L beside its item, but the key must not clear the history by
  // accident: the one line stays after the key was pressed from either place.
  void ctrlLFromTheKeyboardDoesNothing() {
    auto& F = Open();
    F.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&F));
    F.History().Append("linea");
    F.RefreshHistory();
    for (QWidget* Target : {static_cast<QWidget*>(F.Edit1), static_cast<QWidget*>(F.txtLog)}) {
      Target->setFocus();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_L, Qt::ControlModifier);
      QCOMPARE(F.History().Lines().size(), size_t(1));
    }
    F.LimpiarHistorial1->trigger();  // chosen with the mouse it works
    QVERIFY(F.History().Lines().empty());
  }

  // A click and a direct request for the focus are two separate ways in, and both must end with
  // the focus in Edit1.
  void historyBoxNeverKeepsTheFocus() {
    auto& F = Open();
    F.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&F));
    QTest::mouseClick(F.txtLog->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
    QCOMPARE(QApplication::focusWidget(), F.Edit1);
    F.txtLog->setFocus();
    QCOMPARE(QApplication::focusWidget(), F.Edit1);
  }

  void listingChoiceMovesFocusAndWrites() {
    auto& F = Open();
    // Without the user restriction the box is disabled, and a disabled control cannot take the
    // focus that this test wants to see moved away.
    F.txtUser->setEnabled(true);
    F.txtUser->setFocus();
    F.Listardirectorio1->trigger();
    QCOMPARE(F.cbListadoDir->currentIndex(), 1);
    QVERIFY(F.ListDirectories());
    QVERIFY(F.Listardirectorio1->isChecked());
    // The default is the opposite of the expected value, so only a value really stored can pass;
    // the later read turns the default round for the same reason.
    QVERIFY(Settings().ReadBool("httpservercfg", "listardir", false));
    // This test does not activate the window, so the platform may report no focus at all.
    QVERIFY(F.Edit1->hasFocus() || QApplication::focusWidget() == nullptr);
    F.Listardirectorio1->trigger();
    QVERIFY(!F.ListDirectories());
    QVERIFY(!F.Listardirectorio1->isChecked());
    QVERIFY(!Settings().ReadBool("httpservercfg", "listardir", true));
  }

  // The folder can be changed with the button only. Typing, and Backspace at both ends of the
  // text, leave it alone; the second Backspace follows End because at the start there would be
  // nothing before the cursor to remove.
  void rootFolderBoxTakesNoTyping() {
    auto& F = Open();
    F.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&F));
    QString Before = F.deRaiz->Text();
    F.deRaiz->Edit->setFocus();
    QTest::keyClicks(F.deRaiz->Edit, "abc");
    QTest::keyClick(F.deRaiz->Edit, Qt::Key_Backspace);
    QTest::keyClick(F.deRaiz->Edit, Qt::Key_End);
    QTest::keyClick(F.deRaiz->Edit, Qt::Key_Backspace);
    QCOMPARE(F.deRaiz->Text(), Before);
    Dlg->NextFolder.clear();  // cancelled browse
    F.deRaiz->Button->click();
    QCOMPARE(F.deRaiz->Text(), Before);
    // The folder is not created: the choice is shown and stored as given, and whether it exists is
    // only checked when the server is switched on.
    Dlg->NextFolder = Str(Dir->Str() + "/otra carpeta");
    F.deRaiz->Button->click();
    QCOMPARE(Dlg->Browsed.last(), QString("Directorio Raiz que sera usado por el servidor HTTP"));
    QCOMPARE(F.deRaiz->Text(), Dlg->NextFolder);
    QCOMPARE(Str(Settings().ReadString("httpservercfg", "rootpath", "")), Dlg->NextFolder);
  }

  // A path the settings file could not give back whole is refused when it is chosen, before it is
  // shown or stored, so that the next start cannot come up with a shortened path. The path of
  // exactly the limit is accepted and followed through to a second window.
  void longRootFolderRefusedWhenChosen() {
    auto& F = Open();
    const QString Before = F.deRaiz->Text();
    const std::string StoredBefore = Ini();
    // What the settings file gives back whole, and one byte more; an accent takes two bytes.
    const QString Fits = Str(Dir->Str() + "/") + QString(2047 - int(Dir->Str().size()) - 1, 'a');
    // One letter a fewer and a two-byte accented letter added. With a temporary path of 20 bytes,
    // Fits has 20 + 1 + 2026 = 2047 bytes and Over has 20 + 1 + 2025 + 2 = 2048, though both have
    // the same number of characters. The limit therefore counts bytes.
    const QString Over = Str(Dir->Str() + "/") + QString(2047 - int(Dir->Str().size()) - 2, 'a') + QString::fromUtf8("ñ");
    QCOMPARE(Fits.toUtf8().size(), 2047);
    QCOMPARE(Over.toUtf8().size(), 2048);
    Dlg->NextFolder = Over;
    F.deRaiz->Button->click();
    QCOMPARE(F.deRaiz->Text(), Before);
    QCOMPARE(Ini(), StoredBefore);  // nothing stored
    QCOMPARE(Dlg->Messages.size(), size_t(1));
    QCOMPARE(Dlg->Messages[0].Icon, TMsgIcon::Warning);
    QCOMPARE(Dlg->Messages[0].Text,
             QString::fromUtf8("La carpeta elegida no se guardó: su ruta ocupa 2048 bytes y la configuración guarda "
                               "como máximo 2047.\rElija una carpeta con una ruta más corta."));

    Dlg->NextFolder = Fits;
    F.deRaiz->Button->click();
    QCOMPARE(F.deRaiz->Text(), Fits);
    QCOMPARE(Dlg->Messages.size(), size_t(1));
    // The first window has to be gone before the next one reads the file, as at a real restart.
    W.reset();
    QCOMPARE(Open().deRaiz->Text(), Fits);  // read back whole at the next start
  }

  // A value of 2201 bytes put in the file by hand comes back as its first 2047, the slash and 2046
  // letters, and the start says nothing about it. Only choosing such a path in the window gives
  // the refusal tested above.
  void longValueAlreadyStoredIsReadCutAtWhatTheFileGivesBack() {
    Dir->Write("Tarvelo.ini", "[httpservercfg]\r\nrootpath=/" + std::string(2200, 'b') + "\r\n");
    auto& F = Open();
    QCOMPARE(F.deRaiz->Text(), "/" + QString(2046, 'b'));
    QVERIFY(Dlg->Messages.empty());
  }

  void longCertificatePathRefusedWhenChosen_data() {
    QTest::addColumn<bool>("LongKey");
    QTest::newRow("certificate") << false;
    QTest::newRow("key") << true;
  }
  // One of the two paths is too long and the other short, so each is seen to be checked by itself.
  // The files are a good pair at either place, which leaves the length as the only ground for
  // refusing them.
  void longCertificatePathRefusedWhenChosen() {
    QFETCH(bool, LongKey);
    namespace fs = std::filesystem;
    // Grown by folders of 200 letters until the path has at least 2100 characters; a single name
    // of that length is more than file systems usually take.
    fs::path Deep = Dir->Path();
    while (Deep.string().size() < 2100) Deep /= std::string(200, 'c');
    fs::create_directories(Deep);
    const std::string Short = Dir->Str() + "/";
    const std::string Long = Deep.string() + "/";
    TTlsCertificate::MakeSelfSigned(Short + "a.pem", Short + "a.key", {"localhost"});
    fs::copy_file(Short + "a.pem", Long + "a.pem");
    fs::copy_file(Short + "a.key", Long + "a.key");
    auto& F = Open();
    const std::string Before = Ini();
    const std::string Refused = Long + (LongKey ? "a.key" : "a.pem");
    // Queued in the order the window asks: the certificate, then its key.
    Dlg->NextOpenNames = {Str((LongKey ? Short : Long) + "a.pem"), Str((LongKey ? Long : Short) + "a.key")};
    F.Certificado1->trigger();
    QCOMPARE(Ini(), Before);
    QCOMPARE(Dlg->Messages.size(), size_t(1));
    QCOMPARE(Dlg->Messages[0].Icon, TMsgIcon::Error);
    const QString Text = Dlg->Messages[0].Text;
    QVERIFY2(Text.startsWith(QString::fromUtf8("El certificado no se puede usar y no se guardó: la configuración no "
                                               "puede guardar la ruta ")),
             qPrintable(Text));
    // The path by its two ends, so that the box stays readable.
    QVERIFY2(Text.contains(Str(Refused.substr(0, 60))), qPrintable(Str(Refused.substr(0, 60))));
    // The message quotes the first 60 and the last 90 characters at least. The end matters most,
    // since it holds the file's name, which tells the certificate from the key.
    QVERIFY2(Text.contains(Str(Refused.substr(Refused.size() - 90))), qPrintable(Str(Refused.substr(Refused.size() - 90))));
    QVERIFY2(Text.contains(QString::fromUtf8("hasta 2047 caracteres")), qPrintable(Text));
    // The path alone has more than 2100 characters, so this limit shows that it was not quoted
    // whole.
    QVERIFY(Text.size() < 600);
  }

  // ---- server switch ----

  void switchOnOffOnServesTheFolder() {
    auto& F = Open();
    UseRoot();
    struct TLooks {
      const char* Caption;
      QColor Lamp;
      bool Active;
    };
    const TLooks Expected[] = {{"Desactivar", QColor(0, 255, 0), true},
                               {"Activar", QColor(255, 0, 0), false},
                               {"Desactivar", QColor(0, 255, 0), true},
                               {"Activar", QColor(255, 0, 0), false}};
    const uint16_t Port = SwitchOn();
    QVERIFY(Port != 0);
    for (const TLooks& E : Expected) {
      if (&E != &Expected[0]) QTest::mouseClick(F.btnSwitch, Qt::LeftButton);
      QVERIFY2(Dlg->Messages.empty(), qPrintable(Dlg->Messages.empty() ? "" : Dlg->Messages[0].Text));
      QCOMPARE(F.btnSwitch->text(), QString(E.Caption));
      QCOMPARE(F.shLed->BrushColor(), E.Lamp);
      QCOMPARE(F.ServerSession().Active(), E.Active);
      QCOMPARE(F.ServerSession().Active(), E.Active);
      QCOMPARE(F.deRaiz->isEnabled(), !E.Active);
      QCOMPARE(F.sePuerto->isEnabled(), !E.Active);
      QCOMPARE(F.sePuerto->palette().color(QPalette::Base),
               QApplication::palette().color(E.Active ? QPalette::Button : QPalette::Base));
      QVERIFY(F.btnSwitch->isEnabled());
      if (E.Active) {
        QCOMPARE(F.ServerSession().Servidor().DefaultPort(), int(Port));
        QCOMPARE(F.RootFolder(), Dir->Str() + "/www");
        std::string Answer = testsupport::RawRequest(Port, "GET / HTTP/1.0\r\n\r\n");
        QVERIFY2(Answer.find("<p>hola</p>") != std::string::npos, Answer.c_str());
        // The address to open, in the status bar and on the clipboard.
        QVERIFY(!F.ServerUrls.isEmpty());
        for (const QString& Url : F.ServerUrls) QVERIFY2(Url.startsWith("http://") && Url.endsWith(QString(":%1/").arg(Port)), qPrintable(Url));
        QVERIFY(F.lblDireccion->text().contains(F.ServerUrls.first()));
        // The tool tip gives each one also for a file manager.
        for (const QString& Url : F.ServerUrls)
          QVERIFY2(F.lblDireccion->toolTip().contains("dav" + Url.mid(4)), qPrintable(F.lblDireccion->toolTip()));
        F.CopiarDireccion1->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), F.ServerUrls.first());
      } else {
        QVERIFY(F.ServerUrls.isEmpty());
        QVERIFY(F.lblDireccion->text().isEmpty());
      }
    }
  }

  // Values outside 1 to 65535, with the port that the server is given for each. A text without a
  // number counts as the lowest port.
  void portRules_data() {
    QTest::addColumn<QString>("Text");
    QTest::addColumn<int>("Port");
    QTest::newRow("0") << "0" << 1;
    QTest::newRow("70000") << "70000" << 65535;
    QTest::newRow("empty") << "" << 1;
    QTest::newRow("minus") << "-3" << 1;
    QTest::newRow("huge") << "99999999999" << 65535;
  }
  // The box keeps the text exactly as set, and only the press brings it into range: "0" becomes 1
  // and "70000" becomes 65535. The server keeps the port it tried even when the start fails, so
  // the check holds in both branches below.
  void portRules() {
    QFETCH(QString, Text);
    QFETCH(int, Port);
    auto& F = Open();
    UseRoot();
    F.sePuerto->SetText(Text);
    QCOMPARE(F.sePuerto->Text(), Text);
    QTest::mouseClick(F.btnSwitch, Qt::LeftButton);
    QCOMPARE(F.ServerSession().Servidor().DefaultPort(), Port);
    // Port 1 or 65535 may be taken by another program: then the port message, and still off.
    if (F.ServerSession().Active()) {
      QVERIFY(Dlg->Messages.empty());
      QTest::mouseClick(F.btnSwitch, Qt::LeftButton);
    } else {
      QCOMPARE(Dlg->Messages.size(), size_t(1));
      QCOMPARE(Dlg->Messages[0].Text, PortMessage);
    }
    QVERIFY(!F.ServerSession().Active());
  }

  // While typing, the box accepts a number that is too large, since it may still be corrected, but
  // no letters. Losing the focus is what turns 70000 into 65535.
  void portTyped() {
    auto& F = Open();
    F.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&F));
    F.sePuerto->setFocus();
    F.sePuerto->selectAll();
    QTest::keyClicks(F.sePuerto, "70000");
    QCOMPARE(F.sePuerto->Text(), QString("70000"));
    QTest::keyClicks(F.sePuerto, "x");
    QCOMPARE(F.sePuerto->Text(), QString("70000"));
    F.Edit1->setFocus();  // leaving the box brings it into range
    QCOMPARE(F.sePuerto->Text(), QString("65535"));
    QCOMPARE(F.sePuerto->value(), 65535);
  }

  // Blanks around the number, a plus sign and leading zeros are accepted. Anything that is not a
  // whole number gives 1: "80a" and "80.5" are not read as far as they make sense, which would
  // have given 80. Numbers beyond the range go to its nearer end.
  void portFromText_data() {
    QTest::addColumn<QString>("Text");
    QTest::addColumn<int>("Port");
    QTest::newRow("plain") << "8080" << 8080;
    QTest::newRow("blanks") << " 81 " << 81;
    QTest::newRow("plus") << "+82" << 82;
    QTest::newRow("zeros") << "0000443" << 443;
    QTest::newRow("top") << "65535" << 65535;
    QTest::newRow("above") << "65536" << 65535;
    QTest::newRow("letters") << "80a" << 1;
    QTest::newRow("decimal") << "80.5" << 1;
    QTest::newRow("negative") << "-80" << 1;
  }
  void portFromText() {
    QFETCH(QString, Text);
    QFETCH(int, Port);
    QCOMPARE(PortFromText(Text), Port);
  }

  // The words in angle brackets are marks that the test replaces, as the temporary folder is not
  // known when the table is filled. An empty entry leaves the default www, which does not exist in
  // a fresh folder.
  void rootFolderMessage_data() {
    QTest::addColumn<QString>("Root");
    QTest::newRow("default www missing") << "";
    QTest::newRow("empty") << "<empty>";
    QTest::newRow("a file") << "<file>";
  }
  // Three wrong roots give the same message, and the window is left ready for another try.
  // RootFolder still holds the path that was tried, so a refusal does not bring back an earlier
  // one.
  void rootFolderMessage() {
    QFETCH(QString, Root);
    auto& F = Open();
    if (Root == "<empty>") F.deRaiz->SetText("");
    if (Root == "<file>") F.deRaiz->SetText(Str(Dir->Write("plain.txt", "x").string()));
    QString Tried = F.deRaiz->Text();
    QTest::mouseClick(F.btnSwitch, Qt::LeftButton);
    QCOMPARE(Dlg->Messages.size(), size_t(1));
    QCOMPARE(Dlg->Messages[0].Caption, QString("Tarvelo"));
    QCOMPARE(Dlg->Messages[0].Text, RootMessage);
    QCOMPARE(Dlg->Messages[0].Icon, TMsgIcon::Error);
    QCOMPARE(Str(F.RootFolder()), Tried);
    QVERIFY(!F.ServerSession().Active());
    QVERIFY(!F.ServerSession().Active());
    QCOMPARE(F.btnSwitch->text(), QString("Activar Servidor"));
    QCOMPARE(F.shLed->BrushColor(), QColor(255, 0, 0));
    QVERIFY(F.btnSwitch->isEnabled());
    QVERIFY(F.deRaiz->isEnabled());
  }

  void portInUseMessage() {
    auto& F = Open();
    UseRoot();
    // Holds a port for the length of the test, so the start must fail; were it not held, the test
    // would prove nothing, hence the check of Ok.
    PortHolder Held;
    QVERIFY(Held.Ok);
    F.sePuerto->SetText(QString::number(Held.Port));
    for (int Press = 1; Press <= 2; ++Press) {  // a failed start leaves everything for the next try
      QTest::mouseClick(F.btnSwitch, Qt::LeftButton);
      QCOMPARE(Dlg->Messages.size(), size_t(Press));
      QCOMPARE(Dlg->Messages.back().Caption, QString("Tarvelo"));
      QCOMPARE(Dlg->Messages.back().Text, PortMessage);
      QCOMPARE(Dlg->Messages.back().Icon, TMsgIcon::Error);
      QVERIFY(!F.ServerSession().Active());
      QCOMPARE(F.btnSwitch->text(), QString("Activar Servidor"));
      QCOMPARE(F.shLed->BrushColor(), QColor(255, 0, 0));
      QVERIFY(F.sePuerto->isEnabled());
      QVERIFY(F.btnSwitch->isEnabled());
    }
  }

  // ---- closing ----

  void closeWithServerStoppedAsksNothing() {
    // With the server stopped, closing just stores the history choice. The choice is switched off
    // first because it is on by default: only a stored value can then make the last check read
    // false.
    auto& F = Open();
    F.lblHistorialClick();  // off
    QSignalSpy Closed(&F, &TfrmMain::Closed);
    QVERIFY(F.close());
    QCOMPARE(Closed.count(), 1);
    QVERIFY(Dlg->Questions.isEmpty());
    QVERIFY(!Settings().ReadBool("httpservercfg", "historial", true));
  }

  // Refusing the question must leave everything as it was: window open, server running, no Closed
  // signal and no history choice written. Accepting then stops the server, emits the signal once
  // and writes the choice.
  void closeQueryWithServerRunning() {
    auto& F = Open();
    UseRoot();
    QVERIFY(SwitchOn() != 0);
    QVERIFY(F.ServerSession().Active());
    QSignalSpy Closed(&F, &TfrmMain::Closed);
    // The literal is split after \xBF because a hexadecimal escape takes in every hexadecimal
    // digit that follows, and the D and e of "Desea" are such digits.
    const QString Question = QString::fromUtf8("Tarvelo|El servidor esta activo.\r\xC2\xBF" "Desea continuar con el cerrado del servidor...?");

    Dlg->Answers = {false};
    QVERIFY(!F.close());
    QCOMPARE(Dlg->Questions, QStringList({Question}));
    QVERIFY(F.isVisible());
    QVERIFY(F.ServerSession().Active());
    QCOMPARE(Closed.count(), 0);
    // The "?" shows that the refused close wrote nothing; the key appears only once the close goes
    // through.
    QCOMPARE(Str(Settings().ReadString("httpservercfg", "historial", "?")), QString("?"));

    Dlg->Answers = {true};
    QVERIFY(F.close());
    QCOMPARE(Dlg->Questions.size(), 2);
    QVERIFY(!F.ServerSession().Active());
    QCOMPARE(Closed.count(), 1);
    QVERIFY(Settings().ReadBool("httpservercfg", "historial", false));
  }

  // The end of the session closes the window without a question, running server or not. No answer
  // is queued, so a question would be answered No, and the checks of Questions and of the stopped
  // server would both fail.
  void sessionEndAsksNothing() {
    auto& F = Open();
    UseRoot();
    QVERIFY(SwitchOn() != 0);
    QVERIFY(F.ServerSession().Active());
    QSignalSpy Closed(&F, &TfrmMain::Closed);
    QVERIFY(F.WMQueryEndSession());
    QVERIFY(F.EndingSession);
    QVERIFY(Dlg->Questions.isEmpty());
    QVERIFY(!F.ServerSession().Active());
    QCOMPARE(Closed.count(), 1);
    QVERIFY(Settings().ReadBool("httpservercfg", "historial", false));
  }

  // ---- error box ----

  void errorBoxText_data() {
    // The rows give the rule for the added full stop: it follows a letter, a digit or a slash. A
    // text that ends in a full stop, a blank or a comma stays as it is, and an empty one stays
    // empty, so no box ever shows a lone full stop.
    QTest::addColumn<QString>("Message");
    QTest::addColumn<QString>("Shown");
    QTest::newRow("letter") << "Unable to write to /x" << "Unable to write to /x.";
    QTest::newRow("full stop") << "Done." << "Done.";
    QTest::newRow("blank") << "Oops " << "Oops ";
    QTest::newRow("comma") << "a," << "a,";
    QTest::newRow("slash") << "a/" << "a/.";
    QTest::newRow("digit") << "a1" << "a1.";
    QTest::newRow("empty") << "" << "";
  }
  void errorBoxText() {
    QFETCH(QString, Message);
    QFETCH(QString, Shown);
    QCOMPARE(ErrorBoxText(Message), Shown);
  }

  // Runs the window with a settings file that cannot be written. The start already gives messages,
  // and how many depends on how many values it writes, so the test asks for at least one and
  // checks that each is the same.
  void refusedSettingsWriteGoesToTheErrorBox() {
    // A folder in the file's place: every write is refused.
    std::filesystem::create_directory(Dir->Path() / "Tarvelo.ini");
    auto& F = Open();
    QVERIFY(!Dlg->Messages.empty());
    // The full stop at the end is the one ErrorBoxText adds after a letter.
    const QString Expected = Str("Unable to write to " + Folder() + "Tarvelo.ini.");
    for (const auto& M : Dlg->Messages) {
      QCOMPARE(M.Caption, QString("Tarvelo v1.2"));
      QCOMPARE(M.Icon, TMsgIcon::Error);
      QCOMPARE(M.Text, Expected);
    }
    // The command stops at the write; what it changed before stays changed, and the window works.
    size_t Before = Dlg->Messages.size();
    F.Restringirporusuarios1->trigger();
    QCOMPARE(Dlg->Messages.size(), Before + 1);
    // The restriction stays on although it could not be stored, so a failed write never leaves the
    // server open to everyone. Uploads go the other way, as uploadsStayOffWhenTheWriteIsRefused
    // checks.
    QVERIFY(F.RestrictUsers());
    QVERIFY(F.txtUser->isEnabled());
    QVERIFY(F.Restringirporusuarios1->isChecked());
    F.txtLog->setFocus();
    QVERIFY(F.isVisible());
  }

  void uploadsMenuItemStoresAndApplies() {
    auto& F = Open();
    QVERIFY(F.Permitirsubirarchivos1->isCheckable());
    QCOMPARE(F.Archivo1->actions().indexOf(F.Permitirsubirarchivos1),
             F.Archivo1->actions().indexOf(F.Restringirporusuarios1) + 1);
    QVERIFY(!F.Permitirsubirarchivos1->isChecked());
    QVERIFY(!F.ServerState().Serving()->AllowUploads);
    UseRoot();
    QVERIFY(SwitchOn() != 0);
    // Applied at once, to a running server too.
    F.Permitirsubirarchivos1->trigger();
    QVERIFY(F.Permitirsubirarchivos1->isChecked());
    QVERIFY(F.ServerState().Serving()->AllowUploads);
    QCOMPARE(Settings().ReadString("tarvelo", "subirarchivos", "?"), std::string("1"));
    // The [httpservercfg] section keeps only the keys it always had: ours go to [tarvelo].
    QCOMPARE(Settings().ReadString("httpservercfg", "subirarchivos", "?"), std::string("?"));
    F.btnSwitch->click();
    W.reset();

    // The next start applies what is stored; a change by hand is applied at the next activation.
    auto& G = Open();
    QVERIFY(G.Permitirsubirarchivos1->isChecked());
    QVERIFY(G.ServerState().Serving()->AllowUploads);
    G.Permitirsubirarchivos1->trigger();
    QVERIFY(!G.ServerState().Serving()->AllowUploads);
    QCOMPARE(Settings().ReadString("tarvelo", "subirarchivos", "?"), std::string("0"));
    Settings().WriteBool("tarvelo", "subirarchivos", true);
    G.Acercade1->trigger();
    QVERIFY(G.Permitirsubirarchivos1->isChecked());
    QVERIFY(G.ServerState().Serving()->AllowUploads);
    QVERIFY(Dlg->Messages.empty());
  }

  void hiddenFilesMenuItemStoresAndApplies() {
    auto& F = Open();
    QVERIFY(F.Servirarchivosocultos1->isCheckable());
    QCOMPARE(F.Archivo1->actions().indexOf(F.Servirarchivosocultos1),
             F.Archivo1->actions().indexOf(F.Permitirsubirarchivos1) + 1);
    QVERIFY(!F.Servirarchivosocultos1->isChecked());
    QVERIFY(!F.ServerState().Serving()->ServeHidden);
    UseRoot();
    QVERIFY(SwitchOn() != 0);
    // Applied at once, to a running server too; uploads stay as they were.
    F.Servirarchivosocultos1->trigger();
    QVERIFY(F.Servirarchivosocultos1->isChecked());
    QVERIFY(F.ServerState().Serving()->ServeHidden);
    QVERIFY(!F.ServerState().Serving()->AllowUploads);
    QCOMPARE(Settings().ReadString("tarvelo", "archivosocultos", "?"), std::string("1"));
    QCOMPARE(Settings().ReadString("httpservercfg", "archivosocultos", "?"), std::string("?"));
    F.btnSwitch->click();
    W.reset();

    // The next start applies what is stored; a change by hand is applied at the next activation.
    auto& G = Open();
    QVERIFY(G.Servirarchivosocultos1->isChecked());
    QVERIFY(G.ServerState().Serving()->ServeHidden);
    G.Servirarchivosocultos1->trigger();
    QVERIFY(!G.ServerState().Serving()->ServeHidden);
    QCOMPARE(Settings().ReadString("tarvelo", "archivosocultos", "?"), std::string("0"));
    Settings().WriteBool("tarvelo", "archivosocultos", true);
    G.Acercade1->trigger();
    QVERIFY(G.Servirarchivosocultos1->isChecked());
    QVERIFY(G.ServerState().Serving()->ServeHidden);
    QVERIFY(Dlg->Messages.empty());
  }

  void announceMenuItemStoresAndApplies() {
    auto& F = Open();
    QVERIFY(F.Anunciarenlared1->isCheckable());
    QVERIFY(F.Anunciarenlared1->isChecked());  // on by default
    UseRoot();
    QVERIFY(SwitchOn() != 0);
    QVERIFY(F.ServerSession().Announcement().Running());
    // Withdrawn at once from a running server, and stored in our own section.
    F.Anunciarenlared1->trigger();
    QVERIFY(!F.Anunciarenlared1->isChecked());
    QVERIFY(!F.ServerSession().Announcement().Running());
    QVERIFY(F.ServerSession().Active());
    QCOMPARE(Settings().ReadString("tarvelo", "anunciar", "?"), std::string("0"));
    QCOMPARE(Settings().ReadString("httpservercfg", "anunciar", "?"), std::string("?"));
    F.Anunciarenlared1->trigger();
    QVERIFY(F.ServerSession().Announcement().Running());
    F.Anunciarenlared1->trigger();
    F.btnSwitch->click();
    W.reset();

    // The next start follows what is stored.
    auto& G = Open();
    QVERIFY(!G.Anunciarenlared1->isChecked());
    UseRoot();
    QVERIFY(SwitchOn() != 0);
    QVERIFY(!G.ServerSession().Announcement().Running());
    G.btnSwitch->click();
    QVERIFY(Dlg->Messages.empty());
  }

  void hiddenFilesStayHiddenWhenTheWriteIsRefused() {
    std::filesystem::create_directory(Dir->Path() / "Tarvelo.ini");
    auto& F = Open();
    Dlg->Messages.clear();
    F.Servirarchivosocultos1->trigger();
    QCOMPARE(Dlg->Messages.size(), size_t(1));
    QCOMPARE(Dlg->Messages[0].Icon, TMsgIcon::Error);
    QVERIFY(!F.ServerState().Serving()->ServeHidden);
    QVERIFY(!F.Servirarchivosocultos1->isChecked());
  }

  void writesMenuItemStoresAndApplies() {
    auto& F = Open();
    QVERIFY(F.Permitirmodificararchivos1->isCheckable());
    QCOMPARE(F.Archivo1->actions().indexOf(F.Permitirmodificararchivos1),
             F.Archivo1->actions().indexOf(F.Servirarchivosocultos1) + 1);
    QVERIFY(!F.Permitirmodificararchivos1->isChecked());
    QVERIFY(!F.ServerState().Serving()->AllowWrites);
    UseRoot();
    QVERIFY(SwitchOn() != 0);
    // Applied at once, to a running server too; uploads and hidden files stay as they were.
    F.Permitirmodificararchivos1->trigger();
    QVERIFY(F.Permitirmodificararchivos1->isChecked());
    QVERIFY(F.ServerState().Serving()->AllowWrites);
    QVERIFY(!F.ServerState().Serving()->AllowUploads);
    QVERIFY(!F.ServerState().Serving()->ServeHidden);
    QCOMPARE(Settings().ReadString("tarvelo", "modificararchivos", "?"), std::string("1"));
    QCOMPARE(Settings().ReadString("httpservercfg", "modificararchivos", "?"), std::string("?"));
    F.btnSwitch->click();
    W.reset();

    auto& G = Open();
    QVERIFY(G.Permitirmodificararchivos1->isChecked());
    QVERIFY(G.ServerState().Serving()->AllowWrites);
    G.Permitirmodificararchivos1->trigger();
    QVERIFY(!G.ServerState().Serving()->AllowWrites);
    QCOMPARE(Settings().ReadString("tarvelo", "modificararchivos", "?"), std::string("0"));
    Settings().WriteBool("tarvelo", "modificararchivos", true);
    G.Acercade1->trigger();
    QVERIFY(G.Permitirmodificararchivos1->isChecked());
    QVERIFY(G.ServerState().Serving()->AllowWrites);
    QVERIFY(Dlg->Messages.empty());
  }

  void writesWithOpenAccessAreWarnedOf() {
    auto& F = Open();
    QVERIFY(F.lblAviso->isHidden());
    F.Permitirmodificararchivos1->trigger();
    QVERIFY(!F.lblAviso->isHidden());
    QCOMPARE(F.lblAviso->text(), QString("Aviso: cualquiera en la red puede modificar y borrar archivos"));
    // Restricted access: only the table's users write, no warning; open again, it is back.
    F.Restringirporusuarios1->trigger();
    QVERIFY(F.lblAviso->isHidden());
    F.Restringirporusuarios1->trigger();
    QVERIFY(!F.lblAviso->isHidden());
    F.Permitirmodificararchivos1->trigger();
    QVERIFY(F.lblAviso->isHidden());
    // A stored choice is warned of from the start.
    F.Permitirmodificararchivos1->trigger();
    W.reset();
    auto& G = Open();
    QVERIFY(!G.lblAviso->isHidden());
    Dlg->Messages.clear();
  }

  void statusBarMarksUploadsAndWrites() {
    auto& F = Open();
    QVERIFY(F.lblPermisos->isHidden());
    F.Permitirsubirarchivos1->trigger();
    QVERIFY(F.lblPermisos->isVisible());
    QCOMPARE(F.lblPermisos->text(), QString("Subidas permitidas"));
    F.Restringirporusuarios1->trigger();
    F.Permitirmodificararchivos1->trigger();
    QCOMPARE(F.lblPermisos->text(), QString::fromUtf8("Modificación permitida"));
    QVERIFY(F.lblPermisos->isVisible());
    // Open access: the warning says it, the marker gives it its room.
    F.Restringirporusuarios1->trigger();
    QVERIFY(F.lblAviso->isVisible());
    QVERIFY(F.lblPermisos->isHidden());
    F.Permitirmodificararchivos1->trigger();
    QCOMPARE(F.lblPermisos->text(), QString("Subidas permitidas"));
    QVERIFY(F.lblPermisos->isVisible());
    // A stored choice is marked from the start.
    W.reset();
    auto& G = Open();
    QVERIFY(G.lblPermisos->isVisible());
    QCOMPARE(G.lblPermisos->text(), QString("Subidas permitidas"));
    G.Permitirsubirarchivos1->trigger();
    QVERIFY(G.lblPermisos->isHidden());
    Dlg->Messages.clear();
  }

  void writesStayOffWhenTheWriteIsRefused() {
    std::filesystem::create_directory(Dir->Path() / "Tarvelo.ini");
    auto& F = Open();
    Dlg->Messages.clear();
    F.Permitirmodificararchivos1->trigger();
    QCOMPARE(Dlg->Messages.size(), size_t(1));
    QCOMPARE(Dlg->Messages[0].Icon, TMsgIcon::Error);
    QVERIFY(!F.ServerState().Serving()->AllowWrites);
    QVERIFY(!F.Permitirmodificararchivos1->isChecked());
    QVERIFY(F.lblAviso->isHidden());
  }

  void uploadsStayOffWhenTheWriteIsRefused() {
    std::filesystem::create_directory(Dir->Path() / "Tarvelo.ini");
    auto& F = Open();
    Dlg->Messages.clear();
    F.Permitirsubirarchivos1->trigger();
    QCOMPARE(Dlg->Messages.size(), size_t(1));
    QCOMPARE(Dlg->Messages[0].Icon, TMsgIcon::Error);
    QVERIFY(!F.ServerState().Serving()->AllowUploads);
    QVERIFY(!F.Permitirsubirarchivos1->isChecked());
  }

  // ---- user table ----

  void restrictionSwitchesTheUserControls() {
    // Switches the restriction on through the combo box and off through the menu, so both ways
    // must lead to the same state: the five controls, their colours, the focus, the menu's tick
    // and the stored value.
    auto& F = Open();
    F.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&F));
    const QList<QWidget*> Controls = {F.txtUser, F.txtPassword, F.btnAddUser, F.lvUsuarios, F.btnDelUser};
    for (bool On : {true, false, true}) {
      if (On) {
        F.cbTipoUsuario->setCurrentIndex(1);
        // setCurrentIndex does not emit activated, which Qt sends only for a choice by the user,
        // so the test sends it itself.
        emit F.cbTipoUsuario->activated(1);
      } else {
        F.Restringirporusuarios1->trigger();
      }
      QCOMPARE(F.RestrictUsers(), On);
      QCOMPARE(F.Restringirporusuarios1->isChecked(), On);
      QCOMPARE(Settings().ReadBool("httpservercfg", "usarusers", !On), On);
      for (QWidget* C : Controls) QCOMPARE(C->isEnabled(), On);
      const QColor Back = QApplication::palette().color(On ? QPalette::Base : QPalette::Button);
      for (QWidget* C : {static_cast<QWidget*>(F.txtUser), static_cast<QWidget*>(F.txtPassword),
                         static_cast<QWidget*>(F.lvUsuarios)})
        QCOMPARE(C->palette().color(QPalette::Base), Back);
      // Switching on puts the cursor where the first name is typed. Switching off disables the
      // control that had the focus, so it moves to Edit1.
      QCOMPARE(QApplication::focusWidget(), On ? static_cast<QWidget*>(F.txtUser) : static_cast<QWidget*>(F.Edit1));
    }
    // Enabled with no row chosen: pressing it does nothing.
    QVERIFY(F.btnDelUser->isEnabled());
    F.btnDelUser->click();
    QVERIFY(Dlg->Questions.isEmpty());
  }

  // Adds two users and then tries the names that are refused. The table shows a name as typed,
  // while the stored one has no blanks around it and is in lower case. Passwords keep their
  // blanks: " dos " is accepted only as typed, which the check of the stored user confirms.
  void addUsers() {
    auto& F = Open();
    Restrict();
    AddUser("  Ana ", "uno");
    QCOMPARE(Rows(), QStringList({"  Ana "}));
    QCOMPARE(F.Users().UserNames(), std::vector<std::string>({"ana"}));
    // What is kept is a hash, in memory and in the file alike, so the typed password cannot be
    // read back from either.
    QVERIFY(TUserTable::IsHashed(F.Users().UserPasswords()[0]));
    QVERIFY(F.txtUser->text().isEmpty() && F.txtPassword->text().isEmpty());
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(F.txtUser));
    AddUser("Beto", " dos ");
    auto S = Settings();
    QCOMPARE(S.ReadInteger("httpservercfg", "nrousers", -1), 2);
    QCOMPARE(Str(S.ReadString("httpservercfg", "user1", "")), QString("ana"));
    QCOMPARE(Str(S.ReadString("httpservercfg", "user2", "")), QString("beto"));
    QVERIFY(TUserTable::IsHashed(S.ReadString("httpservercfg", "pass2", "")));
    QVERIFY(F.Users().CheckUser("BETO", " dos "));
    QVERIFY(Ini().find("uno") == std::string::npos);
    // The passwords have 3 and 5 characters, yet the cells are the same, so the table does not
    // show a password's length.
    QCOMPARE(F.lvUsuarios->item(0, 1)->text(), F.lvUsuarios->item(1, 1)->text());

    // Names in any case and any position are refused; both boxes keep their text.
    for (const char* Same : {"ANA", " beTO", "ana  "}) {
      AddUser(Same, "x");
      QCOMPARE(Dlg->Messages.back().Text, QString("Usuario ingresado ya existe."));
      QCOMPARE(Dlg->Messages.back().Caption, QString("Tarvelo"));
      QCOMPARE(Dlg->Messages.back().Icon, TMsgIcon::Warning);
      QCOMPARE(F.txtUser->text(), QString(Same));
      QCOMPARE(F.txtPassword->text(), QString("x"));
    }
    QCOMPARE(Dlg->Messages.size(), size_t(3));
    // A name Basic credentials cannot carry: said, and nothing added.
    AddUser("ana:b", "x");
    QCOMPARE(Dlg->Messages.back().Text,
             QString::fromUtf8("El nombre de usuario no puede llevar dos puntos (:); el navegador no podría enviarlo."));
    QCOMPARE(Dlg->Messages.back().Icon, TMsgIcon::Warning);
    QCOMPARE(F.txtUser->text(), QString("ana:b"));
    QCOMPARE(Rows().size(), 2);
    // Takes the message about the colon out again, so that the count of three after the blank
    // entries still means that those gave none.
    Dlg->Messages.pop_back();
    // Blank name or password: nothing at all.
    AddUser("   ", "x");
    AddUser("carla", "   ");
    QCOMPARE(Dlg->Messages.size(), size_t(3));
    QCOMPARE(Rows().size(), 2);
  }

  // Deletes the first and then the last of three users. Refusing the question changes nothing. The
  // first was typed as " Ana ", so the row's text and the stored "ana" differ, and the deletion
  // has to find the one from the other.
  void deleteUsers() {
    auto& F = Open();
    Restrict();
    AddUser(" Ana ", "1");
    AddUser("beto", "2");
    AddUser("carla", "3");
    // Adding users leaves the button disabled until a row is chosen, unlike right after the
    // restriction was switched on.
    QVERIFY(!F.btnDelUser->isEnabled());  // no row chosen
    F.lvUsuarios->selectRow(0);
    QVERIFY(F.btnDelUser->isEnabled());
    Dlg->Answers = {false};
    F.btnDelUser->click();
    QCOMPARE(Dlg->Questions.last(), QString::fromUtf8("Tarvelo|\xC2\xBF" "Desea eliminar el usuario de la lista...?"));
    QCOMPARE(Rows().size(), 3);
    Dlg->Answers = {true};
    F.btnDelUser->click();  // the row typed with blanks around the name
    QCOMPARE(Rows(), QStringList({"beto", "carla"}));
    QCOMPARE(F.Users().UserNames(), std::vector<std::string>({"beto", "carla"}));
    F.lvUsuarios->selectRow(1);
    Dlg->Answers = {true};
    F.btnDelUser->click();
    QCOMPARE(Rows(), QStringList({"beto"}));
    auto S = Settings();
    QCOMPARE(S.ReadInteger("httpservercfg", "nrousers", -1), 1);
    // The remaining user moves up: "beto" was user2 and is now user1, with a count of 1, so the
    // numbered keys have no gap.
    QCOMPARE(Str(S.ReadString("httpservercfg", "user1", "")), QString("beto"));
    QVERIFY(!F.btnDelUser->isEnabled());
  }

  // Leaving the about box makes the window read its settings again, which undoes what was never
  // stored. The history goes back on, as its switch is written only at close, and the row typed as
  // " Ana " now reads "ana". Doing it twice shows that the rows are replaced and not added again.
  void aboutBoxReactivatesTheWindow() {
    auto& F = Open();
    Restrict();
    AddUser(" Ana ", "1");
    AddUser("Beto", "2");
    F.lblHistorialClick();  // off, but only the stored value counts at activation
    QVERIFY(!F.chkHistorial->isChecked());
    QString Seen;
    // Runs the real event loop of the box, unlike the default, because the test sends it keys.
    Dlg->OnModal = [&](QDialog& Form) {
      auto* Box = qobject_cast<TfrmAcercaDe*>(&Form);
      if (Box) Seen = Box->Label1->text() + "|" + Box->Label3->text() + "|" + Form.windowTitle();
      // Queued before exec() starts and run inside its loop. Without it nothing would press the
      // button, and exec() would never return. The form is given as context, so the call is
      // dropped if the form is gone by then.
      QTimer::singleShot(0, &Form, [&Form] {
        QTest::keyClick(&Form, Qt::Key_Escape);  // not a way out
        QVERIFY(Form.isVisible());
        Form.findChild<QPushButton*>("btnAceptar")->click();
      });
      return Form.exec();
    };
    for (int Round = 0; Round < 2; ++Round) {
      if (Round == 0) F.btnAcercaDe->click();
      else F.Acercade1->trigger();
      QCOMPARE(Seen, QString("Tarvelo (Free Web Server)|Version 1.2 Build 243|Acerca de..."));
      QCOMPARE(Rows(), QStringList({"ana", "beto"}));  // stored names, once each
      QVERIFY(F.chkHistorial->isChecked());
      QVERIFY(F.Historial1->isChecked());
      QVERIFY(F.RestrictUsers());
    }
    QCOMPARE(Dlg->ModalRuns, 2);
  }

  // Checks the box by itself, without the main window. The plain Owner gives it a parent and must
  // be declared before the box, so that the box is destroyed first.
  void aboutBoxLooks() {
    QWidget Owner;
    TfrmAcercaDe Box(&Owner);
    QCOMPARE(Box.size(), QSize(434, 173));
    QCOMPARE(Box.btnAceptar->text(), QString("&Aceptar"));
    QCOMPARE(Box.btnAceptar->geometry(), QRect(344, 16, 75, 25));
    QCOMPARE(Box.btnAceptar->font().pointSize(), 9);
    QCOMPARE(Box.Label1->pos(), QPoint(84, 12));
    QCOMPARE(Box.Label3->pos(), QPoint(84, 30));
    QCOMPARE(Box.Bevel1->geometry(), QRect(8, 104, 418, 4));
    QVERIFY(!Box.Image1->pixmap().isNull());
    QCOMPARE(Box.Image1->pos(), QPoint(20, 15));
    QVERIFY(!(Box.windowFlags() & Qt::WindowMinimizeButtonHint));
    // A new box for each key, since the key closes it. Both Return and Space must press the
    // button, which has the focus as soon as the box is active.
    for (auto Key : {Qt::Key_Return, Qt::Key_Space}) {
      TfrmAcercaDe Again(&Owner);
      Again.show();
      QVERIFY(QTest::qWaitForWindowExposed(&Again));
      Again.activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(&Again));
      QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Again.btnAceptar));
      QTest::keyClick(QApplication::focusWidget(), Key);
      QVERIFY(!Again.isVisible());
      QCOMPARE(Again.result(), int(QDialog::Accepted));
    }
  }

  // ---- history ----

  void historySwitchAgrees() {
    // The label, the menu item and the check box all flip one setting, and after each flip the
    // controls and the flag the server reads must agree.
    auto& F = Open();
    const std::function<void()> Ways[] = {
      [&] { QTest::mouseClick(F.lblHistorial, Qt::LeftButton); },
      [&] { F.Historial1->trigger(); },
      [&] { QTest::mouseClick(F.chkHistorial, Qt::LeftButton, {}, QPoint(8, 8)); },
    };
    bool On = true;
    // Three ways are an odd number, so the second round meets each of them in the opposite state:
    // the label first switches off and then, as the fourth flip, on.
    for (int Round = 0; Round < 2; ++Round)
      for (const auto& Flip : Ways) {
        Flip();
        On = !On;
        QCOMPARE(F.chkHistorial->isChecked(), On);
        QCOMPARE(F.Historial1->isChecked(), On);
        QCOMPARE(F.ServerState().HistoryOn.load(), On);
      }
    QCOMPARE(Str(Settings().ReadString("httpservercfg", "historial", "?")), QString("?"));  // only at close
  }

  // One request gives three history lines. Without a login the user stays empty, which leaves the
  // two blanks after "User :". Once the history is off, a further request must add nothing, either
  // to the box or to the lines behind it.
  void requestsAppearInTheHistory() {
    auto& F = Open();
    UseRoot();
    const uint16_t Port = SwitchOn();
    QVERIFY(Port != 0);
    QVERIFY(F.ServerSession().Active());
    testsupport::RawRequest(Port, "GET /index.htm HTTP/1.0\r\n\r\n");
    const QStringList Rows{"Cmd : GET Doc : /index.htm", "User :  IP : 127.0.0.1", QString(41, '-')};
    // The lines come from the server's side and are shown a little after the request is answered,
    // so the test polls for them.
    QTRY_VERIFY_WITH_TIMEOUT(!F.txtLog->toPlainText().isEmpty(), 10000);
    QCOMPARE(F.txtLog->toPlainText().split('\n'), Rows);

    // Switched off: nothing more arrives.
    QTest::mouseClick(F.lblHistorial, Qt::LeftButton);
    QString Before = F.txtLog->toPlainText();
    // The answer is complete only after the handler has run, so nothing is still on its way.
    testsupport::RawRequest(Port, "GET /otra.htm HTTP/1.0\r\n\r\n");
    F.RefreshHistory();
    QCOMPARE(F.txtLog->toPlainText(), Before);
    QCOMPARE(F.History().Lines().size(), size_t(3));
  }

  // Four clients send long requests while the window repaints, and the server is stopped in the
  // middle. The press must return although requests are still under way, and afterwards the rows
  // the model counts and the rows the box displays must both be exactly 100.
  void historyExactUnderLoadAndStopNeverWaits() {
    auto& F = Open();
    UseRoot();
    const uint16_t Port = SwitchOn();
    QVERIFY(Port != 0);
    QVERIFY(F.ServerSession().Active());
    // Shared between the test and its clients, hence atomic. Stop ends the clients' loops early,
    // and Done tells the test how many requests have been answered.
    std::atomic<bool> Stop{false};
    std::atomic<int> Done{0};
    std::vector<std::thread> Clients;
    for (int T = 0; T < 4; ++T)
      Clients.emplace_back([&, T] {
        // Long documents: their first history line wraps over several rows.
        for (int I = 0; I < 60 && !Stop; ++I) {
          // Requests fail once the server has stopped. An exception leaving a thread's function
          // would end the whole program, so it ends here with the client's loop.
          try {
            testsupport::RawRequest(Port, "GET /" + std::string(150, char('a' + T)) + std::to_string(I) +
                                              " HTTP/1.0\r\n\r\n");
            ++Done;
          } catch (...) {
            return;  // the server has stopped
          }
        }
      });
    // At three lines for each request, 40 requests give at least 120 lines, so the limit of 100
    // rows is sure to have been reached before the stop.
    QTRY_VERIFY_WITH_TIMEOUT(Done >= 40, 30000);  // the window keeps repainting meanwhile
    QTest::mouseClick(F.btnSwitch, Qt::LeftButton);  // stop while the clients still send
    Stop = true;
    // The threads use variables of this function by reference and must all have ended before it
    // returns; a joinable thread that is destroyed ends the program.
    for (auto& C : Clients) C.join();
    QVERIFY(!F.ServerSession().Active());
    QVERIFY(!F.ServerSession().Active());
    F.RefreshHistory();
    QCOMPARE(F.HistoryRows().RowCount(), 100);
    int Shown = 0;
    for (QTextBlock B = F.txtLog->document()->firstBlock(); B.isValid(); B = B.next()) {
      // Lays the block out, since lineCount() only knows the rows of a block that has been laid
      // out.
      F.txtLog->document()->documentLayout()->blockBoundingRect(B);
      Shown += B.layout()->lineCount();
    }
    QCOMPARE(Shown, 100);
  }

  // The limit is on rows as displayed, not on lines as added: a line that wraps uses up several.
  // 122 lines go in, more than the limit, so the oldest must go, and the model's count is checked
  // against the box's own layout.
  void historyCapCountsDisplayedRows() {
    auto& F = Open();
    F.History().Append("Cmd : GET Doc : /" + std::string(300, 'a'));  // wraps over several rows
    for (int I = 0; I < 120; ++I) F.History().Append("linea " + std::to_string(I));
    // A last line long enough to wrap, with a blank between the two runs of letters where it can
    // break.
    F.History().Append("Cmd : GET Doc : /" + std::string(60, 'b') + " " + std::string(90, 'c'));
    F.RefreshHistory();
    // The box's own layout agrees with the rows the model counted.
    int Shown = 0;
    for (QTextBlock B = F.txtLog->document()->firstBlock(); B.isValid(); B = B.next()) {
      F.txtLog->document()->documentLayout()->blockBoundingRect(B);  // lays the block out
      Shown += B.layout()->lineCount();
    }
    QCOMPARE(F.HistoryRows().RowCount(), 100);
    QCOMPARE(Shown, 100);
    auto Lines = F.HistoryRows().Lines();
    // The newest line is kept from its beginning to its end, so room is made at the top and never
    // by cutting what has just arrived.
    QVERIFY(Lines.back().find(std::string(90, 'c')) != std::string::npos);
    QVERIFY(Lines.back().find("Cmd : GET") == 0);
  }

  // The history shows text sent by clients. A character that the box treats as a line break could
  // make one request look like several, so such characters must arrive in the box as visible
  // percent codes.
  void layoutBreaksCannotForgeRows() {
    auto& F = Open();
    UseRoot();
    const uint16_t Port = SwitchOn();
    QVERIFY(Port != 0);
    // A document with a line separator: the request's own history line stays one row.
    testsupport::RawRequest(Port, "GET /a%E2%80%A8Cmd%20:%20GET%20Doc%20:%20/forjado HTTP/1.0\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(F.History().Lines().size() == 3, 10000);
    F.RefreshHistory();
    // The encoded blanks are shown as blanks, while the encoded line separator stays a percent
    // code, so the words after it remain on the row of their own request.
    QCOMPARE(F.HistoryRows().Lines()[0], std::string("Cmd : GET Doc : /a%E2%80%A8Cmd : GET Doc : /forjado"));
    // The server is stopped so that only the lines added below can change the history from here
    // on.
    QTest::mouseClick(F.btnSwitch, Qt::LeftButton);

    // Every break Qt's layout knows, many times over: the rows counted are the rows shown.
    const std::string Breaks[] = {"\xe2\x80\xa8", "\xe2\x80\xa9", "\xc2\x85", "\xef\xb7\x90", "\xef\xb7\x91"};
    // The five breaks take turns, 30 times each over 150 lines. The last line has I = 149, and 149
    // % 5 is 4, so it carries the fifth one, which the last check finds in its written form.
    for (int I = 0; I < 150; ++I) F.History().Append("linea " + std::to_string(I) + Breaks[I % 5] + "otra");
    F.RefreshHistory();
    int Shown = 0, Blocks = 0;
    for (QTextBlock B = F.txtLog->document()->firstBlock(); B.isValid(); B = B.next()) {
      F.txtLog->document()->documentLayout()->blockBoundingRect(B);
      Shown += B.layout()->lineCount();
      ++Blocks;
    }
    QCOMPARE(F.HistoryRows().RowCount(), 100);
    QCOMPARE(Shown, 100);
    // One block for each line: a break that got through to the box would give a block more than
    // there are lines.
    QCOMPARE(Blocks, int(F.HistoryRows().Lines().size()));
    QVERIFY(F.txtLog->toPlainText().contains("linea 149%EF%B7%91otra"));
  }

  // Saves, cancels, clears, saves over the same file, and finally fails to save. The boxes are
  // counted along the way, so a cancelled save is known to say nothing and a replaced file to
  // raise no question.
  void clearAndSave() {
    auto& F = Open();
    for (int I = 0; I < 3; ++I) F.History().Append("linea " + std::to_string(I));
    F.RefreshHistory();
    QCOMPARE(F.txtLog->toPlainText(), QString("linea 0\nlinea 1\nlinea 2"));

    // The fake returns the name just as given, so the ".txt" of the file read below was added by
    // the window.
    Dlg->NextSaveName = Str(Dir->Str() + "/uno");  // no extension typed
    F.GuardarHistorial1->trigger();
    QCOMPARE(Dlg->SaveDialogs.size(), size_t(1));
    const TSaveDialogOptions& O = Dlg->SaveDialogs[0];
    QCOMPARE(O.Title, QString("Guardar Historial"));
    QCOMPARE(O.FileName, QString("Historial.txt"));
    QCOMPARE(O.DefaultSuffix, QString("txt"));
    QCOMPARE(O.Filters.size(), 1);
    QVERIFY(O.Filters[0].startsWith("Archivos texto (*.TXT)"));
    QVERIFY(O.Filters[0].endsWith("(*.txt)"));
    // In the file every line ends with \r\n, the last one too, while the box separates its lines
    // with a bare \n and has none at the end.
    QCOMPARE(ReadFile(Dir->Path() / "uno.txt"), std::string("linea 0\r\nlinea 1\r\nlinea 2\r\n"));

    Dlg->NextSaveName.clear();  // cancelled
    F.GuardarHistorial1->trigger();
    QVERIFY(Dlg->Messages.empty());

    F.LimpiarHistorial1->trigger();
    QVERIFY(F.txtLog->toPlainText().isEmpty());
    Dlg->NextSaveName = Str(Dir->Str() + "/uno.txt");  // replaced without a question
    F.GuardarHistorial1->trigger();
    // An empty history writes an empty file, and nothing of the earlier content is left behind.
    QCOMPARE(ReadFile(Dir->Path() / "uno.txt"), std::string());
    QVERIFY(Dlg->Questions.isEmpty());

    F.History().Append("queda");
    // The folder does not exist, so the file cannot be made. The message must name the path, and
    // the history must still hold its line, so that it can be saved elsewhere.
    Dlg->NextSaveName = Str(Dir->Str() + "/no/existe/dos.txt");
    F.GuardarHistorial1->trigger();
    QCOMPARE(Dlg->Messages.size(), size_t(1));
    QCOMPARE(Dlg->Messages[0].Caption, QString("Tarvelo v1.2"));
    QVERIFY(Dlg->Messages[0].Text.contains(Str(Dir->Str() + "/no/existe/dos.txt")));
    QCOMPARE(F.History().Lines().size(), size_t(1));
  }

  // ---- notification-area icon ----

  void balloonOnlyAtTheFirstMinimise() {
    // Minimises and restores three times, of which only the first shows the notice. ShowTrayNotice
    // is the flag that remembers this, on at the start and off afterwards.
    auto& F = Open();
    QCOMPARE(F.ctIconoTarea->toolTip(), QString("Tarvelo v1.2\nby Brannick"));
    QVERIFY(!F.ctIconoTarea->icon().isNull());
    QVERIFY(F.ShowTrayNotice);
    // A desktop with a notification area, as the offscreen platform has none.
    F.ctIconoTarea->AreaAvailable = [] { return true; };
    F.ctIconoTarea->show();
    for (int I = 0; I < 3; ++I) {
      F.showMinimized();
      QTRY_VERIFY(!F.isVisible());
      // The click on the icon is played by emitting its signal, since the offscreen platform has
      // no icon to click.
      emit F.ctIconoTarea->activated(QSystemTrayIcon::DoubleClick);
      QVERIFY(F.isVisible());
    }
    QCOMPARE(Dlg->Balloons.size(), size_t(1));
    QCOMPARE(Dlg->Balloons[0].Title, QString("Tarvelo v1.2"));
    QCOMPARE(Dlg->Balloons[0].Text,
             QString("Tarvelo fue minimizado, si desea restaurar la ventana haga doble click en este icono"));
    QCOMPARE(Dlg->Balloons[0].Milliseconds, 10000);
    QVERIFY(!F.ShowTrayNotice);
  }

  // Without a notification area there would be no icon to bring the window back, so minimising
  // must leave it an ordinary minimised window. Visible here includes minimised; the icon's signal
  // still restores it if it comes.
  void minimiseWithoutANotificationArea() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) QSKIP("this desktop has a notification area");
    auto& F = Open();
    F.showMinimized();
    // Nothing is expected to happen, so there is nothing to poll for; the wait gives a wrongly
    // hidden window the time to show itself as such.
    QTest::qWait(100);
    QVERIFY(F.isVisible());  // never hidden beyond reach
    QVERIFY(Dlg->Balloons.empty());
    emit F.ctIconoTarea->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(F.isVisible());
    QVERIFY(!F.isMinimized());
  }

  // A single and a double click both restore. The context click only opens the menu, and the
  // middle click does nothing. The reasons are kept as int in the table and turned back in the
  // test.
  void trayActivationReasons_data() {
    QTest::addColumn<int>("Reason");
    QTest::addColumn<bool>("Restores");
    QTest::newRow("trigger") << int(QSystemTrayIcon::Trigger) << true;
    QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << true;
    QTest::newRow("context") << int(QSystemTrayIcon::Context) << false;
    QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << false;
  }
  void trayActivationReasons() {
    QFETCH(int, Reason);
    QFETCH(bool, Restores);
    auto& F = Open();
    F.showMinimized();
    F.hide();  // as after a minimise to the icon
    emit F.ctIconoTarea->activated(QSystemTrayIcon::ActivationReason(Reason));
    QCOMPARE(F.isVisible(), Restores);
    if (Restores) QVERIFY(!F.isMinimized());
  }

  // A single click restores as a double click does, and the window must come back unminimised and
  // not merely visible. Minimising again hides it without a second balloon.
  void minimiseHidesToTheIconWithOneBalloon() {
    auto& F = Open();
    // A desktop with a notification area, as the offscreen platform has none.
    F.ctIconoTarea->AreaAvailable = [] { return true; };
    F.ctIconoTarea->show();
    // Needs both steps above it: an area reported as present and the icon shown in it.
    QVERIFY(F.ctIconoTarea->Reachable());
    F.showMinimized();
    QTRY_VERIFY(!F.isVisible());
    QCOMPARE(Dlg->Balloons.size(), size_t(1));
    emit F.ctIconoTarea->activated(QSystemTrayIcon::Trigger);
    QVERIFY(F.isVisible());
    QVERIFY(!F.isMinimized());
    F.showMinimized();
    QTRY_VERIFY(!F.isVisible());
    QCOMPARE(Dlg->Balloons.size(), size_t(1));
    emit F.ctIconoTarea->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(F.isVisible());
  }

  // Quitting from the icon's menu asks the same question as closing the window, even while the
  // window is hidden. Answering No leaves the server running; answering Yes stops it and closes
  // once.
  void trayMenuRestoresAndQuitsThroughTheCloseQuery() {
    auto& F = Open();
    UseRoot();
    QVERIFY(SwitchOn() != 0);
    QSignalSpy Closed(&F, &TfrmMain::Closed);
    QCOMPARE(F.ctIconoTarea->contextMenu(), F.ctIconoTarea->pmIconoTarea);
    QStringList Items;
    for (QAction* A : F.ctIconoTarea->contextMenu()->actions())
      if (!A->isSeparator()) Items << A->text();
    QCOMPARE(Items, QStringList({"Restaurar", "Salir"}));

    F.hide();
    F.ctIconoTarea->Restaurar1->trigger();
    QVERIFY(F.isVisible());

    F.hide();
    Dlg->Answers = {false};
    F.ctIconoTarea->SalirIcono1->trigger();
    QCOMPARE(Dlg->Questions.size(), 1);
    QVERIFY(F.ServerSession().Active());
    QCOMPARE(Closed.count(), 0);

    Dlg->Answers = {true};
    F.ctIconoTarea->SalirIcono1->trigger();
    QCOMPARE(Dlg->Questions.size(), 2);
    QVERIFY(!F.ServerSession().Active());
    QCOMPARE(Closed.count(), 1);
  }

  // ---- the desktop session ----

  void sessionSaveKeepsServing() {
    // A session manager may ask for the data to be saved without ending the session, so the server
    // must go on and the window stay open. What normally waits for the close, the history choice,
    // is written already now; it is switched off beforehand so that the stored "0" cannot be a
    // default.
    auto& F = Open();
    UseRoot();
    const uint16_t Port = SwitchOn();
    QVERIFY(Port != 0);
    F.chkHistorial->setChecked(false);
    QSignalSpy Closed(&F, &TfrmMain::Closed);
    F.SessionCommitData();
    QVERIFY(F.isVisible());
    QVERIFY(F.ServerSession().Active());
    QVERIFY(F.ServerSession().Active());
    QCOMPARE(Closed.count(), 0);
    QVERIFY(Dlg->Questions.isEmpty());
    // The data is safe all the same.
    QCOMPARE(Str(Settings().ReadString("httpservercfg", "historial", "?")), QString("0"));
    QVERIFY(testsupport::RawRequest(Port, "GET /index.htm HTTP/1.0\r\n\r\n").find("hola") != std::string::npos);
  }

  // Ends the application from inside its event loop, as a desktop does, and checks that the window
  // still stopped the server and stored the history choice without asking anything.
  void sessionEndQuitsWithoutAsking() {
    auto& F = Open();
    UseRoot();
    QVERIFY(SwitchOn() != 0);
    QSignalSpy Closed(&F, &TfrmMain::Closed);
    // The session manager's end of the session quits the application as this does.
    QTimer::singleShot(0, qApp, [] {
      QEvent Quit(QEvent::Quit);
      QCoreApplication::sendEvent(qApp, &Quit);
    });
    // If the quit event did not end the loop, this does so after 10 seconds with code 7, so the
    // test fails instead of hanging.
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(7); });  // bounded
    QCOMPARE(qApp->exec(), 0);
    QCOMPARE(Closed.count(), 1);
    QVERIFY(Dlg->Questions.isEmpty());
    QVERIFY(!F.ServerSession().Active());
    QVERIFY(Settings().ReadBool("httpservercfg", "historial", false));
  }

  // ---- the address: browser and QR code ----

  // Our own texts (the long-standing texts stay word for word and are checked elsewhere): every menu
  // item, the QR box, the titles of the certificate dialogs and every message the window's
  // own commands show, gathered from the running window.
  void ourTextsAreAccented() {
    // Brings out as many of the window's texts as it can, one command after another, and then
    // looks for words that lack their accent. The order matters: each step sets up the state in
    // which the next one has something to say.
    const std::string D = Dir->Str() + "/";
    TTlsCertificate::MakeSelfSigned(D + "a.pem", D + "a.key", {"localhost", "127.0.0.1"});
    TTlsCertificate::MakeSelfSigned(D + "b.pem", D + "b.key", {"localhost"});
    auto& F = Open();
    UseRoot();
    QStringList Texts;
    for (QAction* A : F.findChildren<QAction*>()) Texts << A->text() << A->toolTip();
    // Used up in pairs. The first command gets a.pem with the key of b.pem and is refused; the
    // second gets the matching key and is accepted.
    Dlg->NextOpenNames = {Str(D + "a.pem"), Str(D + "b.key"), Str(D + "a.pem"), Str(D + "a.key")};
    F.Certificado1->trigger();  // refused
    F.Certificado1->trigger();  // chosen
    F.UsarHttps1->trigger();
    QVERIFY(SwitchOn() != 0);
    F.UsarHttps1->trigger();    // applies at the next start
    Dlg->BrowserStarts = false;
    F.AbrirDireccion1->trigger();
    // Only reads the texts of the box and returns without showing it.
    Dlg->OnModal = [&](QDialog& Form) {
      Texts << Form.windowTitle();
      for (QPushButton* B : Form.findChildren<QPushButton*>()) Texts << B->text();
      return 0;
    };
    F.MostrarQr1->trigger();
    F.btnSwitch->click();
    // Switched on again while the server is stopped, so this gives no message. With the key
    // removed next, the start must then be refused.
    F.UsarHttps1->trigger();
    std::filesystem::remove(D + "a.key");
    QVERIFY(SwitchOn() == 0);   // refused for HTTPS
    Dlg->NextFolder = QString(2100, 'x');
    F.deRaiz->Button->click();  // too long to store
    Texts << Dlg->OpenTitles;
    for (const auto& M : Dlg->Messages) Texts << M.Text;
    // Refused pair, accepted pair, HTTPS changed while serving, browser not started, server not
    // started, folder too long. A different count means that a text was not gathered, or that a
    // box appeared which nobody expected.
    QCOMPARE(Dlg->Messages.size(), size_t(6));

    const QStringList Unaccented = {"direccion", "codigo", "contrasena", "configuracion", "se inicio", "se guardo",
                                    "se usara", "proximo", "aplicara", "vencio", "abrala", "maximo", "mas corta",
                                    "linea", "ultima", "tamano", "esta cifrada", "sesion", "numero", "pagina"};
    // The ampersand of a mnemonic is removed first, since it could stand inside a word and hide it
    // from the search.
    for (const QString& Text : Texts)
      for (const QString& Word : Unaccented)
        QVERIFY2(!QString(Text).remove('&').contains(QRegularExpression("\\b" + Word + "\\b",
                                                                        QRegularExpression::CaseInsensitiveOption)),
                 qPrintable(Word + " in: " + Text));
    // The accented forms are there, as UTF-8 turned into the right characters.
    const QString All = Texts.join('\n');
    for (const char* Word : {"dirección", "código", "contraseña", "no se guardó", "se usará", "próximo", "no se inició"})
      QVERIFY2(All.contains(QString::fromUtf8(Word)), Word);
  }

  // A browser that fails to start gives one warning containing the address, so that it can be
  // opened some other way. The menu item and the link in the status bar both lead to the same
  // attempt, and one that succeeds says nothing.
  void browserThatDoesNotStartIsReported() {
    auto& F = Open();
    UseRoot();
    QVERIFY(SwitchOn() != 0);
    const QString Url = F.ServerUrls.first();
    Dlg->BrowserStarts = false;
    F.AbrirDireccion1->trigger();
    QCOMPARE(Dlg->OpenedUrls, QStringList({Url}));
    QCOMPARE(Dlg->Messages.size(), size_t(1));
    QCOMPARE(Dlg->Messages[0].Icon, TMsgIcon::Warning);
    QVERIFY(Dlg->Messages[0].Text.contains("navegador"));
    QVERIFY(Dlg->Messages[0].Text.contains(Url));

    Dlg->BrowserStarts = true;
    emit F.lblDireccion->linkActivated(Url);
    QCOMPARE(Dlg->OpenedUrls.size(), 2);
    QCOMPARE(Dlg->Messages.size(), size_t(1));
  }

  // Opens the box with the QR code, presses its three buttons and reads the picture with a
  // separate program, so the code is known to lead to the address shown and not merely to look
  // like one.
  void qrDialogShowsTheAddress() {
    auto& F = Open();
    UseRoot();
    QVERIFY(SwitchOn() != 0);
    QCOMPARE(F.MostrarQr1->text(), QString::fromUtf8("&Mostrar código QR"));
    QVERIFY(F.pmDireccion->actions().contains(F.MostrarQr1));
    // There is no certificate in a plain HTTP start, and so no fingerprint to copy.
    QVERIFY(!F.CopiarHuella1->isVisible());
    const QString Url = F.ServerUrls.first();
    QImage Shown, Painted;
    QString Address, Copied;
    Dlg->BrowserStarts = false;
    // Everything is copied into the test's own variables while the box is open, and compared once
    // the command has returned. A form of another kind returns at once, and the empty variables
    // then fail the comparisons.
    Dlg->OnModal = [&](QDialog& Form) {
      auto* Box = qobject_cast<TQrCodeDialog*>(&Form);
      if (!Box) return 0;
      Form.show();
      Shown = Box->Image();
      Painted = Box->imgCodigo->grab().toImage();
      Address = Box->lblDireccion->text();
      // Emptied first, so that the text read afterwards can only come from the button.
      QGuiApplication::clipboard()->clear();
      Box->btnCopiar->click();
      Copied = QGuiApplication::clipboard()->text();
      Box->btnAbrir->click();
      Box->btnCerrar->click();
      return Form.result();
    };
    F.MostrarQr1->trigger();
    QCOMPARE(Dlg->ModalRuns, 1);
    QCOMPARE(Address, Url);
    QCOMPARE(Copied, Url);
    QCOMPARE(Dlg->OpenedUrls, QStringList({Url}));
    QCOMPARE(Dlg->Messages.size(), size_t(1));  // no browser: said so
    // Whole pixels per module, shown unscaled: crisp edges.
    QCOMPARE(Shown.width() % TQrCodeDialog::ModulePixels, 0);
    // A grabbed picture has the screen's real pixels: at a ratio of 2, an image of 290 gives 580.
    // Divided by the ratio, both sizes must be equal, which shows that the label did not stretch
    // the code.
    QCOMPARE(Painted.size() / Painted.devicePixelRatio(), Shown.size());
    QCOMPARE(DecodeQr(Shown, Dir->Path()), Url);
    // The picture as painted on the label is read too, since that is what a phone would be pointed
    // at.
    QCOMPARE(DecodeQr(Painted, Dir->Path()), Url);
  }

  // With the server stopped there is no address, so the command must not open a box at all.
  void qrOnlyWhileServing() {
    auto& F = Open();
    F.MostrarQr1->trigger();
    QCOMPARE(Dlg->ModalRuns, 0);
    QVERIFY(F.ServerUrls.isEmpty());
  }

  // Every address is in the status bar: as links while they fit, the rest behind "+N más",
  // each with its own open, copy and QR code; the right-click menu acts on the link under it.
  void statusBarShowsEveryAddress() {
    auto& F = Open();
    auto Hrefs = [&] {
      QStringList Out;
      auto It = QRegularExpression("href=\"([^\"]*)\"").globalMatch(F.lblDireccion->text());
      while (It.hasNext()) Out << It.next().captured(1);
      return Out;
    };
    auto Fits = [&] {
      QTextDocument Doc;
      Doc.setHtml(F.lblDireccion->text());
      return F.lblDireccion->fontMetrics().horizontalAdvance(Doc.toPlainText()) <=
             F.lblDireccion->contentsRect().width();
    };
    const QStringList Short = {"http://10.0.0.2:8080/", "http://127.0.0.1:8080/"};
    F.ShowUrls(Short);
    QTRY_VERIFY(Fits());
    QCOMPARE(Hrefs(), Short);
    QVERIFY(F.pmOtrasDirecciones->actions().isEmpty());

    const QStringList Long = {"http://192.168.100.200:8080/", "http://[2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff]:8080/",
                              "http://127.0.0.1:8080/"};
    F.ShowUrls(Long);
    QTRY_VERIFY(Fits());
    const QStringList Links = Hrefs();
    QVERIFY2(Links.size() >= 2 && Links.last() == "#otras", qPrintable(Links.join(' ')));
    const int Shown = int(Links.size()) - 1;
    QCOMPARE(Links.mid(0, Shown), Long.mid(0, Shown));
    QVERIFY(F.lblDireccion->text().contains(QString::fromUtf8("+%1 más").arg(Long.size() - Shown)));
    // The rest, each once, in the menu behind the link, with its own actions.
    const QList<QAction*> Rest = F.pmOtrasDirecciones->actions();
    QCOMPARE(int(Rest.size()), int(Long.size()) - Shown);
    for (int I = 0; I < Rest.size(); ++I) {
      const QString Url = Long[Shown + I];
      QCOMPARE(Rest[I]->text(), Url);
      QMenu* One = Rest[I]->menu();
      QVERIFY(One);
      QStringList Texts;
      for (QAction* A : One->actions()) Texts << A->text();
      QCOMPARE(Texts, QStringList({QString::fromUtf8("&Abrir en el navegador"), QString::fromUtf8("&Copiar dirección"),
                                   QString::fromUtf8("&Mostrar código QR")}));
      One->actions()[1]->trigger();
      QCOMPARE(QGuiApplication::clipboard()->text(), Url);
      One->actions()[0]->trigger();
      QCOMPARE(Dlg->OpenedUrls.last(), Url);
      QString InQr;
      Dlg->OnModal = [&](QDialog& Form) {
        if (auto* Box = qobject_cast<TQrCodeDialog*>(&Form)) InQr = Box->lblDireccion->text();
        return 0;
      };
      One->actions()[2]->trigger();
      QCOMPARE(InQr, Url);
    }
    emit F.lblDireccion->linkActivated("#otras");
    QTRY_VERIFY(F.pmOtrasDirecciones->isVisible());
    F.pmOtrasDirecciones->hide();

    // The right-click menu on the second link copies that one; with no link under it, the first.
    emit F.lblDireccion->linkHovered(Long[1]);
    emit F.lblDireccion->customContextMenuRequested(QPoint(2, 2));
    QTRY_VERIFY(F.pmDireccion->isVisible());
    F.pmDireccion->hide();
    F.CopiarDireccion1->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), Long[1]);
    emit F.lblDireccion->linkHovered(QString());
    emit F.lblDireccion->customContextMenuRequested(QPoint(2, 2));
    F.pmDireccion->hide();
    F.CopiarDireccion1->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), Long[0]);

    // A marker takes room: what no longer fits moves behind the link, nothing is cut.
    F.lblPermisos->setText("Subidas permitidas");
    F.lblPermisos->show();
    F.ShowUrls(Short + Long);
    QTRY_VERIFY(Fits());
    QCOMPARE(int(Hrefs().size()) - 1 + int(F.pmOtrasDirecciones->actions().size()), int((Short + Long).size()));

    F.ShowUrls({});
    QVERIFY(F.lblDireccion->text().isEmpty());
    QVERIFY(F.pmOtrasDirecciones->actions().isEmpty());
  }

  // ---- HTTPS ----

  void useHttpsIsStored() {
    // The choice is stored at once and found again by a second window. Each read uses the opposite
    // of the expected value as its default, so a key missing from the file would fail.
    auto& F = Open();
    QCOMPARE(F.UsarHttps1->text(), QString("&Usar HTTPS"));
    QVERIFY(F.UsarHttps1->isCheckable());
    QVERIFY(!F.UsarHttps1->isChecked());
    F.UsarHttps1->trigger();
    QVERIFY(F.UsarHttps1->isChecked());
    QVERIFY(Settings().ReadBool("tarvelo", "https", false));
    W.reset();
    auto& G = Open();
    QVERIFY(G.UsarHttps1->isChecked());
    G.UsarHttps1->trigger();
    QVERIFY(!Settings().ReadBool("tarvelo", "https", true));
    QVERIFY(Dlg->Messages.empty());
  }

  // Stored tells whether the pair ends up in the settings, Messages how many boxes are shown.
  // Success and refusal both give one, while cancelling either file gives none, because the person
  // already knows.
  void certificateChoice_data() {
    QTest::addColumn<QString>("Cert");
    QTest::addColumn<QString>("Key");
    QTest::addColumn<bool>("Stored");
    QTest::addColumn<int>("Messages");
    QTest::newRow("matching pair") << "a.pem" << "a.key" << true << 1;
    QTest::newRow("key of another certificate") << "a.pem" << "b.key" << false << 1;
    QTest::newRow("missing key") << "a.pem" << "none.key" << false << 1;
    QTest::newRow("key chosen as certificate") << "a.key" << "a.key" << false << 1;
    QTest::newRow("certificate cancelled") << "" << "" << false << 0;
    QTest::newRow("key cancelled") << "a.pem" << "" << false << 0;
  }
  // Whatever is wrong with the pair, the settings text must stay the same to the last byte: a pair
  // is stored whole or not at all.
  void certificateChoice() {
    QFETCH(QString, Cert);
    QFETCH(QString, Key);
    QFETCH(bool, Stored);
    QFETCH(int, Messages);
    const std::string D = Dir->Str() + "/";
    const std::string Fingerprint = TTlsCertificate::MakeSelfSigned(D + "a.pem", D + "a.key", {"localhost"}).Fingerprint();
    TTlsCertificate::MakeSelfSigned(D + "b.pem", D + "b.key", {"localhost"});
    auto& F = Open();
    const std::string Before = Ini();
    QCOMPARE(F.Certificado1->text(), QString("&Certificado..."));
    // An empty name in the row is not queued, so the fake finds its queue empty at that point and
    // plays the cancelled box.
    if (!Cert.isEmpty()) Dlg->NextOpenNames.push_back(Str(D) + Cert);
    if (!Key.isEmpty()) Dlg->NextOpenNames.push_back(Str(D) + Key);
    F.Certificado1->trigger();
    // When the certificate is cancelled the key is not asked for, so only one title is recorded.
    QCOMPARE(Dlg->OpenTitles.size(), Cert.isEmpty() ? 1 : 2);
    QCOMPARE(int(Dlg->Messages.size()), Messages);
    TSettingsFile S = Settings();
    // The choice is read back through a separate setup object, so it is the stored pair that
    // counts and not what the window holds.
    TTlsPair Pair = THttpsSetup(S).ChosenPair();
    if (Stored) {
      QCOMPARE(Str(Pair.CertFile), Str(D) + Cert);
      QCOMPARE(Str(Pair.KeyFile), Str(D) + Key);
      QCOMPARE(Dlg->Messages[0].Icon, TMsgIcon::Information);
      QVERIFY(Dlg->Messages[0].Text.contains(Str(Fingerprint)));
    } else {
      QVERIFY(Pair.Empty());
      QCOMPARE(Ini(), Before);  // nothing stored
      if (Messages) {
        QCOMPARE(Dlg->Messages[0].Icon, TMsgIcon::Error);
        QVERIFY(Dlg->Messages[0].Text.startsWith("El certificado no se puede usar"));
      }
    }
  }

  void aPairChosenWhileServingIsNeverServed() {
    auto& F = Open();
    UseRoot();
    const std::string Www = Dir->Str() + "/www/";
    TTlsCertificate::MakeSelfSigned(Www + "sitio.pem", Www + "sitio.key", {"localhost"});
    const uint16_t Port = SwitchOn();
    QVERIFY(Port != 0);
    Dlg->NextOpenNames = {Str(Www + "sitio.pem"), Str(Www + "sitio.key")};
    F.Certificado1->trigger();
    QCOMPARE(Dlg->Messages.size(), size_t(1));
    for (const char* Document : {"/sitio.key", "/sitio.pem"}) {
      const std::string Answer = testsupport::RawRequest(Port, std::string("GET ") + Document + " HTTP/1.0\r\n\r\n");
      QVERIFY2(Answer.starts_with("HTTP/1.1 404"), (Document + (" " + Answer.substr(0, 60))).c_str());
    }
    F.btnSwitch->click();
  }

  void httpsStartShowsHttpsAndTheFingerprint() {
    const std::string D = Dir->Str() + "/";
    const std::string Fingerprint =
        TTlsCertificate::MakeSelfSigned(D + "a.pem", D + "a.key", {"localhost", "127.0.0.1"}).Fingerprint();
    auto& F = Open();
    UseRoot();
    Dlg->NextOpenNames = {Str(D + "a.pem"), Str(D + "a.key")};
    F.Certificado1->trigger();
    QCOMPARE(Dlg->Messages.size(), size_t(1));  // the choice, with its fingerprint
    Dlg->Messages.clear();
    F.UsarHttps1->trigger();
    const uint16_t Port = SwitchOn();
    QVERIFY(Port != 0);
    QVERIFY(F.ServerSession().Secure());
    QVERIFY(!F.ServerUrls.isEmpty());
    for (const QString& Url : F.ServerUrls) QVERIFY2(Url.startsWith("https://"), qPrintable(Url));
    QVERIFY(F.lblDireccion->text().contains("https://"));
    QVERIFY2(F.lblDireccion->toolTip().contains("davs://"), qPrintable(F.lblDireccion->toolTip()));
    QCOMPARE(F.Fingerprint, Str(Fingerprint));
    QVERIFY(F.lblHuella->isVisible());
    QVERIFY(F.lblHuella->toolTip().contains(Str(Fingerprint)));
    QVERIFY(F.lblHuella->text().startsWith("SHA-256 " + Str(Fingerprint).left(8)));
    QVERIFY(F.CopiarHuella1->isVisible());
    F.CopiarHuella1->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), Str(Fingerprint));
    QCOMPARE(FetchOverTls(Port, D + "a.pem"), QString("<p>hola</p>"));

    QString QrUrl;
    Dlg->OnModal = [&](QDialog& Form) {
      if (auto* Box = qobject_cast<TQrCodeDialog*>(&Form)) QrUrl = DecodeQr(Box->Image(), Dir->Path());
      return 0;
    };
    F.MostrarQr1->trigger();
    QCOMPARE(QrUrl, F.ServerUrls.first());

    // Switching off takes effect at the next start only.
    F.UsarHttps1->trigger();
    QCOMPARE(Dlg->Messages.size(), size_t(1));
    QCOMPARE(Dlg->Messages[0].Icon, TMsgIcon::Information);
    QVERIFY(F.ServerSession().Secure());
    F.btnSwitch->click();
    QVERIFY(!F.lblHuella->isVisible());
    QVERIFY(!F.CopiarHuella1->isVisible());
    QVERIFY(SwitchOn() != 0);
    QVERIFY(!F.ServerSession().Secure());
    QVERIFY(F.ServerUrls.first().startsWith("http://"));
    QVERIFY(!F.lblHuella->isVisible());
  }

  // Each row names a damage done to a pair that was good when chosen, and the cause the message
  // must give. %D and %E, the folder and the end date of the certificate, are filled in by the
  // test, as neither is known before it runs.
  void httpsRefusalIsOneMessage_data() {
    QTest::addColumn<QString>("Damage");
    QTest::addColumn<QString>("Cause");  // %D: the folder of the pair
    QTest::newRow("key missing") << "key missing" << "no hay un certificado con su clave para HTTPS en %Da.key.";
    QTest::newRow("text for a certificate")
        << "text for a certificate" << "no hay un certificado con su clave para HTTPS en %Da.pem.";
    QTest::newRow("only one file stored")
        << "only one file stored" << QString::fromUtf8("la configuración nombra solo uno de los dos archivos del "
                                                       "certificado para HTTPS.");
    QTest::newRow("key unreadable")
        << "key unreadable" << "no se puede leer el archivo %Da.key del certificado para HTTPS (sin permiso de "
                               "lectura, una carpeta, o una clave cifrada con una frase).";
    QTest::newRow("not a pair") << "not a pair" << "el certificado y la clave elegidos para HTTPS no forman un par.";
    QTest::newRow("expired") << "expired" << QString::fromUtf8("el certificado %Da.pem para HTTPS venció el %E.");
  }
  // The pair is chosen while it is still good and damaged afterwards, because a bad pair would be
  // refused at the choice and never reach the start. The start must then fail with one message,
  // leave the server off and the switch usable, and not fall back to plain HTTP.
  void httpsRefusalIsOneMessage() {
    QFETCH(QString, Damage);
    QFETCH(QString, Cause);
    const std::string D = Dir->Str() + "/";
    TTlsCertificate::MakeSelfSigned(D + "a.pem", D + "a.key", {"localhost"});
    TTlsCertificate::MakeSelfSigned(D + "b.pem", D + "b.key", {"localhost"});
    auto& F = Open();
    UseRoot();
    Dlg->NextOpenNames = {Str(D + "a.pem"), Str(D + "a.key")};
    F.Certificado1->trigger();
    F.UsarHttps1->trigger();
    Dlg->Messages.clear();
    namespace fs = std::filesystem;
    QString Ended;
    if (Damage == "key missing") {
      fs::remove(D + "a.key");
    } else if (Damage == "text for a certificate") {
      Dir->Write("a.pem", "no es un certificado\n");
    } else if (Damage == "only one file stored") {
      // Empties only the key's entry and leaves both files as they are, so the fault lies in the
      // settings alone.
      Settings().WriteString("tarvelo", "tlskey", "");
    } else if (Damage == "key unreadable") {
      fs::remove(D + "a.key");
      fs::create_directory(D + "a.key");  // unreadable as a file, whoever runs the test
    } else if (Damage == "not a pair") {
      // The key of the other certificate is a valid key, so only comparing it with the certificate
      // can show that the two do not belong together.
      fs::copy_file(D + "b.key", D + "a.key", fs::copy_options::overwrite_existing);
    } else if (Damage == "expired") {
      // Made anew under the same names with its end already past, so the stored paths remain
      // right.
      const TTlsCertificate Old = TTlsCertificate::MakeSelfSigned(D + "a.pem", D + "a.key", {"localhost"}, -2);
      const QDate End = QDateTime::fromSecsSinceEpoch(TTlsCertificate::TClock::to_time_t(Old.NotAfter())).date();
      // Written out so that the expected text does not depend on the language of the machine.
      // month() counts from 1, hence the 1 taken off for the index.
      const char* const Months[] = {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio",
                                    "agosto", "septiembre", "octubre", "noviembre", "diciembre"};
      Ended = QString("%1 de %2 de %3").arg(End.day()).arg(Months[End.month() - 1]).arg(End.year());
    }
    F.sePuerto->SetText(QString::number(testsupport::FreePort()));
    F.btnSwitch->click();
    QVERIFY(!F.ServerSession().Active());
    QVERIFY(!F.ServerSession().Active());
    QVERIFY(F.btnSwitch->isEnabled());
    QVERIFY(F.ServerUrls.isEmpty());
    QCOMPARE(Dlg->Messages.size(), size_t(1));
    QCOMPARE(Dlg->Messages[0].Icon, TMsgIcon::Error);
    QCOMPARE(Dlg->Messages[0].Caption, QString("Tarvelo"));
    const QString Expected = QString::fromUtf8("El servidor no se inició: ") +
                             QString(Cause).replace("%D", Str(D)).replace("%E", Ended) +
                             QString::fromUtf8("\rElija otro certificado y su clave en Archivo > Certificado..., o "
                                               "desactive HTTPS en Archivo > Usar HTTPS.");
    QCOMPARE(Dlg->Messages[0].Text, Expected);
  }

  // With two reasons to refuse, the root folder comes first: its message is the only one, and no
  // certificate or key is left behind in the folder by a start that could not succeed.
  void aWrongRootIsToldBeforeAnyCertificateIsMade() {
    auto& F = Open();
    F.UsarHttps1->trigger();
    F.deRaiz->SetText(Str(Dir->Str() + "/no-existe"));
    Dlg->Messages.clear();
    F.sePuerto->SetText(QString::number(testsupport::FreePort()));
    F.btnSwitch->click();
    QVERIFY(!F.ServerSession().Active());
    QCOMPARE(Dlg->Messages.size(), size_t(1));
    QCOMPARE(Dlg->Messages[0].Text, RootMessage);
    QVERIFY(!std::filesystem::exists(Dir->Path() / THttpsSetup::MadeCertName));
    QVERIFY(!std::filesystem::exists(Dir->Path() / THttpsSetup::MadeKeyName));
  }

  // With HTTPS on and no pair chosen, the start makes a pair in the settings folder and uses it.
  // The fingerprint shown must be that of the files on disk, and curl must accept the server on
  // the strength of that very certificate.
  void httpsWithoutAChosenCertificateMakesOne() {
    auto& F = Open();
    UseRoot();
    // Names of our choosing: the machine's own need not include what curl asks for.
    F.HttpsSetup().NamesSource = [] { return std::vector<std::string>{"localhost", "127.0.0.1"}; };
    F.UsarHttps1->trigger();
    const uint16_t Port = SwitchOn();
    QVERIFY(Port != 0);
    QVERIFY(F.ServerSession().Secure());
    QVERIFY(std::filesystem::exists(Dir->Path() / THttpsSetup::MadeCertName));
    QCOMPARE(F.Fingerprint,
             Str(TTlsCertificate::Load(Dir->Str() + "/" + THttpsSetup::MadeCertName,
                                       Dir->Str() + "/" + THttpsSetup::MadeKeyName).Fingerprint()));
    QCOMPARE(FetchOverTls(Port, Dir->Str() + "/" + THttpsSetup::MadeCertName), QString("<p>hola</p>"));
  }

  // The window is hidden directly, without being minimised, and must come back all the same.
  // Restoring it has no side effects: the server stays off and no box opens.
  void doubleClickRestores() {
    auto& F = Open();
    UseRoot();
    F.hide();  // as the icon component does after a minimise
    emit F.ctIconoTarea->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(F.isVisible());
    QVERIFY(!F.isMinimized());
    QVERIFY(!F.ServerSession().Active());
    QVERIFY(Dlg->Messages.empty());
  }
};

// Creates the application object that widgets need and runs the private slots one after another,
// with init and cleanup around each test. A slot whose name ends in _data is not a test itself but
// fills the table for the test of the same name.
QTEST_MAIN(TestFrmMain)
#include "tst_frmMain.moc"
