# Shared test plumbing: GoogleTest discovery and the loopback site fixture.
find_package(GTest REQUIRED)
include(GoogleTest)

set(ZP_SITE_DIR ${CMAKE_BINARY_DIR}/site CACHE INTERNAL "where the test site keeps its state")
set(ZP_SITE_FILE ${ZP_SITE_DIR}/site.env CACHE INTERNAL "endpoints of the running test site")
find_program(ZP_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ZP_SYSTEM_PYTHON)
  find_program(ZP_SYSTEM_PYTHON NAMES python3 REQUIRED)
endif()

# What a test of a sanitizer build finds in its environment: the sanitizers' options with
# the suppressions of tools/sanitizers/ (only what happens inside libraries that are not
# instrumented), and ZP_TEST_TIME_SCALE, the factor by which the tests multiply their
# timing bounds (a bound grows under a sanitizer; it is never skipped). The GoogleTest
# programs (zp_add_gtest, below) have the build's factor compiled in as well.
# A child that a test starts inherits them.
set(ZP_SANITIZER_DIR ${CMAKE_SOURCE_DIR}/tools/sanitizers)
# 5 in both sanitizer builds: the window's own work (a tree of 5,000 bindings applied at
# once) takes nearly 3.5 times as long in the unoptimised AddressSanitizer build.
if(NOT DEFINED ZP_TEST_TIME_SCALE)
  if(ZP_TSAN OR ZP_SANITIZE)
    set(ZP_TEST_TIME_SCALE 5)
  else()
    set(ZP_TEST_TIME_SCALE 1)
  endif()
endif()
set(ZP_TEST_ENVIRONMENT "ZP_TEST_TIME_SCALE=${ZP_TEST_TIME_SCALE}")
if(ZP_SANITIZE)
  list(APPEND ZP_TEST_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${ZP_SANITIZER_DIR}/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1")
endif()
if(ZP_TSAN)
  # TZ names the zone the system's default names (/etc/localtime). With TZ unset, the C
  # library's tzset frees and copies again its record of the zone's name on each call,
  # under a lock of its own that the sanitizer cannot see: two threads that turn times
  # into local time (the window's and the settings writer's QSettings, which looks at its
  # file's time) would be reported as racing in free and malloc. A suppression would not do:
  # matching one makes the sanitizer start its symbolizer, a process that a test of the
  # program's exit then finds left in its session.
  list(APPEND ZP_TEST_ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${ZP_SANITIZER_DIR}/tsan.supp:print_suppressions=0:second_deadlock_stack=1"
    "TZ=:/etc/localtime")
endif()

# The tests that run under ThreadSanitizer. The ZP_TSAN build (scripts/test, build-tsan)
# builds only this target and runs only `ctest -L tsan`. To add a threaded test to it,
# give its zp_add_gtest the label: `zp_add_gtest(my_test SOURCES ... LABELS tsan)`; the
# target then joins zp_tsan_tests by itself. Every test of the application (app/) is in it.
# That build has no omniORB peers of its own: a test there that needs the site (SITE) gets
# the normal build's stand-in server (ZP_STANDIN_BINARY).
add_custom_target(zp_tsan_tests)

# Which tests a build has. Every test that a sanitizer build can run runs there, under the
# sanitizers; scripts/test's normal build (-DZP_ALL_TESTS=OFF) then builds and runs only the
# tests marked EVERY_BUILD: those that need what only it has (omniORB's peers, the wire
# suite) and those that run the programs as they ship, optimised, against the loopback
# site. Its other tests stay out of its build (their targets build on request) and out of
# its ctest list, or are listed as disabled where a test outside this file refers to them.
option(ZP_ALL_TESTS "Build and run every test (OFF: only those marked EVERY_BUILD)" ON)
if(ZP_SANITIZE OR ZP_TSAN)
  set(ZP_ALL_TESTS ON)
endif()

# zp_add_gtest(<target> SOURCES ... [LIBS ...] [SITE] [LABELS ...] [LOCK <resource>]
#              [EVERY_BUILD])
# SITE: the tests need the loopback site (naming service, FTP, stand-in server) and
# get ZP_SITE_FILE in their environment. LOCK: tests that change shared state of the
# site (the default stand-in's list region, its active model file) hold this resource,
# so they never run at the same time as each other. LABELS tsan: see zp_tsan_tests.
# EVERY_BUILD: see ZP_ALL_TESTS.
function(zp_add_gtest target)
  cmake_parse_arguments(ARG "SITE;EVERY_BUILD" "LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ZP_ALL_TESTS AND NOT ARG_EVERY_BUILD)
    add_executable(${target} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${target} ${ARG_SOURCES})
  endif()
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main ${ARG_LIBS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/standin/testsupport)
  # The broker's and the runtime's bounds grow as the application's do
  # (standin/testsupport/zp_time_scale.h), also when a program runs outside ctest.
  target_compile_definitions(${target} PRIVATE ZP_BUILD_TIME_SCALE=${ZP_TEST_TIME_SCALE})
  if(NOT ZP_ALL_TESTS AND NOT ARG_EVERY_BUILD)
    return()
  endif()
  set(props ENVIRONMENT "ZP_SITE_FILE=${ZP_SITE_FILE}")
  if(ARG_SITE)
    list(APPEND props FIXTURES_REQUIRED zp_site)
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
    if("tsan" IN_LIST ARG_LABELS)
      add_dependencies(zp_tsan_tests ${target})
    endif()
  endif()
  if(ARG_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# zp_add_script_test(<name> COMMAND ... [SITE])
function(zp_add_script_test name)
  cmake_parse_arguments(ARG "SITE" "" "COMMAND;LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "ZP_SITE_FILE=${ZP_SITE_FILE};ZP_SYSTEM_PYTHON=${ZP_SYSTEM_PYTHON}")
  if(ARG_SITE)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED zp_site)
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
