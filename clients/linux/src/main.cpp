#include <malloc.h>

#include <string>
#include <vector>

#include "api/core_seams.hpp"
#include "client_main.hpp"

namespace {

// glibc gives each thread that allocates an arena of its own, up to eight per core: an idle
// daemon then keeps free memory scattered over as many arenas as its blocking pool once had
// threads. Four serve the runtime, the pool's four upload jobs and the HTTP thread as fast.
constexpr int kMallocArenas = 4;

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts.
  (void)mallopt(M_ARENA_MAX, kMallocArenas);
  return zimbrel::client::run_client(std::vector<std::string>(argv + 1, argv + argc),
                                     zimbrel::core::api::CoreSeams{});
}
