# Shared build settings for the project's own targets.

add_library(movra_warnings INTERFACE)
target_compile_options(movra_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  -Werror)
# Clang (the fuzz tree's compiler) also counts a static member function's
# locals as shadowing the class's fields; the gcc trees' set of warnings is
# the one the code keeps.
target_compile_options(movra_warnings INTERFACE
  $<$<CXX_COMPILER_ID:Clang>:-Wno-shadow>)

add_library(movra_options INTERFACE)
target_compile_definitions(movra_options INTERFACE _GNU_SOURCE)
if(MOVRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MOVRA_FUZZ needs clang (libFuzzer); configure with CXX=clang++-16")
  endif()
  # The fuzz tree is also the sanitizer tree the tests run in: every library
  # is instrumented for coverage and checked by the sanitizers, and only the
  # fuzz targets link the fuzzer's own main. Clang 16 has the conditionally trivial special members
  # that libstdc++ 12 waits for before it offers std::expected, but still
  # announces the older concepts level.
  # A test program's own files need no coverage for the fuzzer, which never
  # runs them (the code under test keeps it): without it they compile about a
  # third faster.
  target_compile_options(movra_options INTERFACE -U__cpp_concepts -D__cpp_concepts=202002L
    "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:MOVRA_WITHOUT_COVERAGE>>>:-fsanitize=fuzzer-no-link>"
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(movra_options INTERFACE -fsanitize=address,undefined)
elseif(MOVRA_SANITIZE)
  target_compile_options(movra_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(movra_options INTERFACE -fsanitize=address,undefined)
endif()
if(MOVRA_FUZZ OR MOVRA_SANITIZE)
  # Every sanitized program checks its leaks at exit through
  # tests/support/ExitLeakCheck.cpp, which excuses a leak by the library that
  # allocated it, never by a library anywhere in its stack.
  add_library(movra_exit_leak_check OBJECT "${CMAKE_SOURCE_DIR}/tests/support/ExitLeakCheck.cpp")
  target_compile_options(movra_exit_leak_check PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  target_link_libraries(movra_exit_leak_check PRIVATE movra_warnings)
  target_sources(movra_options INTERFACE
    "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:$<TARGET_OBJECTS:movra_exit_leak_check>>")
endif()
if(MOVRA_TEST_ANCHORS)
  target_compile_definitions(movra_options INTERFACE MOVRA_TEST_ANCHORS=1)
endif()

# movra_trust_test_anchor(target): the program also trusts the test vendor
# anchor, so that stand-ins signed with its key count as vendor builds. Only
# test programs and the test bundle's copies of the executables say so.
function(movra_trust_test_anchor target)
  if(NOT MOVRA_TEST_ANCHORS)
    message(FATAL_ERROR "movra_trust_test_anchor(${target}): needs MOVRA_TEST_ANCHORS")
  endif()
  set_property(TARGET ${target} PROPERTY MOVRA_TRUSTS_TEST_ANCHOR ON)
endfunction()

# Half of compiling a file of our own is parsing the same headers again:
# nlohmann::json above all, then Qt's widgets. In the sanitizer tree, which
# compiles every library and test, the libraries share two precompiled copies
# of them (with and without Qt's widgets). A precompiled copy serves only code
# built with the same position independence and thread flags, so there every
# library is built position-independent and with -pthread. The optimised
# tree keeps none. The trees of scripts/test turn precompiled headers off
# (scripts/lib/trees.sh): the compiler cache serves them better.
if(MOVRA_FUZZ)
  set(movra_shared_headers_default ON)
else()
  set(movra_shared_headers_default OFF)
endif()
option(MOVRA_SHARED_HEADERS "Libraries share precompiled standard, JSON and Qt headers"
  ${movra_shared_headers_default})

# A library's files are compiled a few at a time as one unit: each header and
# each inline function the files share (nlohmann::json's above all) is then
# parsed and compiled once per unit instead of once per file. Names local to a
# file (anonymous namespaces, statics) must therefore differ within a library.
option(MOVRA_UNITY_BUILD "Compile each library's files in units of a few files" ON)

# movra_library(name SOURCES ... [DEPS ...]): a static library of our own code.
function(movra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(MOVRA_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC movra_options ${ARG_DEPS} PRIVATE movra_warnings)
  if(MOVRA_SHARED_HEADERS)
    set_property(TARGET ${name} PROPERTY POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${name} PRIVATE -pthread)
    set_property(GLOBAL APPEND PROPERTY MOVRA_SHARED_HEADER_LIBRARIES ${name})
  endif()
endfunction()

# Programs linked with --as-needed load only the libraries their code uses, and
# rely on the linker taking from a static library only the files they use: a
# unit of several files would bring its neighbours' libraries along (OpenSSL,
# simdjson, ICU into the receiver's hook command). Every library such a program
# links therefore keeps one object per file (called deferred from the top
# directory, once every target and its links are known).
function(movra_keep_lean_programs_lean)
  if(NOT MOVRA_UNITY_BUILD)
    return()
  endif()
  movra_targets_below(targets "${CMAKE_SOURCE_DIR}")
  set(pending "")
  foreach(target IN LISTS targets)
    get_target_property(options ${target} LINK_OPTIONS)
    if(options MATCHES "--as-needed")
      get_target_property(links ${target} LINK_LIBRARIES)
      if(links)
        list(APPEND pending ${links})
      endif()
    endif()
  endforeach()
  _movra_link_closure(libraries ${pending})
  foreach(library IN LISTS libraries)
    if(TARGET ${library})
      get_target_property(imported ${library} IMPORTED)
      get_target_property(type ${library} TYPE)
      if(NOT imported AND type STREQUAL "STATIC_LIBRARY")
        set_property(TARGET ${library} PROPERTY UNITY_BUILD OFF)
      endif()
    endif()
  endforeach()
endfunction()

# _movra_link_closure(result libraries...): the libraries and what they link in
# turn, walking only into the project's own targets.
function(_movra_link_closure result)
  set(pending ${ARGN})
  set(seen "")
  while(pending)
    list(POP_FRONT pending library)
    if(library IN_LIST seen OR library MATCHES "^\\$<|^::@")
      continue()
    endif()
    list(APPEND seen ${library})
    if(NOT TARGET ${library})
      continue()
    endif()
    get_target_property(imported ${library} IMPORTED)
    if(imported)
      continue()
    endif()
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(more ${library} ${property})
      if(more)
        list(APPEND pending ${more})
      endif()
    endforeach()
  endwhile()
  set(${result} "${seen}" PARENT_SCOPE)
endfunction()

# _movra_links(result pattern libraries...): whether any of the libraries, or
# what they link in turn, matches the regular expression `pattern`.
function(_movra_links result pattern)
  _movra_link_closure(libraries ${ARGN})
  foreach(library IN LISTS libraries)
    if(library MATCHES "${pattern}")
      set(${result} ON PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${result} OFF PARENT_SCOPE)
endfunction()

# Coverage instrumentation serves the fuzz targets alone, and makes a file
# compile about a third slower: only what a fuzz target links keeps it (called
# deferred from the top directory, once every target and its links are known,
# before the libraries' precompiled headers are chosen, which must agree).
function(movra_limit_coverage_to_fuzzers)
  if(NOT MOVRA_FUZZ)
    return()
  endif()
  movra_targets_below(fuzzers "${CMAKE_SOURCE_DIR}/tests/fuzz")
  # A link chosen by a generator expression (the trust anchors' variant) may be
  # any target the expression names: each of them keeps coverage too.
  set(roots ${fuzzers})
  while(TRUE)
    _movra_link_closure(covered ${roots})
    set(chosen "")
    foreach(target IN LISTS covered)
      if(NOT TARGET ${target})
        continue()
      endif()
      foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(links ${target} ${property})
        foreach(link IN LISTS links)
          if(link MATCHES "^\\$<")
            string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)?" names "${link}")
            foreach(name IN LISTS names)
              if(TARGET ${name} AND NOT name IN_LIST covered)
                list(APPEND chosen ${name})
              endif()
            endforeach()
          endif()
        endforeach()
      endforeach()
    endforeach()
    if(NOT chosen)
      break()
    endif()
    list(APPEND roots ${chosen})
  endwhile()
  movra_targets_below(targets "${CMAKE_SOURCE_DIR}")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT target IN_LIST covered AND NOT type MATCHES "^(INTERFACE_LIBRARY|UTILITY)$")
      set_property(TARGET ${target} PROPERTY MOVRA_WITHOUT_COVERAGE ON)
    endif()
  endforeach()
endfunction()

# Gives each library of movra_library its precompiled headers, once every
# target and its links are known (called deferred from the top directory).
# A copy serves only libraries built as it was: with or without Qt's widgets,
# with or without coverage.
function(movra_share_library_headers)
  if(NOT MOVRA_SHARED_HEADERS)
    return()
  endif()
  set(common_headers <nlohmann/json.hpp> <algorithm> <chrono> <expected> <filesystem> <functional>
    <map> <memory> <optional> <set> <string> <string_view> <unordered_map> <variant> <vector>)
  set(qt_headers <QtCore/QObject> <QtCore/QString> <QtCore/QTimer> <QtGui/QPainter>
    <QtWidgets/QWidget> <QtWidgets/QLabel> <QtWidgets/QPushButton> <QtWidgets/QBoxLayout>)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  get_property(libraries GLOBAL PROPERTY MOVRA_SHARED_HEADER_LIBRARIES)
  foreach(library IN LISTS libraries)
    get_target_property(links ${library} LINK_LIBRARIES)
    _movra_links(widgets "^Qt6?::Widgets$" ${links})
    get_target_property(lean ${library} MOVRA_WITHOUT_COVERAGE)
    set(variant movra_library_headers)
    if(widgets)
      string(APPEND variant _qt)
    endif()
    if(lean)
      string(APPEND variant _lean)
    endif()
    if(NOT TARGET ${variant})
      add_library(${variant} OBJECT "${CMAKE_SOURCE_DIR}/cmake/SharedHeaders.cpp")
      set_target_properties(${variant} PROPERTIES POSITION_INDEPENDENT_CODE ON)
      target_compile_options(${variant} PRIVATE -pthread)
      target_link_libraries(${variant} PRIVATE movra_options movra_warnings nlohmann_json::nlohmann_json)
      if(widgets)
        target_link_libraries(${variant} PRIVATE Qt6::Widgets)
        target_precompile_headers(${variant} PRIVATE ${common_headers} ${qt_headers})
      else()
        target_precompile_headers(${variant} PRIVATE ${common_headers})
      endif()
      if(lean)
        set_property(TARGET ${variant} PROPERTY MOVRA_WITHOUT_COVERAGE ON)
      endif()
    endif()
    set_property(TARGET ${library} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${variant})
  endforeach()
endfunction()

# Every program and module of the project links with mold, several times
# faster than the default linker (called deferred from the top directory, once
# every target and its link options are known). Those linked with --as-needed
# link with lld instead: mold decides which libraries are needed before it
# drops unused sections, so the receiver's entry would load OpenSSL and the rpc
# module simdjson, which only their dropped code uses; lld, like the default
# linker, decides after, and is still about three times faster than it.
function(movra_choose_linkers)
  movra_targets_below(targets "${CMAKE_SOURCE_DIR}")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|MODULE_LIBRARY|SHARED_LIBRARY)$")
      continue()
    endif()
    get_target_property(options ${target} LINK_OPTIONS)
    if(options MATCHES "-fuse-ld=")
      continue()
    elseif(options MATCHES "--as-needed")
      if(LLD_PROGRAM)
        target_link_options(${target} PRIVATE -fuse-ld=lld)
      endif()
    elseif(MOLD_PROGRAM)
      # mold's default forked child still holds the program open for writing
      # after the link returns, and running it then (test discovery does, at
      # once) fails with "Text file busy".
      target_link_options(${target} PRIVATE -fuse-ld=mold -Wl,--no-fork)
    endif()
  endforeach()
endfunction()

# movra_executable(name SOURCES ... [DEPS ...])
function(movra_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE movra_options movra_warnings ${ARG_DEPS})
endfunction()

# The tests a tree builds and runs: the target movra-tests. CI builds and
# runs all of them in the sanitizer tree. MOVRA_QT_TESTS=OFF makes a tree of
# the logic tests alone, those whose program links no Qt, quick to build.
option(MOVRA_QT_TESTS "Build and run the tests whose programs link Qt" ON)
add_custom_target(movra-tests)

# _movra_links_qt(result libraries...): whether any of the libraries, or what
# they link in turn, is a Qt module.
function(_movra_links_qt result)
  _movra_links(found "^Qt6?::" ${ARGN})
  set(${result} ${found} PARENT_SCOPE)
endfunction()

# A test program's files are compiled as one unit, or a few: gtest's, gmock's
# and nlohmann::json's templates (the largest part of a test file's compile
# under the sanitizers) are then instantiated once per unit instead of once per
# file. Names local to a test file must therefore differ within its program.
set(MOVRA_TEST_UNITY_BATCH 8 CACHE STRING "Files of a test program compiled as one unit")
function(movra_test_units target)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(NOT MOVRA_UNITY_BUILD OR count LESS 2)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MOVRA_TEST_UNITY_BATCH})
  # gcc takes the files a unit includes for headers, and a test fixture in a
  # file's anonymous namespace for a type a header would leak to other files.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# _movra_test_headers(target libraries...): the test headers' precompiled copy
# for a test program or test support library that links the libraries.
function(_movra_test_headers target)
  if(NOT TARGET movra_test_headers)
    return()
  endif()
  target_compile_options(${target} PRIVATE -pthread)
  # A precompiled copy serves only files built with the same definitions: a
  # program with Qt's core but not its widgets (built position independent,
  # without the widgets' definitions) takes the core's copy; gcc refuses the
  # widgets' copy there. One with Qt's GUI alone gets none.
  _movra_links_qt(links_qt ${ARGN})
  _movra_links(links_widgets "^Qt6?::Widgets$" ${ARGN})
  _movra_links(links_gui "^Qt6?::Gui$" ${ARGN})
  if(links_widgets)
    target_precompile_headers(${target} REUSE_FROM movra_test_headers_pic)
  elseif(links_gui)
  elseif(links_qt)
    target_precompile_headers(${target} REUSE_FROM movra_test_headers_qtcore)
  else()
    target_precompile_headers(${target} REUSE_FROM movra_test_headers)
  endif()
endfunction()

# movra_test_support(name SOURCES ... [DEPS ...]): helpers that several test
# programs use, compiled once. Built as a test program is (no coverage, the
# same precompiled headers and definitions), and only when a program links it.
function(movra_test_support name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${name} PUBLIC movra_options ${ARG_DEPS} PRIVATE movra_warnings GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    MOVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MOVRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_property(TARGET ${name} PROPERTY MOVRA_WITHOUT_COVERAGE ON)
  _movra_test_headers(${name} ${ARG_DEPS})
endfunction()

# The exit status of a test program whose one test skipped
# (tests/support/SkipStatus.h), CTest's only sign of a skip: a skip line
# beside a failing status is a failure.
set(MOVRA_TEST_SKIP_STATUS 77)

# movra_test(name SOURCES ... [DEPS ...] [UNPRIVILEGED] [QT] [LAUNCHER script] [WHOLE])
# WHOLE runs all the program's tests as one CTest test, in one process.
# UNPRIVILEGED marks tests that depend on file modes, owners or other users'
# processes: scripts/test runs them as an ordinary user, since root ignores modes.
# QT puts a test with the Qt tests though its program links no Qt (one that
# drives the desktop app end to end, say).
# LAUNCHER runs each test through a script that sets up what it needs first
# (a private bus and Secret Service, say).
# With MOVRA_QT_TESTS off, a Qt test is still defined (so that its directory
# can add to it) but neither built by default nor run.
function(movra_test name)
  cmake_parse_arguments(ARG "UNPRIVILEGED;QT;WHOLE" "LAUNCHER" "SOURCES;DEPS" ${ARGN})
  set(skip OFF)
  if(NOT MOVRA_QT_TESTS)
    set(skip ${ARG_QT})
    if(NOT skip)
      _movra_links_qt(skip ${ARG_DEPS})
    endif()
  endif()
  if(skip)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
    add_dependencies(movra-tests ${name})
  endif()
  movra_test_units(${name})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE movra_options movra_warnings ${ARG_DEPS} GTest::gmock movra_test_main)
  target_compile_definitions(${name} PRIVATE
    MOVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MOVRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_property(TARGET ${name} PROPERTY MOVRA_WITHOUT_COVERAGE ON)
  _movra_test_headers(${name} ${ARG_DEPS})
  if(MOVRA_TEST_ANCHORS)
    movra_trust_test_anchor(${name})
  endif()
  if(ARG_LAUNCHER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_LAUNCHER}")
  endif()
  if(skip)
    message(STATUS "${name}: a Qt test, left to the tree with MOVRA_QT_TESTS")
  elseif(ARG_WHOLE)
    # One process for all the program's tests: for programs whose every test
    # starts the web engine (seconds under the sanitizers), which is most of
    # their cost. Its exit status alone passes or fails the CTest test; gtest
    # names each test's result in Testing/whole/<name>.xml, where scripts/test
    # finds the skips (checked by test name) and the failures inside.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES COST 1000)
    movra_whole_results(${name})
    movra_test_timeout(${name} 900)
  elseif(ARG_UNPRIVILEGED)
    gtest_discover_tests(${name} PROPERTIES LABELS unprivileged SKIP_RETURN_CODE ${MOVRA_TEST_SKIP_STATUS}
      DISCOVERY_TIMEOUT 120)
  else()
    gtest_discover_tests(${name} PROPERTIES SKIP_RETURN_CODE ${MOVRA_TEST_SKIP_STATUS} DISCOVERY_TIMEOUT 120)
  endif()
endfunction()

# movra_whole_results(TEST): a CTest test that runs a program's tests in one
# process. Its exit status alone passes or fails it (or skips it: the one
# test it ran skipped); gtest names each test's result in
# Testing/whole/<TEST>.xml, where scripts/test finds the skips, judged by
# test name, and the failures inside.
function(movra_whole_results test)
  set_tests_properties(${test} PROPERTIES LABELS whole SKIP_RETURN_CODE ${MOVRA_TEST_SKIP_STATUS}
    ENVIRONMENT "GTEST_OUTPUT=xml:${CMAKE_BINARY_DIR}/Testing/whole/${test}.xml")
endfunction()
