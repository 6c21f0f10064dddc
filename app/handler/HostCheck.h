// Which Host names the server answers. A page whose name a foreign DNS server points at this
// machine would otherwise read the share and upload into it in the visitor's browser; a
// name of this machine, of its certificate or one the owner allowed is never such a name.
// Made at the server's start on the owner's thread; read by connection threads, immutable.
#pragma once

#include "HostNames.h"
#include "IdGlobal.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

inline const TResourceString SMisdirectedPage{"SMisdirectedPage",
  "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\"><title>421 Misdirected Request</title></head>"
  "<body><h1>Nombre no atendido</h1>"
  "<p>Este servidor no responde al nombre <b>%s</b>.</p>"
  "<p>Responde a sus direcciones IP, a localhost y a estos nombres: %s.</p>"
  "<p>Para que responda a otro nombre, inícielo con <code>--allow-host NOMBRE</code> o añada el nombre "
  "a la clave <code>%s</code> de la sección [%s] del archivo de configuración (varios nombres, separados "
  "por comas).</p></body></html>\n"};

/// The one gate of the Host header, before anything else of a request: true when it is
/// answered. Otherwise the answer is set: 421 with a page that names the answered names and
/// how to add one, the connection closed.
bool AdmitHost(const THostCheck& Check, const std::vector<std::string>& Allowed, const TIdHTTPRequestInfo& ARequestInfo,
               TIdHTTPResponseInfo& AResponseInfo);
