// Content types of well-known file extensions, for the Content-Type of served files.
// A fixed table built once; any thread.
#pragma once

#include <string>
#include <string_view>

/// The type for the file name's extension (without regard to case); "application/octet-stream"
/// for an unknown extension or none, so a browser never runs an unknown file as a page.
const std::string& ContentTypeFor(std::string_view FileName);
