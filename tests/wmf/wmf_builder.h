// Metafiles built record by record for the WMF tests, and the shapes whose
// drawing cost grows faster than their bytes.
#ifndef KV_TESTS_WMF_BUILDER_H
#define KV_TESTS_WMF_BUILDER_H

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace wmftest {

struct Wmf {
  std::vector<uint8_t> b;
  size_t headerAt = 0;

  void U16(uint32_t v) { b.push_back(v & 0xFF), b.push_back((v >> 8) & 0xFF); }
  void U32(uint32_t v) { U16(v & 0xFFFF), U16(v >> 16); }

  static Wmf Standard(uint16_t objects = 0) {
    Wmf w;
    w.Header(objects);
    return w;
  }
  static Wmf Placeable(int16_t l, int16_t t, int16_t r, int16_t bt, uint16_t inch, uint16_t objects = 0) {
    Wmf w;
    w.U32(0x9AC6CDD7u);
    w.U16(0);
    for (int16_t v : {l, t, r, bt}) w.U16(static_cast<uint16_t>(v));
    w.U16(inch);
    w.U32(0);
    uint16_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum ^= static_cast<uint16_t>(w.b[i] | (w.b[i + 1] << 8));
    w.U16(sum);
    w.Header(objects);
    return w;
  }
  void Header(uint16_t objects) {
    headerAt = b.size();
    U16(1), U16(9), U16(0x0300), U32(0), U16(objects), U32(0), U16(0);
  }
  // A record of 16-bit parameters, in file order.
  Wmf& R(uint16_t function, std::initializer_list<int> params) {
    U32(static_cast<uint32_t>(3 + params.size()));
    U16(function);
    for (int p : params) U16(static_cast<uint16_t>(p));
    return *this;
  }
  Wmf& Raw(uint16_t function, const std::vector<uint8_t>& params) {
    U32(static_cast<uint32_t>(3 + (params.size() + 1) / 2));
    U16(function);
    b.insert(b.end(), params.begin(), params.end());
    if (params.size() % 2) b.push_back(0);
    return *this;
  }
  Wmf& Window(int x, int y, int w, int h) { return R(0x020B, {y, x}).R(0x020C, {h, w}); }
  std::vector<uint8_t> Done() {
    R(0x0000, {});
    const uint32_t words = static_cast<uint32_t>((b.size() - headerAt) / 2);
    for (int i = 0; i < 4; ++i) b[headerAt + 6 + i] = static_cast<uint8_t>(words >> (8 * i));
    return b;
  }
};

// Record functions of the shapes below.
constexpr uint16_t kPolygon = 0x0324, kPolyline = 0x0325, kPolyPolygon = 0x0538;

// Points as the records store them: x, y, x, y...
using Points = std::vector<int>;

// A picture of 100 x 100 pixels drawn with 320 logical units to the pixel
// (the first extent sizes the picture, the second maps the drawing), so that
// points up to 319 stay inside the top-left pixel.
inline Wmf FinePicture() {
  Wmf m = Wmf::Standard();
  m.Window(0, 0, 100, 100).R(0x020C, {32000, 32000});
  return m;
}

// n points that zigzag at random inside one pixel: every edge crosses most
// of the others.
inline Points ZigzagInOnePixel(int n, uint32_t seed = 1) {
  Points p;
  for (int i = 0; i < 2 * n; ++i) {
    seed = seed * 1103515245u + 12345u;
    p.push_back(static_cast<int>((seed >> 16) % 320));
  }
  return p;
}

// n points on a staircase from (0, 0) to (span, span): as many points, no
// crossings.
inline Points Staircase(int n, int span = 31999) {
  Points p;
  for (int i = 0; i < n; ++i) p.push_back(i * span / n), p.push_back((i + 1) / 2 * 2 * span / n);
  return p;
}

// n points around a circle of the given radius about (16000, 16000).
inline Points Circle(int n, int radius = 15000) {
  Points p;
  for (int i = 0; i < n; ++i) {
    const double a = 6.283185307179586 * i / n;
    p.push_back(static_cast<int>(16000 + radius * std::cos(a)));
    p.push_back(static_cast<int>(16000 + radius * std::sin(a)));
  }
  return p;
}

// POLYGON or POLYLINE of the points.
inline Wmf& Poly(Wmf& m, uint16_t function, const Points& p) {
  std::vector<uint8_t> params;
  auto put = [&params](int v) { params.push_back(v & 0xFF), params.push_back((v >> 8) & 0xFF); };
  put(static_cast<int>(p.size() / 2));
  for (int v : p) put(v);
  return m.Raw(function, params);
}

// POLYPOLYGON of the point lists.
inline Wmf& PolyPoly(Wmf& m, const std::vector<Points>& polygons) {
  std::vector<uint8_t> params;
  auto put = [&params](int v) { params.push_back(v & 0xFF), params.push_back((v >> 8) & 0xFF); };
  put(static_cast<int>(polygons.size()));
  for (const Points& p : polygons) put(static_cast<int>(p.size() / 2));
  for (const Points& p : polygons) for (int v : p) put(v);
  return m.Raw(kPolyPolygon, params);
}

}  // namespace wmftest

#endif
