# Read by ctest (cmake/TestBatches.cmake): lists a GoogleTest executable's tests, groups its
# suites in order into batches of at least `size` tests and adds one ctest test per batch. The
# list is made again whenever the executable is newer.
set(_zimbrel_batches_script "${CMAKE_CURRENT_LIST_FILE}")

function(zimbrel_add_test_batches exe target file size label timeout workdir runner)
  if(NOT EXISTS "${exe}")
    add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
    return()
  endif()
  if(EXISTS "${file}" AND "${file}" IS_NEWER_THAN "${exe}" AND
     "${file}" IS_NEWER_THAN "${_zimbrel_batches_script}")
    include("${file}")
    return()
  endif()

  execute_process(COMMAND "${exe}" --gtest_list_tests WORKING_DIRECTORY "${workdir}"
                  TIMEOUT 60 OUTPUT_VARIABLE out RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${exe} --gtest_list_tests failed (${result}):\n${out}")
  endif()
  string(REPLACE ";" "\\;" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")

  # Whole suites in a batch; disabled tests stay out, as ctest's per-test list leaves them unrun.
  set(script "")
  set(batch "")
  set(count 0)
  set(number 0)
  set(suite "")
  macro(_zimbrel_flush_batch)
    if(count GREATER 0)
      math(EXPR number "${number} + 1")
      # A batch's own limit leaves time for each test to run again alone before ctest's.
      math(EXPR limit "${timeout} + 10 * ${count}")
      math(EXPR ctest_limit "${limit} + ${timeout} * ${count} + 60")
      set(name "${target}/batch-${number}")
      string(APPEND script "add_test([==[${name}]==] bash [==[${runner}]==] ${limit} ${timeout} "
                           "[==[${exe}]==]${batch})\n"
                           "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${label}]==] "
                           "TIMEOUT ${ctest_limit} WORKING_DIRECTORY [==[${workdir}]==])\n")
      set(batch "")
      set(count 0)
    endif()
  endmacro()
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_][^ ]*)\\.( +#.*)?$")
      if(count GREATER_EQUAL size)
        _zimbrel_flush_batch()
      endif()
      set(suite "${CMAKE_MATCH_1}")
    elseif(suite AND line MATCHES "^  ([^ ]+)( +#.*)?$")
      set(test "${CMAKE_MATCH_1}")
      if(NOT suite MATCHES "^DISABLED_" AND NOT test MATCHES "^DISABLED_")
        string(APPEND batch " [==[${suite}.${test}]==]")
        math(EXPR count "${count} + 1")
      endif()
    endif()
  endforeach()
  _zimbrel_flush_batch()
  file(WRITE "${file}" "${script}")
  include("${file}")
endfunction()
