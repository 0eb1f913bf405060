# Shared helpers of every folder's CMakeLists.txt. Sources are always listed by name (no globbing):
# a file added to a folder joins a target only when its list says so.
#
#   nk_add_library(<name> [INTERFACE] [SOURCES <file>...] [PUBLIC <dep>...] [PRIVATE <dep>...]
#                  [DEFINITIONS <def>...])
#       A static library (or a header-only INTERFACE one) whose public headers are the folder's
#       include/. A library of this tree that it links (nk_*, ros2_types, rat_*) must be defined
#       already: the top-level folder list is in dependency order, and this keeps it so.
#   nk_add_tests(<executable> SOURCES <file>... [LINK <dep>...] [DEFINITIONS <def>...]
#                [DEPENDS <target>...] [LABELS <label>...] [NETNS <gtest filter>]
#                [PROPERTIES <prop> <value>...] [LIBRARY <lib>])
#       A GoogleTest executable on nk_testing's main. Each test is registered as "<lib>.<Suite>.<Name>"
#       with labels <lib> and LABELS, so `ctest -L <lib>` selects a library. Tests matching the NETNS
#       filter (they run in a private network namespace) also get the label netns. <lib> is the
#       top-level folder the call is in, unless LIBRARY names it. A parameterised test is named by
#       its parameter's name, never by its printed value. DISABLED_ tests are not registered.
#       Programs named in DEFINITIONS by $<TARGET_FILE:...> are built before the executable, as
#       DEPENDS would. An executable with NETNS (or the label netns) joins nk_multiprocess_tests.
#       Nothing happens when NK_BUILD_TESTS is off.
#   nk_add_multiprocess_target()
#       Called once, after every folder: the target nk_multiprocess_tests builds every executable
#       holding tests of several processes (label netns) and, through their dependencies, the
#       programs they start; the sanitizer trees build only it.
#   nk_add_fuzzer(<executable> SOURCES <file>... [LINK <dep>...] ARGS <arg>... [TIMEOUT <s>])
#       A libFuzzer target, registered as "<lib>.<executable without "<lib>_">" with labels <lib> and
#       fuzz. Nothing happens unless NK_FUZZ is on.
include_guard(GLOBAL)

# The top-level folder of the current CMakeLists.txt: the library a test belongs to.
function(_nk_library_of_folder out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "/.*" "" lib "${rel}")
  set(${out} "${lib}" PARENT_SCOPE)
endfunction()

function(nk_add_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "INTERFACE" "" "SOURCES;PUBLIC;PRIVATE;DEFINITIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "nk_add_library(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(dep IN LISTS arg_PUBLIC arg_PRIVATE)
    if(dep MATCHES "^(nk_|ros2_types$|rat_)" AND NOT TARGET ${dep})
      message(FATAL_ERROR "nk_add_library(${name}): ${dep} is not defined yet; a library links only libraries "
                          "of its own folder or of the folders before it in the top-level CMakeLists.txt")
    endif()
  endforeach()
  if(arg_INTERFACE)
    if(arg_SOURCES OR arg_PRIVATE)
      message(FATAL_ERROR "nk_add_library(${name}): an INTERFACE library has no sources and no private dependencies")
    endif()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
    target_compile_features(${name} INTERFACE cxx_std_20)
    target_link_libraries(${name} INTERFACE ${arg_PUBLIC})
    target_compile_definitions(${name} INTERFACE ${arg_DEFINITIONS})
    return()
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "nk_add_library(${name}): SOURCES is empty (use INTERFACE for a header-only library)")
  endif()
  add_library(${name} STATIC ${arg_SOURCES})
  # Installed, the headers are under the prefix's include/ (cmake/NkInstall.cmake); C++20 travels
  # with the target so that a project using the installed package compiles the headers as such.
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_link_libraries(${name} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
  target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
endfunction()

function(nk_add_tests exe)
  if(NOT NK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LIBRARY;NETNS" "SOURCES;LINK;DEFINITIONS;DEPENDS;LABELS;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "nk_add_tests(${exe}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "nk_add_tests(${exe}): SOURCES is empty")
  endif()
  if("LABELS" IN_LIST arg_PROPERTIES)
    message(FATAL_ERROR "nk_add_tests(${exe}): give labels with LABELS, not PROPERTIES")
  endif()
  set(lib "${arg_LIBRARY}")
  if(NOT lib)
    _nk_library_of_folder(lib)
  endif()

  add_executable(${exe} ${arg_SOURCES})
  target_link_libraries(${exe} PRIVATE ${arg_LINK} nk_testing_main GTest::gtest GTest::gmock)
  if(arg_DEFINITIONS)
    target_compile_definitions(${exe} PRIVATE ${arg_DEFINITIONS})
  endif()
  # A program the tests start by path must exist when they run, whether or not DEPENDS names it.
  string(REGEX MATCHALL [[\$<TARGET_FILE:[^>]+>]] started "${arg_DEFINITIONS}")
  list(TRANSFORM started REPLACE [[^\$<TARGET_FILE:([^>]+)>$]] [[\1]])
  set(deps ${arg_DEPENDS} ${started})
  if(deps)
    list(REMOVE_DUPLICATES deps)
    add_dependencies(${exe} ${deps})
  endif()
  if(arg_NETNS OR "netns" IN_LIST arg_LABELS)
    set_property(GLOBAL APPEND PROPERTY NK_MULTIPROCESS_TEST_EXECUTABLES ${exe})
  endif()

  # Labels are set by a file of our own that CTest reads after the discovered tests:
  # gtest_discover_tests flattens its PROPERTIES, so a list of labels would not survive it.
  set(labels ${lib} ${arg_LABELS})
  set(netns_labels ${labels} netns)
  list(REMOVE_DUPLICATES netns_labels)
  set(disabled "DISABLED_*:*.DISABLED_*")
  set(rest "*-${disabled}")
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake")
  set(labels_script "")
  if(arg_NETNS)
    gtest_discover_tests(${exe} TEST_PREFIX "${lib}." DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         TEST_FILTER "${arg_NETNS}-${disabled}" TEST_LIST ${exe}_NETNS_TESTS
                         PROPERTIES ${arg_PROPERTIES})
    string(APPEND labels_script "if(${exe}_NETNS_TESTS)\n"
                                "  set_tests_properties(\${${exe}_NETNS_TESTS} PROPERTIES LABELS \"${netns_labels}\")\n"
                                "endif()\n")
    set(rest "*-${arg_NETNS}:${disabled}")
  endif()
  gtest_discover_tests(${exe} TEST_PREFIX "${lib}." DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       TEST_FILTER "${rest}" TEST_LIST ${exe}_TESTS
                       PROPERTIES ${arg_PROPERTIES})
  string(APPEND labels_script "if(${exe}_TESTS)\n"
                              "  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
                              "endif()\n")
  file(GENERATE OUTPUT "${labels_file}" CONTENT "${labels_script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

function(nk_add_multiprocess_target)
  if(NOT NK_BUILD_TESTS)
    return()
  endif()
  get_property(exes GLOBAL PROPERTY NK_MULTIPROCESS_TEST_EXECUTABLES)
  add_custom_target(nk_multiprocess_tests)
  if(exes)
    add_dependencies(nk_multiprocess_tests ${exes})
  endif()
endfunction()

function(nk_add_fuzzer exe)
  if(NOT NK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "SOURCES;LINK;ARGS")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES)
    message(FATAL_ERROR "nk_add_fuzzer(${exe}): needs SOURCES; unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  _nk_library_of_folder(lib)
  add_executable(${exe} ${arg_SOURCES})
  target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
  target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${exe} PRIVATE ${arg_LINK})
  string(REGEX REPLACE "^${lib}_" "" short "${exe}")
  add_test(NAME ${lib}.${short} COMMAND ${exe} ${arg_ARGS})
  set_tests_properties(${lib}.${short} PROPERTIES LABELS "${lib};fuzz")
  if(arg_TIMEOUT)
    set_tests_properties(${lib}.${short} PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
endfunction()
