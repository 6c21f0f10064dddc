// The main window TfrmMain: root folder, port, server switch, access choice and user table,
// request history, menus and the notification-area icon. It owns the serving session (the
// HTTP server, the user table, the history and the state connection threads read) and the
// settings file, and only shows what they say. Window thread only; the server's handlers
// run on connection threads and touch nothing but the session's state.
#pragma once

#include "Controls.h"
#include "Dialogs.h"
#include "HistoryView.h"
#include "HttpsSetup.h"
#include "ProgramSettings.h"
#include "ServerSession.h"
#include "TrayIcon.h"

#include <QMainWindow>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;
class QStatusBar;
class QStyle;
class QTableWidget;
class QTimer;
class QToolButton;

/// The port the switch uses for the text of the port box: a whole number brought into 1 to
/// 65535; anything else is 1.
int PortFromText(const QString& Text);
/// The error box's text: the message, with a full stop added when its last character sorts
/// after the full stop.
QString ErrorBoxText(const QString& Message);

class TfrmMain : public QMainWindow {
  Q_OBJECT
public:
  /// `AppFolderOverride` replaces the executable's folder (settings file, default "www");
  /// empty means the usual AppFolder().
  explicit TfrmMain(Dialogs& ADialogs, std::string AppFolderOverride = {});
  ~TfrmMain() override;

  // Controls, named as in the window's description.
  QFrame* Bevel4 = nullptr;
  QWidget* Panel1 = nullptr;
  QLabel* RxLabel1 = nullptr;
  TFolderBox* deRaiz = nullptr;
  QLabel* RxLabel6 = nullptr;
  QComboBox* cbListadoDir = nullptr;
  QLabel* RxLabel2 = nullptr;
  QComboBox* cbTipoUsuario = nullptr;
  QLabel* RxLabel3 = nullptr;
  TSpinEdit* sePuerto = nullptr;
  TShape* shLed = nullptr;
  QPushButton* btnSwitch = nullptr;
  QFrame* Bevel3 = nullptr;
  QLabel* RxLabel4 = nullptr;
  QLineEdit* txtUser = nullptr;
  QLabel* RxLabel5 = nullptr;
  QLineEdit* txtPassword = nullptr;
  QPushButton* btnAddUser = nullptr;
  QTableWidget* lvUsuarios = nullptr;
  QPushButton* btnDelUser = nullptr;
  /// The "Carpetas..." dialog of the chosen user's rights.
  QPushButton* btnCarpetas = nullptr;
  QPushButton* btnAcercaDe = nullptr;
  QFrame* Bevel1 = nullptr;
  QCheckBox* chkHistorial = nullptr;
  TClickLabel* lblHistorial = nullptr;
  THistoryBox* txtLog = nullptr;
  QLineEdit* Edit1 = nullptr;

  // Menus and the notification-area icon.
  QMenuBar* MainMenu1 = nullptr;
  QMenu* Archivo1 = nullptr;
  QAction* Listardirectorio1 = nullptr;
  QAction* Restringirporusuarios1 = nullptr;
  /// Whether clients may send files into the shared folder; stored in our own section.
  QAction* Permitirsubirarchivos1 = nullptr;
  /// Whether paths with a part that begins with a dot are served; stored in our own section.
  QAction* Servirarchivosocultos1 = nullptr;
  /// Whether clients may change the share (replace, delete, move, lock); in our own section.
  QAction* Permitirmodificararchivos1 = nullptr;
  /// Whether the share is announced on the local network while serving; in our own section.
  QAction* Anunciarenlared1 = nullptr;
  QAction* Historial1 = nullptr;
  /// Whether the next start serves over TLS, and the certificate it serves with.
  QAction* UsarHttps1 = nullptr;
  QAction* Certificado1 = nullptr;
  /// Whether the desktop session starts the program, minimised: the autostart entry's existence.
  QAction* IniciarConSesion1 = nullptr;
  QAction* Salir1 = nullptr;
  QMenu* ayuda1 = nullptr;
  QAction* Contenido1 = nullptr;
  QAction* Acercade1 = nullptr;
  QMenu* pmMenu01 = nullptr;
  QAction* LimpiarHistorial1 = nullptr;
  QAction* GuardarHistorial1 = nullptr;
  QMenu* pmVacio = nullptr;
  TTrayIcon* ctIconoTarea = nullptr;
  /// While serving: the address a browser can open, with a menu to copy or open it.
  QStatusBar* StatusBar1 = nullptr;
  QLabel* lblDireccion = nullptr;
  QMenu* pmDireccion = nullptr;
  QAction* CopiarDireccion1 = nullptr;
  QAction* AbrirDireccion1 = nullptr;
  QAction* MostrarQr1 = nullptr;
  QAction* CopiarHuella1 = nullptr;
  /// The addresses the status bar has no room for, each with its own copy, open and QR code.
  QMenu* pmOtrasDirecciones = nullptr;
  /// While serving over TLS: the certificate's SHA-256 fingerprint, shortened; all of it in
  /// the tool tip.
  QLabel* lblHuella = nullptr;
  /// Shown while writing is allowed with access open: anyone on the network may change files.
  QLabel* lblAviso = nullptr;
  /// Shown while the page may upload ("Subidas permitidas") or change files ("Modificación
  /// permitida"), unless the warning above already says so.
  QLabel* lblPermisos = nullptr;
  /// Every address the server answers on, in the status bar as many as fit, the rest in
  /// pmOtrasDirecciones.
  QStringList ServerUrls;
  /// How many of ServerUrls the status bar shows as links.
  int AddressesShown = 0;
  /// The fingerprint of the certificate served with; empty over plain HTTP.
  QString Fingerprint;
  /// Menu pictures by index.
  std::vector<QIcon> ilBMPs;
  QIcon ilTray;

  // Program-wide values.
  std::string AppFolder;
  bool ShowTrayNotice = true;
  bool EndingSession = false;
  bool ListDirectories() { return Session.State().Serving()->ListDirectories; }
  bool RestrictUsers() { return Session.State().RestrictUsers; }
  std::string RootFolder() { return Session.State().RootFolder(); }

  TSettingsFile& SettingsFile() { return Settings->File(); }
  TServerSession& ServerSession() { return Session; }
  TUserTable& Users() { return Session.Users(); }
  THistoryModel& History() { return Session.History(); }
  TServerState& ServerState() { return Session.State(); }
  THttpsSetup& HttpsSetup() { return *Https; }

  /// What the history box shows.
  const THistoryRows& HistoryRows() const { return HistoryShown->Rows(); }
  /// Takes the history's new lines into the box now.
  void RefreshHistory();

public slots:
  void FormActivate();
  void btnSwitchClick();
  void cbListadoDirChange();
  void Listardirectorio1Click();
  void cbTipoUsuarioChange();
  void Restringirporusuarios1Click();
  void Permitirsubirarchivos1Click();
  void Servirarchivosocultos1Click();
  void Permitirmodificararchivos1Click();
  void Anunciarenlared1Click();
  void ShowOpenWritesWarning();
  void btnAddUserClick();
  void btnDelUserClick();
  void lvUsuariosChange();
  void btnCarpetasClick();
  void LoadUsers();
  void SaveUsers();
  void chkHistorialClick();
  void lblHistorialClick();
  void Historial1Click();
  void LimpiarHistorial1Click();
  void GuardarHistorial1Click();
  void txtLogEnter();
  void Salir1Click();
  void Acercade1Click();
  void btnAcercaDeClick();
  void deRaizChange();
  void deRaizBrowse();
  void ctIconoTareaDblClick();
  void ctIconoTareaMinimizeToTray();
  void UsarHttps1Click();
  void Certificado1Click();
  void MostrarQr1Click();
  /// Shows `Urls` in the status bar; what the window does on each start and stop.
  void ShowUrls(const QStringList& Urls);
  void IniciarConSesion1Click();
  /// Hands the address to the browser; says so when none starts.
  void OpenAddress(const QString& Url);
  /// The session manager asks for the data to be safe: it may save the session and go on,
  /// so the server keeps running and the window stays.
  void SessionCommitData();
  /// The session's end: closes without asking. Returns whether the session may end.
  bool WMQueryEndSession();

signals:
  /// The close query let the window close; the program ends.
  void Closed();

protected:
  void closeEvent(QCloseEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  void showEvent(QShowEvent* Event) override;
  /// The application's quit from outside (the session manager ends the session): closes
  /// without asking before Qt closes the windows.
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  void FormCreate();
  void FormCloseQuery(bool& CanClose);
  void BuildControls();
  void BuildMenus();
  void FitControlsToTheirTexts();
  void SetFlatMenus(bool On);
  void ShowUsers();
  /// Each user's rules from the settings file, served from now on; damage told in the history.
  void LoadRules();
  /// Gives `User` these rules (none: general), saved first: a refused write changes nothing.
  void ApplyRights(const std::string& User, std::vector<TFolderRule> NewRules);
  /// The "Permisos" cell of a row.
  void ShowRights(int Row, const std::string& User);
  /// One stored on/off choice of the Archivo menu flipped, saved, then served.
  void FlipStoredSwitch(QAction* Item, bool TServerSettings::*Field, TSetting Which);
  void ShowAddresses(bool Serving);
  /// Lays the addresses out in the status bar's room: as many links as fit, then "+N más".
  void FitAddresses();
  /// The address the status bar's menu acts on: the link it was opened on, else the first.
  QString MenuUrl() const;
  void ShowQr(const QString& Url);
  /// Runs a command; an error it does not handle goes to the error box.
  template <class F> void Command(F&& Body);
  void ShowError(const QString& Message);
  /// Connects a signal to a command.
  template <class Sender, class Signal> void Bind(Sender* S, Signal Sig, void (TfrmMain::*Handler)());

  Dialogs& Dlg;
  std::unique_ptr<TProgramSettings> Settings;
  std::unique_ptr<THttpsSetup> Https;
  /// The settings as stored and served; a handler changes one field, saves it and applies.
  TServerSettings Current;
  /// Each user's rules as stored and served.
  TAccessRules Rules;
  /// The damage already told in the history: each once, however often the file is read.
  std::vector<std::string> RulesWarned;
  TServerSession Session;
  std::unique_ptr<QStyle> MenuStyle;
  QTimer* HistoryTimer = nullptr;
  std::unique_ptr<THistoryView> HistoryShown;
  bool FirstShowDone = false;
  bool WindowClosed = false;
  /// The link under the pointer, so the status bar's menu acts on the address clicked.
  QString HoveredUrl;
  QString ClickedUrl;
};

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
