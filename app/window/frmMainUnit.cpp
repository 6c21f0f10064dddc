#include "frmMainUnit.h"

#include "AppFolder.h"
#include "AppTexts.h"
#include "IdCustomHTTPServer.h"
#include "QrCodeDialog.h"
#include "QrCode.h"
#include "StandardTexts.h"
#include "TlsCertificate.h"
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

// Texts of the window; those shared with the command line are in AppTexts.h.
inline const TResourceString SBoxCaption{"SBoxCaption", "Tarvelo"};
inline const TResourceString SAskDeleteUser{"SAskDeleteUser", "\xC2\xBF" "Desea eliminar el usuario de la lista...?"};
inline const TResourceString SAskCloseServer{"SAskCloseServer",
  "El servidor esta activo.\r\xC2\xBF" "Desea continuar con el cerrado del servidor...?"};
inline const TResourceString SBrowseRoot{"SBrowseRoot", "Directorio Raiz que sera usado por el servidor HTTP"};
inline const TResourceString SSwitchStart{"SSwitchStart", "Activar Servidor"};
inline const TResourceString SSwitchOn{"SSwitchOn", "Desactivar"};
inline const TResourceString SSwitchOff{"SSwitchOff", "Activar"};
inline const TResourceString SPasswordMask{"SPasswordMask", "********"};
inline const TResourceString STrayNoticeTitle{"STrayNoticeTitle", "Tarvelo v1.2"};
inline const TResourceString STrayNoticeText{"STrayNoticeText",
  "Tarvelo fue minimizado, si desea restaurar la ventana haga doble click en este icono"};
inline const TResourceString SSaveTitle{"SSaveTitle", "Guardar Historial"};
inline const TResourceString SSaveFileName{"SSaveFileName", "Historial.txt"};
inline const TResourceString SSaveFilter{"SSaveFilter", "Archivos texto (*.TXT) (*.txt)"};
inline const TResourceString SSaveSuffix{"SSaveSuffix", "txt"};
inline const TResourceString SCopyAddress{"SCopyAddress", "&Copiar dirección"};
inline const TResourceString SOpenAddress{"SOpenAddress", "&Abrir en el navegador"};
inline const TResourceString SShowQr{"SShowQr", "&Mostrar código QR"};
inline const TResourceString SCopyFingerprint{"SCopyFingerprint", "Copiar &huella SHA-256 del certificado"};
inline const TResourceString SNoBrowser{"SNoBrowser",
  "No se pudo abrir un navegador para la dirección\r%1\rCopie la dirección y ábrala en su navegador."};
inline const TResourceString SCertTitle{"SCertTitle", "Certificado del servidor (PEM)"};
inline const TResourceString SKeyTitle{"SKeyTitle", "Clave privada del certificado (PEM, sin contraseña)"};
inline const TResourceString SPemFilter{"SPemFilter", "Archivos PEM (*.pem *.crt *.cer *.key)"};
inline const TResourceString SAllFilter{"SAllFilter", "Todos los archivos (*)"};
inline const TResourceString SCertRefused{"SCertRefused", "El certificado no se puede usar y no se guardó: %1"};
inline const TResourceString SCertChosen{"SCertChosen",
  "El certificado se usará desde el próximo inicio del servidor con HTTPS.\rHuella SHA-256:\r%1"};
inline const TResourceString SHttpsNextStart{"SHttpsNextStart",
  "El cambio se aplicará al próximo inicio del servidor."};
// A start refused for HTTPS: what is wrong, then where to mend it.
inline const TResourceString SHttpsNotStarted{"SHttpsNotStarted", "El servidor no se inició: %1\r%2"};
inline const TResourceString SHttpsWhereToFix{"SHttpsWhereToFix",
  "Elija otro certificado y su clave en Archivo > Certificado..., o desactive HTTPS en Archivo > Usar HTTPS."};
inline const TResourceString SHttpsHalfPair{"SHttpsHalfPair",
  "la configuración nombra solo uno de los dos archivos del certificado para HTTPS."};
inline const TResourceString SHttpsNoCertificate{"SHttpsNoCertificate",
  "no hay un certificado con su clave para HTTPS en %1."};
inline const TResourceString SHttpsUnreadable{"SHttpsUnreadable",
  "no se puede leer el archivo %1 del certificado para HTTPS (sin permiso de lectura, una carpeta, o una clave "
  "cifrada con una frase)."};
inline const TResourceString SHttpsNotAPair{"SHttpsNotAPair",
  "el certificado y la clave elegidos para HTTPS no forman un par."};
inline const TResourceString SHttpsExpired{"SHttpsExpired", "el certificado %1 para HTTPS venció el %2."};
inline const TResourceString SHttpsNotMade{"SHttpsNotMade",
  "no se pudo crear un certificado para HTTPS en %1."};
inline const TResourceString SHttpsNotStorable{"SHttpsNotStorable",
  "la configuración no puede guardar la ruta %1 tal como es (hasta %2 caracteres, sin saltos de línea ni "
  "espacios o comillas en los extremos)."};
inline const TResourceString SUserNameColon{"SUserNameColon",
  "El nombre de usuario no puede llevar dos puntos (:); el navegador no podría enviarlo."};
inline const TResourceString SUserNameTooLong{"SUserNameTooLong", "El nombre de usuario admite hasta %1 caracteres."};
inline const TResourceString SPasswordTooLong{"SPasswordTooLong", "La contraseña admite hasta %1 caracteres."};
inline const TResourceString SRootTooLong{"SRootTooLong",
  "La carpeta elegida no se guardó: su ruta ocupa %1 bytes y la configuración guarda como máximo %2.\r"
  "Elija una carpeta con una ruta más corta."};
inline const TResourceString SFingerprintShown{"SFingerprintShown", "SHA-256 %1"};

namespace {

const QColor clRed(255, 0, 0);
const QColor clLime(0, 255, 0);
const QColor clMaroon(128, 0, 0);
constexpr int PanelTop = 4;

QString Q(const std::string& S) { return QString::fromStdString(S); }
QString Q(const TResourceString& R) { return QString::fromStdString(R.Text()); }
std::string S(const QString& Q) { return Q.toStdString(); }

QColor clBtnFace() { return QApplication::palette().color(QPalette::Active, QPalette::Button); }
QColor clWindow() { return QApplication::palette().color(QPalette::Active, QPalette::Base); }

void SetBackground(QWidget* W, const QColor& Color) {
  QPalette P = W->palette();
  for (auto Group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) P.setColor(Group, QPalette::Base, Color);
  W->setPalette(P);
}

QFont BoldFont(const QFont& Base) {
  QFont F = Base;
  F.setBold(true);
  return F;
}

QFont CourierNew(int Points) {
  QFont F("Courier New", Points);
  F.setStyleHint(QFont::TypeWriter);
  return F;
}

QIcon Picture(const char* Name) {
  QIcon I;
  const QString Base = QString(":/tarvelo/") + Name;
  I.addFile(Base + "16.png", QSize(16, 16));
  I.addFile(Base + "32.png", QSize(32, 32));
  return I;
}

QIcon ProgramIcon() {
  QIcon I;
  for (int Size : {16, 22, 24, 32, 48, 64, 128, 256})
    I.addFile(QString(":/tarvelo/tarvelo%1.png").arg(Size), QSize(Size, Size));
  return I;
}

// A flat menu look: system menu colours, a 24-pixel picture column, the chosen item framed
// in the highlight colour, no gradient.
const char* const FlatMenuSheet =
  "QMenu { background: palette(window); border: 1px solid palette(mid); padding: 2px; }"
  "QMenu::item { padding: 3px 24px 3px 30px; border: 1px solid transparent; color: palette(text); }"
  "QMenu::item:selected { border: 1px solid palette(highlight); background: palette(alternate-base); }"
  "QMenu::item:disabled { color: palette(mid); }"
  "QMenu::icon { padding-left: 4px; width: 16px; }"
  "QMenu::indicator { width: 13px; height: 13px; left: 6px; }"
  "QMenu::separator { height: 1px; background: palette(mid); margin: 3px 2px 3px 28px; }";

// Every control the Tab key reaches shows that it holds the focus: a frame in the highlight
// colour, of the same width as the usual one so that nothing moves.
const char* const FocusFrameSheet =
  "QLineEdit, QAbstractSpinBox { border: 1px solid palette(mid); border-radius: 2px; padding: 0px 2px; }"
  "QLineEdit:focus, QAbstractSpinBox:focus { border: 1px solid palette(highlight);"
  " background-clip: padding; outline: none; }"
  // Styled, the port box's buttons would lose their arrows: Qt's own pictures put them back.
  "QAbstractSpinBox::up-arrow { image: url(:/qt-project.org/styles/commonstyle/images/up-16.png);"
  " width: 7px; height: 7px; }"
  "QAbstractSpinBox::down-arrow { image: url(:/qt-project.org/styles/commonstyle/images/down-16.png);"
  " width: 7px; height: 7px; }"
  "QTableView { border: 1px solid palette(mid); }"
  "QTableView:focus { border: 1px solid palette(highlight); }"
  "QCheckBox { border: 1px solid transparent; }"
  "QCheckBox:focus { border: 1px solid palette(highlight); }";

// What the settings file gives back of a value: a longer one would come back cut.
constexpr size_t MaxStoredValueBytes = 2047;

// A path as a message shows it: a very long one by its two ends.
QString ShownPath(const std::string& Path) {
  const QString Whole = QString::fromStdString(Path);
  if (Whole.size() <= 160) return Whole;
  return Whole.left(60) + QString::fromUtf8("\u2026") + Whole.right(90);
}

// The cause of a refused certificate as the window says it, a clause for a longer sentence.
QString HttpsProblemText(const THttpsDiagnosis& Why) {
  switch (Why.Problem) {
  case THttpsProblem::None:
    break;
  case THttpsProblem::NoCertificate:
    return Why.File.empty() ? Q(SHttpsHalfPair) : Q(SHttpsNoCertificate).arg(ShownPath(Why.File));
  case THttpsProblem::Unreadable:
    return Q(SHttpsUnreadable).arg(ShownPath(Why.File));
  case THttpsProblem::NotAPair:
    return Q(SHttpsNotAPair);
  case THttpsProblem::Expired:
    return Q(SHttpsExpired).arg(ShownPath(Why.File),
                                SpanishLocale().toString(QDateTime::fromSecsSinceEpoch(
                                    TTlsCertificate::TClock::to_time_t(Why.Until)).date(), "d 'de' MMMM 'de' yyyy"));
  case THttpsProblem::NotMade:
    return Q(SHttpsNotMade).arg(ShownPath(std::filesystem::path(Why.File).parent_path().string()));
  case THttpsProblem::NotStorable:
    return Q(SHttpsNotStorable).arg(ShownPath(Why.File)).arg(MaxStoredValueBytes);
  }
  return {};
}

} // namespace

static void InitTarveloResources() { Q_INIT_RESOURCE(tarvelo); }

int PortFromText(const QString& Text) {
  static const QRegularExpression Whole("^[+-]?[0-9]+$");
  QString T = Text.trimmed();
  if (!Whole.match(T).hasMatch()) return 1;
  if (T.startsWith('-')) return 1;
  QString Digits = T.startsWith('+') ? T.mid(1) : T;
  while (Digits.size() > 1 && Digits.startsWith('0')) Digits.remove(0, 1);
  if (Digits.size() > 5) return 65535;
  int Value = Digits.toInt();
  return Value < 1 ? 1 : Value > 65535 ? 65535 : Value;
}

QString ErrorBoxText(const QString& Message) { return Q(ErrorText(S(Message))); }

// ---------------------------------------------------------------------------
// The window

template <class F> void TfrmMain::Command(F&& Body) {
  try {
    Body();
  } catch (const EAbort&) {
  } catch (const std::exception& E) {
    ShowError(QString::fromUtf8(E.what()));
  }
}

template <class Sender, class Signal> void TfrmMain::Bind(Sender* Src, Signal Sig, void (TfrmMain::*Handler)()) {
  connect(Src, Sig, this, [this, Handler] { Command([&] { (this->*Handler)(); }); });
}

void TfrmMain::ShowError(const QString& Message) {
  Dlg.Message(this, Q(STitle), ErrorBoxText(Message), TMsgIcon::Error);
}

TfrmMain::TfrmMain(Dialogs& ADialogs, std::string AppFolderOverride) : Dlg(ADialogs) {
  InitTarveloResources();
  setObjectName("frmMain");
  AppFolder = AppFolderOverride.empty() ? ::AppFolder() : AppFolderOverride;
  if (AppFolder.empty() || AppFolder.back() != '/') AppFolder += '/';

  setWindowTitle(Q(STitle));
  setWindowIcon(ProgramIcon());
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

  HistoryShown = std::make_unique<THistoryView>(Session.History(), *txtLog);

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
  setFixedSize(sizeHint());
  if (QScreen* Screen = QGuiApplication::primaryScreen())
    move(Screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

TfrmMain::~TfrmMain() {
  HistoryTimer->stop();
  try {
    Session.Stop();
  } catch (...) {
  }
  SetFlatMenus(false);  // the menus outlive MenuStyle
}

void TfrmMain::BuildControls() {
  // The client area is 454 x 447: the controls above, the status bar in its last 24 rows.
  constexpr int StatusHeight = 24;
  auto* Client = new QWidget(this);
  Client->setObjectName("Client");
  Client->setFixedSize(454, 447 - StatusHeight);
  Client->setStyleSheet(FocusFrameSheet);
  setCentralWidget(Client);
  StatusBar1 = statusBar();
  StatusBar1->setObjectName("StatusBar1");
  StatusBar1->setFixedHeight(StatusHeight);
  StatusBar1->setSizeGripEnabled(false);
  lblDireccion = new QLabel(StatusBar1);
  lblDireccion->setObjectName("lblDireccion");
  lblDireccion->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  lblDireccion->setContextMenuPolicy(Qt::CustomContextMenu);
  StatusBar1->addWidget(lblDireccion, 1);
  lblHuella = new QLabel(StatusBar1);
  lblHuella->setObjectName("lblHuella");
  lblHuella->setContextMenuPolicy(Qt::CustomContextMenu);
  lblHuella->hide();
  StatusBar1->addPermanentWidget(lblHuella);
  connect(lblDireccion, &QLabel::linkActivated, this, &TfrmMain::OpenAddress);
  for (QLabel* L : {lblDireccion, lblHuella})
    connect(L, &QWidget::customContextMenuRequested, this, [this, L](const QPoint& At) {
      if (!ServerUrls.isEmpty()) pmDireccion->popup(L->mapToGlobal(At));
    });

  auto Name = [](auto* W, const char* N) {
    W->setObjectName(N);
    return W;
  };
  // Places are given in the client area; children of Panel1 sit 4 pixels lower in it.
  auto Place = [](QWidget* W, int Left, int Top, int Width, int Height) {
    int Offset = W->parentWidget() && W->parentWidget()->objectName() == "Panel1" ? PanelTop : 0;
    W->setGeometry(Left, Top - Offset, Width, Height);
  };
  auto Line = [&](QWidget* Parent, const char* N) {
    auto* F = Name(new QFrame(Parent), N);
    F->setFrameShape(QFrame::HLine);
    F->setFrameShadow(QFrame::Sunken);
    return F;
  };
  auto Label = [&](QWidget* Parent, const char* N, const char* Text) {
    auto* L = Name(new QLabel(QString::fromUtf8(Text), Parent), N);
    L->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return L;
  };

  Bevel4 = Line(Client, "Bevel4");
  Place(Bevel4, 0, 0, 454, 4);
  Panel1 = Name(new QWidget(Client), "Panel1");
  Place(Panel1, 0, 4, 454, 236);

  RxLabel1 = Label(Panel1, "RxLabel1", "Carpeta Raiz :");
  Place(RxLabel1, 11, 9, 83, 13);
  deRaiz = Name(new TFolderBox(Panel1), "deRaiz");
  Place(deRaiz, 98, 6, 347, 21);
  SetBackground(deRaiz->Edit, clBtnFace());
  Bind(deRaiz, &TFolderBox::Changed, &TfrmMain::deRaizChange);
  Bind(deRaiz, &TFolderBox::BrowseClicked, &TfrmMain::deRaizBrowse);

  RxLabel6 = Label(Panel1, "RxLabel6", "Listar Directorio :");
  Place(RxLabel6, 11, 35, 106, 13);
  cbListadoDir = Name(new QComboBox(Panel1), "cbListadoDir");
  cbListadoDir->addItems({"No, listar archivos ni directorios", "Si, listar archivos y directorios"});
  cbListadoDir->setCurrentIndex(0);
  cbListadoDir->setFocusPolicy(Qt::ClickFocus);
  Place(cbListadoDir, 120, 31, 173, 21);
  // `activated` is the user's choice only: selecting from code raises nothing.
  Bind(cbListadoDir, &QComboBox::activated, &TfrmMain::cbListadoDirChange);

  RxLabel2 = Label(Panel1, "RxLabel2", "Tipo de Usuario :");
  Place(RxLabel2, 11, 60, 106, 13);
  cbTipoUsuario = Name(new QComboBox(Panel1), "cbTipoUsuario");
  cbTipoUsuario->addItems({"Sin restriciones", "Restringido por usuarios"});
  cbTipoUsuario->setCurrentIndex(0);
  cbTipoUsuario->setFocusPolicy(Qt::ClickFocus);
  Place(cbTipoUsuario, 120, 56, 173, 21);
  Bind(cbTipoUsuario, &QComboBox::activated, &TfrmMain::cbTipoUsuarioChange);

  RxLabel3 = Label(Panel1, "RxLabel3", "Puerto :");
  Place(RxLabel3, 11, 83, 106, 13);
  sePuerto = Name(new TSpinEdit(Panel1), "sePuerto");
  sePuerto->setRange(1, 65535);
  sePuerto->setValue(80);
  Place(sePuerto, 120, 81, 80, 22);
  SetBackground(sePuerto, clWindow());

  shLed = Name(new TShape(Panel1), "shLed");
  shLed->SetBrushColor(clRed);
  shLed->SetPenColor(clMaroon);
  Place(shLed, 297, 30, 150, 31);
  btnSwitch = Name(new QPushButton(Q(SSwitchStart), Panel1), "btnSwitch");
  btnSwitch->setFocusPolicy(Qt::NoFocus);
  btnSwitch->setFont(BoldFont(font()));
  btnSwitch->setIcon(Picture("power"));
  {
    QPalette P = btnSwitch->palette();
    P.setColor(QPalette::ButtonText, Qt::black);
    btnSwitch->setPalette(P);
  }
  Place(btnSwitch, 300, 33, 144, 25);
  btnSwitch->raise();
  Bind(btnSwitch, &QPushButton::clicked, &TfrmMain::btnSwitchClick);

  Bevel3 = Line(Panel1, "Bevel3");
  Place(Bevel3, -1, 108, 444, 3);

  RxLabel4 = Label(Panel1, "RxLabel4", "User :");
  Place(RxLabel4, 4, 117, 34, 13);
  txtUser = Name(new QLineEdit(Panel1), "txtUser");
  txtUser->setMaxLength(int(TUserTable::MaxEntryLength));
  txtUser->setFont(CourierNew(8));
  txtUser->setEnabled(false);
  SetBackground(txtUser, clBtnFace());
  Place(txtUser, 42, 114, 91, 20);

  RxLabel5 = Label(Panel1, "RxLabel5", "Password :");
  Place(RxLabel5, 144, 117, 59, 13);
  txtPassword = Name(new QLineEdit(Panel1), "txtPassword");
  txtPassword->setMaxLength(int(TUserTable::MaxEntryLength));
  txtPassword->setEchoMode(QLineEdit::Password);
  txtPassword->setStyleSheet("lineedit-password-character: 42;");
  txtPassword->setEnabled(false);
  SetBackground(txtPassword, clBtnFace());
  Place(txtPassword, 206, 114, 91, 19);

  btnAddUser = Name(new QPushButton(QString::fromUtf8("Agregar Usuario"), Panel1), "btnAddUser");
  btnAddUser->setFlat(true);
  btnAddUser->setFocusPolicy(Qt::NoFocus);
  btnAddUser->setCursor(Qt::PointingHandCursor);
  btnAddUser->setFont(BoldFont(font()));
  btnAddUser->setIcon(Picture("useradd"));
  btnAddUser->setEnabled(false);
  Place(btnAddUser, 309, 112, 136, 24);
  Bind(btnAddUser, &QPushButton::clicked, &TfrmMain::btnAddUserClick);
  // Enter in the password box adds the user, as the button does (the button takes no focus).
  Bind(txtPassword, &QLineEdit::returnPressed, &TfrmMain::btnAddUserClick);

  lvUsuarios = Name(new QTableWidget(0, 2, Panel1), "lvUsuarios");
  lvUsuarios->setHorizontalHeaderLabels({"Usuario", "Password"});
  lvUsuarios->setColumnWidth(0, 170);
  lvUsuarios->setColumnWidth(1, 170);
  lvUsuarios->setShowGrid(true);
  lvUsuarios->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvUsuarios->setSelectionMode(QAbstractItemView::SingleSelection);
  lvUsuarios->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvUsuarios->verticalHeader()->hide();
  lvUsuarios->horizontalHeader()->setSectionsClickable(false);
  lvUsuarios->horizontalHeader()->setHighlightSections(false);
  lvUsuarios->horizontalHeader()->setStretchLastSection(false);
  {
    // The chosen row stays visible while the focus is elsewhere.
    QPalette P = lvUsuarios->palette();
    P.setColor(QPalette::Inactive, QPalette::Highlight, P.color(QPalette::Active, QPalette::Highlight));
    P.setColor(QPalette::Inactive, QPalette::HighlightedText, P.color(QPalette::Active, QPalette::HighlightedText));
    lvUsuarios->setPalette(P);
  }
  lvUsuarios->setEnabled(false);
  SetBackground(lvUsuarios, clBtnFace());
  Place(lvUsuarios, 7, 140, 409, 91);
  Bind(lvUsuarios, &QTableWidget::itemSelectionChanged, &TfrmMain::lvUsuariosChange);
  Bind(lvUsuarios->model(), &QAbstractItemModel::rowsInserted, &TfrmMain::lvUsuariosChange);
  Bind(lvUsuarios->model(), &QAbstractItemModel::rowsRemoved, &TfrmMain::lvUsuariosChange);

  btnDelUser = Name(new QPushButton(Panel1), "btnDelUser");
  btnDelUser->setFlat(true);
  btnDelUser->setFocusPolicy(Qt::NoFocus);
  btnDelUser->setIcon(Picture("userdel"));
  btnDelUser->setEnabled(false);
  Place(btnDelUser, 419, 140, 26, 24);
  Bind(btnDelUser, &QPushButton::clicked, &TfrmMain::btnDelUserClick);

  btnAcercaDe = Name(new QPushButton(Panel1), "btnAcercaDe");
  btnAcercaDe->setFlat(true);
  btnAcercaDe->setFocusPolicy(Qt::NoFocus);
  btnAcercaDe->setCursor(Qt::PointingHandCursor);
  btnAcercaDe->setIcon(Picture("info"));
  btnAcercaDe->setToolTip("Acerca de");
  Place(btnAcercaDe, 419, 207, 26, 24);
  FitControlsToTheirTexts();
  Bind(btnAcercaDe, &QPushButton::clicked, &TfrmMain::btnAcercaDeClick);

  Bevel1 = Line(Client, "Bevel1");
  Place(Bevel1, 0, 240, 454, 4);

  chkHistorial = Name(new QCheckBox(Client), "chkHistorial");
  chkHistorial->setChecked(true);
  Place(chkHistorial, 4, 244, 16, 17);
  // Every change of the check state, by a click or from code.
  Bind(chkHistorial, &QCheckBox::toggled, &TfrmMain::chkHistorialClick);
  lblHistorial = Name(new TClickLabel(" Historial", Client), "lblHistorial");
  // Wider where the desktop's font needs it: nothing lies to its right.
  Place(lblHistorial, 20, 246, std::max(43, lblHistorial->sizeHint().width()), 13);
  Bind(lblHistorial, &TClickLabel::Clicked, &TfrmMain::lblHistorialClick);

  txtLog = Name(new THistoryBox(Client), "txtLog");
  txtLog->setReadOnly(true);
  txtLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  txtLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  txtLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  txtLog->viewport()->setCursor(Qt::ArrowCursor);
  txtLog->setFrameShape(QFrame::NoFrame);
  txtLog->setFont(CourierNew(8));
  {
    QPalette P = txtLog->palette();
    for (auto Group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      P.setColor(Group, QPalette::Base, QColor(0x38, 0x38, 0x38));
      P.setColor(Group, QPalette::Window, QColor(0x38, 0x38, 0x38));
      P.setColor(Group, QPalette::Text, QColor(0xDB, 0xDB, 0xDB));
    }
    txtLog->setPalette(P);
    txtLog->setAutoFillBackground(true);
  }
  txtLog->setContextMenuPolicy(Qt::CustomContextMenu);
  Place(txtLog, 5, 261, 445, 162);
  connect(txtLog, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& At) { pmMenu01->popup(txtLog->mapToGlobal(At)); });
  Bind(txtLog, &THistoryBox::Entered, &TfrmMain::txtLogEnter);
  // Neither the history box nor the focus sink can show the focus: Tab passes them by.
  txtLog->setFocusPolicy(Qt::ClickFocus);

  Edit1 = Name(new QLineEdit(Client), "Edit1");
  Edit1->setMaxLength(1);
  Edit1->setContextMenuPolicy(Qt::NoContextMenu);
  Edit1->setFocusPolicy(Qt::ClickFocus);
  Place(Edit1, 8, 426, 20, 20);
}

void TfrmMain::FitControlsToTheirTexts() {
  // The places above suit the original font; the desktop's may be wider. The combos show
  // their longest item whole, the user box 16 characters.
  const int ComboWidth = std::max({cbListadoDir->width(), cbListadoDir->sizeHint().width(),
                                   cbTipoUsuario->sizeHint().width()});
  if (ComboWidth > cbListadoDir->width()) {
    const int Right = shLed->x() + shLed->width();
    // No room beside the combos: the switch goes down beside the port box.
    if (cbListadoDir->x() + ComboWidth + 4 > shLed->x()) {
      shLed->move(shLed->x(), sePuerto->y() - 4);
      btnSwitch->move(btnSwitch->x(), shLed->y() + 3);
    }
    for (QComboBox* Box : {cbListadoDir, cbTipoUsuario})
      Box->resize(std::min(ComboWidth, Right - Box->x()), Box->height());
  }
  const QFontMetrics Metrics(txtUser->font());
  // What the box adds around its text: its size hint is 17 'x' wide plus margins and frame.
  const int Around = txtUser->sizeHint().width() - 17 * Metrics.horizontalAdvance(QLatin1Char('x'));
  const int UserWidth = Metrics.horizontalAdvance(QString(16, QLatin1Char('W'))) + Around;
  const int Grow = UserWidth - txtUser->width();
  if (Grow > 0) {
    // The password box, which shows only stars, gives the room.
    txtUser->resize(UserWidth, txtUser->height());
    RxLabel5->move(RxLabel5->x() + Grow, RxLabel5->y());
    txtPassword->setGeometry(txtPassword->x() + Grow, txtPassword->y(), std::max(40, txtPassword->width() - Grow),
                             txtPassword->height());
  }
}

void TfrmMain::BuildMenus() {
  ilBMPs = {Picture("power"), Picture("useradd"), Picture("clear"), Picture("save"),
            Picture("userdel"), Picture("help"), Picture("exit"), Picture("info")};
  auto Item = [this](QMenu* Menu, const char* N, const char* Caption) {
    QAction* A = Menu->addAction(QString::fromUtf8(Caption));
    A->setObjectName(N);
    return A;
  };
  auto Separator = [](QMenu* Menu, const char* N) { Menu->addSeparator()->setObjectName(N); };

  MainMenu1 = menuBar();
  MainMenu1->setObjectName("MainMenu1");
  Archivo1 = MainMenu1->addMenu("&Archivo");
  Archivo1->setObjectName("Archivo1");
  Listardirectorio1 = Item(Archivo1, "Listardirectorio1", "&Listar directorio");
  Listardirectorio1->setCheckable(true);
  Restringirporusuarios1 = Item(Archivo1, "Restringirporusuarios1", "&Restringir por usuarios");
  Restringirporusuarios1->setCheckable(true);
  Permitirsubirarchivos1 = Item(Archivo1, "Permitirsubirarchivos1", "&Permitir subir archivos");
  Permitirsubirarchivos1->setCheckable(true);
  Separator(Archivo1, "N3");
  Historial1 = Item(Archivo1, "Historial1", "&Historial");
  Historial1->setCheckable(true);
  Historial1->setChecked(true);
  Separator(Archivo1, "N5");
  UsarHttps1 = Item(Archivo1, "UsarHttps1", "&Usar HTTPS");
  UsarHttps1->setCheckable(true);
  Certificado1 = Item(Archivo1, "Certificado1", "&Certificado...");
  Separator(Archivo1, "N4");
  Salir1 = Item(Archivo1, "Salir1", "&Salir");
  Salir1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
  Salir1->setShortcutContext(Qt::WindowShortcut);
  Salir1->setIcon(ilBMPs[6]);

  ayuda1 = MainMenu1->addMenu("A&yuda");
  ayuda1->setObjectName("ayuda1");
  Contenido1 = Item(ayuda1, "Contenido1", "&Contenido");
  Contenido1->setIcon(ilBMPs[5]);
  Separator(ayuda1, "N1");
  Acercade1 = Item(ayuda1, "Acercade1", "&Acerca de...");

  // Its shortcuts are shown, but act only inside the open menu: the box never keeps the
  // focus, so Ctrl+S stays "Salir" everywhere.
  pmMenu01 = new QMenu(this);
  pmMenu01->setObjectName("pmMenu01");
  LimpiarHistorial1 = Item(pmMenu01, "LimpiarHistorial1", "&Limpiar Historial");
  LimpiarHistorial1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
  LimpiarHistorial1->setShortcutContext(Qt::WidgetShortcut);
  LimpiarHistorial1->setIcon(ilBMPs[2]);
  Separator(pmMenu01, "N2");
  GuardarHistorial1 = Item(pmMenu01, "GuardarHistorial1", "&Guardar Historial");
  GuardarHistorial1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
  GuardarHistorial1->setShortcutContext(Qt::WidgetShortcut);
  GuardarHistorial1->setIcon(ilBMPs[3]);
  pmVacio = new QMenu(this);
  pmVacio->setObjectName("pmVacio");
  pmDireccion = new QMenu(this);
  pmDireccion->setObjectName("pmDireccion");
  CopiarDireccion1 = pmDireccion->addAction(Q(SCopyAddress));
  CopiarDireccion1->setObjectName("CopiarDireccion1");
  AbrirDireccion1 = pmDireccion->addAction(Q(SOpenAddress));
  AbrirDireccion1->setObjectName("AbrirDireccion1");
  MostrarQr1 = pmDireccion->addAction(Q(SShowQr));
  MostrarQr1->setObjectName("MostrarQr1");
  CopiarHuella1 = pmDireccion->addAction(Q(SCopyFingerprint));
  CopiarHuella1->setObjectName("CopiarHuella1");
  CopiarHuella1->setVisible(false);
  connect(CopiarDireccion1, &QAction::triggered, this, [this] {
    if (!ServerUrls.isEmpty()) QGuiApplication::clipboard()->setText(ServerUrls.first());
  });
  connect(AbrirDireccion1, &QAction::triggered, this, [this] {
    if (!ServerUrls.isEmpty()) OpenAddress(ServerUrls.first());
  });
  connect(CopiarHuella1, &QAction::triggered, this, [this] {
    if (!Fingerprint.isEmpty()) QGuiApplication::clipboard()->setText(Fingerprint);
  });
  Bind(MostrarQr1, &QAction::triggered, &TfrmMain::MostrarQr1Click);
  Bind(UsarHttps1, &QAction::triggered, &TfrmMain::UsarHttps1Click);
  Bind(Certificado1, &QAction::triggered, &TfrmMain::Certificado1Click);

  Bind(Listardirectorio1, &QAction::triggered, &TfrmMain::Listardirectorio1Click);
  Bind(Restringirporusuarios1, &QAction::triggered, &TfrmMain::Restringirporusuarios1Click);
  Bind(Permitirsubirarchivos1, &QAction::triggered, &TfrmMain::Permitirsubirarchivos1Click);
  Bind(Historial1, &QAction::triggered, &TfrmMain::Historial1Click);
  Bind(Salir1, &QAction::triggered, &TfrmMain::Salir1Click);
  Bind(Acercade1, &QAction::triggered, &TfrmMain::Acercade1Click);
  Bind(LimpiarHistorial1, &QAction::triggered, &TfrmMain::LimpiarHistorial1Click);
  Bind(GuardarHistorial1, &QAction::triggered, &TfrmMain::GuardarHistorial1Click);
}

void TfrmMain::SetFlatMenus(bool On) {
  for (QMenu* Menu : {Archivo1, ayuda1, pmMenu01, pmVacio, pmDireccion}) {
    if (!Menu) continue;
    Menu->setStyleSheet(On ? FlatMenuSheet : "");
    Menu->setStyle(On ? MenuStyle.get() : nullptr);
  }
}

// ---------------------------------------------------------------------------
// Creation, activation, closing

void TfrmMain::FormCreate() {
  SetFlatMenus(true);
  Edit1->move(-1000, Edit1->y());
  Session.Users().Clear();
  Settings = std::make_unique<TProgramSettings>(AppFolder);
  Https = std::make_unique<THttpsSetup>(Settings->File());
  UsarHttps1->setChecked(Https->Https());
  HistoryShown->FollowBoxWidth();
  deRaiz->SetText(Q(Settings->RootFolder()));
  EndingSession = false;
}

void TfrmMain::FormActivate() {
  cbListadoDir->setCurrentIndex(Settings->ListDirectories() ? 1 : 0);
  cbTipoUsuario->setCurrentIndex(Settings->RestrictUsers() ? 1 : 0);
  chkHistorial->setChecked(Settings->History());
  Historial1->setChecked(chkHistorial->isChecked());
  Session.State().AllowUploads = Settings->AllowUploads();
  Permitirsubirarchivos1->setChecked(Session.State().AllowUploads);
  cbListadoDirChange();
  cbTipoUsuarioChange();
  LoadUsers();
}

void TfrmMain::showEvent(QShowEvent* Event) {
  QMainWindow::showEvent(Event);
  if (FirstShowDone || Event->spontaneous()) return;
  FirstShowDone = true;
  HistoryShown->FollowBoxWidth();
  Command([&] { FormActivate(); });
}

void TfrmMain::closeEvent(QCloseEvent* Event) {
  bool CanClose = true;
  Command([&] { FormCloseQuery(CanClose); });
  if (!CanClose) {
    Event->ignore();
    return;
  }
  Event->accept();
  WindowClosed = true;
  ctIconoTarea->hide();
  emit Closed();
}

void TfrmMain::FormCloseQuery(bool& CanClose) {
  if (ServerActive) {
    if (!EndingSession && !Dlg.Ask(this, Q(SBoxCaption), Q(SAskCloseServer))) {
      CanClose = false;
      return;
    }
    Session.Stop();
  }
  // A refused write is shown, and the window closes all the same.
  Command([&] { Settings->SetHistory(chkHistorial->isChecked()); });
  SetFlatMenus(false);
  Settings->File().Close();
}

void TfrmMain::SessionCommitData() {
  // What only the close query writes; the server, the window and the file stay open.
  Command([&] { Settings->SetHistory(chkHistorial->isChecked()); });
}

bool TfrmMain::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == qApp && Event->type() == QEvent::Quit && !WindowClosed) WMQueryEndSession();
  return QMainWindow::eventFilter(Watched, Event);
}

bool TfrmMain::WMQueryEndSession() {
  EndingSession = true;
  close();
  return true;
}

void TfrmMain::Salir1Click() { close(); }

// ---------------------------------------------------------------------------
// Root folder, listing choice, server switch

void TfrmMain::deRaizChange() { Settings->SetRootFolder(S(deRaiz->Text())); }

void TfrmMain::deRaizBrowse() {
  QString Folder = Dlg.BrowseFolder(this, Q(SBrowseRoot), deRaiz->Text());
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
  TServerState& State = Session.State();
  State.ListDirectories = cbListadoDir->currentIndex() != 0;
  Listardirectorio1->setChecked(State.ListDirectories);
  Settings->SetListDirectories(State.ListDirectories);
  Edit1->setFocus();
}

void TfrmMain::Listardirectorio1Click() {
  cbListadoDir->setCurrentIndex(cbListadoDir->currentIndex() == 0 ? 1 : 0);
  cbListadoDirChange();
}

void TfrmMain::Permitirsubirarchivos1Click() {
  const bool Wanted = !Session.State().AllowUploads;
  // Stored first: a refused write leaves uploads as they were, and the mark with them.
  Permitirsubirarchivos1->setChecked(!Wanted);
  Settings->SetAllowUploads(Wanted);
  Session.State().AllowUploads = Wanted;
  Permitirsubirarchivos1->setChecked(Wanted);
}

void TfrmMain::btnSwitchClick() {
  btnSwitch->setEnabled(false);
  // However the command ends, the switch can be pressed again.
  struct TEnableAgain {
    QPushButton* Button;
    ~TEnableAgain() { Button->setEnabled(true); }
  } EnableAgain{btnSwitch};

  if (!ServerActive) {
    THttpsCertificate Certificate;
    if (Https->Https()) {
      Certificate = Https->Prepare();
      if (!Certificate) {
        Dlg.Message(this, Q(SBoxCaption), Q(SHttpsNotStarted).arg(HttpsProblemText(Certificate.Why), Q(SHttpsWhereToFix)),
                    TMsgIcon::Error);
        return;
      }
    }
    TStartResult Started = Session.Start(S(deRaiz->Text()), PortFromText(sePuerto->Text()), Certificate.Context);
    if (!Started) {
      Dlg.Message(this, Q(SBoxCaption), Q(Started.Text()), TMsgIcon::Error);
      return;
    }
    Fingerprint = Q(Certificate.Fingerprint);
    shLed->SetBrushColor(clLime);
    btnSwitch->setText(Q(SSwitchOn));
    ServerActive = true;
    deRaiz->setEnabled(false);
    SetBackground(sePuerto, clBtnFace());
    sePuerto->setEnabled(false);
    ShowAddresses(true);
  } else {
    Session.Stop();
    shLed->SetBrushColor(clRed);
    btnSwitch->setText(Q(SSwitchOff));
    ServerActive = false;
    deRaiz->setEnabled(true);
    SetBackground(sePuerto, clWindow());
    sePuerto->setEnabled(true);
    Fingerprint.clear();
    ShowAddresses(false);
  }
}

void TfrmMain::ShowAddresses(bool Serving) {
  ServerUrls.clear();
  if (Serving)
    for (const std::string& Url : Session.Urls()) ServerUrls << Q(Url);
  lblDireccion->setText(ServerUrls.isEmpty() ? QString()
                                             : QString("<a href=\"%1\">%1</a>").arg(ServerUrls.first().toHtmlEscaped()));
  lblDireccion->setToolTip(ServerUrls.join('\n'));
  const bool Secure = Serving && !Fingerprint.isEmpty();
  CopiarHuella1->setVisible(Secure);
  lblHuella->setVisible(Secure);
  lblHuella->setToolTip(Secure ? Q(SFingerprintShown).arg(Fingerprint) : QString());
  // The first bytes are enough to compare at a glance; the status bar has no room for all.
  lblHuella->setText(Secure ? Q(SFingerprintShown).arg(Fingerprint.left(23) + QString::fromUtf8("\u2026")) : QString());
  lblHuella->setMinimumWidth(lblHuella->sizeHint().width());
}

void TfrmMain::OpenAddress(const QString& Url) {
  if (!Dlg.OpenUrl(Url)) Dlg.Message(this, Q(SBoxCaption), Q(SNoBrowser).arg(Url), TMsgIcon::Warning);
}

void TfrmMain::MostrarQr1Click() {
  if (ServerUrls.isEmpty()) return;
  TQrCodeDialog Box(ServerUrls.first(), this);
  Box.OnOpen = [this](const QString& Url) { OpenAddress(Url); };
  Dlg.RunModal(Box);
}

// ---------------------------------------------------------------------------
// HTTPS

void TfrmMain::UsarHttps1Click() {
  const bool Wanted = UsarHttps1->isChecked();
  // Shows what is stored, should the write be refused.
  UsarHttps1->setChecked(Https->Https());
  Https->SetHttps(Wanted);
  UsarHttps1->setChecked(Wanted);
  if (ServerActive) Dlg.Message(this, Q(SBoxCaption), Q(SHttpsNextStart), TMsgIcon::Information);
}

void TfrmMain::Certificado1Click() {
  const QStringList Filters = {Q(SPemFilter), Q(SAllFilter)};
  const TTlsPair Stored = Https->ChosenPair();
  QString Start = Stored.CertFile.empty() ? Q(AppFolder) : QFileInfo(Q(Stored.CertFile)).absolutePath();
  QString Cert = Dlg.OpenFileName(this, Q(SCertTitle), Filters, Start);
  if (Cert.isEmpty()) return;
  QString Key = Dlg.OpenFileName(this, Q(SKeyTitle), Filters, QFileInfo(Cert).absolutePath());
  if (Key.isEmpty()) return;
  try {
    TTlsCertificate Chosen = Https->ChoosePair(S(Cert), S(Key));
    Dlg.Message(this, Q(SBoxCaption), Q(SCertChosen).arg(Q(Chosen.Fingerprint())), TMsgIcon::Information);
  } catch (const EHttpsChoiceRefused& E) {
    Dlg.Message(this, Q(SBoxCaption), Q(SCertRefused).arg(HttpsProblemText(E.Why)), TMsgIcon::Error);
  }
}

// ---------------------------------------------------------------------------
// User table

void TfrmMain::cbTipoUsuarioChange() {
  bool Restricted = cbTipoUsuario->currentIndex() != 0;
  Session.State().RestrictUsers = Restricted;
  for (QWidget* W : std::initializer_list<QWidget*>{txtUser, txtPassword, btnAddUser, lvUsuarios, btnDelUser})
    W->setEnabled(Restricted);
  for (QWidget* W : std::initializer_list<QWidget*>{txtUser, txtPassword, lvUsuarios})
    SetBackground(W, Restricted ? clWindow() : clBtnFace());
  if (Restricted) txtUser->setFocus();
  else Edit1->setFocus();
  Restringirporusuarios1->setChecked(Restricted);
  Settings->SetRestrictUsers(Restricted);
}

void TfrmMain::Restringirporusuarios1Click() {
  cbTipoUsuario->setCurrentIndex(cbTipoUsuario->currentIndex() == 0 ? 1 : 0);
  cbTipoUsuarioChange();
}

void TfrmMain::btnAddUserClick() {
  QString Typed = txtUser->text();
  switch (Session.Users().Add(S(Typed), S(txtPassword->text()))) {
  case TUserTable::TAddResult::EmptyInput:
    return;
  case TUserTable::TAddResult::NameHasColon:
    Dlg.Message(this, Q(SBoxCaption), Q(SUserNameColon), TMsgIcon::Warning);
    return;
  case TUserTable::TAddResult::NameTooLong:
    Dlg.Message(this, Q(SBoxCaption), Q(SUserNameTooLong).arg(TUserTable::MaxEntryLength), TMsgIcon::Warning);
    return;
  case TUserTable::TAddResult::PasswordTooLong:
    Dlg.Message(this, Q(SBoxCaption), Q(SPasswordTooLong).arg(TUserTable::MaxEntryLength), TMsgIcon::Warning);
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
  lvUsuarios->setItem(Row, 1, new QTableWidgetItem(Q(SPasswordMask)));
  SaveUsers();
  txtUser->clear();
  txtPassword->clear();
  txtUser->setFocus();
}

void TfrmMain::btnDelUserClick() {
  QList<QTableWidgetItem*> Chosen = lvUsuarios->selectedItems();
  if (Chosen.isEmpty()) return;
  int Row = Chosen.first()->row();
  QTableWidgetItem* First = lvUsuarios->item(Row, 0);
  int Index = Session.Users().IndexOfName(TUserTable::StoredName(First ? S(First->text()) : std::string()));
  if (Index < 0) return;
  if (!Dlg.Ask(this, Q(SBoxCaption), Q(SAskDeleteUser))) return;
  Session.Users().Delete(Index);
  lvUsuarios->removeRow(Row);
  // No neighbour inherits the choice: the next deletion is chosen anew.
  lvUsuarios->clearSelection();
  SaveUsers();
}

void TfrmMain::lvUsuariosChange() { btnDelUser->setEnabled(!lvUsuarios->selectedItems().isEmpty()); }

void TfrmMain::SaveUsers() { Session.Users().SaveUsers(Settings->File()); }

void TfrmMain::LoadUsers() {
  lvUsuarios->setRowCount(0);
  Session.Users().LoadUsers(Settings->File());
  ShowUsers();
}

void TfrmMain::ShowUsers() {
  lvUsuarios->setRowCount(0);
  for (const std::string& Name : Session.Users().UserNames()) {
    int Row = lvUsuarios->rowCount();
    lvUsuarios->insertRow(Row);
    lvUsuarios->setItem(Row, 0, new QTableWidgetItem(Q(Name)));
    lvUsuarios->setItem(Row, 1, new QTableWidgetItem(Q(SPasswordMask)));
  }
}

// ---------------------------------------------------------------------------
// Request history

void TfrmMain::RefreshHistory() { HistoryShown->Refresh(); }

void TfrmMain::chkHistorialClick() {
  Session.State().HistoryOn = chkHistorial->isChecked();
  Historial1->setChecked(chkHistorial->isChecked());
}

void TfrmMain::lblHistorialClick() {
  chkHistorial->setChecked(!chkHistorial->isChecked());
  Historial1->setChecked(chkHistorial->isChecked());
}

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
  if (QFileInfo(Name).suffix().isEmpty() && !Name.endsWith('.')) Name += '.' + Options.DefaultSuffix;
  HistoryShown->SaveToFile(S(Name));
}

void TfrmMain::txtLogEnter() { Edit1->setFocus(); }

// ---------------------------------------------------------------------------
// Notification-area icon and about box

void TfrmMain::changeEvent(QEvent* Event) {
  QMainWindow::changeEvent(Event);
  if (Event->type() != QEvent::WindowStateChange || !isMinimized()) return;
  // Without a notification area there is no icon to come back by: then it stays minimised.
  if (!ctIconoTarea->Reachable()) return;
  QTimer::singleShot(0, this, [this] {
    if (!isMinimized()) return;
    hide();
    Command([&] { ctIconoTareaMinimizeToTray(); });
  });
}

void TfrmMain::ctIconoTareaMinimizeToTray() {
  if (!ShowTrayNotice) return;
  ShowTrayNotice = false;
  Dlg.Balloon(*ctIconoTarea, Q(STrayNoticeTitle), Q(STrayNoticeText), 10000);
}

void TfrmMain::ctIconoTareaDblClick() {
  showNormal();
  raise();
  activateWindow();
}

void TfrmMain::Acercade1Click() {
  {
    TfrmAcercaDe Box(this);
    Dlg.RunModal(Box);
  }
  // Taking the focus back from the about box is an activation of this window.
  FormActivate();
}

void TfrmMain::btnAcercaDeClick() { Acercade1Click(); }
