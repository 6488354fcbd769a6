// What the SVG codec and its drawing child (draw_main.cpp) agree on: the
// program's name and what its exit statuses mean.
#ifndef KV_SVG_DRAW_H
#define KV_SVG_DRAW_H

namespace kvsvg {

// kvsvg-draw WIDTH HEIGHT VIEWPORT_WIDTH VIEWPORT_HEIGHT PIXEL_LIMIT: the SVG
// text on the document descriptor drawn on white into WIDTH x HEIGHT pixels,
// the document's viewport VIEWPORT_WIDTH x VIEWPORT_HEIGHT pixels from the
// top left corner, written as one raw PPM (P6, maxval 255) on standard
// output. Numbers in the C locale's form.
inline constexpr const char* kDrawProgramName = "kvsvg-draw";
inline constexpr const char* kDrawProgramVariable = "KV_SVG_DRAW_PROGRAM";

inline constexpr int kDrawNotDrawn = 2;       // bad arguments, or not an SVG librsvg draws
inline constexpr int kDrawOutOfMemory = 3;    // the page and its pictures do not fit its memory
inline constexpr int kDrawPictureTooLarge = 4;  // a picture claims more pixels than PIXEL_LIMIT

}  // namespace kvsvg

#endif
