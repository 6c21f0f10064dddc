// The gallery of a listing page: a switch between the list and a grid of thumbnails
// (remembered in the browser), and a viewer that opens a picture full screen, goes to the
// next and previous with a swipe or the arrow keys, and plays video and audio in the
// browser's own player. Style and script only, written after the listing's rows; they read
// the rows as they are, so a page without pictures or players is the page it was.
#pragma once

#include <string_view>

/// The style and script to append to a listing whose rows include pictures, video or audio.
std::string_view GalleryPart();
