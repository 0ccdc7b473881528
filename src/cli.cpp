#include "cli.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <sstream>

#include "common/text.h"
#include "platform/system.h"

namespace vdesk::cli {
namespace {

constexpr const char* kAutostartConflict = "--autostart 只用于启动窗口壳，不能与子命令同时使用";

// Everything the parser fills in, kept apart from the definition so that one
// definition can be built per parse.
struct Slots {
  bool autostart = false;
  std::string deployment;
  std::string data_root;
  std::vector<std::string> worker_argv;
  std::string result_file;
  std::string enable_port, disable_port;
  std::vector<std::string> help_topic, sharing_help_topic;
};

struct Definition {
  CLI::App app;
  CLI::App *tick, *supervise, *hold, *version, *status, *sharing, *help;
  CLI::App *enable, *disable, *iphlpsvc, *purge, *sharing_status, *sharing_help;
  CLI::Option* deployment;
  CLI::Option* result_file;
  CLI::Option *enable_port, *disable_port;
};

// Decimal 0..65535 only: no sign, no base prefix, no blanks.
std::string check_port(const std::string& text) {
  if (parse_decimal(text, 65535)) return {};
  return "invalid value for --port: expected a decimal integer from 0 to 65535";
}

// Help never lists the internal --result-file, but the option keeps its name
// so that its own errors can say which option they mean.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    if (opt->check_lname("result-file")) return {};
    return CLI::Formatter::make_option(opt, is_positional);
  }
};

void configure(CLI::App& app) {
  app.allow_windows_style_options(false);  // "/x" is a value, never an option
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::App* add_sub(CLI::App& parent, const char* name, const char* about) {
  CLI::App* sub = parent.add_subcommand(name, about);
  configure(*sub);
  sub->fallthrough();  // --deployment (and --result-file inside sharing) anywhere after
  return sub;
}

std::unique_ptr<Definition> cli_command(Slots& s, const std::string& program) {
  auto d = std::make_unique<Definition>();
  CLI::App& app = d->app;
  app.name(program);
  app.formatter(std::make_shared<HelpFormatter>());
  app.description("Varnimoth 桌面端（由程序调用：系统服务定义、接入器、安装器、验收脚本）");
  configure(app);
  app.require_subcommand(0, 1);
  app.add_flag("--autostart", s.autostart, "开机自启：窗口壳隐藏启动（由开机自启项调用）")
      ->group("窗口壳")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  d->deployment = app.add_option("--deployment", s.deployment, "覆盖部署代号（仅开发/验收，勿在生产手工指定）")
                      ->type_name("CODE")
                      ->group("高级");

  d->tick = add_sub(app, "tick", "运行模式：跑一轮维护后退出（Linux/macOS，root，由 timer 拉起）");
  d->tick->add_option("--data-root", s.data_root, "本部署数据根（~/.varnimoth-<代号>）")->type_name("DIR")->required();
  d->supervise =
      add_sub(app, "supervise-daemon", "运行模式：常驻持有并重启接入器（仅 Windows，登录用户，由计划任务拉起）");
  d->hold = add_sub(app, "hold-worker", "运行模式：持有 worker 进程树，不监控、不重启（仅 Windows，由接入器拉起）");
  d->hold->add_option("ARGV", s.worker_argv, "worker 命令与参数（写在 `--` 之后，原样传入）")
      ->type_name("ARGV")
      ->required()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  d->version = add_sub(app, "version", "命令：输出构建号");
  d->status = add_sub(app, "status", "命令：输出本机状态 JSON");
  d->sharing = add_sub(app, "sharing", "命令：局域网共享（内部/运维，提权动作由窗口壳或管理员调用）");
  d->sharing->require_subcommand(1);
  d->result_file =
      d->sharing->add_option("--result-file", s.result_file, "提权进程结果回传文件（内部使用，普通调用不需要）")
          ->type_name("PATH");

  auto port_validator = CLI::Validator(check_port, "", "port");
  d->enable = add_sub(*d->sharing, "enable", "开启共享：portproxy + 防火墙规则（需管理员权限）");
  d->enable_port = d->enable->add_option("--port", s.enable_port, "监听端口；省略用默认 9630")
                       ->type_name("PORT")
                       ->check(port_validator);
  d->disable = add_sub(*d->sharing, "disable", "关闭共享：删除规则（需管理员权限）");
  d->disable_port = d->disable->add_option("--port", s.disable_port, "监听端口；省略用记录值，无记录用 9630")
                        ->type_name("PORT")
                        ->check(port_validator);
  d->iphlpsvc = add_sub(*d->sharing, "start-iphlpsvc", "启动 IP Helper 服务（需管理员权限）");
  d->purge = add_sub(*d->sharing, "purge", "清理共享规则（卸载时用，需管理员权限）");
  d->sharing_status = add_sub(*d->sharing, "status", "打印共享状态 JSON（无需提权）");
  d->sharing_help = add_sub(*d->sharing, "help", "Print this message or the help of the given subcommand(s)");
  d->sharing_help->add_option("COMMAND", s.sharing_help_topic)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  d->help = add_sub(app, "help", "Print this message or the help of the given subcommand(s)");
  d->help->add_option("COMMAND", s.help_topic)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return d;
}

// 1-based position of the first subcommand word, skipping the values of the
// top-level options that take one (0 when there is none).
std::size_t subcommand_position(const std::vector<std::string>& line) {
  static constexpr std::string_view kCommands[] = {"tick",   "supervise-daemon", "hold-worker", "version",
                                                   "status", "sharing",          "help"};
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == "--deployment") {
      ++i;
      continue;
    }
    for (auto c : kCommands)
      if (line[i] == c) return i + 1;
  }
  return 0;
}

// The arguments a parse left over, in the order they were given (the parser's
// own message lists them last one first).
std::vector<std::string> left_over(const CLI::App& app) {
  if (app.remaining_size() > 0) return app.remaining(false);
  for (const CLI::App* sub : app.get_subcommands())
    if (auto found = left_over(*sub); !found.empty()) return found;
  return {};
}

std::string not_expected(const std::vector<std::string>& args) {
  std::string text =
      args.size() > 1 ? "The following arguments were not expected:" : "The following argument was not expected:";
  for (const auto& a : args) text += " " + a;
  return text;
}

std::string usage_error(const std::string& program, const std::string& message) {
  return "error: " + message + "\n\nUsage: " + program +
         " [OPTIONS] [SUBCOMMAND]\n\nFor more information, try '--help'.\n";
}

// `help a b` shows the help of subcommand b of a; unknown names are a usage error.
std::variant<std::string, std::string> help_of(CLI::App& start, std::string usage_name,
                                               const std::vector<std::string>& path) {
  CLI::App* at = &start;
  for (const auto& name : path) {
    CLI::App* next = nullptr;
    try {
      next = at->get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
    }
    if (!next)
      return std::variant<std::string, std::string>(std::in_place_index<1>, "unrecognized subcommand '" + name + "'");
    at = next;
    usage_name += " " + name;
  }
  // Straight to the formatter: App::help() would describe the selected `help` subcommand itself.
  return std::variant<std::string, std::string>(
      std::in_place_index<0>, at->get_formatter()->make_help(at, usage_name, CLI::AppFormatMode::Normal));
}

}  // namespace

std::variant<Cli, CliExit> parse_cli_args(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string("varnimoth-desktop")
                                           : platform::path_to_utf8(platform::path_from_utf8(args[0]).filename());
  Slots s;
  auto d = cli_command(s, program.empty() ? "varnimoth-desktop" : program);
  // Before the parser sees them: "--name=" with nothing after the sign is an
  // empty value (the parser would take the next argument instead), and the
  // flags take no value at all. "--" belongs to hold-worker alone: anywhere
  // else it and what follows are arguments the grammar does not define (the
  // parser would drop it, or read the next word as a subcommand).
  std::vector<std::string> line, stray;
  std::size_t autostart_at = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      const std::size_t command_at = subcommand_position(line);
      auto& to = command_at != 0 && line[command_at - 1] == "hold-worker" ? line : stray;
      to.insert(to.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    for (const char* flag : {"--autostart", "--help", "-h"})
      if (a.starts_with(std::string(flag) + "="))
        return CliExit{2, {}, usage_error(program, std::string(flag) + " takes no value")};
    if (a == "--autostart" && autostart_at == 0) autostart_at = line.size() + 1;
    if (a.size() > 3 && a.starts_with("--") && a.ends_with("=") && a.find('=') == a.size() - 1) {
      line.push_back(a.substr(0, a.size() - 1));
      line.emplace_back();
      continue;
    }
    line.push_back(a);
  }
  // The parser takes the arguments last one first.
  std::vector<std::string> rest(line.rbegin(), line.rend());

  try {
    d->app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, d->app.help(), {}};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, d->app.help("", CLI::AppFormatMode::All), {}};
  } catch (const CLI::ExtrasError& e) {
    auto extras = left_over(d->app);
    if (extras.empty()) return CliExit{2, {}, usage_error(program, e.what())};
    extras.insert(extras.end(), stray.begin(), stray.end());
    return CliExit{2, {}, usage_error(program, not_expected(extras))};
  } catch (const CLI::ParseError& e) {
    // `sharing` with nothing after it shows what it can do instead of an error.
    if (dynamic_cast<const CLI::RequiredError*>(&e) && d->sharing->parsed() && !line.empty() &&
        line.back() == "sharing" && stray.empty() && d->app.remaining().empty() && d->result_file->count() == 0)
      return CliExit{2, {}, d->sharing->help(program)};
    return CliExit{2, {}, usage_error(program, e.what())};
  }
  if (!stray.empty()) return CliExit{2, {}, usage_error(program, not_expected(stray))};
  // After a subcommand word the flag is not part of that command (`help` included).
  const std::size_t command_at = subcommand_position(line);
  if (s.autostart && command_at != 0 && autostart_at > command_at)
    return CliExit{2, {}, usage_error(program, "unexpected argument '--autostart' found")};

  if (d->help->parsed()) {
    auto h = help_of(d->app, program, s.help_topic);
    if (h.index() == 1) return CliExit{2, {}, usage_error(program, std::get<1>(h))};
    return CliExit{0, std::get<0>(h), {}};
  }
  if (d->sharing_help->parsed()) {
    auto h = help_of(*d->sharing, program + " sharing", s.sharing_help_topic);
    if (h.index() == 1) return CliExit{2, {}, usage_error(program, std::get<1>(h))};
    return CliExit{0, std::get<0>(h), {}};
  }

  Cli cli;
  cli.autostart = s.autostart;
  if (d->deployment->count() > 0) cli.deployment = s.deployment;

  if (d->tick->parsed()) {
    cli.command = Tick{platform::path_from_utf8(s.data_root)};
  } else if (d->supervise->parsed()) {
    cli.command = SuperviseDaemon{};
  } else if (d->hold->parsed()) {
    // Worker arguments are taken only after "--", so a worker's own options can
    // never be mistaken for ours.
    std::size_t after_mark = 0;
    for (std::size_t i = 1; i < args.size(); ++i)
      if (args[i] == "--") {
        after_mark = args.size() - i - 1;
        break;
      }
    if (after_mark == 0 || after_mark != s.worker_argv.size())
      return CliExit{2, {}, usage_error(program, "the worker command must follow \"--\": hold-worker -- <ARGV>...")};
    cli.command = HoldWorker{s.worker_argv};
  } else if (d->version->parsed()) {
    cli.command = Version{};
  } else if (d->status->parsed()) {
    cli.command = Status{};
  } else if (d->sharing->parsed()) {
    Sharing sh;
    if (d->result_file->count() > 0) sh.result_file = platform::path_from_utf8(s.result_file);
    using K = SharingAction::Kind;
    const auto port = [](const std::string& t) { return static_cast<std::uint16_t>(*parse_decimal(t, 65535)); };
    if (d->enable->parsed()) {
      sh.action = {K::Enable, d->enable_port->count() ? std::optional(port(s.enable_port)) : std::nullopt};
    } else if (d->disable->parsed()) {
      sh.action = {K::Disable, d->disable_port->count() ? std::optional(port(s.disable_port)) : std::nullopt};
    } else if (d->iphlpsvc->parsed()) {
      sh.action = {K::StartIphlpsvc, std::nullopt};
    } else if (d->purge->parsed()) {
      sh.action = {K::Purge, std::nullopt};
    } else if (d->sharing_status->parsed()) {
      sh.action = {K::Status, std::nullopt};
    } else {
      return CliExit{2, {}, usage_error(program, "a subcommand is required but one was not provided")};
    }
    cli.command = sh;
  }

  if (cli.autostart && cli.command) return CliExit{2, {}, usage_error(program, kAutostartConflict)};
  return cli;
}

Cli parse_cli(const std::vector<std::string>& process_args) {
  auto result = parse_cli_args(process_args);
  if (auto* exit = std::get_if<CliExit>(&result)) {
    platform::write_stdout(exit->out);
    platform::write_stderr(exit->err);
    std::exit(exit->code);
  }
  return std::get<Cli>(std::move(result));
}

}  // namespace vdesk::cli
