// The main window TfrmMain: root folder, port, server switch, access choice and user table,
// request history, menus and the notification-area icon. It owns the HTTP server, the
// settings file and the state that connection threads read. Window thread only; the
// server's handlers run on connection threads and touch nothing but that state.
#pragma once

#include "Dialogs.h"
#include "HistoryModel.h"
#include "ServerState.h"
#include "SettingsFile.h"
#include "UserTable.h"

#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QSystemTrayIcon>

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
class TIdContext;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;
class TIdHTTPServer;

/// A folder box: the path, read-only, and a button that opens the folder browser.
class TFolderBox : public QWidget {
  Q_OBJECT
public:
  explicit TFolderBox(QWidget* Parent);
  QString Text() const;
  /// Always reports a change, even to the same text.
  void SetText(const QString& Value);
  QLineEdit* Edit = nullptr;
  QToolButton* Button = nullptr;
signals:
  void Changed();
  void BrowseClicked();
};

/// The status lamp: a rectangle with curved corners.
class TShape : public QWidget {
  Q_OBJECT
public:
  explicit TShape(QWidget* Parent);
  QColor BrushColor() const { return Brush; }
  QColor PenColor() const { return Pen; }
  void SetBrushColor(const QColor& Value);
  void SetPenColor(const QColor& Value);

protected:
  void paintEvent(QPaintEvent* Event) override;

private:
  QColor Brush;
  QColor Pen;
};

/// A spin box whose text may hold any number until it loses the focus, as the switch reads
/// the text itself.
class TSpinEdit : public QSpinBox {
  Q_OBJECT
public:
  explicit TSpinEdit(QWidget* Parent);
  QString Text() const;
  void SetText(const QString& Value);

protected:
  QValidator::State validate(QString& Input, int& Pos) const override;
  /// On leaving the box: a number outside the range becomes the nearest end.
  void fixup(QString& Input) const override;
};

/// A label that reports clicks.
class TClickLabel : public QLabel {
  Q_OBJECT
public:
  using QLabel::QLabel;
signals:
  void Clicked();

protected:
  void mouseReleaseEvent(QMouseEvent* Event) override;
};

/// The history box: inner margins left and right, and a signal when it takes the focus.
class THistoryBox : public QPlainTextEdit {
  Q_OBJECT
public:
  explicit THistoryBox(QWidget* Parent);
  static constexpr int SideMargin = 10;
  /// Width available to a row of text, in pixels.
  int TextWidth() const;
signals:
  void Entered();

protected:
  void focusInEvent(QFocusEvent* Event) override;
};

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
  QAction* Historial1 = nullptr;
  QAction* Salir1 = nullptr;
  QMenu* ayuda1 = nullptr;
  QAction* Contenido1 = nullptr;
  QAction* Acercade1 = nullptr;
  QMenu* pmMenu01 = nullptr;
  QAction* LimpiarHistorial1 = nullptr;
  QAction* GuardarHistorial1 = nullptr;
  QMenu* pmVacio = nullptr;
  QSystemTrayIcon* ctIconoTarea = nullptr;
  /// While serving: the address a browser can open, with a menu to copy or open it.
  QStatusBar* StatusBar1 = nullptr;
  QLabel* lblDireccion = nullptr;
  QMenu* pmDireccion = nullptr;
  QAction* CopiarDireccion1 = nullptr;
  QAction* AbrirDireccion1 = nullptr;
  /// The addresses shown, the first one in the status bar.
  QStringList ServerUrls;
  /// Menu pictures by index.
  std::vector<QIcon> ilBMPs;
  QIcon ilTray;

  // Program-wide values.
  std::string AppFolder;
  bool ServerActive = false;
  bool ShowTrayNotice = true;
  bool EndingSession = false;
  bool ListDirectories() const { return State.ListDirectories; }
  bool RestrictUsers() const { return State.RestrictUsers; }
  std::string RootFolder() const { return State.RootFolder(); }

  TSettingsFile& SettingsFile() { return *Settings; }
  TUserTable& Users() { return UserTable; }
  THistoryModel& History() { return HistoryLines; }
  TServerState& ServerState() { return State; }
  TIdHTTPServer& Servidor() { return *Server; }

  /// The wrap rule of the history box, as offsets where its rows begin; any thread.
  TRowStartsFunction HistoryRowStarts() const;
  /// Repaints the history box from the model now, if it changed.
  void RefreshHistory();

public slots:
  void FormActivate();
  void btnSwitchClick();
  void cbListadoDirChange();
  void Listardirectorio1Click();
  void cbTipoUsuarioChange();
  void Restringirporusuarios1Click();
  void btnAddUserClick();
  void btnDelUserClick();
  void lvUsuariosChange();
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
  /// The session's end: closes without asking. Returns whether the session may end.
  bool WMQueryEndSession();

signals:
  /// The close query let the window close; the program ends.
  void Closed();

protected:
  void closeEvent(QCloseEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  void showEvent(QShowEvent* Event) override;

private:
  void FormCreate();
  void FormCloseQuery(bool& CanClose);
  void BuildControls();
  void BuildMenus();
  void SetFlatMenus(bool On);
  void ServidorCommandGet(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                          TIdHTTPResponseInfo& AResponseInfo);
  void ServidorCommandOther(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                            TIdHTTPResponseInfo& AResponseInfo);
  void ShowUsers();
  void ShowAddresses(bool Serving);
  void UpdateRowStarts();
  /// Runs a command; an error it does not handle goes to the error box.
  template <class F> void Command(F&& Body);
  void ShowError(const QString& Message);
  /// Connects a signal to a command.
  template <class Sender, class Signal> void Bind(Sender* S, Signal Sig, void (TfrmMain::*Handler)());

  Dialogs& Dlg;
  std::unique_ptr<TSettingsFile> Settings;
  TUserTable UserTable;
  THistoryModel HistoryLines;
  TServerState State{UserTable, HistoryLines};
  // Declared after what its handlers read, so it stops before they go.
  std::unique_ptr<TIdHTTPServer> Server;
  std::unique_ptr<QStyle> MenuStyle;
  QTimer* HistoryTimer = nullptr;
  uint64_t HistoryShown = UINT64_MAX;
  int RowWidth = -1;
  bool FirstShowDone = false;
};
