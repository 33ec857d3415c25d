# Third-party libraries, all from Debian 12 packages (scripts/install-deps).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
if(ZIMBREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  include(TestBatches)
endif()
if(ZIMBREL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# RETURNING needs SQLite 3.35.
if(SQLite3_VERSION VERSION_LESS 3.35)
  message(FATAL_ERROR "SQLite ${SQLite3_VERSION} is too old: 3.35 or later is needed (RETURNING)")
endif()

# The transport offers h2 through ALPN; a libcurl without nghttp2 would silently fall back.
include(CheckSymbolExists)
include(CMakePushCheckState)
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_INCLUDES ${CURL_INCLUDE_DIRS})
set(CMAKE_REQUIRED_LIBRARIES CURL::libcurl)
include(CheckCSourceRuns)
check_c_source_runs([[
#include <curl/curl.h>
int main(void) {
  curl_version_info_data *d = curl_version_info(CURLVERSION_NOW);
  return (d->features & CURL_VERSION_HTTP2) ? 0 : 1;
}]] ZIMBREL_CURL_HAS_HTTP2)
cmake_pop_check_state()
if(NOT ZIMBREL_CURL_HAS_HTTP2)
  message(FATAL_ERROR "libcurl was built without HTTP/2 support (nghttp2); install libcurl4-openssl-dev from Debian 12")
endif()
