// Texts of the command line: usage, refusals, prompts and what a headless server prints.
// Those it shares with the window are in AppTexts.h. Constant; any thread.
#pragma once

#include "AppTexts.h"
#include "IdGlobal.h"

// FormatText fills the single %s, near the end, with DefaultSettingsFile(); a literal percent sign
// added here would be read as another placeholder. --help writes the text with WriteAll, so it
// carries its own final newline. The parser matches option names as literals or constants of its
// own, so a renamed option has to change there and here. The closing line repeats the values of
// ExitOk, ExitFailure and ExitUsage.
inline const TResourceString SUsage{"SUsage",
  "Uso: tarvelo                                abre la ventana\n"
  "     tarvelo --minimizada                   abre la ventana minimizada\n"
  "                                            (al área de notificación)\n"
  "     tarvelo --headless [CARPETA] [opciones]  sirve la carpeta sin ventana\n"
  "     tarvelo --add-user NOMBRE | --del-user NOMBRE\n"
  "     tarvelo --set-rights NOMBRE --rights PERMISO [--folder CARPETA]\n"
  "     tarvelo --list-users\n"
  "     tarvelo --make-link RUTA | --list-links | --revoke-link CÓDIGO\n"
  "\n"
  "Compartir una carpeta en la red, con listado, en el puerto 8080:\n"
  "  tarvelo --headless ~/compartir -p 8080 -l\n"
  "\n"
  "Servir sin ventana (las opciones valen para esta ejecución y no se guardan;\n"
  "las que faltan se toman del archivo de configuración):\n"
  "      --headless          sirve sin ventana: muestra las direcciones que abrir\n"
  "                          y escribe el historial en la salida estándar;\n"
  "                          Ctrl+C (SIGINT) o SIGTERM lo detienen\n"
  "      --root CARPETA      la carpeta raíz, como CARPETA\n"
  "  -p, --port N            el puerto, de 1 a 65535; sin él, 80\n"
  "  -b, --bind DIRECCIÓN    escucha solo en esa dirección IPv4 o IPv6 de este\n"
  "                          equipo (127.0.0.1: solo este equipo); sin ella, en\n"
  "                          todas\n"
  "  -l, --list              lista las carpetas sin página de inicio\n"
  "      --no-list           no las lista\n"
  "      --upload            permite subir archivos desde el navegador\n"
  "      --hidden            sirve, lista y archiva también los archivos ocultos\n"
  "                          (su nombre empieza por un punto); nunca se escriben\n"
  "      --write             permite modificar la carpeta desde la red: reemplazar,\n"
  "                          crear carpetas, borrar, mover, copiar y bloquear\n"
  "                          archivos (WebDAV, para los gestores de archivos)\n"
  "      --qr                muestra en la terminal el código QR de la primera\n"
  "                          dirección\n"
  "      --no-announce       no anuncia la carpeta en la red local (mDNS, con\n"
  "                          Avahi); sin ella, se anuncia al escuchar en todas\n"
  "                          las direcciones\n"
  "      --allow-host NOMBRE responde también a ese nombre del equipo (se puede\n"
  "                          repetir); sin él, solo a las direcciones IP, a\n"
  "                          localhost, al nombre del equipo (y NOMBRE.local) y\n"
  "                          a los del certificado: otro nombre recibe 421\n"
  "\n"
  "Acceso:\n"
  "      --restricted        solo los usuarios de la tabla, con su contraseña\n"
  "      --open              todos, sin contraseña\n"
  "      --open-read         todos leen sin contraseña; subir y modificar piden\n"
  "                          un usuario de la tabla con ese permiso\n"
  "\n"
  "HTTPS (TLS 1.2 y 1.3):\n"
  "      --https             con el certificado guardado o con uno creado para\n"
  "                          este equipo junto al archivo de configuración\n"
  "                          (tarvelo-cert.pem y tarvelo-key.pem), que se crea\n"
  "                          de nuevo cuando cambian sus direcciones o está por\n"
  "                          vencer\n"
  "      --tls-cert ARCHIVO  el certificado PEM (y su cadena) de esta ejecución\n"
  "      --tls-key ARCHIVO   su clave privada PEM, sin cifrar; va con --tls-cert\n"
  "                          Se muestra la huella SHA-256 del certificado, para\n"
  "                          compararla con la que muestra el navegador.\n"
  "\n"
  "Usuarios (para --restricted):\n"
  "      --add-user NOMBRE   agrega un usuario; la contraseña se lee sin eco de la\n"
  "                          terminal, o como una línea de la entrada estándar\n"
  "      --del-user NOMBRE   elimina un usuario\n"
  "      --rights PERMISO    con --add-user o --set-rights: leer, subir (agregar\n"
  "                          archivos y carpetas sin reemplazar nada) o modificar\n"
  "                          (todo lo demás: reemplazar, borrar, mover...);\n"
  "                          general quita las reglas: valen las opciones de\n"
  "                          subida y modificación\n"
  "      --folder CARPETA    la regla vale solo en esa carpeta (p. ej. /trabajo)\n"
  "                          y por debajo; sin ella, en toda la carpeta raíz\n"
  "      --set-rights NOMBRE cambia los permisos de un usuario\n"
  "      --list-users        muestra los usuarios y sus permisos\n"
  "\n"
  "Ventana:\n"
  "      --minimizada        abre la ventana minimizada, en el área de\n"
  "                          notificación si el escritorio la tiene\n"
  "\n"
  "Enlaces para compartir (sin contraseña, una carpeta o un archivo de la raíz):\n"
  "      --make-link RUTA    crea un enlace a RUTA y muestra su dirección, que no\n"
  "                          se vuelve a mostrar (con -p N, también las\n"
  "                          direcciones completas con ese puerto)\n"
  "        --expires PLAZO   caduca en 1h, 1d, 7d (sin la opción) o 30d, o al\n"
  "                          terminar el día AAAA-MM-DD\n"
  "        --max-downloads N deja de servir tras N descargas\n"
  "        --upload-only     solo para subir archivos a la carpeta, sin verlos\n"
  "      --list-links        muestra los enlaces, uno por línea tras su código\n"
  "      --revoke-link CÓDIGO  retira el enlace; deja de servir enseguida\n"
  "\n"
  "Otras:\n"
  "      --settings ARCHIVO  usa ese archivo de configuración en lugar de\n"
  "                          %s\n"
  "  -h, --help              muestra esta ayuda\n"
  "  -V, --version           muestra la versión\n"
  "\n"
  "Estado de salida: 0 correcto, 1 error, 2 opciones no válidas o sin pantalla.\n"};
// Follows the error message on standard error when the arguments are refused. The %s takes
// ProgramCommand(), so the help command shown is one the user can type, while the lines above it
// name the program literally. Written with WriteAll, hence the newline at the end.
inline const TResourceString SShortUsage{"SShortUsage",
  "Uso: tarvelo [--headless [CARPETA] [-p PUERTO] [-b DIRECCIÓN] [-l] [opciones]]\n"
  "     tarvelo --add-user NOMBRE | --del-user NOMBRE | --help | --version\n"
  "Más información: %s --help\n"};
// Goes through PrintLine and so has no newline of its own, unlike the two usage texts. The %s is
// TARVELO_VERSION.
inline const TResourceString SVersion{"SVersion", "tarvelo %s"};
// DisplayAvailable treats an empty variable like an unset one, which is why the text says empty.
// The %s stands where a command is typed, in front of --headless.
inline const TResourceString SNoDisplay{"SNoDisplay",
  "No hay pantalla para la ventana (DISPLAY y WAYLAND_DISPLAY están vacías).\n"
  "Para servir una carpeta sin ventana: %s --headless CARPETA"};
// Takes the argument as typed, with any `=value`, not the name cut from it. Toolkit options mixed
// with options of the command line are refused with this text too.
inline const TResourceString SUnknownOption{"SUnknownOption", "Opción desconocida: %s"};
// Covers an option at the end of the line with nothing after it, and an empty value for
// --tls-cert, --tls-key, --allow-host or --settings. `--settings=` therefore reads as a missing
// value, not as a bad file name.
inline const TResourceString SMissingValue{"SMissingValue", "Falta el valor de %s"};
// For a switch written with a value: `--qr=1` gives "--qr no lleva valor". The %s is the name
// without the value.
inline const TResourceString SNoValueTaken{"SNoValueTaken", "%s no lleva valor"};
// Names the first plain argument of a command that takes no folder, or the second one of
// --headless: `--headless a b` names b.
inline const TResourceString SUnexpectedArgument{"SUnexpectedArgument", "Argumento inesperado: %s"};
// The range repeats the check in ParsePort; the %s is the text as typed, since it need not be a
// number at all.
inline const TResourceString SBadPort{"SBadPort", "Puerto no válido: %s (debe ser un número de 1 a 65535)"};
inline const TResourceString SOneMode{"SOneMode", "Use solo una de --headless, --add-user y --del-user"};
// For arguments that choose no command and hold no option reserved for --headless, such as a
// folder name alone. With such an option present, SOnlyHeadless names it instead.
inline const TResourceString SNoMode{"SNoMode", "Falta --headless, --add-user o --del-user"};
// Names the first such option in the order typed. `-p 8080 -l` without a command and `--add-user
// ana -p 8080` both name -p.
inline const TResourceString SOnlyHeadless{"SOnlyHeadless", "%s solo vale con --headless"};
// For --minimizada next to anything that is not a window option; alone or with toolkit options it
// never reaches this refusal.
inline const TResourceString SOnlyWindow{"SOnlyWindow", "%s solo vale para la ventana, sin otras opciones"};
// One text for both values. ParseCommandLine does not refuse an empty name itself: `--add-user=`
// leaves UserName empty and goes on to the command.
inline const TResourceString SUserOrPasswordEmpty{"SUserOrPasswordEmpty",
  "El nombre de usuario y la contraseña no pueden estar vacíos."};
inline const TResourceString SUserAdded{"SUserAdded", "Usuario agregado: %s"};
inline const TResourceString SUserDeleted{"SUserDeleted", "Usuario eliminado: %s"};
inline const TResourceString SUserMissing{"SUserMissing", "Usuario no existe: %s"};
// Ends in a space and without a newline, as does the next one, so that the cursor stays on the
// line of the prompt.
inline const TResourceString SPasswordPrompt{"SPasswordPrompt", "Contraseña: "};
inline const TResourceString SPasswordAgain{"SPasswordAgain", "Repita la contraseña: "};
inline const TResourceString SPasswordMismatch{"SPasswordMismatch", "Las contraseñas no coinciden."};
// The title and the rest are joined at compile time into one format, in a named constant whose
// storage lasts as long as the program. The placeholders come in the order folder, then port as an
// int.
inline constexpr auto ServingText = TARVELO_JOINED(ProgramTitle.c_str(), " sirviendo %s en el puerto %d");
inline const TResourceString SServing{"SServing", ServingText.c_str()};
inline const TResourceString SOpenAt{"SOpenAt", "Abra en el navegador:"};
inline const TResourceString SFileManagerAt{"SFileManagerAt", "En el gestor de archivos (WebDAV):"};
inline const TResourceString SStopHint{"SStopHint", "Ctrl+C detiene el servidor."};
inline const TResourceString SStopped{"SStopped", "Servidor detenido."};
// The %llu needs an unsigned long long; a count of a narrower type has to be converted before it
// is passed.
inline const TResourceString SLinesDropped{"SLinesDropped",
  "(%llu líneas del historial no se mostraron: la salida no las tomaba)"};
// The %s is the option that is absent, not the one given. ParseCommandLine accepts either of the
// two alone, so this is no refusal of the parser.
inline const TResourceString STlsHalfPair{"STlsHalfPair",
  "Falta %s: --tls-cert y --tls-key se dan juntos."};
inline const TResourceString SHttpsRefused{"SHttpsRefused", "No se puede servir por HTTPS: %s"};
inline const TResourceString SFingerprint{"SFingerprint", "Huella SHA-256 del certificado: %s"};
inline const TResourceString SMadeCertificate{"SMadeCertificate", "Certificado creado para este equipo: %s"};
inline const TResourceString SGivenCertificate{"SGivenCertificate", "Certificado: %s"};
// The %s is the text as typed, brackets included. Host names get this text too, because
// ParseAddress takes only numeric addresses.
inline const TResourceString SBadAddress{"SBadAddress",
  "Dirección no válida: %s (debe ser una dirección IPv4 o IPv6, como 127.0.0.1 o ::1)"};
// Shows the text as typed when AllowedHostName returns nothing for it. An empty name gets
// SMissingValue instead.
inline const TResourceString SBadHostName{"SBadHostName",
  "Nombre no válido para --allow-host: %s (debe ser un nombre de equipo, como nas.local, sin puerto)"};
// The earlier option comes first, then the one that contradicts it: `--list --no-list` gives
// "--list y --no-list". Both are named as typed, so -l shows as -l.
inline const TResourceString SOneOf{"SOneOf", "Use solo una de %s y %s"};
// With --root and a plain folder the first %s is "--root" and the second the folder, whichever
// came first on the line. With --root twice both are "--root".
inline const TResourceString SRootTwice{"SRootTwice", "La carpeta se da una sola vez: %s y %s"};
// Start lines of a headless server, after SServing.
inline const TResourceString SProtocolLine{"SProtocolLine", "Protocolo: %s"};
inline const TResourceString SListingLine{"SListingLine", "Listado de carpetas: %s"};
inline const TResourceString SAccessOpen{"SAccessOpen", "Acceso: abierto, sin contraseña"};
// The %d is the number of users. Spanish needs the singular for one, which has its own text below;
// zero takes this plural.
inline const TResourceString SAccessRestricted{"SAccessRestricted", "Acceso: restringido a %d usuarios"};
inline const TResourceString SAccessRestrictedOne{"SAccessRestrictedOne", "Acceso: restringido a 1 usuario"};
inline const TResourceString SUploadsLine{"SUploadsLine", "Subida de archivos: %s"};
inline const TResourceString SHiddenLine{"SHiddenLine", "Archivos ocultos: %s"};
inline const TResourceString SWritesLine{"SWritesLine", "Modificación de archivos: %s"};
inline const TResourceString SListenOn{"SListenOn", "Escucha solo en: %s"};
// In lower case, as is the next one, because they read as the end of a line such as "Listado de
// carpetas: sí".
inline const TResourceString SYes{"SYes", "sí"};
inline const TResourceString SNo{"SNo", "no"};
// A warning and not a refusal: it speaks of the combination of restricted access and plain HTTP,
// and names the option that changes it.
inline const TResourceString SPlainPasswords{"SPlainPasswords",
  "Aviso: acceso restringido por HTTP sin cifrar: las contraseñas viajan legibles por la red. "
  "Con --https viajan cifradas."};
// Like the warning above, this is about two choices together, open access and --write; either one
// alone does not fit the text.
inline const TResourceString SOpenWrites{"SOpenWrites",
  "Aviso: acceso abierto con --write: cualquiera en la red puede modificar y borrar archivos. "
  "Con --restricted solo los usuarios de la tabla."};
// The %s stands for the command in front of --add-user. ProgramCommand with a settings file fits
// here, so that the user is added to the table this server reads.
inline const TResourceString SNoUsers{"SNoUsers",
  "Aviso: acceso restringido sin usuarios: nadie podrá entrar. Agregue uno con: %s --add-user NOMBRE"};
// The third kind of access, between SAccessOpen and SAccessRestricted: reading needs no user,
// uploading and changing do.
inline const TResourceString SAccessOpenRead{"SAccessOpenRead",
  "Acceso: abierto para leer; subir y modificar, solo los usuarios con permiso"};
// Those who may write come first, then the total: "2 de 5". Swapped arguments would still format
// without an error.
inline const TResourceString SWritersLine{"SWritersLine", "Usuarios que pueden escribir: %d de %d"};
// Rights of the users.
inline const TResourceString SBadRight{"SBadRight",
  "Permiso no válido: %s (debe ser leer, subir, modificar o general)"};
// The %s is the text as typed, shown when NormalRuleFolder returns nothing for it.
inline const TResourceString SBadRuleFolder{"SBadRuleFolder",
  "Carpeta no válida para --folder: %s (debe empezar por / y no salir de la carpeta raíz)"};
// Names the first of --rights and --folder on the line when the command is neither --add-user nor
// --set-rights.
inline const TResourceString SRightsWithout{"SRightsWithout", "%s solo vale con --add-user o --set-rights"};
// Raised in two cases: --folder without --rights, whatever user command it goes with, and
// --set-rights without --rights. --add-user alone needs neither.
inline const TResourceString SRightsMissing{"SRightsMissing", "Falta --rights: leer, subir, modificar o general"};
// A user with "general" has no right of their own, so the inner %s tells what the options give at
// present.
inline const TResourceString SGeneralRights{"SGeneralRights", "general (según las opciones: %s)"};
// User first, then the right; the next text has the same order.
inline const TResourceString SRightsSet{"SRightsSet", "Permisos de %s: %s"};
inline const TResourceString SUserRightsLine{"SUserRightsLine", "%s: %s"};
inline const TResourceString SNoUsersListed{"SNoUsersListed", "No hay usuarios."};
// Refused starts of a headless server: they name what failed and how to go on.
inline const TResourceString SRootMissing{"SRootMissing", "No existe la carpeta raíz: %s"};
inline const TResourceString SRootNotFolder{"SRootNotFolder", "La carpeta raíz no es una carpeta: %s"};
// Path first, then the reason. Kept apart from a missing root and from one that is no folder,
// since here the folder exists but does not open.
inline const TResourceString SRootUnreadable{"SRootUnreadable", "No se puede abrir la carpeta raíz %s: %s"};
inline const TResourceString SRootEmpty{"SRootEmpty", "No se indicó la carpeta raíz."};
// In brackets as an addition to a message about the root: it tells the user that the folder came
// from the settings file named by the %s, not from the arguments.
inline const TResourceString SRootStored{"SRootStored", "(Es la guardada en %s.)"};
inline const TResourceString SServeHint{"SServeHint", "Para servir una carpeta: %s --headless CARPETA"};
inline const TResourceString SPortInUse{"SPortInUse",
  "No se puede escuchar en el puerto %d: otro programa ya lo usa. Elija otro con -p PUERTO."};
// Linux by default keeps ports below 1024 for processes with a capability. The command that grants
// it is in the next text.
inline const TResourceString SPortNeedsRight{"SPortNeedsRight",
  "No se puede escuchar en el puerto %d: los puertos menores que 1024 requieren un permiso."};
// setcap stores the capability on an executable file, so the %s has to be the path of the
// program's file; a command name looked up on the PATH would not do.
inline const TResourceString SPortRightHint{"SPortRightHint",
  "Concédalo una vez con: sudo setcap cap_net_bind_service=+ep %s, o use un puerto desde 1024 (-p 8080)."};
// Address first, then port as an int, the reverse of what the neighbouring texts might suggest.
inline const TResourceString SAddressNotHere{"SAddressNotHere",
  "No se puede escuchar en %s, puerto %d: esa dirección no es de este equipo."};
// The general case beside the three causes above, which carry their own advice; the %s gives the
// reason.
inline const TResourceString SBindFailed{"SBindFailed", "No se puede escuchar en el puerto %d: %s"};
