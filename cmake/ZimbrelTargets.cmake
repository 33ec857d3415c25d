# Helpers shared by the components' CMakeLists.

function(zimbrel_warnings target)
  # Designated initializers leave members at their defaults on purpose. GCC 12 takes a coroutine
  # frame's own operator delete for a mismatched one (a false positive GCC 13 no longer reports).
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers
                                           -Wno-mismatched-new-delete)
endfunction()

# A component library from every .cpp under its src/ folder.
function(zimbrel_component target dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  if(NOT _srcs)
    # A component whose first sources have not landed yet still links.
    set(_srcs ${CMAKE_CURRENT_BINARY_DIR}/${target}-empty.cpp)
    file(WRITE ${_srcs} "")
  endif()
  add_library(${target} STATIC ${_srcs})
  target_include_directories(${target} PUBLIC ${dir}/src)
  zimbrel_warnings(${target})
  zimbrel_unity(${target})
endfunction()

# Sources compiled in batches share their template instances (Asio's coroutines, GoogleTest, the
# records' codecs): a cold build costs a fraction of the CPU time, which keeps CI within its limit.
# A batch includes the files as headers, so GCC would take their anonymous-namespace types in
# templates for an ODR hazard across TUs, which they are not (clang has no such warning, and
# rejects the unknown option under -Werror: scripts/fuzz builds with it).
# Batches of 40 files (the core's 27 batches of 10 took a third of the build's CPU time; 7 of 40
# take less), so a file-local name must differ from those of the other files of its target.
# An optional second argument sets another batch size.
function(zimbrel_unity target)
  set(_size 40)
  if(ARGC GREATER 1)
    set(_size ${ARGV1})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${_size})
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# Test files share even more (GoogleTest, the fixtures, the test server's doubles): an executable's
# tests go in batches of 40 too, so a file-local helper needs a name no other test file of its
# folder uses.
function(zimbrel_test_unity target)
  zimbrel_unity(${target} 40)
endfunction()

# One test binary per folder under <dir>/tests, labelled with the folder's name, so
# `ctest -L store` runs one area. Extra arguments are libraries to link.
function(zimbrel_component_tests component dir)
  if(NOT ZIMBREL_BUILD_TESTS)
    return()
  endif()
  file(GLOB _folders LIST_DIRECTORIES true ${dir}/tests/*)
  foreach(_folder IN LISTS _folders)
    if(NOT IS_DIRECTORY ${_folder})
      continue()
    endif()
    get_filename_component(_label ${_folder} NAME)
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${_folder}/*.cpp)
    if(NOT _srcs)
      continue()
    endif()
    set(_bin ${component}-${_label}-tests)
    add_executable(${_bin} ${_srcs})
    target_include_directories(${_bin} PRIVATE ${_folder})
    # A folder with its own test_main.cpp (to run helper modes after static initialisation)
    # links GoogleTest without its main.
    if(EXISTS ${_folder}/test_main.cpp)
      set(_gtest GTest::gmock)
    else()
      set(_gtest GTest::gmock_main)
    endif()
    target_link_libraries(${_bin} PRIVATE ${component} ${ARGN} zimbrel-testing ${_gtest})
    zimbrel_test_unity(${_bin})
    zimbrel_warnings(${_bin})
    zimbrel_reuse_pch(${_bin})
    zimbrel_gtest_tests(${_bin} ${_label} 300)
  endforeach()
endfunction()

# Targets that link drive-common reuse its precompiled Asio headers instead of building their own.
function(zimbrel_reuse_pch target)
  target_precompile_headers(${target} REUSE_FROM drive-common)
endfunction()
