/*
 * Builds the synthetic web folder from one seeded generator whose draws are consumed in sequence,
 * so each file's bytes depend on every draw before it; inserting, removing or reordering an add
 * call changes all later files. Small helpers sharing that generator make script-like text,
 * low-entropy binary and hashed names.
 */
#include "varnimoth/app_context/testing/web_tree.h"

#include <array>
#include <cmath>
#include <string_view>

namespace varnimoth::app_context::testing {
namespace {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // A splitmix64 step: a fixed increment walks the state and the mixes spread it over all 64
    // bits.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // n must be nonzero, since the value is taken modulo n.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Sizes spread evenly on a log scale between lo and hi.
  std::size_t log_size(std::size_t lo, std::size_t hi) {
    // The top 53 bits over 2^53 give t in [0, 1), so lo=600, hi=60000 with t=0.5 yields
    // 600*100^0.5 = 6000.
    const double t = static_cast<double>(next() >> 11) / 9007199254740992.0;
    return static_cast<std::size_t>(static_cast<double>(lo) * std::pow(static_cast<double>(hi) / lo, t));
  }

 private:
  std::uint64_t state_;
};

constexpr std::array<std::string_view, 48> kWords{
    "const",  "let",     "function", "return", "if",     "else",    "for",     "of",    "new",    "this",
    "import", "export",  "from",     "await",  "async",  "null",    "true",    "false", "typeof", "void",
    "props",  "state",   "children", "value",  "index",  "length",  "push",    "map",   "filter", "reduce",
    "render", "element", "options",  "result", "config", "handler", "request", "theme", "token",  "parse",
    "node",   "range",   "style",    "width",  "height", "color",   "offset",  "buffer"};
constexpr std::array<std::string_view, 14> kPunct{"(",   ")",    "{", "}", ";", ",",   ".",
                                                  " = ", " => ", "[", "]", ":", " + ", "\n"};

std::string script_text(Rng& rng, std::size_t size) {
  std::string out;
  // The last step appends at most 22 chars, within the 32 extra, before the resize trims the
  // overshoot.
  out.reserve(size + 32);
  while (out.size() < size) {
    // A skewed choice keeps a few words common, as in real code.
    const std::size_t a = rng.below(kWords.size()), b = rng.below(kWords.size());
    out += kWords[a < b ? a : b];
    if (rng.below(5) == 0) out += std::to_string(rng.below(4096));
    out += kPunct[rng.below(kPunct.size())];
    if (rng.below(9) == 0) out += "_" + std::to_string(rng.below(100000));
  }
  out.resize(size);
  return out;
}

std::string binary_bytes(Rng& rng, std::size_t size, unsigned entropy_bits) {
  std::string out(size, '\0');
  // Keeps only the low entropy_bits of each draw: 8 gives any byte, 5 gives values 0 to 31.
  const std::uint64_t mask = (1u << entropy_bits) - 1;
  for (auto& c : out) c = static_cast<char>(rng.next() & mask);
  return out;
}

std::string content_hash(Rng& rng) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  std::string h;
  // Eight picks from the 64-character alphabet give 48 bits per name.
  for (int i = 0; i < 8; ++i) h += kAlphabet[rng.below(64)];
  return h;
}

}  // namespace

std::vector<GeneratedFile> generate_web_tree(std::uint64_t seed) {
  Rng rng(seed);
  std::vector<GeneratedFile> files;
  const auto add = [&](std::string path, std::string bytes) { files.push_back({std::move(path), std::move(bytes)}); };

  // The entry page links this name, so the bundle's hash is drawn first and reused in both.
  const std::string bundle = "assets/index-" + content_hash(rng) + ".js";
  add("index.html",
      "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"UTF-8\"><title>岚梭工坊</title>"
      "<script type=\"module\" src=\"/" +
          bundle +
          "\"></script></head>"
          "<body><div id=\"root\"></div></body></html>\n");
  add("favicon.svg",
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\"><path d=\"M2 2h12v12H2z\"/></svg>\n");
  add(bundle, script_text(rng, 1'400'000));
  for (int i = 0; i < 300; ++i)
    add("assets/module" + std::to_string(i) + "-" + content_hash(rng) + ".js",
        script_text(rng, rng.log_size(600, 60'000)));
  add("assets/index-" + content_hash(rng) + ".css", script_text(rng, 90'000));
  for (int i = 0; i < 30; ++i) {
    static constexpr std::string_view kFontExt[] = {".woff2", ".woff", ".ttf"};
    // i % 3 cycles the extensions, so fonts 0, 3, 6 get .woff2 and 2, 5, 8 get .ttf.
    add("assets/KaTeX_Font" + std::to_string(i) + "-" + content_hash(rng) + std::string(kFontExt[i % 3]),
        binary_bytes(rng, rng.log_size(8'000, 60'000), 8));
  }
  add("pdfjs-viewer/build/pdf.mjs", script_text(rng, 450'000));
  add("pdfjs-viewer/build/pdf.worker.mjs", script_text(rng, 1'000'000));
  add("pdfjs-viewer/web/viewer.html",
      "<!DOCTYPE html>\n<html dir=\"ltr\"><head><meta charset=\"utf-8\">"
      "<script src=\"viewer.mjs\" type=\"module\"></script></head><body></body></html>\n");
  add("pdfjs-viewer/web/viewer.mjs", script_text(rng, 300'000));
  add("pdfjs-viewer/web/viewer.css", script_text(rng, 100'000));
  for (int i = 0; i < 80; ++i)
    add("pdfjs-viewer/web/cmaps/map-" + std::to_string(i) + ".bcmap", binary_bytes(rng, rng.log_size(200, 40'000), 5));
  for (int i = 0; i < 30; ++i)
    add("pdfjs-viewer/web/images/icon-" + std::to_string(i) + ".svg",
        "<svg xmlns=\"http://www.w3.org/2000/svg\">" + script_text(rng, rng.log_size(300, 3'000)) + "</svg>");
  return files;
}

}  // namespace varnimoth::app_context::testing
