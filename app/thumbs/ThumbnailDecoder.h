// The thumbnail decoder the program gives the request handler: Qt's image reader for JPEG
// (shrunk by the decoder itself, EXIF orientation applied), PNG, WebP and GIF (the first
// frame), and libheif for HEIC and HEIF. Qt Gui alone, no window and no application object:
// any thread, several at once.
#pragma once

#include "ThumbnailPool.h"

/// The thumbnail of the open file `Fd` (read from its start with pread; not closed). The
/// picture's size is read from its header and checked against the limits before anything is
/// decoded; a file cut short or damaged is refused, never shown half grey.
TThumbnailImage DecodeThumbnail(int Fd, const TThumbnailLimits& Limits);
