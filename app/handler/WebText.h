// Text made safe for the pages and links the handler writes. Plain functions; any thread.
#pragma once

#include <string>
#include <string_view>

/// Text safe inside HTML text and attribute values: & < > " ' escaped.
std::string HtmlEscape(std::string_view Text);
/// Every byte but unreserved ones and "/" as %XX, for a link's path.
std::string PercentEncodePath(std::string_view Path);
/// The same, appended to `Out` (runs of plain bytes at once: a listing has thousands).
void AppendHtmlEscaped(std::string& Out, std::string_view Text);
void AppendPercentEncoded(std::string& Out, std::string_view Path);
