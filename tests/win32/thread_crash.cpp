// Crashes on a thread the main one does not join, while the main one waits:
// Wine may then let the program go on and end with 0, unless a crash handler
// ends it. The runner must count this program as failed.
#include <chrono>
#include <future>
#include <thread>

int main() {
  std::promise<void> never;
  std::thread([] {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }).detach();
  never.get_future().wait_for(std::chrono::seconds(60));
  return 0;
}
