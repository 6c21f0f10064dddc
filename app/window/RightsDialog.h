// The "Carpetas..." dialog: one user's rights on the whole share and, differently, on
// folders below it. It edits a copy of the user's rules; the window saves them when it is
// accepted. Window thread only.
#pragma once

#include "AccessRights.h"
#include "IdGlobal.h"

#include <QDialog>

#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

inline const TResourceString SRightsColumn{"SRightsColumn", "Permisos"};
inline const TResourceString SUsersOpenRead{"SUsersOpenRead", "Abierto para leer"};
inline const TResourceString SFoldersButton{"SFoldersButton", "Carpetas..."};
inline const TResourceString SRightsTitle{"SRightsTitle", "Permisos de %s"};
inline const TResourceString SGeneralCell{"SGeneralCell", "general"};
inline const TResourceString SGeneralItem{"SGeneralItem", "general (según las opciones del menú Archivo)"};
inline const TResourceString SWholeShare{"SWholeShare", "En toda la carpeta compartida:"};
inline const TResourceString SFolderColumn{"SFolderColumn", "Carpeta"};
inline const TResourceString SFolderRights{"SFolderRights", "En estas carpetas y por debajo (gana la más concreta):"};
inline const TResourceString SAddFolder{"SAddFolder", "Agregar"};
inline const TResourceString SRemoveFolder{"SRemoveFolder", "Quitar"};
inline const TResourceString SBadFolder{"SBadFolder",
  "Carpeta no válida: debe empezar por / y no salir de la carpeta compartida."};
inline const TResourceString SRightsHelp{"SRightsHelp",
  "leer: ver y descargar; subir: agregar archivos y carpetas sin reemplazar nada; "
  "modificar: además reemplazar, borrar, mover y cambiar nombres."};
inline const TResourceString SRuleWarningLine{"SRuleWarningLine", "Aviso: %s"};

/// What the user table's "Permisos" cell shows for a user: "general" without rules, else its
/// right on the whole share with "+N" for N folder rules below it.
QString RightsCellText(const std::vector<TFolderRule>* Rules);

class TRightsDialog : public QDialog {
  Q_OBJECT
public:
  /// `Rules` null: the user has none (general).
  TRightsDialog(QWidget* Parent, const QString& User, const std::vector<TFolderRule>* Rules);

  /// The rules as edited; empty for general with no folder rule.
  std::vector<TFolderRule> Rules() const;

  QComboBox* cbToda = nullptr;
  QTableWidget* tblCarpetas = nullptr;
  QLineEdit* txtCarpeta = nullptr;
  QComboBox* cbPermiso = nullptr;
  QPushButton* btnAgregarCarpeta = nullptr;
  QPushButton* btnQuitarCarpeta = nullptr;
  QLabel* lblError = nullptr;

public slots:
  /// The folder typed with the right chosen; a folder already listed takes the new right.
  void AddFolder();
  void RemoveFolder();

private:
  void ShowFolder(const std::string& Folder, TRight Right);
};
