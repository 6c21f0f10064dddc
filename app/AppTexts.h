// Texts and names that the window and the command line share, so a refused root folder, a
// busy port or a duplicate user read the same wherever they are reported. Constant; any thread.
#pragma once

#include "IdGlobal.h"

inline const TResourceString STitle{"STitle", "Tarvelo v1.2"};
inline const TResourceString SRootFolderWrong{"SRootFolderWrong",
  "La ruta donde se encuentran los archivos HTML, No es correcta."};
inline const TResourceString SPortBusy{"SPortBusy",
  "ERROR: Ocurrio algun error, pueda ser que el puerto que \rusted esta usando este siendo ocupado."};
inline const TResourceString SUserExists{"SUserExists", "Usuario ingresado ya existe."};

/// The settings file beside the program and its one section.
inline constexpr const char* AppSettingsFileName = "Tarvelo.ini";
inline constexpr const char* AppSettingsSection = "httpservercfg";
