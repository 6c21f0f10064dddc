// Texts that the window and the command line share, so a refused root folder, a busy port
// or a duplicate user read the same wherever they are reported. Constant; any thread.
#pragma once

#include "IdGlobal.h"

#include <string>
#include <string_view>

inline const TResourceString STitle{"STitle", "Tarvelo v1.2"};
inline const TResourceString SRootFolderWrong{"SRootFolderWrong",
  "La ruta donde se encuentran los archivos HTML, No es correcta."};
inline const TResourceString SPortBusy{"SPortBusy",
  "ERROR: Ocurrio algun error, pueda ser que el puerto que \rusted esta usando este siendo ocupado."};
inline const TResourceString SUserExists{"SUserExists", "Usuario ingresado ya existe."};
/// %d: the longest name or password taken.
inline const TResourceString SUserNameTooLong{"SUserNameTooLong", "El nombre de usuario admite hasta %d caracteres."};
inline const TResourceString SPasswordTooLong{"SPasswordTooLong", "La contraseña admite hasta %d caracteres."};
inline const TResourceString SUserNameColon{"SUserNameColon",
  "El nombre de usuario no puede llevar dos puntos (:); el navegador no podría enviarlo."};

/// An error's message as the window's error box shows it, and the command line too: a full
/// stop added when its last character sorts after the full stop.
inline std::string ErrorText(std::string Message) {
  if (!Message.empty() && static_cast<unsigned char>(Message.back()) > '.') Message += '.';
  return Message;
}

/// A window text with its line breaks ("\r" in a message box, or "\r\n") as line feeds, as a
/// terminal or a label wants them.
inline std::string WithLineFeeds(std::string_view Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] == '\r') {
      Out += '\n';
      if (I + 1 < Text.size() && Text[I + 1] == '\n') ++I;
    } else {
      Out += Text[I];
    }
  }
  return Out;
}
