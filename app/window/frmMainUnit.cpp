/*
 * Runs the server's main window: its handlers turn clicks and edits into changes of Current, the
 * settings in use, which Session serves by and Settings stores. The constructor builds the
 * controls and FormCreate loads the settings; the first show then runs FormActivate, which brings
 * the stored switches and the user table into the controls. btnSwitchClick starts or stops the
 * server and ends in ShowAddresses, which goes on through ShowUrls to FitAddresses. Closing passes
 * through FormCloseQuery, which may ask first, stops a running server and saves the history
 * choice.
 */
#include "frmMainUnit.h"

#include "AppFolder.h"
#include "QrCodeDialog.h"
#include "QrCode.h"
#include "ServerAddresses.h"
#include "SessionAutostart.h"
#include "StandardTexts.h"
#include "WindowTexts.h"
#include "frmMainShared.h"
#include "frmAcercaDeUnit.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSessionManager>
#include <QShowEvent>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTableWidget>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <algorithm>
#include <filesystem>

using namespace window;

namespace {

// Counted in UTF-8 bytes, not characters: a path of 1024 letters "ñ" is 2048 bytes long and is
// already refused by deRaizBrowse.
constexpr size_t MaxStoredValueBytes = 2047;

// A path as a message shows it: a very long one by its two ends.
QString ShownPath(const std::string& Path) {
  const QString Whole = QString::fromStdString(Path);
  // 160 characters still show whole; 161 become 60, the ellipsis and 90, 151 in all. The end gets
  // the larger share because it holds the file name.
  if (Whole.size() <= 160) return Whole;
  return Whole.left(60) + QString::fromUtf8("\u2026") + Whole.right(90);
}

// The cause of a refused certificate as the window says it, a clause for a longer sentence.
QString HttpsProblemText(const THttpsDiagnosis& Why) {
  switch (Why.Problem) {
  case THttpsProblem::None:
    break;
  case THttpsProblem::NoCertificate:
    // Without a file name there is no path to show, so the text about half a pair is used instead.
    return Why.File.empty() ? Q(SHttpsHalfPair) : Q(SHttpsNoCertificate).arg(ShownPath(Why.File));
  case THttpsProblem::Unreadable:
    return Q(SHttpsUnreadable).arg(ShownPath(Why.File));
  case THttpsProblem::NotAPair:
    return Q(SHttpsNotAPair);
  case THttpsProblem::Expired:
    // Both values go into one arg call, which fills the places in a single pass: a "%2" inside the
    // path is not taken for the place of the date.
    return Q(SHttpsExpired).arg(ShownPath(Why.File),
                                SpanishLocale().toString(QDateTime::fromSecsSinceEpoch(
                                    std::chrono::system_clock::to_time_t(Why.Until)).date(), "d 'de' MMMM 'de' yyyy"));
  case THttpsProblem::NotMade:
    // Shows the folder the file was to be made in, not the file itself.
    return Q(SHttpsNotMade).arg(ShownPath(std::filesystem::path(Why.File).parent_path().string()));
  case THttpsProblem::NotStorable:
    return Q(SHttpsNotStorable).arg(ShownPath(Why.File)).arg(MaxStoredValueBytes);
  }
  // Reached for None, which has no text.
  return {};
}

} // namespace

// Q_INIT_RESOURCE declares a function and cannot be used inside a namespace, so this one stands
// outside the unnamed namespace above.
static void InitTarveloResources() { Q_INIT_RESOURCE(tarvelo); }

// Turns whatever was typed into a port from 1 to 65535 and never fails. " 0080 " gives 80, "+21"
// gives 21, "0", "-5" and "abc" give 1, and "70000" gives 65535.
int PortFromText(const QString& Text) {
  static const QRegularExpression Whole("^[+-]?[0-9]+$");
  QString T = Text.trimmed();
  if (!Whole.match(T).hasMatch()) return 1;
  if (T.startsWith('-')) return 1;
  QString Digits = T.startsWith('+') ? T.mid(1) : T;
  while (Digits.size() > 1 && Digits.startsWith('0')) Digits.remove(0, 1);
  // Leading zeros are gone by now, so six digits or more are above the range. toInt answers 0 for
  // a number too large for an int, and that would end as port 1 instead of 65535.
  if (Digits.size() > 5) return 65535;
  int Value = Digits.toInt();
  return Value < 1 ? 1 : Value > 65535 ? 65535 : Value;
}

QString ErrorBoxText(const QString& Message) { return Q(ErrorText(S(Message))); }

// ---------------------------------------------------------------------------
// The window

void TfrmMain::ShowError(const QString& Message) {
  Dlg.Message(this, Q(STitle), ErrorBoxText(Message), TMsgIcon::Error);
}

TfrmMain::TfrmMain(Dialogs& ADialogs, std::string AppFolderOverride) : Dlg(ADialogs) {
  // Must come before the first use of ProgramIcon, whose pictures are read from these resources.
  InitTarveloResources();
  setObjectName("frmMain");
  AppFolder = AppFolderOverride.empty() ? ::AppFolder() : AppFolderOverride;
  // The folder ends in a slash from here on: "/opt/x" becomes "/opt/x/". The test for empty comes
  // first because back() on an empty string is undefined.
  if (AppFolder.empty() || AppFolder.back() != '/') AppFolder += '/';

  setWindowTitle(Q(STitle));
  setWindowIcon(ProgramIcon());
  // CustomizeWindowHint drops the default title bar buttons, so just those named here remain: the
  // window can be minimised and closed, but has no maximise button.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFont(QFont("Tahoma", 8));
  // Dates and numbers the window and its dialogs format are Spanish, as its texts.
  setLocale(SpanishLocale());

  MenuStyle.reset(QStyleFactory::create("Fusion"));
  BuildControls();
  BuildMenus();

  ilTray = ProgramIcon();
  ctIconoTarea = new TTrayIcon(ilTray, this);
  Bind(ctIconoTarea, &TTrayIcon::RestoreRequested, &TfrmMain::ctIconoTareaDblClick);
  Bind(ctIconoTarea, &TTrayIcon::QuitRequested, &TfrmMain::Salir1Click);

  // Takes a reference to txtLog, so it has to come after BuildControls.
  HistoryShown = std::make_unique<THistoryView>(Session.History(), *txtLog);
  // From the announcing thread: the addresses are shown again on the window's own thread.
  Session.Announcement().OnChange = [this](const TAnnounceStatus&) {
    // The window is the context object as well: a call still queued when it is destroyed is
    // dropped.
    QMetaObject::invokeMethod(this, [this] { ShowAddresses(Session.Active()); }, Qt::QueuedConnection);
  };

  // Connection threads only append to the model; the box catches up at a bounded rate.
  HistoryTimer = new QTimer(this);
  HistoryTimer->setInterval(100);
  connect(HistoryTimer, &QTimer::timeout, this, &TfrmMain::RefreshHistory);
  HistoryTimer->start();

  if (qApp) {
    // A session save and a session end both ask to commit the data; only the end quits the
    // application, which the filter sees first.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { SessionCommitData(); },
            Qt::DirectConnection);
    qApp->installEventFilter(this);
  }

  Command([&] { FormCreate(); });

  adjustSize();
  // Measured after FormCreate, when the controls have their contents; from here on the user cannot
  // resize the window.
  setFixedSize(sizeHint());
  if (QScreen* Screen = QGuiApplication::primaryScreen())
    move(Screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

TfrmMain::~TfrmMain() {
  // The timer is a child of the window and is deleted by the base class, after members such as
  // HistoryShown that its handler uses.
  HistoryTimer->stop();
  // An exception leaving a destructor would end the program, so a failed stop is swallowed here.
  try {
    Session.Stop();
  } catch (...) {
  }
  SetFlatMenus(false);  // the menus outlive MenuStyle
}

// ---------------------------------------------------------------------------
// Creation, activation, closing

void TfrmMain::FormCreate() {
  SetFlatMenus(true);
  // Out of sight but not hidden, since a hidden control cannot take the focus. Other handlers send
  // the focus here when no visible control should keep it.
  Edit1->move(-1000, Edit1->y());
  Session.Users().Clear();
  // Made before Https, which needs the settings file, and before the first Load.
  Settings = std::make_unique<TProgramSettings>(AppFolder);
  Https = std::make_unique<THttpsSetup>(Settings->File());
  Current = Settings->Load();
  UsarHttps1->setChecked(Current.Https);
  HistoryShown->FollowBoxWidth();
  deRaiz->SetText(Q(Current.RootFolder));
  EndingSession = false;
}

// Runs at the first show and again after the about box. It takes over the switches from the file
// but leaves the root folder, the HTTPS choice and the certificate pair in Current as they are.
void TfrmMain::FormActivate() {
  const TServerSettings Stored = Settings->Load();
  Current.ListDirectories = Stored.ListDirectories;
  Current.RestrictUsers = Stored.RestrictUsers;
  Current.OpenRead = Stored.OpenRead;
  Current.History = Stored.History;
  Current.AllowUploads = Stored.AllowUploads;
  Current.ServeHidden = Stored.ServeHidden;
  Current.AllowWrites = Stored.AllowWrites;
  Current.Announce = Stored.Announce;
  Session.Apply(Current);
  cbListadoDir->setCurrentIndex(Current.ListDirectories ? 1 : 0);
  // Index 1 is restricted, 2 open for reading, 0 neither. Should both be stored as on, restricted
  // wins, and cbTipoUsuarioChange then saves the pair without the contradiction.
  cbTipoUsuario->setCurrentIndex(Current.RestrictUsers ? 1 : Current.OpenRead ? 2 : 0);
  chkHistorial->setChecked(Current.History);
  Historial1->setChecked(Current.History);
  Permitirsubirarchivos1->setChecked(Current.AllowUploads);
  Servirarchivosocultos1->setChecked(Current.ServeHidden);
  Permitirmodificararchivos1->setChecked(Current.AllowWrites);
  Anunciarenlared1->setChecked(Current.Announce);
  // Called directly because setCurrentIndex signals no change when the index already was the right
  // one, and the controls that depend on it must be set in any case.
  cbListadoDirChange();
  cbTipoUsuarioChange();
  LoadUsers();
}

void TfrmMain::showEvent(QShowEvent* Event) {
  QMainWindow::showEvent(Event);
  // Spontaneous events come from the window system, for instance when a minimised window is
  // restored. With FirstShowDone, coming back from the notification area does not load the
  // settings again either.
  if (FirstShowDone || Event->spontaneous()) return;
  FirstShowDone = true;
  HistoryShown->FollowBoxWidth();
  Command([&] { FormActivate(); });
}

// CanClose starts as true, and only a "no" to the question in FormCloseQuery clears it.
void TfrmMain::closeEvent(QCloseEvent* Event) {
  bool CanClose = true;
  Command([&] { FormCloseQuery(CanClose); });
  if (!CanClose) {
    Event->ignore();
    return;
  }
  Event->accept();
  // Set before Closed is emitted: if the application quits in answer to it, eventFilter must not
  // start closing the window a second time.
  WindowClosed = true;
  ctIconoTarea->hide();
  emit Closed();
}

void TfrmMain::FormCloseQuery(bool& CanClose) {
  if (Session.Active()) {
    // At the end of a session WMQueryEndSession has set EndingSession, and the server is stopped
    // without a question that would hold up the logout.
    if (!EndingSession && !Dlg.Ask(this, Q(SBoxCaption), Q(SAskCloseServer))) {
      CanClose = false;
      return;
    }
    Session.Stop();
  }
  // A refused write is shown, and the window closes all the same.
  Command([&] { Settings->Save(Current, TSetting::History); });
  SetFlatMenus(false);
}

void TfrmMain::SessionCommitData() {
  // What only the close query writes; the server, the window and the file stay open.
  Command([&] { Settings->Save(Current, TSetting::History); });
}

bool TfrmMain::eventFilter(QObject* Watched, QEvent* Event) {
  // A quit that comes while the window is still open is turned into a normal close, so the server
  // is stopped and the history choice saved.
  if (Watched == qApp && Event->type() == QEvent::Quit && !WindowClosed) WMQueryEndSession();
  // A new width changes how many addresses fit in the label.
  if (Watched == lblDireccion && Event->type() == QEvent::Resize) FitAddresses();
  return QMainWindow::eventFilter(Watched, Event);
}

bool TfrmMain::WMQueryEndSession() {
  // Set before close(), which runs closeEvent before it returns: FormCloseQuery must already find
  // it set.
  EndingSession = true;
  close();
  return true;
}

void TfrmMain::Salir1Click() { close(); }

// ---------------------------------------------------------------------------
// Root folder, listing choice, server switch

void TfrmMain::deRaizChange() {
  // The session is not told here: btnSwitchClick reads the folder from the box at each start.
  Current.RootFolder = S(deRaiz->Text());
  Settings->Save(Current, TSetting::RootFolder);
}

void TfrmMain::deRaizBrowse() {
  QString Folder = Dlg.BrowseFolder(this, Q(SBrowseRoot), deRaiz->Text());
  // An empty answer means that no folder was chosen; the present one stays.
  if (Folder.isEmpty()) return;
  // Stored, it would come back cut at the next start: refused now, and nothing changes.
  const size_t Bytes = static_cast<size_t>(Folder.toUtf8().size());
  if (Bytes > MaxStoredValueBytes) {
    Dlg.Message(this, Q(SBoxCaption), Q(SRootTooLong).arg(Bytes).arg(MaxStoredValueBytes), TMsgIcon::Warning);
    return;
  }
  deRaiz->SetText(Folder);
}

void TfrmMain::cbListadoDirChange() {
  // Index 0 is listing off, 1 is on. Everything below follows from the box, so running this twice
  // for one change gives the same result.
  Current.ListDirectories = cbListadoDir->currentIndex() != 0;
  Session.Apply(Current);
  Listardirectorio1->setChecked(Current.ListDirectories);
  Settings->Save(Current, TSetting::ListDirectories);
  Edit1->setFocus();
}

void TfrmMain::Listardirectorio1Click() {
  cbListadoDir->setCurrentIndex(cbListadoDir->currentIndex() == 0 ? 1 : 0);
  cbListadoDirChange();
}

// Field names the switch in memory and Which its stored entry; the caller must pass two that
// belong together. A click has already flipped the mark of a checkable item, so the mark is first
// put back to Current. With the switch off, Wanted is on and the mark goes off; after the save
// Current and the mark go on. If Save throws, both stay off.
void TfrmMain::FlipStoredSwitch(QAction* Item, bool TServerSettings::*Field, TSetting Which) {
  TServerSettings Wanted = Current;
  Wanted.*Field = !(Current.*Field);
  // Stored first: a refused write leaves the switch as it was, its mark and what is served
  // with it.
  Item->setChecked(Current.*Field);
  Settings->Save(Wanted, Which);
  Current = Wanted;
  Session.Apply(Current);
  Item->setChecked(Current.*Field);
}

void TfrmMain::Permitirsubirarchivos1Click() {
  FlipStoredSwitch(Permitirsubirarchivos1, &TServerSettings::AllowUploads, TSetting::AllowUploads);
  ShowOpenWritesWarning();
}

void TfrmMain::Servirarchivosocultos1Click() {
  FlipStoredSwitch(Servirarchivosocultos1, &TServerSettings::ServeHidden, TSetting::ServeHidden);
}

void TfrmMain::Permitirmodificararchivos1Click() {
  FlipStoredSwitch(Permitirmodificararchivos1, &TServerSettings::AllowWrites, TSetting::AllowWrites);
  ShowOpenWritesWarning();
}

void TfrmMain::Anunciarenlared1Click() {
  FlipStoredSwitch(Anunciarenlared1, &TServerSettings::Announce, TSetting::Announce);
  // The addresses are renewed at once; later changes in the announcement arrive through OnChange.
  ShowAddresses(Session.Active());
}

void TfrmMain::ShowOpenWritesWarning() {
  // The warning is for writing open to anyone, with the user list at index 0. The marker shows
  // when the warning does not, so the two labels are never visible together. Uploads alone bring
  // up the marker, even at index 0; when modifying is allowed too, its text is the one shown.
  const bool Warned = Current.AllowWrites && !Current.RestrictUsers && !Current.OpenRead;
  lblAviso->setVisible(Warned);
  lblPermisos->setText(Q(Current.AllowWrites ? SWritesMarker : SUploadsMarker));
  lblPermisos->setVisible(!Warned && (Current.AllowWrites || Current.AllowUploads));
}

void TfrmMain::btnSwitchClick() {
  btnSwitch->setEnabled(false);
  // However the command ends, the switch can be pressed again.
  struct TEnableAgain {
    QPushButton* Button;
    ~TEnableAgain() { Button->setEnabled(true); }
  } EnableAgain{btnSwitch};

  if (!Session.Active()) {
    // The root folder first, as a start without HTTPS checks it: no certificate is made or
    // judged for a server that cannot start anyway.
    if (!Session.TakeRootFolder(S(deRaiz->Text()))) {
      Dlg.Message(this, Q(SBoxCaption), Q(TStartResult{TStartResult::RootWrong}.Text()), TMsgIcon::Error);
      return;
    }
    // Stays empty without HTTPS. The start then gets an empty context, and the empty fingerprint
    // tells ShowAddresses that there is nothing to show.
    THttpsCertificate Certificate;
    if (Current.Https) {
      // The pair as stored now: the file may have been mended by hand since.
      Current.ChosenPair = Settings->Load().ChosenPair;
      Certificate = Https->Prepare(Current.ChosenPair);
      if (!Certificate) {
        Dlg.Message(this, Q(SBoxCaption), Q(SHttpsNotStarted).arg(HttpsProblemText(Certificate.Why), Q(SHttpsWhereToFix)),
                    TMsgIcon::Error);
        return;
      }
    }
    // PortFromText gives a port for any text, so a mistyped one is not refused here but starts as
    // 1 or 65535.
    TStartResult Started = Session.Start(S(deRaiz->Text()), PortFromText(sePuerto->Text()), Certificate.Context);
    if (!Started) {
      Dlg.Message(this, Q(SBoxCaption), Q(Started.Text()), TMsgIcon::Error);
      return;
    }
    // Has to be set before ShowAddresses, which takes a non-empty fingerprint as the sign of an
    // HTTPS server.
    Fingerprint = Q(Certificate.Fingerprint);
    shLed->SetBrushColor(clLime);
    btnSwitch->setText(Q(SSwitchOn));
    // Folder and port were read for this start; they stay locked until the server stops, so the
    // window does not show values that are not in use.
    deRaiz->setEnabled(false);
    SetBackground(sePuerto, clBtnFace());
    sePuerto->setEnabled(false);
    ShowAddresses(true);
  } else {
    Session.Stop();
    shLed->SetBrushColor(clRed);
    btnSwitch->setText(Q(SSwitchOff));
    deRaiz->setEnabled(true);
    SetBackground(sePuerto, clWindow());
    sePuerto->setEnabled(true);
    Fingerprint.clear();
    ShowAddresses(false);
  }
}

void TfrmMain::ShowAddresses(bool Serving) {
  QStringList Urls;
  if (Serving)
    for (const std::string& Url : Session.Urls()) Urls << Q(Url);
  const bool Secure = Serving && !Fingerprint.isEmpty();
  CopiarHuella1->setVisible(Secure);
  lblHuella->setVisible(Secure);
  lblHuella->setToolTip(Secure ? Q(SFingerprintShown).arg(Fingerprint) : QString());
  // The first bytes are enough to compare at a glance; the status bar has no room for all.
  lblHuella->setText(Secure ? Q(SFingerprintShown).arg(Fingerprint.left(23) + QString::fromUtf8("\u2026")) : QString());
  // Keeps the status bar from squeezing the label below its text. With the text empty the minimum
  // shrinks again.
  lblHuella->setMinimumWidth(lblHuella->sizeHint().width());
  ShowUrls(Urls);
}

void TfrmMain::ShowUrls(const QStringList& Urls) {
  // The new list may lack the address last pointed at or clicked, so both are forgotten with the
  // old one.
  ServerUrls = Urls;
  HoveredUrl.clear();
  ClickedUrl.clear();
  // The tooltip has the plain addresses first, then the file manager form of each: two addresses
  // give four lines. None of this depends on what fits in the label.
  QStringList Shown = ServerUrls;
  for (const QString& Url : ServerUrls) Shown << Q(FileManagerUrl(S(Url)));
  lblDireccion->setToolTip(Shown.join('\n'));
  FitAddresses();
}

void TfrmMain::FitAddresses() {
  const QFontMetrics Metrics(lblDireccion->font());
  const QString Gap = "  ";
  const int Room = lblDireccion->contentsRect().width();
  const int Count = int(ServerUrls.size());
  auto More = [&](int Left) { return Q(SMoreAddresses).arg(Left); };
  // The first address always shows; each next one only with room left for the "+N más" after it.
  int Shown = std::min(Count, 1);
  int Used = Count ? Metrics.horizontalAdvance(ServerUrls.first()) : 0;
  while (Shown < Count) {
    // Say three addresses of 100 pixels, a gap of 6 and 40 for the rest with its gap. In a room of
    // 260 the second needs 206 + 40 = 246 and is shown; the third needs 312 and is left to the
    // menu. With a room of 240 only the first would show.
    const int Next = Used + Metrics.horizontalAdvance(Gap + ServerUrls[Shown]);
    const int Left = Count - Shown - 1;
    // The last address has nothing after it, so no room is kept for the count of the rest.
    if (Next + (Left ? Metrics.horizontalAdvance(Gap + More(Left)) : 0) > Room) break;
    Used = Next;
    ++Shown;
  }
  AddressesShown = Shown;
  QStringList Links;
  for (int I = 0; I < Shown; ++I) Links << QString("<a href=\"%1\">%1</a>").arg(ServerUrls[I].toHtmlEscaped());
  if (Shown < Count) Links << QString("<a href=\"#otras\">%1</a>").arg(More(Count - Shown).toHtmlEscaped());
  // Rich text runs plain spaces together, and the gap would come out narrower than the one
  // measured above.
  lblDireccion->setText(Links.join(QString(Gap).replace(" ", "&nbsp;")));

  // clear() removes the entries but does not delete the submenus, which would pile up at every
  // resize. They are deleted later, not at once, because a command from one of them may still be
  // running.
  for (QMenu* Old : pmOtrasDirecciones->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) Old->deleteLater();
  pmOtrasDirecciones->clear();
  pmOtrasDirecciones->setToolTip(Q(SMoreAddressesHint));
  for (int I = Shown; I < Count; ++I) {
    // A copy for the handlers below: they run later, when ServerUrls may already hold another
    // list.
    const QString Url = ServerUrls[I];
    QMenu* One = pmOtrasDirecciones->addMenu(Url);
    connect(One->addAction(Q(SOpenAddress)), &QAction::triggered, this, [this, Url] { OpenAddress(Url); });
    connect(One->addAction(Q(SCopyAddress)), &QAction::triggered, this,
            [Url] { QGuiApplication::clipboard()->setText(Url); });
    connect(One->addAction(Q(SShowQr)), &QAction::triggered, this, [this, Url] { ShowQr(Url); });
  }
}

QString TfrmMain::MenuUrl() const {
  if (ServerUrls.isEmpty()) return {};
  // The address clicked counts only while it is still in the list; otherwise the first one stands
  // in. The result is empty when there are no addresses.
  return ServerUrls.contains(ClickedUrl) ? ClickedUrl : ServerUrls.first();
}

void TfrmMain::OpenAddress(const QString& Url) {
  if (!Dlg.OpenUrl(Url)) Dlg.Message(this, Q(SBoxCaption), Q(SNoBrowser).arg(Url), TMsgIcon::Warning);
}

void TfrmMain::MostrarQr1Click() {
  const QString Url = MenuUrl();
  // The clicked address counts for one command; the next one starts again from the first address
  // unless another is clicked.
  ClickedUrl.clear();
  if (!Url.isEmpty()) ShowQr(Url);
}

void TfrmMain::ShowQr(const QString& Url) {
  TQrCodeDialog Box(Url, this);
  Box.OnOpen = [this](const QString& Opened) { OpenAddress(Opened); };
  Dlg.RunModal(Box);
}

void TfrmMain::IniciarConSesion1Click() {
  // The click has already flipped the mark, so this is the state asked for. It is read before
  // TShowEntry sets the mark to what is really there.
  const bool Wanted = IniciarConSesion1->isChecked();
  // The item shows whether the entry is there, also when the write was refused.
  struct TShowEntry {
    QAction* Item;
    ~TShowEntry() { Item->setChecked(SessionAutostartEnabled()); }
  } Show{IniciarConSesion1};
  SetSessionAutostart(Wanted, QCoreApplication::applicationFilePath());
}

// ---------------------------------------------------------------------------
// HTTPS

void TfrmMain::UsarHttps1Click() {
  TServerSettings Wanted = Current;
  Wanted.Https = UsarHttps1->isChecked();
  // Shows what is stored, should the write be refused.
  UsarHttps1->setChecked(Current.Https);
  Settings->Save(Wanted, TSetting::Https);
  Current = Wanted;
  UsarHttps1->setChecked(Current.Https);
  // HTTPS is looked at when the server starts, so one that is running goes on as it was.
  if (Session.Active()) Dlg.Message(this, Q(SBoxCaption), Q(SHttpsNextStart), TMsgIcon::Information);
}

void TfrmMain::Certificado1Click() {
  const QStringList Filters = {Q(SPemFilter), Q(SAllFilter)};
  const TTlsPair Stored = Current.ChosenPair;
  // The first choice opens where the stored certificate is, or in the program's folder if there is
  // none; the key is then looked for beside the certificate just picked. Cancelling either dialog
  // leaves the stored pair alone.
  QString Start = Stored.CertFile.empty() ? Q(AppFolder) : QFileInfo(Q(Stored.CertFile)).absolutePath();
  QString Cert = Dlg.OpenFileName(this, Q(SCertTitle), Filters, Start);
  if (Cert.isEmpty()) return;
  QString Key = Dlg.OpenFileName(this, Q(SKeyTitle), Filters, QFileInfo(Cert).absolutePath());
  if (Key.isEmpty()) return;
  const THttpsChosen Chosen = Https->ChoosePair(S(Cert), S(Key));
  if (!Chosen) {
    Dlg.Message(this, Q(SBoxCaption), Q(SCertRefused).arg(HttpsProblemText(Chosen.Why)), TMsgIcon::Error);
    return;
  }
  // Read back from Https rather than put together from the two names, so Current holds the pair as
  // Https keeps it.
  Current.ChosenPair = Https->ChosenPair();
  // Never served from now on, though the running server goes on with the pair it started with.
  Session.TakeProgramFiles();
  Dlg.Message(this, Q(SBoxCaption), Q(SCertChosen).arg(Q(Chosen.Fingerprint)), TMsgIcon::Information);
}

// ---------------------------------------------------------------------------
// User table

void TfrmMain::cbTipoUsuarioChange() {
  // Open for reading also needs the table: whoever writes is one of its users.
  bool Restricted = cbTipoUsuario->currentIndex() != 0;
  const bool OpenRead = cbTipoUsuario->currentIndex() == 2;
  // Index 0 gives neither flag, 1 RestrictUsers and 2 OpenRead; the two are never on together. The
  // controls for the table are enabled for 1 and 2.
  Current.RestrictUsers = Restricted && !OpenRead;
  Current.OpenRead = OpenRead;
  Session.Apply(Current);
  for (QWidget* W : std::initializer_list<QWidget*>{txtUser, txtPassword, btnAddUser, lvUsuarios, btnDelUser,
                                                         btnCarpetas})
    W->setEnabled(Restricted);
  for (QWidget* W : std::initializer_list<QWidget*>{txtUser, txtPassword})
    SetBackground(W, Restricted ? clWindow() : clBtnFace());
  // The window's style sheet colours the table's inner area when the table is polished, not
  // when it is enabled: polished again, it takes the colour of its new state.
  lvUsuarios->style()->unpolish(lvUsuarios);
  lvUsuarios->style()->polish(lvUsuarios);
  if (Restricted) txtUser->setFocus();
  else Edit1->setFocus();
  Restringirporusuarios1->setChecked(Current.RestrictUsers);
  ShowOpenWritesWarning();
  // The one choice is kept as two stored entries, so both are written each time.
  Settings->Save(Current, TSetting::RestrictUsers);
  Settings->Save(Current, TSetting::OpenRead);
}

void TfrmMain::Restringirporusuarios1Click() {
  // Any choice but "restricted" goes to it: from 0 or 2 to 1, and from 1 back to 0.
  cbTipoUsuario->setCurrentIndex(cbTipoUsuario->currentIndex() == 1 ? 0 : 1);
  cbTipoUsuarioChange();
}

void TfrmMain::btnAddUserClick() {
  QString Typed = txtUser->text();
  // The session's table decides. Unless it answers Added the list is not touched, and the typed
  // text stays in the boxes to be corrected.
  switch (Session.Users().Add(S(Typed), S(txtPassword->text()))) {
  case TUserTable::TAddResult::EmptyInput:
    return;
  case TUserTable::TAddResult::NameHasColon:
    Dlg.Message(this, Q(SBoxCaption), Q(SUserNameColon), TMsgIcon::Warning);
    return;
  case TUserTable::TAddResult::NameTooLong:
    Dlg.Message(this, Q(SBoxCaption), QString::fromStdString(FormatText(SUserNameTooLong, int(TUserTable::MaxEntryLength))), TMsgIcon::Warning);
    return;
  case TUserTable::TAddResult::PasswordTooLong:
    Dlg.Message(this, Q(SBoxCaption), QString::fromStdString(FormatText(SPasswordTooLong, int(TUserTable::MaxEntryLength))), TMsgIcon::Warning);
    return;
  case TUserTable::TAddResult::NameExists:
    Dlg.Message(this, Q(SBoxCaption), Q(SUserExists), TMsgIcon::Warning);
    return;
  case TUserTable::TAddResult::Added:
    break;
  }
  int Row = lvUsuarios->rowCount();
  lvUsuarios->insertRow(Row);
  lvUsuarios->setItem(Row, 0, new QTableWidgetItem(Typed));
  // The list gets a fixed mask, never the password or its length.
  lvUsuarios->setItem(Row, 1, new QTableWidgetItem(Q(SPasswordMask)));
  // Rules left by an earlier user of this name do not pass to the new one.
  ApplyRights(TUserTable::StoredName(S(Typed)), {});
  // ApplyRights returns early when the name had no rules, so the cell of the new row is filled
  // here.
  ShowRights(Row, TUserTable::StoredName(S(Typed)));
  SaveUsers();
  txtUser->clear();
  txtPassword->clear();
  txtUser->setFocus();
}

void TfrmMain::btnDelUserClick() {
  QList<QTableWidgetItem*> Chosen = lvUsuarios->selectedItems();
  // The button can be enabled with no row selected, since cbTipoUsuarioChange switches it together
  // with the list.
  if (Chosen.isEmpty()) return;
  int Row = Chosen.first()->row();
  QTableWidgetItem* First = lvUsuarios->item(Row, 0);
  // The entry is found by its name, so the row number need not match the position in the session's
  // table.
  int Index = Session.Users().IndexOfName(TUserTable::StoredName(First ? S(First->text()) : std::string()));
  if (Index < 0) return;
  if (!Dlg.Ask(this, Q(SBoxCaption), Q(SAskDeleteUser))) return;
  // Kept before the entry is deleted, because ApplyRights needs the name afterwards to remove the
  // rules.
  const std::string Name = Session.Users().UserNames()[size_t(Index)];
  Session.Users().Delete(Index);
  lvUsuarios->removeRow(Row);
  // No neighbour inherits the choice: the next deletion is chosen anew.
  lvUsuarios->clearSelection();
  SaveUsers();
  ApplyRights(Name, {});
}

void TfrmMain::lvUsuariosChange() {
  btnDelUser->setEnabled(!lvUsuarios->selectedItems().isEmpty());
  btnCarpetas->setEnabled(!lvUsuarios->selectedItems().isEmpty());
}

void TfrmMain::SaveUsers() { Settings->SaveUsers(Session.Users()); }

void TfrmMain::LoadUsers() {
  lvUsuarios->setRowCount(0);
  Settings->LoadUsers(Session.Users());
  // The rules must be in before the rows are made: ShowUsers fills the rights column from them.
  LoadRules();
  ShowUsers();
}

void TfrmMain::ShowUsers() {
  lvUsuarios->setRowCount(0);
  for (const std::string& Name : Session.Users().UserNames()) {
    int Row = lvUsuarios->rowCount();
    lvUsuarios->insertRow(Row);
    lvUsuarios->setItem(Row, 0, new QTableWidgetItem(Q(Name)));
    lvUsuarios->setItem(Row, 1, new QTableWidgetItem(Q(SPasswordMask)));
    ShowRights(Row, Name);
  }
}

// ---------------------------------------------------------------------------
// Request history

void TfrmMain::RefreshHistory() { HistoryShown->Refresh(); }

void TfrmMain::chkHistorialClick() {
  // Takes effect at once but is not stored here; FormCloseQuery and SessionCommitData write it.
  Current.History = chkHistorial->isChecked();
  Session.Apply(Current);
  Historial1->setChecked(Current.History);
}

void TfrmMain::lblHistorialClick() {
  chkHistorial->setChecked(!chkHistorial->isChecked());
  Historial1->setChecked(chkHistorial->isChecked());
}

// The click has flipped the item's own mark, but the check box is what counts: the mark is set
// again from it.
void TfrmMain::Historial1Click() { lblHistorialClick(); }

void TfrmMain::LimpiarHistorial1Click() {
  HistoryShown->Clear();
}

void TfrmMain::GuardarHistorial1Click() {
  TSaveDialogOptions Options;
  Options.Title = Q(SSaveTitle);
  Options.FileName = Q(SSaveFileName);
  Options.Filters = {Q(SSaveFilter)};
  Options.DefaultSuffix = Q(SSaveSuffix);
  QString Name = Dlg.SaveFileName(this, Options);
  if (Name.isEmpty()) return;
  // "diario" gets the default suffix, "diario.log" stays as it is. A name ending in a dot has an
  // empty suffix too, but is kept as typed.
  if (QFileInfo(Name).suffix().isEmpty() && !Name.endsWith('.')) Name += '.' + Options.DefaultSuffix;
  HistoryShown->SaveToFile(S(Name));
}

// Passes the focus on, so the history box does not keep it.
void TfrmMain::txtLogEnter() { Edit1->setFocus(); }

// ---------------------------------------------------------------------------
// Notification-area icon and about box

void TfrmMain::changeEvent(QEvent* Event) {
  QMainWindow::changeEvent(Event);
  if (Event->type() != QEvent::WindowStateChange || !isMinimized()) return;
  // Without a notification area there is no icon to come back by: then it stays minimised.
  if (!ctIconoTarea->Reachable()) return;
  // Hidden only after the state change has been dealt with. By then the window may have been
  // restored, so its state is checked again.
  QTimer::singleShot(0, this, [this] {
    if (!isMinimized()) return;
    hide();
    Command([&] { ctIconoTareaMinimizeToTray(); });
  });
}

void TfrmMain::ctIconoTareaMinimizeToTray() {
  if (!ShowTrayNotice) return;
  // Cleared before the balloon is shown: the notice appears once for the life of the window,
  // however often it is minimised.
  ShowTrayNotice = false;
  Dlg.Balloon(*ctIconoTarea, Q(STrayNoticeTitle), Q(STrayNoticeText), 10000);
}

void TfrmMain::ctIconoTareaDblClick() {
  // Undoes both the hiding and the minimising; the two calls after it bring the window to the
  // front and give it the focus.
  showNormal();
  raise();
  activateWindow();
}

void TfrmMain::Acercade1Click() {
  {
    // The inner block destroys the box before FormActivate runs and moves the focus in this
    // window.
    TfrmAcercaDe Box(this);
    Dlg.RunModal(Box);
  }
  // Taking the focus back from the about box is an activation of this window.
  FormActivate();
}

void TfrmMain::btnAcercaDeClick() { Acercade1Click(); }
