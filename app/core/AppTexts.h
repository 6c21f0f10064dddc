// Texts that the window and the command line share, so a refused root folder, a busy port
// or a duplicate user read the same wherever they are reported. Constant; any thread.
#pragma once

// The texts are the engine's resource strings, which the strings file can override, and they
// are filled in with its Format: both reach the window and the command line through here.
#include "IdGlobal.h"

#include <array>
#include <string>
#include <string_view>

namespace apptexts {
/// The build's version to its second dot: "1.2" of "1.2.0".
constexpr std::string_view ShortVersion() {
  constexpr std::string_view Whole = TARVELO_VERSION;
  const size_t First = Whole.find('.');
  return First == Whole.npos ? Whole : Whole.substr(0, Whole.find('.', First + 1));
}
/// The parts joined into one constant, NUL-terminated text, so a default text can hold it.
template <size_t N> struct TJoined {
  std::array<char, N + 1> Chars{};
  constexpr TJoined(std::initializer_list<std::string_view> Parts) {
    size_t At = 0;
    for (std::string_view P : Parts)
      for (char C : P) Chars[At++] = C;
  }
  constexpr const char* c_str() const { return Chars.data(); }
};
constexpr size_t Length(std::initializer_list<std::string_view> Parts) {
  size_t N = 0;
  for (std::string_view P : Parts) N += P.size();
  return N;
}
} // namespace apptexts

#define TARVELO_JOINED(...) \
  apptexts::TJoined<apptexts::Length({__VA_ARGS__})>({__VA_ARGS__})

/// The program's title: its name and version, the version from the build.
inline constexpr auto ProgramTitle = TARVELO_JOINED("Tarvelo v", apptexts::ShortVersion());

/// The port served when none is chosen.
inline constexpr int DefaultPort = 80;

inline const TResourceString STitle{"STitle", ProgramTitle.c_str()};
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
