// Small files whose pictures claim sizes their bytes do not hold: an 8 x 8
// grey JPEG (313 bytes) whose frame header is rewritten to claim another
// size, and the PDF, EPS and SVG documents that carry it. A decoder takes
// what the header claims, whatever follows it.
#ifndef KV_TESTS_CLAIMED_PICTURES_H
#define KV_TESTS_CLAIMED_PICTURES_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace kvtest {

inline std::string FromHex(const char* hex) {
  std::string bytes;
  for (const char* p = hex; p[0] != 0 && p[1] != 0; p += 2) {
    unsigned v = 0;
    std::sscanf(p, "%2x", &v);
    bytes += static_cast<char>(v);
  }
  return bytes;
}

// Ghostscript's jpeggray device's 8 x 8 mid grey at quality 50, its APP
// segments left out.
inline std::string GreyJpegClaiming(uint16_t width, uint16_t height) {
  std::string jpeg = FromHex(
      "ffd8ffdb004300100b0c0e0c0a100e0d0e1211101318281a181616183123251d283a333d3c3933383740485c4e404457453738506d5157"
      "5f626768673e4d71797064785c656763ffc0000b080008000801011100ffc4001f000001050101010101010000000000000000010203"
      "0405060708090a0bffc400b5100002010303020403050504040000017d01020300041105122131410613516107227114328191a10823"
      "42b1c11552d1f02433627282090a161718191a25262728292a3435363738393a434445464748494a535455565758595a636465666768"
      "696a737475767778797a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9ca"
      "d2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9faffda0008010100003f004affd9");
  const size_t frame = jpeg.find("\xff\xc0", 0, 2);
  jpeg[frame + 5] = static_cast<char>(height >> 8);
  jpeg[frame + 6] = static_cast<char>(height & 0xff);
  jpeg[frame + 7] = static_cast<char>(width >> 8);
  jpeg[frame + 8] = static_cast<char>(width & 0xff);
  return jpeg;
}

inline std::string Base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

// A 200 x 200 pt page showing `count` copies of a grey JPEG claiming
// side x side pixels, each 30 pt square, three to a row.
inline std::string PdfOfClaimedJpegs(uint16_t side, int count) {
  const std::string jpeg = GreyJpegClaiming(side, side);
  std::string resources, content;
  for (int k = 0; k < count; ++k) {
    resources += "/Im" + std::to_string(k) + " " + std::to_string(5 + k) + " 0 R ";
    content += "q 30 0 0 30 " + std::to_string(10 + (k % 3) * 60) + " " + std::to_string(10 + (k / 3) * 60) +
               " cm /Im" + std::to_string(k) + " Do Q\n";
  }
  std::string objects[64];
  int n = 0;
  objects[n++] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[n++] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  objects[n++] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << " + resources +
                 ">> >> /Contents 4 0 R >>";
  objects[n++] = "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
  for (int k = 0; k < count && n < 64; ++k) {
    objects[n++] = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(side) + " /Height " +
                   std::to_string(side) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode /Length " +
                   std::to_string(jpeg.size()) + " >>\nstream\n" + jpeg + "\nendstream";
  }
  std::string pdf = "%PDF-1.4\n", xref;
  for (int i = 0; i < n; ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    xref += entry;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t at = pdf.size();
  pdf += "xref\n0 " + std::to_string(n + 1) + "\n0000000000 65535 f \n" + xref;
  pdf += "trailer\n<< /Size " + std::to_string(n + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(at) +
         "\n%%EOF\n";
  return pdf;
}

// An EPS file drawing a grey JPEG claiming side x side pixels over its
// 100 x 100 pt box, the JPEG in hex after the image operator.
inline std::string EpsOfClaimedJpeg(uint16_t side) {
  const std::string jpeg = GreyJpegClaiming(side, side), s = std::to_string(side);
  std::string hex;
  for (size_t i = 0; i < jpeg.size(); ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", static_cast<uint8_t>(jpeg[i]));
    hex += digits;
    if (i % 36 == 35) hex += '\n';
  }
  return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 100\n%%EndComments\n"
         "gsave /DeviceGray setcolorspace 100 100 scale\n"
         "<< /ImageType 1 /Width " + s + " /Height " + s + " /BitsPerComponent 8 /Decode [0 1]\n"
         "   /ImageMatrix [" + s + " 0 0 -" + s + " 0 " + s + "]\n"
         "   /DataSource currentfile /ASCIIHexDecode filter /DCTDecode filter >> image\n" +
         hex + ">\ngrestore showpage\n";
}

// An SVG page of width x height pt showing a JPEG claiming side x side
// pixels over all of it.
inline std::string SvgOfClaimedJpeg(uint16_t side, int width, int height) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  return "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='" + w +
         "pt' height='" + h + "pt' viewBox='0 0 " + w + " " + h + "'><image width='" + w + "' height='" + h +
         "' preserveAspectRatio='none' xlink:href='data:image/jpeg;base64," + Base64(GreyJpegClaiming(side, side)) +
         "'/></svg>";
}

}  // namespace kvtest

#endif
