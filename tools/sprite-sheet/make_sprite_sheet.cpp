// Draws the tray's presence sprite sheet at build time: 512 x 768 RGBA, one row of eight 64 x 64
// frames for each of the twelve character states (idle, listening, thinking, working,
// researching, coding, writing, waiting, speaking, success, error, sleeping), in that order.
//
//   make_sprite_sheet OUT.png OUT.cpp
//
// writes the sheet as a PNG (to look at) and as a C++ source holding the same PNG bytes, which
// the program decodes at start-up like any compiled-in image.

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "shell/character_state.h"

namespace {

using namespace kelo::native_presence;

constexpr int kFrame = kFramePx;
constexpr int kFrames = kFramesPerState;
constexpr int kWidth = kSheetWidthPx;
constexpr int kHeight = kSheetHeightPx;
constexpr double kPi = 3.14159265358979323846;

struct Color {
  double r, g, b;
};
constexpr Color kBody{0x7b / 255.0, 0x61 / 255.0, 0xff / 255.0};
constexpr Color kBodySleep{0x5f / 255.0, 0x52 / 255.0, 0xb8 / 255.0};
constexpr Color kEye{1, 1, 1};
constexpr Color kPupil{0x1b / 255.0, 0x15 / 255.0, 0x30 / 255.0};
constexpr Color kAmber{1.0, 0xb0 / 255.0, 0x20 / 255.0};
constexpr Color kGreen{0x2e / 255.0, 0xcc / 255.0, 0x71 / 255.0};
constexpr Color kMint{0x5e / 255.0, 0xe6 / 255.0, 0xa8 / 255.0};
constexpr Color kRed{0xff / 255.0, 0x5a / 255.0, 0x5f / 255.0};
constexpr Color kSky{0x7f / 255.0, 0xd1 / 255.0, 1.0};
constexpr Color kWhite{1, 1, 1};

// One frame being drawn, with premultiplied-free "over" blending in floating point.
class Canvas {
 public:
  Canvas() : px_(kFrame * kFrame * 4, 0.0) {}

  // Coverage from a signed distance (negative inside), anti-aliased over one pixel.
  template <class Sdf>
  void fill(const Color& c, double alpha, Sdf sdf) {
    for (int y = 0; y < kFrame; ++y)
      for (int x = 0; x < kFrame; ++x) {
        double d = sdf(x + 0.5, y + 0.5);
        double cover = std::clamp(0.5 - d, 0.0, 1.0) * alpha;
        if (cover > 0) blend(x, y, c, cover);
      }
  }

  void circle(double cx, double cy, double r, const Color& c, double alpha = 1) {
    fill(c, alpha, [=](double x, double y) { return std::hypot(x - cx, y - cy) - r; });
  }
  void ellipse(double cx, double cy, double rx, double ry, const Color& c, double alpha = 1) {
    fill(c, alpha, [=](double x, double y) {
      double k = std::hypot((x - cx) / rx, (y - cy) / ry);
      return (k - 1) * std::min(rx, ry);
    });
  }
  // A line segment with round ends.
  void line(double ax, double ay, double bx, double by, double width, const Color& c,
            double alpha = 1) {
    fill(c, alpha, [=](double x, double y) {
      double px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
      double len2 = dx * dx + dy * dy;
      double h = len2 > 0 ? std::clamp((px * dx + py * dy) / len2, 0.0, 1.0) : 0.0;
      return std::hypot(px - dx * h, py - dy * h) - width / 2;
    });
  }
  // Part of a ring between two angles (degrees, clockwise from the right).
  void arc(double cx, double cy, double r, double width, double from, double to, const Color& c,
           double alpha = 1) {
    fill(c, alpha, [=](double x, double y) {
      double a = std::atan2(y - cy, x - cx) * 180 / kPi;
      double span = std::fmod(to - from + 720, 360);
      double rel = std::fmod(a - from + 720, 360);
      double ring = std::fabs(std::hypot(x - cx, y - cy) - r) - width / 2;
      if (rel <= span) return ring;
      // Outside the angles: distance to the nearer end cap.
      auto cap = [&](double deg) {
        double ex = cx + r * std::cos(deg * kPi / 180), ey = cy + r * std::sin(deg * kPi / 180);
        return std::hypot(x - ex, y - ey) - width / 2;
      };
      return std::min(cap(from), cap(to));
    });
  }

  void copy_to(std::vector<std::uint8_t>& sheet, int col, int row) const {
    for (int y = 0; y < kFrame; ++y)
      for (int x = 0; x < kFrame; ++x)
        for (int ch = 0; ch < 4; ++ch) {
          double v = px_[(y * kFrame + x) * 4 + ch];
          sheet[((row * kFrame + y) * kWidth + col * kFrame + x) * 4 + ch] =
              static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
        }
  }

 private:
  void blend(int x, int y, const Color& c, double a) {
    double* p = &px_[(y * kFrame + x) * 4];
    double out_a = a + p[3] * (1 - a);
    if (out_a <= 0) return;
    p[0] = (c.r * a + p[0] * p[3] * (1 - a)) / out_a;
    p[1] = (c.g * a + p[1] * p[3] * (1 - a)) / out_a;
    p[2] = (c.b * a + p[2] * p[3] * (1 - a)) / out_a;
    p[3] = out_a;
  }

  std::vector<double> px_;
};

using enum CharacterState;

struct Face {
  double dy = 0;      // body offset (bounce)
  double look_x = 0;  // pupil offset
  double look_y = 0;
  bool eyes_closed = false;
  Color body = kBody;
};

void draw_body(Canvas& c, const Face& f) {
  const double cx = 32, cy = 37 + f.dy;
  c.circle(cx, cy, 20, f.body);
  if (f.eyes_closed) {
    c.line(22, cy - 3, 28, cy - 2, 2.2, kEye);
    c.line(36, cy - 2, 42, cy - 3, 2.2, kEye);
    return;
  }
  for (double ex : {25.0, 39.0}) {
    c.ellipse(ex, cy - 3, 3.6, 4.8, kEye);
    c.circle(ex + f.look_x, cy - 2.4 + f.look_y, 2.1, kPupil);
  }
}

void draw_badge(Canvas& c, const Color& color) { c.circle(51, 13, 9, color); }

void draw_frame(Canvas& c, int state, int frame) {
  const double t = frame / static_cast<double>(kFrames);  // 0 .. 7/8 of the cycle
  const double wave = std::sin(2 * kPi * t);
  Face face;
  switch (static_cast<CharacterState>(state)) {
    case Idle:
      draw_body(c, face);
      break;
    case Listening: {
      draw_body(c, face);
      for (int i = 0; i < 2; ++i) {
        double a = 0.3 + 0.7 * std::max(0.0, std::sin(2 * kPi * (t - i * 0.18)));
        double r = 24 + i * 5;
        c.arc(32, 37, r, 2.4, -35, 35, kSky, a);
        c.arc(32, 37, r, 2.4, 145, 215, kSky, a);
      }
      break;
    }
    case Thinking: {
      face.look_x = 1.2;
      face.look_y = -1.4;
      draw_body(c, face);
      for (int k = 0; k < 3; ++k) {
        double bump = std::max(0.0, std::sin(2 * kPi * t - k * 0.9));
        c.circle(22 + k * 10, 9 - 3 * bump, 3, kWhite, 0.55 + 0.45 * bump);
      }
      break;
    }
    case Working: {
      draw_body(c, face);
      double start = t * 360;
      c.arc(32, 37, 26, 3.2, start, start + 110, kAmber);
      break;
    }
    case Researching: {
      face.look_x = 1.6 * wave;
      draw_body(c, face);
      double mx = 32 + 13 * wave, my = 12;
      c.arc(mx, my, 6, 2.4, 0, 359.9, kAmber);
      c.line(mx + 4.5, my + 4.5, mx + 9, my + 9, 2.8, kAmber);
      break;
    }
    case Coding: {
      draw_body(c, face);
      double spread = 1.8 * wave;
      c.line(19 - spread, 6, 13 - spread, 12, 2.4, kMint);
      c.line(13 - spread, 12, 19 - spread, 18, 2.4, kMint);
      c.line(45 + spread, 6, 51 + spread, 12, 2.4, kMint);
      c.line(51 + spread, 12, 45 + spread, 18, 2.4, kMint);
      c.line(35, 5, 29, 19, 2.4, kMint, 0.5 + 0.5 * std::fabs(std::cos(kPi * t)));
      break;
    }
    case Writing: {
      face.look_y = 1.2;
      draw_body(c, face);
      double end = 12 + 40 * (frame + 1) / static_cast<double>(kFrames);
      c.line(12, 61, end, 61, 2.2, kWhite);
      c.line(end + 1, 60, end + 6, 55, 2.6, kAmber);
      break;
    }
    case Waiting:
      draw_body(c, face);
      draw_badge(c, kAmber);
      c.line(51, 13, 51, 8, 2.2, kPupil);
      c.line(51, 13, 55, 15, 2.2, kPupil);
      break;
    case Speaking: {
      draw_body(c, face);
      double open = 1.2 + 3.6 * std::fabs(std::sin(2 * kPi * t));
      c.ellipse(32, 46, 5, open, kPupil);
      break;
    }
    case Success: {
      face.dy = -3 * std::fabs(wave);
      draw_body(c, face);
      draw_badge(c, kGreen);
      c.line(46.5, 13.5, 50, 17, 2.4, kWhite);
      c.line(50, 17, 56, 9.5, 2.4, kWhite);
      break;
    }
    case Error:
      face.look_y = 1;
      draw_body(c, face);
      draw_badge(c, kRed);
      c.line(51, 8, 51, 14, 2.6, kWhite);
      c.circle(51, 18, 1.5, kWhite);
      break;
    case Sleeping:
      face.eyes_closed = true;
      face.body = kBodySleep;
      draw_body(c, face);
      c.line(46, 6, 54, 6, 2, kWhite);
      c.line(54, 6, 46, 14, 2, kWhite);
      c.line(46, 14, 54, 14, 2, kWhite);
      break;
  }
}

bool write_all(const char* path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_sprite_sheet OUT.png OUT.cpp\n");
    return 2;
  }
  std::vector<std::uint8_t> sheet(static_cast<std::size_t>(kWidth) * kHeight * 4, 0);
  for (int s = 0; s < kStates; ++s)
    for (int f = 0; f < kFrames; ++f) {
      Canvas c;
      draw_frame(c, s, f);
      c.copy_to(sheet, f, s);
    }

  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = kWidth;
  img.height = kHeight;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (png_image_write_get_memory_size(img, size, 0, sheet.data(), 0, nullptr) == 0) {
    std::fprintf(stderr, "make_sprite_sheet: %s\n", img.message);
    return 1;
  }
  std::vector<std::uint8_t> bytes(size);
  if (png_image_write_to_memory(&img, bytes.data(), &size, 0, sheet.data(), 0, nullptr) == 0) {
    std::fprintf(stderr, "make_sprite_sheet: %s\n", img.message);
    return 1;
  }
  bytes.resize(size);
  if (!write_all(argv[1], bytes.data(), bytes.size())) {
    std::fprintf(stderr, "make_sprite_sheet: cannot write %s\n", argv[1]);
    return 1;
  }

  std::string src =
      "// Generated by make_sprite_sheet; do not edit.\n"
      "#include \"shell/sprite_sheet.h\"\n\n"
      "namespace kelo::native_presence {\n"
      "namespace {\nconst unsigned char kBytes[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) src += "\n ";
    src += ' ';
    src += std::to_string(bytes[i]);
    src += ',';
  }
  src +=
      "\n};\n}  // namespace\n\n"
      "std::span<const std::uint8_t> sprite_sheet_png() {\n"
      "  return {reinterpret_cast<const std::uint8_t*>(kBytes), sizeof kBytes};\n"
      "}\n\n}  // namespace kelo::native_presence\n";
  if (!write_all(argv[2], src.data(), src.size())) {
    std::fprintf(stderr, "make_sprite_sheet: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
