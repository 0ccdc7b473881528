// The name reader of the host's start-up sweep, which sees every name in the
// connector's folders: no read past a name, and an owner only for a name of
// exactly the temporary form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"

using namespace vdesk::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libFuzzer's buffer is exactly the input's size: ASan sees a read past it.
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto owner = copy_temp_owner(name);
  if (!owner) return 0;
  // "." + digits + "-" + digits + ".tmp", both ends apart.
  if (name.size() < 8) __builtin_trap();
  const std::string_view inner = name.substr(1, name.size() - 5);
  if (copy_temp_name(inner) != name) __builtin_trap();
  if (std::count(inner.begin(), inner.end(), '-') != 1 || inner.find_first_not_of("0123456789-") != inner.npos)
    __builtin_trap();
  // The owner reads back from the name written for it.
  if (copy_temp_owner(copy_temp_name(unique_suffix_from(*owner, 1))) != owner) __builtin_trap();
  return 0;
}
