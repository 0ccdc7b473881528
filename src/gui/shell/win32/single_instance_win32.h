// One running shell per application identifier and user: the first start
// holds a named mutex and listens on a named pipe; a later start finds the
// mutex, hands its arguments and working folder over the pipe and ends.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vdesk::shell::win32 {

// "<identifier>-<user's SID>"; the mutex and the pipe are named from it.
std::string single_instance_scope(std::string_view identifier);

class SingleInstanceGuard {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;
  ~SingleInstanceGuard();

  enum class Outcome { first, handed_over };
  // The handler runs on a thread of the guard for each later start.
  static std::pair<Outcome, std::unique_ptr<SingleInstanceGuard>> claim(const std::string& scope,
                                                                        const std::vector<std::string>& args,
                                                                        const std::string& cwd, Handler handler);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vdesk::shell::win32
