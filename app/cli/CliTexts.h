// Texts of the command line: usage, refusals, prompts and what a headless server prints.
// Those it shares with the window are in AppTexts.h. Constant; any thread.
#pragma once

#include "IdGlobal.h"

inline const TResourceString SUsage{"SUsage",
  "Uso: tarvelo [opciones]\n"
  "Sin opciones abre la ventana de Tarvelo.\n"
  "\n"
  "  --headless          sirve sin ventana, con la carpeta raiz, el listado de directorios,\n"
  "                      el acceso restringido, el historial y los usuarios del archivo de\n"
  "                      configuracion. Muestra las direcciones a abrir y escribe cada linea\n"
  "                      del historial en la salida estandar. Ctrl+C (SIGINT) o SIGTERM lo\n"
  "                      detienen.\n"
  "  --root CARPETA      con --headless: la carpeta raiz de esta ejecucion (no se guarda)\n"
  "  --port N            con --headless: el puerto de esta ejecucion, de 1 a 65535 (no se\n"
  "                      guarda); sin el, 80\n"
  "  --add-user NOMBRE   agrega un usuario a la tabla; la contrasena se lee sin eco de la\n"
  "                      terminal, o como una linea de la entrada estandar cuando no es una\n"
  "                      terminal\n"
  "  --del-user NOMBRE   elimina un usuario de la tabla\n"
  "  --https             con --headless: sirve por HTTPS (TLS 1.2 y 1.3) con el certificado\n"
  "                      guardado, o con uno creado para este equipo junto al archivo de\n"
  "                      configuracion (tarvelo-cert.pem y tarvelo-key.pem), que se crea de\n"
  "                      nuevo cuando cambian sus direcciones o esta por vencer. Sin --https\n"
  "                      sirve por HTTPS cuando la configuracion lo pide.\n"
  "  --tls-cert ARCHIVO  con --headless y --tls-key: sirve por HTTPS con ese certificado PEM\n"
  "                      (y su cadena) en esta ejecucion (no se guarda)\n"
  "  --tls-key ARCHIVO   la clave privada PEM, sin cifrar, del certificado de --tls-cert\n"
  "                      Con HTTPS se muestran las direcciones https:// y la huella SHA-256\n"
  "                      del certificado, para compararla con la que muestra el navegador.\n"
  "  --qr                con --headless: muestra en la terminal el codigo QR de la primera\n"
  "                      direccion, para abrirla con la camara de un telefono\n"
  "  --settings ARCHIVO  usa ese archivo de configuracion en lugar de\n"
  "                      %s\n"
  "  --help              muestra esta ayuda\n"
  "\n"
  "Estado de salida: 0 correcto, 1 error, 2 opciones no validas.\n"};
inline const TResourceString SUnknownOption{"SUnknownOption", "Opcion desconocida: %s"};
inline const TResourceString SMissingValue{"SMissingValue", "Falta el valor de %s"};
inline const TResourceString SNoValueTaken{"SNoValueTaken", "%s no lleva valor"};
inline const TResourceString SUnexpectedArgument{"SUnexpectedArgument", "Argumento inesperado: %s"};
inline const TResourceString SBadPort{"SBadPort", "Puerto no valido: %s (debe ser un numero de 1 a 65535)"};
inline const TResourceString SOneMode{"SOneMode", "Use solo una de --headless, --add-user y --del-user"};
inline const TResourceString SNoMode{"SNoMode", "Falta --headless, --add-user o --del-user"};
inline const TResourceString SOnlyHeadless{"SOnlyHeadless", "%s solo vale con --headless"};
inline const TResourceString SSeeHelp{"SSeeHelp", "Vea: tarvelo --help"};
inline const TResourceString SUserOrPasswordEmpty{"SUserOrPasswordEmpty",
  "El nombre de usuario y la contrasena no pueden estar vacios."};
inline const TResourceString SUserOrPasswordTooLong{"SUserOrPasswordTooLong",
  "El nombre de usuario y la contrasena admiten hasta 16 caracteres."};
inline const TResourceString SUserAdded{"SUserAdded", "Usuario agregado: %s"};
inline const TResourceString SUserDeleted{"SUserDeleted", "Usuario eliminado: %s"};
inline const TResourceString SUserMissing{"SUserMissing", "Usuario no existe: %s"};
inline const TResourceString SPasswordPrompt{"SPasswordPrompt", "Contrasena: "};
inline const TResourceString SPasswordAgain{"SPasswordAgain", "Repita la contrasena: "};
inline const TResourceString SPasswordMismatch{"SPasswordMismatch", "Las contrasenas no coinciden."};
inline const TResourceString SServing{"SServing", "Tarvelo v1.2 sirviendo %s en el puerto %d"};
inline const TResourceString SOpenAt{"SOpenAt", "Abra en el navegador:"};
inline const TResourceString SStopHint{"SStopHint", "Ctrl+C detiene el servidor."};
inline const TResourceString SStopped{"SStopped", "Servidor detenido."};
inline const TResourceString SLinesDropped{"SLinesDropped",
  "(%llu lineas del historial no se mostraron: la salida no las tomaba)"};
inline const TResourceString STlsHalfPair{"STlsHalfPair",
  "Falta %s: --tls-cert y --tls-key se dan juntos."};
inline const TResourceString SHttpsRefused{"SHttpsRefused", "No se puede servir por HTTPS: %s"};
inline const TResourceString SFingerprint{"SFingerprint", "Huella SHA-256 del certificado: %s"};
inline const TResourceString SMadeCertificate{"SMadeCertificate", "Certificado creado para este equipo: %s"};
inline const TResourceString SGivenCertificate{"SGivenCertificate", "Certificado: %s"};
inline const TResourceString SPortNeedsRight{"SPortNeedsRight",
  "Los puertos menores que 1024 requieren un permiso: sudo setcap cap_net_bind_service=+ep %s"};
