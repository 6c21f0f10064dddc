// HTTP dates: reading the three forms a client may send (RFC 1123, RFC 850, asctime)
// and writing the RFC 1123 form. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "IdGlobal.h"

/// Reads an HTTP date as GMT. "" and unreadable text give 0; never throws.
TDateTime HttpDateToGMT(std::string_view AValue);
/// Reads an HTTP date and converts it to local time; 0 stays 0.
TDateTime HttpDateToLocal(std::string_view AValue);
/// "Sun, 06 Nov 1994 08:49:37 GMT" of a value taken as GMT, unconverted.
std::string HttpDateText(TDateTime AValue);

/// Signed decimal integer of the whole text (optional sign, digits only) within the type's
/// range, else ADefault. No trimming.
int32_t StrToInt32Def(std::string_view S, int32_t ADefault);
int64_t StrToInt64Def(std::string_view S, int64_t ADefault);
