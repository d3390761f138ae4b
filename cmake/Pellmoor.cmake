# Shared build settings. Every target of ours goes through pellmoor_target_defaults so the
# warning flags and sanitizers are the same everywhere; third-party code is never touched.

set(PELLMOOR_WARNINGS -Wall -Wextra -Werror)
# g++ 12 reports impossible overlaps inside std::string at -O2 and above (GCC bug 105329);
# the warning is kept on every other compiler.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND PELLMOOR_WARNINGS -Wno-restrict)
endif()

if(PELLMOOR_SANITIZE)
  set(PELLMOOR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                               -fno-omit-frame-pointer)
  add_compile_options(${PELLMOOR_SANITIZER_FLAGS})
  add_link_options(${PELLMOOR_SANITIZER_FLAGS})
  # g++ announces the address sanitizer as __SANITIZE_ADDRESS__; clang 14 only through
  # __has_feature. One spelling for code and tests on both compilers.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_definitions(__SANITIZE_ADDRESS__=1)
  endif()
endif()

# lld links the large sanitizer executables about three times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld PELLMOOR_HAVE_LLD)
if(PELLMOOR_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Fuzzing builds instrument every library for coverage; only fuzzer executables get the driver.
if(PELLMOOR_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(pellmoor_target_defaults target)
  target_compile_options(${target} PRIVATE ${PELLMOOR_WARNINGS})
endfunction()

# The engine below its drawing code: the libraries most tests spend their time in, and the ones
# PELLMOOR_ENGINE_COMPILE_OPTIONS applies to.
set(PELLMOOR_ENGINE_LIBRARIES
    "^vantrel_(screen|parser|terminal|unicode|control|content|links|text|headless|search|selection|sync)$")

# pellmoor_add_library(name ALIAS Ns::name SOURCES ... [PUBLIC libs...] [PRIVATE libs...]): one
# library of ours, static unless PELLMOOR_SHARED_LIBRARIES; includes are written from the
# repository root.
function(pellmoor_add_library name)
  cmake_parse_arguments(ARG "" "ALIAS" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(PELLMOOR_SHARED_LIBRARIES)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  add_library(${ARG_ALIAS} ALIAS ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_PUBLIC)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC})
  endif()
  if(ARG_PRIVATE)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE})
  endif()
  pellmoor_target_defaults(${name})
  if(PELLMOOR_ENGINE_COMPILE_OPTIONS AND name MATCHES "${PELLMOOR_ENGINE_LIBRARIES}")
    target_compile_options(${name} PRIVATE ${PELLMOOR_ENGINE_COMPILE_OPTIONS})
  endif()
  # A batch compiles the headers and inline code its files share once. Incremental builds
  # recompile a whole batch, so only cold builds (CI) turn it on.
  if(PELLMOOR_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# pellmoor_unsanitized_peer(target): a test peer for something outside the product (the relay, an
# update server) compiles without the sanitizers. The programs that load it still run under them,
# which accept uninstrumented code; instrumenting Beast's TLS and websocket templates doubled the
# peers' compile time, the longest of the test build.
function(pellmoor_unsanitized_peer target)
  if(NOT PELLMOOR_SANITIZE)
    return()
  endif()
  get_target_property(options ${target} COMPILE_OPTIONS)
  list(REMOVE_ITEM options ${PELLMOOR_SANITIZER_FLAGS})
  set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${options}")
endfunction()

# pellmoor_add_subdirectories(dir...): adds each listed subdirectory that exists yet, so
# components can land one at a time without editing a shared list.
macro(pellmoor_add_subdirectories)
  foreach(_dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_dir}/CMakeLists.txt)
      add_subdirectory(${_dir})
    endif()
  endforeach()
endmacro()

# pellmoor_add_test(NAME name SOURCES ... LIBS ... [SHARDS n] [COST seconds]): one GoogleTest
# executable per library. CTest runs it as one process, or as n processes that each run every
# n-th test: a process start under the sanitizers costs more than most tests, so one process per
# test would spend the run starting processes. Run one test with --gtest_filter. COST, about
# how long each process takes on two cores, starts the slow ones first in a run without CTest's
# record of earlier runs (a fresh clone), so that none is left running alone at the end.
function(pellmoor_add_test)
  cmake_parse_arguments(ARG "" "NAME;SHARDS;COST" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  pellmoor_target_defaults(${ARG_NAME})
  # Pellmoor::log: the shared test support records log lines (LogRecorder.hpp).
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} Pellmoor::log GTest::gtest GTest::gmock
                                            GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE
    PELLMOOR_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  pellmoor_gtest_runs(${ARG_NAME} "${ARG_SHARDS}" "${ARG_COST}")
  set_property(GLOBAL APPEND PROPERTY PELLMOOR_TEST_PROGRAMS ${ARG_NAME})
endfunction()

# pellmoor_links_qt(target out): whether the target's compile picks up Qt's usage requirements,
# directly or through the public interface of what it links.
function(pellmoor_links_qt target out)
  get_target_property(pending ${target} LINK_LIBRARIES)
  set(seen)
  while(pending)
    list(POP_FRONT pending item)
    if(item MATCHES "^Qt6::")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    # A static library's private dependencies reach only the link, never the compile.
    if(item MATCHES "^\\$<LINK_ONLY:" OR NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(real ${item} ALIASED_TARGET)
    if(real)
      set(item ${real})
    endif()
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND pending ${interface})
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# The headers the precompiled headers below hold, and the options of their every user.
set(PELLMOOR_HEADER_USER_OPTIONS -fPIC -pthread)
set(PELLMOOR_STD_HEADERS <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint>
    <cstdio> <cstdlib> <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex>
    <optional> <random> <set> <sstream> <string> <string_view> <thread> <vector>
    <nlohmann/json.hpp>)
set(PELLMOOR_QT_HEADERS <QAction> <QApplication> <QByteArray> <QCheckBox> <QClipboard> <QComboBox>
    <QCoreApplication> <QDBusConnection> <QDBusMessage> <QDialog> <QElapsedTimer> <QFile>
    <QGuiApplication> <QImage> <QJsonArray> <QJsonDocument> <QJsonObject> <QKeyEvent> <QLabel>
    <QLayout> <QLineEdit> <QListWidget> <QMenu> <QMessageBox> <QMouseEvent> <QPainter>
    <QPlainTextEdit> <QPointer> <QProcess> <QPushButton> <QScreen> <QScrollBar> <QSettings>
    <QSplitter> <QStringList> <QTimer> <QToolButton> <QWheelEvent> <QWidget> <QWindow>)

# pellmoor_share_test_headers(tests|benchmarks): with PELLMOOR_PRECOMPILED_TEST_HEADERS, every test
# program reuses one of two precompiled headers (GoogleTest and the standard library, and the same
# with the Qt classes tests use), and every benchmark one of two more (the standard library, with
# or without Qt), each built once. At -O0 with the sanitizers a quarter of a test batch's compile
# time went to parsing those headers again. Call it after the programs of that kind are added.
function(pellmoor_share_test_headers kind)
  if(NOT PELLMOOR_PRECOMPILED_TEST_HEADERS)
    return()
  endif()
  find_package(Qt6 REQUIRED COMPONENTS Widgets DBus Test)
  set(std_headers ${PELLMOOR_STD_HEADERS})
  set(qt_headers ${PELLMOOR_QT_HEADERS})
  if(kind STREQUAL "tests")
    # GoogleTest's names only where the program includes it anyway: a benchmark may have its own
    # `testing` namespace.
    find_package(GTest REQUIRED)
    pellmoor_add_header_host(${kind}_plain "<gtest/gtest.h>;<gmock/gmock.h>;${std_headers}")
    pellmoor_add_header_host(${kind}_qt
                              "<gtest/gtest.h>;<gmock/gmock.h>;${std_headers};${qt_headers};<QTest>")
    target_link_libraries(pellmoor_${kind}_plain_headers PRIVATE GTest::gtest GTest::gmock)
    target_link_libraries(pellmoor_${kind}_qt_headers PRIVATE GTest::gtest GTest::gmock)
  else()
    pellmoor_add_header_host(${kind}_plain "${std_headers}")
    pellmoor_add_header_host(${kind}_qt "${std_headers};${qt_headers}")
  endif()
  # Qt's test headers by their include path only: linking Qt6::Test would define a folder's
  # test paths, which differ in every test program.
  target_link_libraries(pellmoor_${kind}_qt_headers PRIVATE Qt6::Widgets Qt6::DBus)
  target_include_directories(pellmoor_${kind}_qt_headers PRIVATE
                             $<TARGET_PROPERTY:Qt6::Test,INTERFACE_INCLUDE_DIRECTORIES>)
  get_property(programs GLOBAL PROPERTY PELLMOOR_TEST_PROGRAMS)
  set_property(GLOBAL PROPERTY PELLMOOR_TEST_PROGRAMS "")
  # Programs made with add_executable (those with runs of their own, the corpus replays, the
  # peers) share the headers too: they were two fifths of the test build's compile time.
  pellmoor_targets_below(${CMAKE_CURRENT_SOURCE_DIR} EXECUTABLE below)
  list(APPEND programs ${below})
  list(REMOVE_DUPLICATES programs)
  foreach(program IN LISTS programs)
    pellmoor_links_qt(${program} uses_qt)
    pellmoor_shares_flags(${program} shares_flags)
    # A program that includes GLib's headers takes the plain header: Qt's keyword macros
    # (`signals`) break them.
    get_target_property(without_qt ${program} PELLMOOR_HEADERS_WITHOUT_QT)
    if(NOT shares_flags)
      continue()
    elseif(uses_qt AND NOT without_qt)
      set(host pellmoor_${kind}_qt_headers)
    elseif(TARGET pellmoor_${kind}_plain_headers)
      set(host pellmoor_${kind}_plain_headers)
    else()
      continue()
    endif()
    target_precompile_headers(${program} REUSE_FROM ${host})
    target_compile_options(${program} PRIVATE ${PELLMOOR_HEADER_USER_OPTIONS})
  endforeach()
endfunction()

# pellmoor_share_qt_headers(dir...): with PELLMOOR_PRECOMPILED_QT_HEADERS, every library and
# program below the given directories whose compile sees Qt reuses one precompiled header of the
# standard library and the Qt classes, built once. At -O0 with the sanitizers parsing them and
# instantiating their templates was a third of such a batch's compile time, unity batches or not.
# The header is read again after the precompiled one, so its users get its include paths; what
# they link does not change. Call it once every target is added.
function(pellmoor_share_qt_headers)
  if(NOT PELLMOOR_PRECOMPILED_QT_HEADERS)
    return()
  endif()
  find_package(Qt6 REQUIRED COMPONENTS Widgets DBus)
  pellmoor_add_header_host(code_qt "${PELLMOOR_STD_HEADERS};${PELLMOOR_QT_HEADERS}")
  target_link_libraries(pellmoor_code_qt_headers PRIVATE Qt6::Widgets Qt6::DBus)
  foreach(dir IN LISTS ARGN)
    pellmoor_targets_below(${dir} "EXECUTABLE;SHARED_LIBRARY;STATIC_LIBRARY" targets)
    foreach(target IN LISTS targets)
      pellmoor_links_qt(${target} uses_qt)
      pellmoor_shares_flags(${target} shares_flags)
      if(uses_qt AND shares_flags)
        target_precompile_headers(${target} REUSE_FROM pellmoor_code_qt_headers)
        target_compile_options(${target} PRIVATE ${PELLMOOR_HEADER_USER_OPTIONS})
        target_include_directories(${target} SYSTEM PRIVATE
          $<TARGET_PROPERTY:pellmoor_code_qt_headers,INCLUDE_DIRECTORIES>)
      endif()
    endforeach()
  endforeach()
endfunction()

# pellmoor_shares_flags(target out): whether the target compiles with the tree's own flags (no
# options of its own that a precompiled header would refuse, such as a program built without the
# sanitizers), so it can use a header the tree precompiled.
function(pellmoor_shares_flags target out)
  get_target_property(options ${target} COMPILE_OPTIONS)
  set(shares TRUE)
  if(PELLMOOR_SANITIZE)
    foreach(flag IN LISTS PELLMOOR_SANITIZER_FLAGS)
      if(NOT flag IN_LIST options)
        set(shares FALSE)
      endif()
    endforeach()
  endif()
  foreach(flag IN LISTS PELLMOOR_ENGINE_COMPILE_OPTIONS)
    if(flag IN_LIST options)
      set(shares FALSE)
    endif()
  endforeach()
  set(${out} ${shares} PARENT_SCOPE)
endfunction()

# pellmoor_targets_below(dir types out): every target of those types defined in dir and its
# subdirectories.
function(pellmoor_targets_below dir types out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type IN_LIST types)
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    pellmoor_targets_below(${sub} "${types}" more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# pellmoor_add_header_host(name headers): the library whose compile precompiles the headers.
function(pellmoor_add_header_host name headers)
  set(source ${PROJECT_BINARY_DIR}/pellmoor_${name}_headers.cpp)
  file(WRITE ${source} "// The precompiled headers' own compile.\n")
  set(host pellmoor_${name}_headers)
  add_library(${host} STATIC ${source})
  pellmoor_target_defaults(${host})
  # One position-independence and one thread setting for every user: Qt asks for -fPIC, GLib's
  # flags bring -pthread, and a header precompiled with another setting of either is refused.
  target_compile_options(${host} PRIVATE ${PELLMOOR_HEADER_USER_OPTIONS})
  target_precompile_headers(${host} PRIVATE ${headers})
endfunction()

# pellmoor_gtest_runs(target [shards [cost]]): the CTest runs of a GoogleTest executable, one
# process per shard (GoogleTest's own sharding by GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX).
function(pellmoor_gtest_runs target)
  set(shards 1)
  if(ARGC GREATER 1 AND ARGV1)
    set(shards ${ARGV1})
  endif()
  set(cost 0)
  if(ARGC GREATER 2 AND ARGV2)
    set(cost ${ARGV2})
  endif()
  pellmoor_sharded_test(NAME ${target} SHARDS ${shards} TIMEOUT 600 COST ${cost}
                        COMMAND ${target})
endfunction()

# pellmoor_sharded_test(NAME name SHARDS n TIMEOUT seconds [COST seconds] COMMAND ...): a
# GoogleTest program run by COMMAND (which may wrap it: a bus, a display) as n CTest entries,
# name_0 … name_(n-1), each running every n-th test (GoogleTest's sharding, passed on in the
# environment). Every test runs in exactly one of them, and a test added to the program lands in
# one by itself. With one shard, one entry named `name`.
function(pellmoor_sharded_test)
  cmake_parse_arguments(ARG "" "NAME;SHARDS;TIMEOUT;COST" "COMMAND" ${ARGN})
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  if(ARG_SHARDS EQUAL 1)
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_COMMAND})
    set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST})
    return()
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${ARG_NAME}_${index} COMMAND ${ARG_COMMAND})
    set_tests_properties(${ARG_NAME}_${index} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# pellmoor_add_unsanitized_test(NAME name TARGET exe FILTER gtest-filter): tests that skip under
# the sanitizers, as a run of their own with the label "unsanitized" in builds without them, so
# that a plain build can run just these (ctest -L unsanitized).
function(pellmoor_add_unsanitized_test)
  cmake_parse_arguments(ARG "" "NAME;TARGET;FILTER" "" ${ARGN})
  if(PELLMOOR_SANITIZE)
    return()
  endif()
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_TARGET} --gtest_filter=${ARG_FILTER})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS unsanitized TIMEOUT 300)
  # `unsanitized-tests` builds only what these runs need.
  if(NOT TARGET unsanitized-tests)
    add_custom_target(unsanitized-tests)
  endif()
  add_dependencies(unsanitized-tests ${ARG_TARGET})
endfunction()

# pellmoor_add_fuzzer(NAME name SOURCES ... LIBS ... CORPUS dir): a libFuzzer target when
# PELLMOOR_FUZZ is on; always a corpus replay test that runs the same entry point over every
# committed input, so the default g++ build keeps the corpus green.
function(pellmoor_add_fuzzer)
  cmake_parse_arguments(ARG "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(PELLMOOR_FUZZ)
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    pellmoor_target_defaults(${ARG_NAME})
    target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  endif()
  if(PELLMOOR_BUILD_TESTS)
    add_executable(${ARG_NAME}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/FuzzReplayMain.cpp)
    pellmoor_target_defaults(${ARG_NAME}_replay)
    target_link_libraries(${ARG_NAME}_replay PRIVATE ${ARG_LIBS})
    add_test(NAME ${ARG_NAME}_corpus COMMAND ${ARG_NAME}_replay ${ARG_CORPUS})
    set_tests_properties(${ARG_NAME}_corpus PROPERTIES TIMEOUT 600)
  endif()
endfunction()
