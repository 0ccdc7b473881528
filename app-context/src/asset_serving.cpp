/*
 * Maps a request path of the application's own origin onto the embedded asset table and builds the
 * response. serve_embedded_asset percent-decodes the path and tries four keys in turn: the exact
 * file, the path plus ".html", its "index.html", and last the root "/index.html". Each fallback is
 * logged through the optional sinks. The media type comes from the key actually served, HTML
 * bodies pass through lossy UTF-8 conversion, other files go out byte for byte, and every response
 * carries the content security policy header.
 */
#include "varnimoth/app_context/asset_serving.h"

#include <array>
#include <optional>
#include <utility>

#include "common/log_text.h"
#include "common/text.h"

namespace varnimoth::app_context {
namespace {

// Returns the value of one hexadecimal digit in either case, or -1 so that the caller keeps the
// "%" and the characters after it as text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && vdesk::ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

// What the web UI and the PDF viewer ship, plus the common web formats.
constexpr std::array kTypes{
    TypeByExtension{".html", "text/html"},
    TypeByExtension{".htm", "text/html"},
    TypeByExtension{".js", "text/javascript"},
    TypeByExtension{".mjs", "text/javascript"},
    TypeByExtension{".cjs", "text/javascript"},
    TypeByExtension{".css", "text/css"},
    TypeByExtension{".json", "application/json"},
    TypeByExtension{".map", "application/json"},
    TypeByExtension{".webmanifest", "application/manifest+json"},
    TypeByExtension{".xml", "application/xml"},
    TypeByExtension{".txt", "text/plain"},
    TypeByExtension{".ftl", "text/plain"},
    TypeByExtension{".csv", "text/csv"},
    TypeByExtension{".svg", "image/svg+xml"},
    TypeByExtension{".png", "image/png"},
    TypeByExtension{".gif", "image/gif"},
    TypeByExtension{".jpg", "image/jpeg"},
    TypeByExtension{".jpeg", "image/jpeg"},
    TypeByExtension{".webp", "image/webp"},
    TypeByExtension{".avif", "image/avif"},
    TypeByExtension{".ico", "image/vnd.microsoft.icon"},
    TypeByExtension{".bmp", "image/bmp"},
    TypeByExtension{".woff", "font/woff"},
    TypeByExtension{".woff2", "font/woff2"},
    TypeByExtension{".ttf", "font/ttf"},
    TypeByExtension{".otf", "font/otf"},
    TypeByExtension{".pfb", "application/x-font-type1"},
    TypeByExtension{".bcmap", "application/octet-stream"},
    TypeByExtension{".wasm", "application/wasm"},
    TypeByExtension{".pdf", "application/pdf"},
    TypeByExtension{".mp3", "audio/mpeg"},
    TypeByExtension{".mp4", "video/mp4"},
    TypeByExtension{".webm", "video/webm"},
};

// Text when the bytes are UTF-8 without control characters other than white space.
bool looks_like_text(std::span<const std::uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Tab, line feed, carriage return and form feed are allowed. Any other byte below 0x20, and
    // DEL (0x7f), marks the bytes as binary before the UTF-8 check runs.
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f') || b == 0x7f) return false;
  }
  return vdesk::is_valid_utf8(s);
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" needs two more characters after it: "a%4" keeps "%4" as text, and "%zz" stays "%zz"
    // because hex_value rejects "z".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // A decoded byte can yield a "/" (from "%2F") or a fragment of a UTF-8 sequence; the lossy
        // conversion below deals with broken sequences.
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return vdesk::utf8_lossy(bytes);
}

std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes) {
  // Only the last path segment is tested, case-insensitively, and the first matching row wins. For
  // example "/pdf/viewer.js.map" does not end with ".js" but does end with ".map", so it gets
  // application/json.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& t : kTypes)
    if (ends_with_ci(name, t.extension)) return std::string(t.type);
  return looks_like_text(bytes) ? "text/plain" : "application/octet-stream";
}

std::expected<EmbeddedResponse, std::string> serve_embedded_asset(const AssetTable& table, std::string_view path,
                                                                  const AssetLog& log) {
  // One trailing "/" is dropped before decoding. "/docs/" becomes "docs" and is tried as "/docs",
  // "/docs.html", "/docs/index.html", then "/index.html".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode_lossy(path);
  // An empty path, as from a request for "/", becomes "index.html". One leading "/" is stripped so
  // that each key built below starts with exactly one.
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }
  // Log lines and the error text carry the escaped form of the decoded path, not the raw request
  // text.
  const std::string logged = vdesk::escape_log_text(decoded);
  const auto debug = [&](const std::string& line) {
    if (log.debug) log.debug(line);
  };

  std::string key = "/" + decoded;
  std::optional<std::vector<std::uint8_t>> bytes = table.get(key);
  if (!bytes) {
    debug("Asset `" + logged + "` not found; fallback to " + logged + ".html");
    key = "/" + decoded + ".html";
    bytes = table.get(key);
  }
  if (!bytes) {
    debug("Asset `" + logged + "` not found; fallback to " + logged + "/index.html");
    key = "/" + decoded + "/index.html";
    bytes = table.get(key);
  }
  if (!bytes) {
    debug("Asset `" + logged + "` not found; fallback to index.html");
    key = "/index.html";
    bytes = table.get(key);
  }
  if (!bytes) {
    std::string error = "asset not found: " + logged;
    if (log.error) log.error(error);
    return std::unexpected(std::move(error));
  }

  EmbeddedResponse response;
  // The type follows the key that was found, so a request that fell back to "/index.html" is
  // served as text/html whatever its own extension.
  response.mime_type = content_type_for(key, *bytes);
  if (key.ends_with(".html")) {
    // HTML is re-encoded so that invalid UTF-8 in a page arrives as replacement characters; other
    // bodies are moved over unchanged.
    const std::string text = vdesk::utf8_lossy(as_text(*bytes));
    response.body.assign(text.begin(), text.end());
  } else {
    response.body = std::move(*bytes);
  }
  response.asset_path = std::move(key);
  // The policy header is added on every successful path, fallbacks included.
  response.headers.push_back({"Content-Security-Policy", std::string(kContentSecurityPolicy)});
  return response;
}

}  // namespace varnimoth::app_context
