// Content types of well-known file extensions, for the Content-Type of served files.
// A fixed table built once; any thread.
#pragma once

#include <string>
#include <string_view>

/// The type for the file name's extension (without regard to case), or empty when the
/// extension is unknown, in which case the response keeps its default "text/html".
const std::string& ContentTypeFor(std::string_view FileName);
