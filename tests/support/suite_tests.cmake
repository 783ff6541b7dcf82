# Run after gtest_discover_tests has written its list of test cases: writes a second list with
# one CTest entry per test suite, running that suite's cases in one process.
#   cmake -D CASES=<cases file> -D OUT=<suites file> -D PROPS=<properties file> -D TIMEOUT=<s> -P suite_tests.cmake
# PROPS holds the set_tests_properties arguments every entry gets; TIMEOUT is the limit per case,
# so a suite gets it once per case it runs.

# add_test(<name> [<emulator>...] <executable> --gtest_filter=<case> <more arguments>...)
function(add_test name)
  set(command "")
  set(rest "")
  set(case "")
  foreach(arg IN LISTS ARGN)
    if(case STREQUAL "" AND arg MATCHES "^--gtest_filter=(.*)$")
      set(case "${CMAKE_MATCH_1}")
    elseif(case STREQUAL "")
      list(APPEND command "[==[${arg}]==]")
    else()
      list(APPEND rest "[==[${arg}]==]")
    endif()
  endforeach()
  string(REGEX MATCH "^[^.]+" suite "${case}")
  get_property(known GLOBAL PROPERTY "tavrello_cases_${suite}" SET)
  if(NOT known)
    set_property(GLOBAL APPEND PROPERTY tavrello_suites "${suite}")
  endif()
  set_property(GLOBAL APPEND PROPERTY "tavrello_cases_${suite}" "${case}")
  list(JOIN command " " command)
  list(JOIN rest " " rest)
  set_property(GLOBAL PROPERTY tavrello_command "${command}")
  set_property(GLOBAL PROPERTY tavrello_rest "${rest}")
endfunction()

# The cases' own properties are replaced by PROPS below.
function(set_tests_properties)
endfunction()

include("${CASES}")
file(READ "${PROPS}" props)
get_property(suites GLOBAL PROPERTY tavrello_suites)
get_property(command GLOBAL PROPERTY tavrello_command)
get_property(rest GLOBAL PROPERTY tavrello_rest)
set(script "")
foreach(suite IN LISTS suites)
  get_property(cases GLOBAL PROPERTY "tavrello_cases_${suite}")
  list(LENGTH cases count)
  math(EXPR limit "${TIMEOUT} * ${count}")
  list(JOIN cases ":" filter)
  string(APPEND script
    "add_test([=[${suite}]=] ${command} [==[--gtest_filter=${filter}]==] ${rest})\n"
    "set_tests_properties([=[${suite}]=] PROPERTIES ${props} TIMEOUT ${limit})\n")
endforeach()
file(WRITE "${OUT}" "${script}")
