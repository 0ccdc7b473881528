#include "platform/child_process.h"

#include <cstdio>
#include <thread>

namespace vdesk::platform {

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    close();
    native_ = other.release();
  }
  return *this;
}

ChildHandle& ChildHandle::operator=(ChildHandle&& other) noexcept {
  if (this != &other) {
    ChildHandle old(native_);
    native_ = other.native_;
    other.native_ = kNone;
  }
  return *this;
}

namespace {
std::expected<std::string, std::string> read_to_end(PipeEnd& pipe) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const auto n = pipe.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}
}  // namespace

std::expected<CapturedRun, std::string> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& arguments) {
  auto child = start_piped(program, arguments);
  if (!child) return std::unexpected(child.error());
  child->input.close();  // the child reads end of file at once
  std::expected<std::string, std::string> error_text;
  std::thread error_reader([&] { error_text = read_to_end(child->error); });
  auto output_text = read_to_end(child->output);
  error_reader.join();
  child->output.close();
  child->error.close();
  const auto code = child->process.wait();
  if (!code) return std::unexpected(code.error());
  if (!output_text) return std::unexpected(output_text.error());
  if (!error_text) return std::unexpected(error_text.error());
  return CapturedRun{*code, std::move(*output_text), std::move(*error_text)};
}

std::string exit_status_text(std::uint32_t code) {
  if (code & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
    return std::string("exit code: 0x") + hex;
  }
  return "exit code: " + std::to_string(code);
}

}  // namespace vdesk::platform
