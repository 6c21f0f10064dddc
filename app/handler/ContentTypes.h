// Content types of well-known file extensions, for the Content-Type of served files.
// A fixed table built once; any thread.
#pragma once

#include <string>
#include <string_view>

/// The type for the file name's extension (without regard to case); "application/octet-stream"
/// for an unknown extension or none, so a browser never runs an unknown file as a page.
const std::string& ContentTypeFor(std::string_view FileName);

/// Whether a browser that opens a file of this type (as ContentTypeFor gives it) may run
/// script in it: HTML, XHTML, SVG and XML documents.
bool TypeRunsScript(std::string_view Type);

/// Whether the type is text whose charset its bytes decide. HTML is not: its own meta tag
/// decides, as it always has.
bool TypeTakesCharset(std::string_view Type);

/// Whether `Block`, the first bytes of a file, is well-formed UTF-8 (no overlong forms, no
/// surrogates, nothing past U+10FFFF). `More`: the file goes on after the block, so a
/// character cut at its end counts as whole.
bool BeginsAsUtf8(std::string_view Block, bool More);
