// The picture-code generator: a short random code drawn from built-in vector glyphs with noise and
// distortion, rendered with cairo to a PNG in memory. Uses no installed font.
#pragma once

#include <string>
#include <string_view>

namespace challenge {

// The 57 glyphs a code is drawn from: 1-9, A-Z without I L O, a-z without o.
inline constexpr std::string_view ALPHABET = "123456789ABCDEFGHJKMNPQRSTUVWXYZabcdefghijklmnpqrstuvwxyz";

// Picture size in pixels.
inline constexpr int PICTURE_WIDTH = 220;
inline constexpr int PICTURE_HEIGHT = 120;

enum class Difficulty { Easy = 0, Medium = 1, Hard = 2 };

// One picture code: its characters as drawn and the PNG bytes (empty when encoding failed).
struct PictureCode {
  std::string text;
  std::string png;
};

// Draws a code of 4 to 6 random glyphs in one of the picture styles chosen at random.
PictureCode make_picture(Difficulty level = Difficulty::Medium);

// Draws `text` (glyphs of ALPHABET; others are skipped) with the given style (0..2) and level.
PictureCode draw_picture(std::string_view text, int style, Difficulty level);

// Standard base64 (RFC 4648, padded, no line breaks).
std::string base64(std::string_view bytes);

}  // namespace challenge
