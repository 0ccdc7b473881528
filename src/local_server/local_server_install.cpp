// Installing the local server: the install script run as root in the default
// distribution, its output streamed to the pages line by line.
#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <mutex>

#include "common/detached_thread.h"
#include "common/text.h"
#include "local_server/local_server.h"
#include "local_server/local_server_wsl.h"
#include "platform/files.h"

namespace vdesk::local_server {

// The script arrives on standard input and is stored in a fresh folder that
// goes away when the wrapper exits.
const std::string_view kInstallWrapperScript =
    "set -eu\n"
    "d=$(mktemp -d /tmp/varnimoth-install.XXXXXX)\n"
    "trap 'rm -rf \"$d\"' EXIT\n"
    "chmod 755 \"$d\"\n"
    "cat >\"$d/install.sh\"\n"
    "chmod 644 \"$d/install.sh\"\n"
    "bash \"$d/install.sh\" \"$@\"\n";

namespace {

constexpr const char* kShippedScriptName = "install-server.sh";
constexpr std::size_t kMaxInstallScriptBytes = 1024 * 1024;
constexpr std::size_t kTailLines = 120;
constexpr std::size_t kReadBufferBytes = 8 * 1024;

std::atomic<bool> INSTALL_BUSY{false};

CommandError internal(std::string message) { return CommandError::internal(std::move(message)); }

}  // namespace

bool is_install_script(std::string_view text) {
  // The first line without trailing white space (its "\r" included); a blank
  // before "#!" still makes it no script line.
  const std::string_view first = text.substr(0, text.find('\n'));
  const std::string_view trimmed = trim_unicode(first);
  const std::string_view line =
      trimmed.empty() ? std::string_view()
                      : first.substr(0, static_cast<std::size_t>(trimmed.data() - first.data()) + trimmed.size());
  if (line != "#!/usr/bin/env bash" && line != "#!/bin/sh") return false;
  return text.find("Varnimoth") != std::string_view::npos;
}

std::vector<std::string> install_arguments(const std::string& deployment, const EnvMap& deploy_env) {
  const auto has = [&](const char* key) {
    const auto it = deploy_env.find(key);
    return it != deploy_env.end() && !it->second.empty();
  };
  std::vector<std::string> args{"--no-daemon", "--deployment", deployment};
  if (!has("PORT")) args.insert(args.end(), {"--port", std::to_string(kDefaultServerPort)});
  // Always the default port, also when deploy.env names another one.
  if (!has("PUBLIC_URL")) args.insert(args.end(), {"--public-url", "http://localhost:19630"});
  return args;
}

namespace {

// ---- obtaining the script ------------------------------------------------

bool is_https(std::string_view url) { return ascii_lower(url.substr(0, 8)) == "https://"; }

std::expected<std::string, CommandError> download_install_script(const LocalServerSeams& seams) {
  const std::string failed = "下载安装脚本失败：";
  // Downloaded code is run as root: only over https, never from another origin.
  if (!is_https(seams.install_script_url))
    return std::unexpected(internal(failed + "the install script is fetched over https only"));
  const auto response = seams.http->http_get_same_origin(seams.install_script_url, seams.timings.download_timeout);
  if (!response) {
    const std::string prefix = response.error().status ? "读取安装脚本失败：" : failed;
    return std::unexpected(internal(prefix + response.error().message));
  }
  if (response->status >= 400) return std::unexpected(internal(failed + "HTTP " + std::to_string(response->status)));
  if (response->body.size() > kMaxInstallScriptBytes)
    return std::unexpected(internal("读取安装脚本失败：the install script is larger than " +
                                    std::to_string(kMaxInstallScriptBytes) + " bytes"));
  if (!is_install_script(response->body)) return std::unexpected(internal("下载到的安装脚本内容不对，请稍后重试"));
  return response->body;
}

std::expected<std::string, CommandError> shipped_install_script(const LocalServerSeams& seams) {
  const std::string missing =
      std::string("当前桌面构建没有携带安装脚本（缺少 ") + kShippedScriptName + "），无法安装服务器";
  const auto folder = seams.executable_folder();
  if (!folder) return std::unexpected(internal(missing));
  const auto text = platform::read_file(*folder / kShippedScriptName, kMaxInstallScriptBytes);
  if (!text || !is_valid_utf8(*text)) return std::unexpected(internal(missing));
  if (!is_install_script(*text))
    return std::unexpected(internal(std::string("安装脚本内容不对（") + kShippedScriptName + "），请重新安装桌面端"));
  return *text;
}

std::expected<std::string, CommandError> obtain_install_script(const std::string& deployment,
                                                               const LocalServerSeams& seams) {
  return deployment == "prod" ? download_install_script(seams) : shipped_install_script(seams);
}

std::expected<std::string, CommandError> wsl_default_user() {
  const std::string failed = "读取 WSL 默认用户失败：";
  const auto run = run_wsl({"-e", "id", "-un"});
  if (!run) return std::unexpected(internal(failed + run.error()));
  std::string user = trimmed_output(run->output);
  if (run->exit_code != 0 || user.empty()) return std::unexpected(internal(failed + "请确认 WSL 已安装并能启动"));
  return user;
}

// ---- streaming the run -----------------------------------------------------

// One line at a time from a pipe through an 8 KiB buffer.
class LineReader {
 public:
  explicit LineReader(platform::PipeEnd& pipe) : pipe_(pipe), buffer_(kReadBufferBytes) {}

  // A line without its "\n" and one "\r" before it; nothing at the end of the
  // stream; or the read error.
  std::expected<std::optional<std::string>, std::string> read_output_line() {
    std::string line;
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        const auto n = pipe_.read(buffer_);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        pos_ = 0;
        len_ = *n;
      }
      any = true;
      const char* begin = buffer_.data() + pos_;
      const char* end = buffer_.data() + len_;
      const char* nl = std::find(begin, end, '\n');
      line.append(begin, nl);
      pos_ = static_cast<std::size_t>(nl - buffer_.data());
      if (nl != end) {
        ++pos_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return utf8_lossy(line);
      }
    }
    if (!any) return std::optional<std::string>();
    return utf8_lossy(line);
  }

 private:
  platform::PipeEnd& pipe_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, len_ = 0;
};

// The last 120 output lines of one install, shared by its two readers.
struct InstallLogTail {
  std::mutex mutex;
  std::deque<std::string> lines;
};

void push_install_log_line(InstallLogTail& tail, const std::string& line) {
  std::lock_guard lock(tail.mutex);
  tail.lines.push_back(line);
  if (tail.lines.size() > kTailLines) tail.lines.pop_front();
}

std::string joined_tail(InstallLogTail& tail) {
  std::lock_guard lock(tail.mutex);
  std::string out;
  for (std::size_t i = 0; i < tail.lines.size(); ++i) {
    if (i) out += '\n';
    out += tail.lines[i];
  }
  return out;
}

// Reads one output stream of the install to its end (or a read failure),
// keeping and sending every line. Owns its pipe, its share of the tail and its
// copy of the sink, so it may outlive an install that gave up early.
// A reader that fails ends quietly: the install's outcome is its exit code.
void install_log_reader(platform::PipeEnd pipe, std::shared_ptr<InstallLogTail> tail, InstallLogSink sink) {
  try {
    LineReader reader(pipe);
    for (;;) {
      const auto line = reader.read_output_line();
      if (!line || !*line) break;
      push_install_log_line(*tail, **line);
      if (sink) sink(**line);
    }
  } catch (...) {
  }
}

LocalServerResult result_of_exit(std::uint32_t code, InstallLogTail& tail, const LocalServerSeams& seams) {
  if (code == 0) return local_server_status(seams);
  if (code == 4) return std::unexpected(CommandError{"env_unsupported", kEnvUnsupportedMessage});
  std::string message = joined_tail(tail);
  if (message.empty()) message = "安装脚本退出码 " + platform::exit_status_text(code);
  return std::unexpected(CommandError{"install_failed", std::move(message)});
}

}  // namespace

LocalServerResult install_local_server(const InstallLogSink& sink, const LocalServerSeams& seams) {
  const std::string deployment = seams.deployment();
  auto script = obtain_install_script(deployment, seams);
  if (!script) return std::unexpected(script.error());
  const auto deploy_env_text = read_deploy_env(seams);
  const EnvMap deploy_env = deploy_env_text ? parse_env_file(*deploy_env_text) : EnvMap{};
  if (sink) sink("开始安装本机服务端…");
  const auto script_args = install_arguments(deployment, deploy_env);
  const auto user = wsl_default_user();
  if (!user) return std::unexpected(user.error());

  std::vector<std::string> args{
      "-u", "root", "-e", "bash", "-lc", std::string(kInstallWrapperScript), "varnimoth-install", "--run-as", *user};
  args.insert(args.end(), script_args.begin(), script_args.end());
  const auto program = platform::system_program("wsl.exe");
  if (!program) return std::unexpected(internal("启动 WSL 失败：" + program.error()));
  auto child = platform::start_piped(*program, args);
  if (!child) return std::unexpected(internal("启动 WSL 失败：" + child.error()));

  // Both outputs are read before the script is fed in, so a script that
  // prints a lot before reading all of its input cannot stall on a full pipe.
  auto tail = std::make_shared<InstallLogTail>();
  // The readers are never joined: a failed write leaves the process alone,
  // and its readers end with its outputs.
  const auto start_reader = [&](platform::PipeEnd pipe) {
    std::promise<void> done;
    auto finished = done.get_future();
    start_detached([pipe = std::move(pipe), tail, sink, done = std::move(done)]() mutable {
      install_log_reader(std::move(pipe), tail, sink);
      done.set_value();
    });
    return finished;
  };
  auto error_finished = start_reader(std::move(child->error));
  std::future<void> output_finished;
  try {
    output_finished = start_reader(std::move(child->output));
  } catch (...) {
    // No second thread: the script never comes, so the first reader ends
    // with the process; the failure goes to the task's own handler.
    child->input.close();
    throw;
  }

  const auto written = child->input.write_all(*script);
  child->input.close();
  if (!written) return std::unexpected(internal("写入安装脚本失败：" + written.error()));
  output_finished.wait();
  error_finished.wait();
  const auto code = child->process.wait();
  if (!code) return std::unexpected(internal("等待安装结束失败：" + code.error()));
  return result_of_exit(*code, *tail, seams);
}

std::expected<LocalServerResult, std::string> run_in_place(std::function<LocalServerResult()> body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

LocalServerResult local_server_install(const InstallLogSink& sink, const BlockingRunner& run_blocking,
                                       const LocalServerSeams& seams) {
  if (INSTALL_BUSY.exchange(true)) return std::unexpected(CommandError{"installing", kInstallingMessage});
  struct ClearBusy {
    ~ClearBusy() { INSTALL_BUSY.store(false); }
  } clear_busy;
  auto outcome = run_blocking([&] { return install_local_server(sink, seams); });
  if (!outcome) return std::unexpected(internal("安装任务失败：" + outcome.error()));
  return std::move(*outcome);
}

}  // namespace vdesk::local_server
