#pragma once

#include <string>
#include <vector>

namespace zimbrel::core::api {
struct CoreSeams;
}

namespace zimbrel::client {

// The whole program for the words after its name: help and version, the home folder, service,
// then the token store, the core with every connection open, one command and the stop of every
// engine. The exit status. `seams` are the core's defaults but in tests.
int run_client(const std::vector<std::string>& words, const core::api::CoreSeams& seams);

}  // namespace zimbrel::client
