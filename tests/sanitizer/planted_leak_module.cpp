// A module whose static initialiser drops what it allocated, as a fault in
// the window module's own start-up would: loaded with dlopen, it runs below
// the loader's _dl_init.
#include <cstdlib>

namespace {

void* volatile planted_sink = nullptr;

struct PlantedLeakAtLoad {
  PlantedLeakAtLoad() {
    planted_sink = std::malloc(48);
    planted_sink = nullptr;
  }
};

PlantedLeakAtLoad planted_leak_at_load;

}  // namespace
