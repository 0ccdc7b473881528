/*
 * Normalises a link the way a browser address bar would. It trims surrounding control bytes and
 * spaces, parses the text with libcurl's URL API, and rewrites the host to lower-case ASCII, using
 * the platform IDNA conversion when the host has non-ASCII bytes. It then reads the whole URL
 * back. Every failure returns libcurl's or the IDNA converter's error text.
 */
#include "desktop/web_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "common/text.h"
#include "platform/idna.h"

namespace vdesk::desktop {
namespace {

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

// Copies one URL part out of libcurl and frees libcurl's buffer. When rc is given, it receives the
// raw code, so the caller can report why a part was missing.
std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned flags, CURLUcode* rc = nullptr) {
  char* out = nullptr;
  const CURLUcode code = curl_url_get(h, part, &out, flags);
  if (rc) *rc = code;
  if (code != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

std::expected<WebUrl, std::string> parse_web_url(std::string_view text) {
  // As a browser's address bar: C0 controls and spaces at both ends go.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);

  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  const std::string input(text);
  // CURLU_URLENCODE percent-encodes characters such as inner spaces instead of rejecting them, and
  // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl cannot fetch parse as well.
  const CURLUcode set = curl_url_set(h.get(), CURLUPART_URL, input.c_str(), CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
  if (set != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(set)));

  // Hosts as a browser writes them: lower-case ASCII, punycode for other letters.
  if (auto host = get_part(h.get(), CURLUPART_HOST, 0); host && !host->empty()) {
    const bool ascii =
        std::all_of(host->begin(), host->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string converted;
    if (ascii) {
      converted = ascii_lower(*host);
    } else {
      auto idna = platform::host_to_ascii(*host);
      if (!idna) return std::unexpected(std::move(idna.error()));
      converted = ascii_lower(*idna);
    }
    const CURLUcode rc = curl_url_set(h.get(), CURLUPART_HOST, converted.c_str(), 0);
    if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  }

  WebUrl url;
  CURLUcode rc = CURLUE_OK;
  auto href = get_part(h.get(), CURLUPART_URL, 0, &rc);
  if (!href) return std::unexpected(std::string(curl_url_strerror(rc)));
  url.href = std::move(*href);
  url.host = get_part(h.get(), CURLUPART_HOST, 0);
  // An empty host string becomes no host, so callers need only test for presence.
  if (url.host && url.host->empty()) url.host.reset();
  return url;
}

}  // namespace vdesk::desktop
