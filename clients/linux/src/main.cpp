#include <string>
#include <vector>

#include "api/core_seams.hpp"
#include "client_main.hpp"

int main(int argc, char** argv) {
  return zimbrel::client::run_client(std::vector<std::string>(argv + 1, argv + argc),
                                     zimbrel::core::api::CoreSeams{});
}
