/*
 * Renders a picture code. make_picture picks the text, its length and a style with OpenSSL's
 * random source, and draw_picture paints them on a cairo ARGB32 surface. Drawing runs in a fixed
 * order: background and optional grid, a first set of noise curves, and each glyph with its own
 * position, rotation, scale, colour and wobble. Then come more curves and dots, a sine warp of the
 * whole surface and PNG encoding into a string. Visual randomness comes from a Mersenne Twister
 * seeded once per picture from the secure source, while the code itself is drawn from the secure
 * source directly; base64 turns the PNG into text for a data URI.
 */
#include "challenge/picture.hpp"

#include <cairo.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace challenge {
namespace {

// Stroke glyphs on a grid 0..4 wide and 0..8 high (cap height 0..6, baseline 6, descenders to 8).
// Strokes are separated by spaces; each stroke is a run of "xy" digit pairs joined by lines.
struct Glyph {
  // The character these strokes draw; a character with no entry cannot be drawn.
  char c;
  const char* strokes;
};

// Searched linearly by strokes_of.
constexpr Glyph kGlyphs[] = {
    {'1', "112026 1636"},
    {'2', "01103041420646"},
    {'3', "01103041423313 334445361605"},
    {'4', "36300444"},
    {'5', "4000033344453606"},
    {'6', "30100105163645443303"},
    {'7', "004016"},
    {'8', "103041423313020110 1304051636454433"},
    {'9', "43130201103041453616"},
    {'A', "062046 1333"},
    {'B', "06003041423303 3344453606"},
    {'C', "4130100105163645"},
    {'D', "00204244260600"},
    {'E', "40000646 0333"},
    {'F', "400006 0333"},
    {'G', "41301001051636454323"},
    {'H', "0006 4046 0343"},
    {'J', "4045361605 2040"},
    {'K', "0006 4004 1346"},
    {'M', "0600234046"},
    {'N', "06004640"},
    {'P', "06003041423303"},
    {'Q', "103041453616050110 2446"},
    {'R', "06003041423303 2346"},
    {'S', "413010010213334445361605"},
    {'T', "0040 2026"},
    {'U', "000516364540"},
    {'V', "002640"},
    {'W', "0016223640"},
    {'X', "0046 4006"},
    {'Y', "0023 4023 2326"},
    {'Z', "00400646"},
    {'a', "4332120305163645 4246"},
    {'b', "0006 0312324345361605"},
    {'c', "4332120305163645"},
    {'d', "4046 4332120305163645"},
    {'e', "04444332120305163645"},
    {'f', "30201116 0333"},
    {'g', "4247381807 4332120304153544"},
    {'h', "0006 0312324346"},
    {'i', "2226 2020"},
    {'j', "3237281807 3030"},
    {'k', "0006 3205 1436"},
    {'l', "10202636"},
    {'m', "0602 03122326 23324346"},
    {'n', "0602 0312324346"},
    {'p', "0208 0312324345361605"},
    {'q', "4248 4332120305163645"},
    {'r', "0602 042242"},
    {'s', "4212031434453606"},
    {'t', "10152636 0232"},
    {'u', "0205163645 4246"},
    {'v', "022642"},
    {'w', "0216233642"},
    {'x', "0246 4206"},
    {'y', "0226 4218"},
    {'z', "02420646"},
};

// Nullptr for a character with no glyph, which draw_picture then leaves out of both the picture
// and the answer text.
const char* strokes_of(char c) {
  for (const auto& g : kGlyphs)
    if (g.c == c) return g.strokes;
  return nullptr;
}

// A generator seeded from the system's secure random source.
std::mt19937_64 seeded() {
  uint64_t seed = 0;
  // Falls back to std::random_device when OpenSSL cannot supply the bytes.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) seed = std::random_device{}();
  return std::mt19937_64(seed);
}

// A number drawn from the secure source below `n` (n > 0), for the code itself.
uint32_t secure_below(uint32_t n) {
  // Rejection sampling keeps the result uniform, because the accepted values 0 to limit-1 number
  // an exact multiple of n. For n = 3, UINT32_MAX (4,294,967,295) leaves remainder 0, so limit
  // equals it and only that single largest value is redrawn. n must be above zero.
  uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v = 0;
    // If the secure source fails, a plain modulo of random_device is used instead.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return std::random_device{}() % n;
    if (v < limit) return v % n;
  }
}

struct Rgb {
  double r, g, b;
};

struct Style {
  Rgb background;
  Rgb ink_low, ink_high;  // glyph colours are drawn between these
  bool grid;
  double speckle;  // share of noise dots
};

// draw_picture picks one of these by index modulo their count.
constexpr Style kStyles[] = {
    {{1.0, 1.0, 1.0}, {0.05, 0.10, 0.35}, {0.35, 0.15, 0.55}, false, 0.6},
    {{0.96, 0.97, 0.92}, {0.35, 0.10, 0.05}, {0.55, 0.30, 0.10}, true, 0.3},
    {{0.92, 0.95, 1.00}, {0.00, 0.25, 0.20}, {0.10, 0.10, 0.10}, false, 1.2},
};

// A fresh distribution on each call, so the number drawn depends only on the generator's state.
double uniform(std::mt19937_64& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

void set_colour(cairo_t* cr, const Rgb& a, const Rgb& b, double t, double alpha) {
  // A linear blend from a to b: t = 0 gives a and t = 1 gives b, so t = 0.5 between 0.05 and 0.35
  // gives 0.20.
  cairo_set_source_rgba(cr, a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, alpha);
}

void draw_noise_lines(cairo_t* cr, std::mt19937_64& rng, const Style& st, int count, double width) {
  for (int i = 0; i < count; ++i) {
    set_colour(cr, st.ink_low, st.ink_high, uniform(rng, 0, 1), uniform(rng, 0.35, 0.8));
    cairo_set_line_width(cr, uniform(rng, 0.8, width));
    // Each curve starts near the left edge, and its control and end points lie in bands further
    // right, so it spans the picture; control heights may overshoot the picture by 20 pixels.
    cairo_move_to(cr, uniform(rng, -10, 40), uniform(rng, 0, PICTURE_HEIGHT));
    cairo_curve_to(cr, uniform(rng, 40, 110), uniform(rng, -20, PICTURE_HEIGHT + 20), uniform(rng, 110, 180),
                   uniform(rng, -20, PICTURE_HEIGHT + 20), uniform(rng, 180, PICTURE_WIDTH + 10),
                   uniform(rng, 0, PICTURE_HEIGHT));
    cairo_stroke(cr);
  }
}

void draw_glyph(cairo_t* cr, std::mt19937_64& rng, const char* strokes, double unit, double jitter) {
  const char* p = strokes;
  while (*p) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    bool first = true;
    // Reads "xy" digit pairs until a space or the end, with p[1] guarding against a lone trailing
    // digit. Each point moves by up to ±jitter grid units and is then scaled by unit into pixels.
    while (p[0] && p[0] != ' ' && p[1]) {
      double x = (p[0] - '0') + uniform(rng, -jitter, jitter);
      double y = (p[1] - '0') + uniform(rng, -jitter, jitter);
      if (first)
        cairo_move_to(cr, x * unit, y * unit);
      else
        cairo_line_to(cr, x * unit, y * unit);
      first = false;
      p += 2;
    }
    // A stroke of one point (the dot of i and j) is drawn as a short dash.
    double cx = 0, cy = 0;
    // This relies on the round caps that draw_picture sets, so a single-point stroke shows as a
    // dot.
    cairo_get_current_point(cr, &cx, &cy);
    cairo_line_to(cr, cx + 0.01, cy);
    cairo_stroke(cr);
  }
}

// Moves every pixel along two crossing sine waves; what falls outside takes the background.
void warp(cairo_surface_t* surface, std::mt19937_64& rng, const Style& st, double amount) {
  // Pending drawing must be flushed before raw pixels are read, and mark_dirty below tells cairo
  // they were changed directly.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Pixels are read from this unwarped copy, so a moved pixel never feeds into later ones.
  std::vector<unsigned char> copy(data, data + static_cast<size_t>(stride) * PICTURE_HEIGHT);
  // An opaque pixel with the background channels scaled to 0..255.
  const uint32_t bg = 0xFF000000u | (static_cast<uint32_t>(st.background.r * 255) << 16) |
                      (static_cast<uint32_t>(st.background.g * 255) << 8) | static_cast<uint32_t>(st.background.b * 255);
  // Amplitudes grow with amount: at 1.0 the sideways shift is 2 to 4 pixels and the vertical one 3
  // to 6. Periods are in pixels, and the phases run from 0 to about 2π.
  const double ax = uniform(rng, 2.0, 4.0) * amount, px = uniform(rng, 35, 70), fx = uniform(rng, 0, 6.28);
  const double ay = uniform(rng, 3.0, 6.0) * amount, py = uniform(rng, 60, 120), fy = uniform(rng, 0, 6.28);
  for (int y = 0; y < PICTURE_HEIGHT; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < PICTURE_WIDTH; ++x) {
      // Each output pixel samples its source at an offset set by a sine of the other coordinate:
      // the row sets the sideways shift and the column the vertical one.
      int sx = static_cast<int>(std::lround(x + ax * std::sin(2 * M_PI * y / px + fx)));
      int sy = static_cast<int>(std::lround(y + ay * std::sin(2 * M_PI * x / py + fy)));
      if (sx < 0 || sy < 0 || sx >= PICTURE_WIDTH || sy >= PICTURE_HEIGHT)
        row[x] = bg;
      else
        row[x] = *reinterpret_cast<const uint32_t*>(copy.data() + static_cast<size_t>(sy) * stride + sx * 4);
    }
  }
  cairo_surface_mark_dirty(surface);
}

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  // Cairo calls this for each chunk of PNG output, and the chunks are appended in order.
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

PictureCode draw_picture(std::string_view text, int style, Difficulty level) {
  PictureCode out;
  const Style& st = kStyles[static_cast<size_t>(style) % std::size(kStyles)];
  const double strength = 0.6 + 0.4 * static_cast<int>(level);  // 0.6, 1.0, 1.4
  auto rng = seeded();
  std::vector<const char*> glyphs;
  // Only drawable characters go into out.text, so the stored answer matches what the picture
  // shows.
  for (char c : text)
    if (auto s = strokes_of(c)) {
      glyphs.push_back(s);
      out.text += c;
    }

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, PICTURE_WIDTH, PICTURE_HEIGHT);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, st.background.r, st.background.g, st.background.b);
  cairo_paint(cr);
  if (st.grid) {
    cairo_set_source_rgba(cr, st.ink_low.r, st.ink_low.g, st.ink_low.b, 0.15);
    cairo_set_line_width(cr, 1);
    // Grid lines run every 12 pixels from a random offset, with each far end nudged so the lines
    // slant slightly.
    for (double x = uniform(rng, 0, 12); x < PICTURE_WIDTH; x += 12) {
      cairo_move_to(cr, x, 0);
      cairo_line_to(cr, x + uniform(rng, -8, 8), PICTURE_HEIGHT);
    }
    for (double y = uniform(rng, 0, 12); y < PICTURE_HEIGHT; y += 12) {
      cairo_move_to(cr, 0, y);
      cairo_line_to(cr, PICTURE_WIDTH, y + uniform(rng, -6, 6));
    }
    cairo_stroke(cr);
  }
  // The count truncates: 2 × 0.6 gives 1 curve, while 2 × 1.0 and 2 × 1.4 both give 2.
  draw_noise_lines(cr, rng, st, static_cast<int>(2 * strength), 2.0);

  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  const size_t n = glyphs.size();
  const double unit = 7.0;
  // Each glyph gets up to 36 pixels and the row leaves at least 12 pixels at each side, with start
  // centring the row. With no glyphs the cell is 0 and no glyph is drawn.
  const double cell = n ? std::min(36.0, (PICTURE_WIDTH - 24.0) / static_cast<double>(n)) : 0;
  const double start = (PICTURE_WIDTH - cell * static_cast<double>(n)) / 2;
  for (size_t i = 0; i < n; ++i) {
    // save and restore keep each glyph's transform and line settings from reaching the next glyph.
    cairo_save(cr);
    double scale = uniform(rng, 0.85, 1.15);
    double cx = start + cell * (static_cast<double>(i) + 0.5) + uniform(rng, -3, 3);
    double cy = PICTURE_HEIGHT / 2.0 + uniform(rng, -8, 8) * strength;
    cairo_translate(cr, cx, cy);
    cairo_rotate(cr, uniform(rng, -0.3, 0.3) * strength);
    cairo_scale(cr, scale, scale);
    // Moves grid point (2, 4), the middle of the 4-by-8 glyph box, onto the cell centre, so
    // rotation and scale turn about it.
    cairo_translate(cr, -2 * unit, -4 * unit);
    set_colour(cr, st.ink_low, st.ink_high, uniform(rng, 0, 1), 1.0);
    cairo_set_line_width(cr, uniform(rng, 2.6, 3.8));
    // The wobble grows with difficulty: 0.18 grid units at medium, with 7 pixels per unit.
    draw_glyph(cr, rng, glyphs[i], unit, 0.18 * strength);
    cairo_restore(cr);
  }

  // Drawn after the glyphs so they cross them: 1, 3 or 4 curves for strength 0.6, 1.0 and 1.4.
  draw_noise_lines(cr, rng, st, static_cast<int>(3 * strength), 2.5);
  // Example: style 0 at medium gives 350 × 0.6 × 1.0 = 210 dots.
  const int dots = static_cast<int>(350 * st.speckle * strength);
  for (int i = 0; i < dots; ++i) {
    set_colour(cr, st.ink_low, st.ink_high, uniform(rng, 0, 1), uniform(rng, 0.3, 0.9));
    cairo_arc(cr, uniform(rng, 0, PICTURE_WIDTH), uniform(rng, 0, PICTURE_HEIGHT), uniform(rng, 0.5, 1.6), 0, 2 * M_PI);
    cairo_fill(cr);
  }
  // The context is released before warp writes the pixels directly.
  cairo_destroy(cr);
  warp(surface, rng, st, strength);

  // An encoding failure yields an empty png rather than a partial one.
  if (cairo_surface_write_to_png_stream(surface, append_png, &out.png) != CAIRO_STATUS_SUCCESS) out.png.clear();
  cairo_surface_destroy(surface);
  return out;
}

PictureCode make_picture(Difficulty level) {
  // 4 to 6 characters, each chosen uniformly from ALPHABET, with the style also chosen uniformly.
  const uint32_t length = 4 + secure_below(3);
  std::string text;
  for (uint32_t i = 0; i < length; ++i) text += ALPHABET[secure_below(static_cast<uint32_t>(ALPHABET.size()))];
  return draw_picture(text, static_cast<int>(secure_below(static_cast<uint32_t>(std::size(kStyles)))), level);
}

std::string base64(std::string_view bytes) {
  // Room for 4 characters per started group of 3 bytes, so 5 bytes need 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the number of characters written, and the string is cut to that count.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace challenge
