/*
 * Maps a file name to a content type through a table keyed by extension, and answers simple
 * questions about types and bytes. ContentTypeFor cuts out the extension, lowers its case and
 * looks it up. TypeRunsScript and TypeTakesCharset judge the type string alone, while BeginsAsUtf8
 * walks raw bytes and knows nothing of types. The static data does not change once built.
 */
#include "ContentTypes.h"

#include "IdGlobal.h"

#include <unordered_map>

namespace {

// Keys are lower case and carry no dot, because ContentTypeFor looks them up that way; a key
// written "PNG" or ".png" would never be found.
const std::unordered_map<std::string, std::string>& Table() {
  static const std::unordered_map<std::string, std::string> Types{
    {"htm", "text/html"}, {"html", "text/html"}, {"xhtml", "application/xhtml+xml"},
    {"css", "text/css"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
    {"json", "application/json"}, {"map", "application/json"}, {"webmanifest", "application/manifest+json"},
    {"xml", "application/xml"}, {"txt", "text/plain"}, {"csv", "text/csv"}, {"md", "text/markdown"},
    {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
    {"svg", "image/svg+xml"}, {"ico", "image/x-icon"}, {"webp", "image/webp"}, {"avif", "image/avif"},
    {"bmp", "image/bmp"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"},
    {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
    {"mp3", "audio/mpeg"}, {"ogg", "audio/ogg"}, {"oga", "audio/ogg"}, {"wav", "audio/wav"},
    {"flac", "audio/flac"}, {"m4a", "audio/mp4"}, {"opus", "audio/ogg"},
    {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"webm", "video/webm"}, {"ogv", "video/ogg"},
    {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"}, {"mka", "audio/x-matroska"}, {"aac", "audio/aac"}, {"weba", "audio/webm"},
    {"3gp", "video/3gpp"}, {"mts", "video/mp2t"}, {"m2ts", "video/mp2t"},
    {"heic", "image/heic"}, {"heif", "image/heif"}, {"jxl", "image/jxl"}, {"dng", "image/x-adobe-dng"},
    {"doc", "application/msword"}, {"xls", "application/vnd.ms-excel"}, {"ppt", "application/vnd.ms-powerpoint"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"}, {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"wasm", "application/wasm"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
    {"gz", "application/gzip"}, {"tar", "application/x-tar"}, {"7z", "application/x-7z-compressed"},
    {"rtf", "application/rtf"}, {"epub", "application/epub+zip"},
  };
  return Types;
}

} // namespace

// Returns a reference to static data, so callers may keep it. Only the last extension counts:
// "backup.tar.gz" looks up "gz" and gives application/gzip, while "name." looks up an empty key
// and gets the default.
const std::string& ContentTypeFor(std::string_view FileName) {
  static const std::string None = "application/octet-stream";
  // Folders go first, or a dot in one would count: "v1.2/readme" would yield "2/readme".
  size_t Slash = FileName.rfind('/');
  std::string_view Base = Slash == std::string_view::npos ? FileName : FileName.substr(Slash + 1);
  size_t Dot = Base.rfind('.');
  if (Dot == std::string_view::npos || Dot == 0) return None;  // ".profile" has no extension
  auto It = Table().find(LowerCase(Base.substr(Dot + 1)));
  return It == Table().end() ? None : It->second;
}

bool TypeRunsScript(std::string_view Type) {
  // The comparison is exact: a type with "; charset=utf-8" already added does not match.
  return Type == "text/html" || Type == "application/xhtml+xml" || Type == "image/svg+xml" ||
         Type == "application/xml";
}

bool TypeTakesCharset(std::string_view Type) {
  return Type.starts_with("text/") && Type != "text/html";
}

bool BeginsAsUtf8(std::string_view Block, bool More) {
  // Unsigned, since plain char may be signed and a byte from 0x80 up would then pass as ASCII.
  const auto* P = reinterpret_cast<const unsigned char*>(Block.data());
  const size_t Size = Block.size();
  for (size_t I = 0; I < Size;) {
    const unsigned char Lead = P[I];
    if (Lead < 0x80) {
      ++I;
      continue;
    }
    size_t Length;
    unsigned char Low = 0x80, High = 0xBF;   // the range of the second byte
    if (Lead >= 0xC2 && Lead <= 0xDF) Length = 2;
    else if (Lead >= 0xE0 && Lead <= 0xEF) {
      Length = 3;
      if (Lead == 0xE0) Low = 0xA0;          // overlong
      if (Lead == 0xED) High = 0x9F;         // surrogates
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
      Length = 4;
      if (Lead == 0xF0) Low = 0x90;          // overlong
      if (Lead == 0xF4) High = 0x8F;         // past U+10FFFF
    } else {
      // Reached by 0x80 to 0xBF, continuation bytes without a lead, by 0xC0 and 0xC1, which could
      // only start overlong forms, and by 0xF5 upwards.
      return false;
    }
    for (size_t K = 1; K < Length; ++K) {
      // Tested before the read, so P is not read past Size. Bytes before the cut are still
      // checked: E2 82 at the end returns More, but E0 80 fails at its second byte.
      if (I + K == Size) return More;
      const unsigned char C = P[I + K];
      if (K == 1 ? (C < Low || C > High) : (C < 0x80 || C > 0xBF)) return false;
    }
    I += Length;
  }
  return true;
}
