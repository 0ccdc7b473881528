// The per-deployment sharing record: which port pair is shared.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vdesk::lan {

struct SharingRecord {
  std::string deployment;
  std::uint16_t port = 0;
  std::string target_address;
  std::uint16_t target_port = 0;
  std::string created_at;
  bool operator==(const SharingRecord&) const = default;
};

// "Varnimoth/sharing-<code>.json" under LOCALAPPDATA, else under the
// temporary folder.
std::filesystem::path sharing_record_path(std::string_view code);

// The record in the file text when it is well-formed and belongs to `code`.
std::optional<SharingRecord> parse_sharing_record(std::string_view text, std::string_view code);
// Indented JSON, keys in declaration order, no line break after the last "}".
std::string encode_sharing_record(const SharingRecord& record);

// Never fails: anything wrong means no record.
std::optional<SharingRecord> load_sharing_record(std::string_view code);
// The system's error text on failure.
std::optional<std::string> save_sharing_record(const SharingRecord& record);
void remove_sharing_record(std::string_view code);

}  // namespace vdesk::lan
