// The window's share links: "Compartir enlace..." makes one for a chosen folder or file (its
// kind, expiry and download limit) and shows its address with its QR code; "Enlaces
// compartidos" lists them and revokes one. Both work on the window's settings file through
// the core (ShareLinks.h); a running server follows at its next request. Window thread only.
#pragma once

#include "IdGlobal.h"

#include <QDialog>
#include <QStringList>

#include <functional>
#include <string>

class Dialogs;
class QComboBox;
class QLineEdit;
class QMenu;
class QPushButton;
class QSpinBox;
class QTreeWidget;
class TSettingsFile;

inline const TResourceString SMakeLinkItem{"SMakeLinkItem", "Compartir &enlace..."};
inline const TResourceString SLinkListItem{"SLinkListItem", "E&nlaces compartidos"};

/// What both boxes need of the window, asked for when one opens.
struct TLinkContext {
  TSettingsFile* Settings = nullptr;
  /// The root folder as the window has it.
  std::string Root;
  /// The addresses a browser opens while serving ("http://ADDR:PORT/"); empty when stopped.
  QStringList ServerUrls;
};

/// The box that makes a link: folder (typed or chosen), kind, expiry, download limit.
class TMakeLinkDialog : public QDialog {
  Q_OBJECT
public:
  TMakeLinkDialog(Dialogs& ADialogs, TLinkContext AContext, QWidget* Parent);

  /// After an accepted run: the link's path ("/enlace/TOKEN/..."), shown this once.
  QString Address() const { return MadeAddress; }

  QLineEdit* edtRuta = nullptr;
  QPushButton* btnElegir = nullptr;
  QComboBox* cboTipo = nullptr;
  QComboBox* cboCaduca = nullptr;
  QSpinBox* spnDescargas = nullptr;
  QPushButton* btnCrear = nullptr;
  QPushButton* btnCancelar = nullptr;

private:
  void Make();
  Dialogs& Dlg;
  TLinkContext Context;
  QString MadeAddress;
};

/// The list of links with their id, kind, state, expiry, downloads and path, and "Retirar".
class TLinkListDialog : public QDialog {
  Q_OBJECT
public:
  TLinkListDialog(Dialogs& ADialogs, TLinkContext AContext, QWidget* Parent);
  /// Reads the links again from the settings file.
  void Refresh();

  QTreeWidget* lstEnlaces = nullptr;
  QPushButton* btnRetirar = nullptr;
  QPushButton* btnCerrar = nullptr;

private:
  void Revoke();
  Dialogs& Dlg;
  TLinkContext Context;
};

/// "Compartir enlace...": the box, then the address with its QR code and copy button while
/// serving, or the path alone while stopped.
void ShowMakeLinkDialog(Dialogs& Dlg, const TLinkContext& Context, QWidget* Parent,
                        const std::function<void(const QString&)>& OpenUrl);
void ShowLinkListDialog(Dialogs& Dlg, const TLinkContext& Context, QWidget* Parent);

/// Adds the two items to `Menu` (objects "CompartirEnlace1" and "EnlacesCompartidos1"), each
/// opening its box with the context of that moment.
void AddLinkItems(QMenu& Menu, Dialogs& Dlg, QWidget* Parent, std::function<TLinkContext()> Context,
                  std::function<void(const QString&)> OpenUrl);
