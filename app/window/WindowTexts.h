// Every caption and message of the window and its boxes, each replaceable through the
// strings file by its name; texts the command line shares are in AppTexts.h. Constant; any thread.
#pragma once

#include "AppTexts.h"

// The main window's controls and menus.
inline const TResourceString SRootLabel{"SRootLabel", "Carpeta Raiz :"};
inline const TResourceString SListingLabel{"SListingLabel", "Listar Directorio :"};
// The two list entries go into cbListadoDir in this order, so "No" is index 0, the one chosen when
// the window is built, and "Si" is index 1.
inline const TResourceString SListingNo{"SListingNo", "No, listar archivos ni directorios"};
inline const TResourceString SListingYes{"SListingYes", "Si, listar archivos y directorios"};
inline const TResourceString SUserKindLabel{"SUserKindLabel", "Tipo de Usuario :"};
// Entry 0 of cbTipoUsuario and its first choice; SUsersRestricted is entry 1, and SUsersOpenRead
// follows as entry 2.
inline const TResourceString SUsersAny{"SUsersAny", "Sin restriciones"};
inline const TResourceString SUsersRestricted{"SUsersRestricted", "Restringido por usuarios"};
inline const TResourceString SPortLabel{"SPortLabel", "Puerto :"};
inline const TResourceString SUserLabel{"SUserLabel", "User :"};
inline const TResourceString SPasswordLabel{"SPasswordLabel", "Password :"};
inline const TResourceString SAddUser{"SAddUser", "Agregar Usuario"};
inline const TResourceString SUserColumn{"SUserColumn", "Usuario"};
inline const TResourceString SPasswordColumn{"SPasswordColumn", "Password"};
inline const TResourceString SAboutHint{"SAboutHint", "Acerca de"};
// The leading space is the gap between box and words: chkHistorial ends at x 20, exactly where
// this label begins.
inline const TResourceString SHistoryLabel{"SHistoryLabel", " Historial"};
inline const TResourceString SFileMenu{"SFileMenu", "&Archivo"};
inline const TResourceString SListingItem{"SListingItem", "&Listar directorio"};
inline const TResourceString SRestrictItem{"SRestrictItem", "&Restringir por usuarios"};
inline const TResourceString SUploadsItem{"SUploadsItem", "&Permitir subir archivos"};
inline const TResourceString SHiddenItem{"SHiddenItem", "Servir archivos &ocultos"};
inline const TResourceString SWritesItem{"SWritesItem", "Permitir &modificar archivos"};
inline const TResourceString SOpenWritesWarning{"SOpenWritesWarning",
  "Aviso: cualquiera en la red puede modificar y borrar archivos"};
inline const TResourceString SOpenWritesHint{"SOpenWritesHint",
  "El acceso está abierto y se permite modificar archivos. Restrinja por usuarios o desactive "
  "«Permitir modificar archivos»."};
inline const TResourceString SUploadsMarker{"SUploadsMarker", "Subidas permitidas"};
inline const TResourceString SWritesMarker{"SWritesMarker", "Modificación permitida"};
inline const TResourceString SHistoryItem{"SHistoryItem", "&Historial"};
inline const TResourceString SUseHttps{"SUseHttps", "&Usar HTTPS"};
inline const TResourceString SCertificate{"SCertificate", "&Certificado..."};
inline const TResourceString SStartWithSession{"SStartWithSession", "&Iniciar con la sesión"};
// Takes printf-style %s, in the order they are written: the entry first, then the reason after the
// colon. Most texts with a gap further down use Qt's %1 instead, and the two kinds cannot be
// swapped, so a replacement text must keep both %s in this order.
inline const TResourceString SAutostartNotWritten{"SAutostartNotWritten",
  "No se pudo escribir la entrada de inicio de sesión %s: %s"};
inline const TResourceString SAutostartNotRemoved{"SAutostartNotRemoved",
  "No se pudo borrar la entrada de inicio de sesión %s: %s"};
inline const TResourceString SQuitItem{"SQuitItem", "&Salir"};
// The access key is y because "&Archivo" beside it on the menu bar already has A.
inline const TResourceString SHelpMenu{"SHelpMenu", "A&yuda"};
inline const TResourceString SContentsItem{"SContentsItem", "&Contenido"};
inline const TResourceString SAboutItem{"SAboutItem", "&Acerca de..."};
inline const TResourceString SClearHistoryItem{"SClearHistoryItem", "&Limpiar Historial"};
inline const TResourceString SSaveHistoryItem{"SSaveHistoryItem", "&Guardar Historial"};

// The main window's boxes and messages.
inline const TResourceString SBoxCaption{"SBoxCaption", "Tarvelo"};
// The two bytes are the UTF-8 form of the opening question mark. The literal is split after them
// because a hex escape runs on over every hex digit that follows, and the D and e of "Desea" are
// hex digits.
inline const TResourceString SAskDeleteUser{"SAskDeleteUser", "\xC2\xBF" "Desea eliminar el usuario de la lista...?"};
// The \r is the line break inside the message, as in the other box texts of several lines. The
// literal is split after the escape for the same reason as in SAskDeleteUser.
inline const TResourceString SAskCloseServer{"SAskCloseServer",
  "El servidor esta activo.\r\xC2\xBF" "Desea continuar con el cerrado del servidor...?"};
inline const TResourceString SBrowseRoot{"SBrowseRoot", "Directorio Raiz que sera usado por el servidor HTTP"};
// The caption btnSwitch is built with, wider than the two short ones below.
inline const TResourceString SSwitchStart{"SSwitchStart", "Activar Servidor"};
inline const TResourceString SSwitchOn{"SSwitchOn", "Desactivar"};
inline const TResourceString SSwitchOff{"SSwitchOff", "Activar"};
// Eight stars whatever the password is, so the text says nothing about its length.
inline const TResourceString SPasswordMask{"SPasswordMask", "********"};
inline const TResourceString STrayNoticeTitle{"STrayNoticeTitle", ProgramTitle.c_str()};
inline const TResourceString STrayNoticeText{"STrayNoticeText",
  "Tarvelo fue minimizado, si desea restaurar la ventana haga doble click en este icono"};
inline const TResourceString SSaveTitle{"SSaveTitle", "Guardar Historial"};
inline const TResourceString SSaveFileName{"SSaveFileName", "Historial.txt"};
inline const TResourceString SSaveFilter{"SSaveFilter", "Archivos texto (*.TXT) (*.txt)"};
inline const TResourceString SSaveSuffix{"SSaveSuffix", "txt"};
inline const TResourceString SCopyAddress{"SCopyAddress", "&Copiar dirección"};
inline const TResourceString SOpenAddress{"SOpenAddress", "&Abrir en el navegador"};
inline const TResourceString SShowQr{"SShowQr", "&Mostrar código QR"};
// The number of addresses goes in at %1: with 3 it reads "+3 más".
inline const TResourceString SMoreAddresses{"SMoreAddresses", "+%1 más"};
inline const TResourceString SMoreAddressesHint{"SMoreAddressesHint", "Otras direcciones de este servidor"};
// The access key is on "huella" because "&Copiar dirección", in the same menu, already has C.
inline const TResourceString SCopyFingerprint{"SCopyFingerprint", "Copiar &huella SHA-256 del certificado"};
inline const TResourceString SNoBrowser{"SNoBrowser",
  "No se pudo abrir un navegador para la dirección\r%1\rCopie la dirección y ábrala en su navegador."};
inline const TResourceString SCertTitle{"SCertTitle", "Certificado del servidor (PEM)"};
inline const TResourceString SKeyTitle{"SKeyTitle", "Clave privada del certificado (PEM, sin contraseña)"};
// One filter with four patterns: Qt wants them inside one pair of parentheses with spaces between.
// SAllFilter is a filter of its own, and Qt separates filters in one string with ";;".
inline const TResourceString SPemFilter{"SPemFilter", "Archivos PEM (*.pem *.crt *.cer *.key)"};
inline const TResourceString SAllFilter{"SAllFilter", "Todos los archivos (*)"};
inline const TResourceString SCertRefused{"SCertRefused", "El certificado no se puede usar y no se guardó: %1"};
inline const TResourceString SCertChosen{"SCertChosen",
  "El certificado se usará desde el próximo inicio del servidor con HTTPS.\rHuella SHA-256:\r%1"};
inline const TResourceString SHttpsNextStart{"SHttpsNextStart",
  "El cambio se aplicará al próximo inicio del servidor."};
// A start refused for HTTPS: what is wrong, then where to mend it.
inline const TResourceString SHttpsNotStarted{"SHttpsNotStarted", "El servidor no se inició: %1\r%2"};
// Repeats the captions of SFileMenu, SCertificate and SUseHttps in words. When one of those
// changes, this text has to change with it, or it sends the user to a menu item that no longer has
// that name.
inline const TResourceString SHttpsWhereToFix{"SHttpsWhereToFix",
  "Elija otro certificado y su clave en Archivo > Certificado..., o desactive HTTPS en Archivo > Usar HTTPS."};
// This reason and the ones below, down to SHttpsNotMade, begin in lower case and end with a full
// stop because they continue a sentence: placed at %1 of SHttpsNotStarted they follow "El servidor
// no se inició: ", and the advice comes on the next line.
inline const TResourceString SHttpsHalfPair{"SHttpsHalfPair",
  "la configuración nombra solo uno de los dos archivos del certificado para HTTPS."};
inline const TResourceString SHttpsNoCertificate{"SHttpsNoCertificate",
  "no hay un certificado con su clave para HTTPS en %1."};
// One text for three causes, listed in the parentheses: no read permission, a folder in place of a
// file, or a key that needs a pass phrase. Only the file is filled in.
inline const TResourceString SHttpsUnreadable{"SHttpsUnreadable",
  "no se puede leer el archivo %1 del certificado para HTTPS (sin permiso de lectura, una carpeta, o una clave "
  "cifrada con una frase)."};
inline const TResourceString SHttpsNotAPair{"SHttpsNotAPair",
  "el certificado y la clave elegidos para HTTPS no forman un par."};
// The certificate goes in at %1 and the date at %2. Qt fills them by number and not by place, so a
// replacement text may name the date first.
inline const TResourceString SHttpsExpired{"SHttpsExpired", "el certificado %1 para HTTPS venció el %2."};
inline const TResourceString SHttpsNotMade{"SHttpsNotMade",
  "no se pudo crear un certificado para HTTPS en %1."};
inline const TResourceString SHttpsNotStorable{"SHttpsNotStorable",
  "la configuración no puede guardar la ruta %1 tal como es (hasta %2 caracteres, sin saltos de línea ni "
  "espacios o comillas en los extremos)."};
// Both numbers are bytes, not characters as in SHttpsNotStorable. In UTF-8 an accented letter
// takes two, so "Música" counts as 7 and a path can be over the limit with fewer letters than the
// number shown.
inline const TResourceString SRootTooLong{"SRootTooLong",
  "La carpeta elegida no se guardó: su ruta ocupa %1 bytes y la configuración guarda como máximo %2.\r"
  "Elija una carpeta con una ruta más corta."};
inline const TResourceString SFingerprintShown{"SFingerprintShown", "SHA-256 %1"};

// The notification-area icon.
inline constexpr auto TrayTipText = TARVELO_JOINED(ProgramTitle.c_str(), "\nby Brannick");
// TrayTipText is a named constant and not a temporary, so the pointer from c_str() stays valid for
// the whole run, and the joined text is ready before this object is constructed.
inline const TResourceString STrayTip{"STrayTip", TrayTipText.c_str()};
inline const TResourceString STrayRestore{"STrayRestore", "Restaurar"};
// A text apart from SQuitItem, without an access key; replacing one leaves the other as it is.
inline const TResourceString STrayQuit{"STrayQuit", "Salir"};

// The about box.
inline const TResourceString SAcercaCaption{"SAcercaCaption", "Acerca de..."};
inline const TResourceString SAcercaNombre{"SAcercaNombre", "Tarvelo (Free Web Server)"};
inline constexpr auto AboutVersionText = TARVELO_JOINED("Version ", apptexts::ShortVersion(), " Build 243");
// The text is joined at compile time: the version comes from apptexts::ShortVersion(), while the
// build number is written by hand in the line above.
inline const TResourceString SAcercaVersion{"SAcercaVersion", AboutVersionText.c_str()};
inline const TResourceString SAcercaAceptar{"SAcercaAceptar", "&Aceptar"};

// The QR code box.
inline const TResourceString SQrCaption{"SQrCaption", "Código QR de la dirección"};
// The box has its own wording for copying and opening, without the access keys of SCopyAddress and
// SOpenAddress, so the menu's texts can be replaced without touching its buttons.
inline const TResourceString SQrCopy{"SQrCopy", "Copiar dirección"};
inline const TResourceString SQrOpen{"SQrOpen", "Abrir en el navegador"};
inline const TResourceString SQrClose{"SQrClose", "Cerrar"};

// The folder and file dialogs.
inline const TResourceString SFolderType{"SFolderType", "Carpeta"};
