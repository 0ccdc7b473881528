// One running shell per application identifier, user and graphical session:
// the first start listens on an abstract Unix socket; a later start hands its
// arguments and working folder over through it and ends.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vdesk::shell::gtk {

// "<identifier>-<uid>-<display>", the socket's abstract name.
std::string single_instance_name(std::string_view identifier, unsigned uid, std::string_view display);

class SingleInstanceGuard {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;
  ~SingleInstanceGuard();

  enum class Outcome { first, handed_over };
  // Claims the name, or hands `args` and `cwd` to the process that holds it.
  // The handler runs on a thread of the guard for each later start; a peer
  // of another user is refused.
  static std::pair<Outcome, std::unique_ptr<SingleInstanceGuard>> claim(const std::string& name,
                                                                        const std::vector<std::string>& args,
                                                                        const std::string& cwd, Handler handler);

 private:
  SingleInstanceGuard() = default;
  static void serve(int listen_fd, const Handler& handler);
  int fd_ = -1;
};

}  // namespace vdesk::shell::gtk
