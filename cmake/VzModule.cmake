# Helpers shared by every module folder.

# Warnings are errors for the project's own code; third-party headers are included as SYSTEM.
function(vz_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wshadow=local>
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Werror>
    # clang (the fuzz build): libstdc++ 12's stable_sort calls get_temporary_buffer, which it
    # marks deprecated for C++23 inside the library's own headers.
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:Clang>>:-Wno-deprecated-declarations>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Werror>
    # GCC's -O2 flow analysis reports "may be used uninitialized" for engaged-flag reads it
    # cannot follow through inlined std::optional code; in the optimised builds (the one people
    # install) it stays a warning, so such a report cannot stop the program from building. The
    # test builds keep it an error.
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release,RelWithDebInfo>>:-Wno-error=maybe-uninitialized>
    # In a unity build each source is included by the batch file, so GCC takes the types of its
    # anonymous namespace for a header's and warns where a test fixture or coroutine frame
    # uses them; compiled alone (as in every other build) the same code is fine.
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage>)
  vz_lock_checks(${target})
endfunction()

# vz_no_unity(<source>...): sources (relative to the current folder) that a unity build compiles
# alone, because a name at their file scope (an anonymous namespace's constant or helper, a
# using-directive) clashes with one of another source of the same target. The CI builds are unity
# builds (presets asan-check, tsan and fuzz); the others compile every source alone.
function(vz_no_unity)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  # Source properties hold only in the folder that sets them: targets of other folders that
  # compile the same files (the fuzz build's libraries) look them up here.
  foreach(f IN LISTS ARGN)
    get_filename_component(path ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY VZ_NO_UNITY_SOURCES ${path})
  endforeach()
endfunction()

# vz_no_unity_as_listed(<source>...): absolute paths of sources another folder compiles; those
# that their own folder lists with vz_no_unity are compiled alone here too.
function(vz_no_unity_as_listed)
  get_property(listed GLOBAL PROPERTY VZ_NO_UNITY_SOURCES)
  foreach(f IN LISTS ARGN)
    if(f IN_LIST listed)
      set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Sanitizer findings stop the program (no recovery), so a test that meets one fails.
if(VZ_SANITIZE STREQUAL "thread")
  # GCC warns that ThreadSanitizer does not model atomic_thread_fence, which Boost.Asio's
  # reference counts and handler blocks use; a race it misreads there goes to tsan.supp.
  # The instrumentation also trips GCC 12's mismatched new/delete warning on Boost.Asio's
  # awaitable frames, and at -O1 its "maybe uninitialized" on the shared_ptr inside a moved
  # std::optional (see below); the default build keeps both warnings.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer
                      "$<$<CXX_COMPILER_ID:GNU>:-Wno-tsan;-Wno-mismatched-new-delete;-Wno-maybe-uninitialized>")
  add_link_options(-fsanitize=thread)
elseif(VZ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # With the sanitizers' inlining GCC 12 takes the frame allocator of Boost.Asio's awaitables
  # (aligned_alloc, freed by the frame's own operator delete) for a mismatched pair; the
  # default build keeps the warning, and ASan checks real pairs at run time. The same inlining
  # makes GCC 12 see "maybe uninitialized" members inside the standard library (std::regex's
  # states); the default build keeps that warning too, where it finds real ones. (The quick
  # test build at -O1 turns the two off in its preset for the same reason.)
  add_compile_options("$<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete;-Wno-maybe-uninitialized>")
  # The dynamic-type check on every member call is the costliest of the undefined-behaviour
  # checks to compile (about a sixth of the build): the quick sanitizer build leaves it out.
  if(NOT VZ_UBSAN_VPTR)
    add_compile_options(-fno-sanitize=vptr)
  endif()
  # The programs are linked at fixed addresses: a position-independent one has millions of
  # relocations of the sanitizers' metadata to apply at every start, about a second of CPU for a
  # test program, and ctest starts one for each test.
  add_link_options(-fsanitize=address,undefined -no-pie)
endif()

# The fuzz build gives every library libFuzzer's coverage hooks; fuzz/ links the fuzzer itself.
if(VZ_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# vz_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One library target vz_<name>; public headers are included as "<name>/header.hpp".
function(vz_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vz_${name} STATIC ${M_SOURCES})
  target_include_directories(vz_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(vz_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  vz_warnings(vz_${name})
endfunction()

# vz_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [SERIAL])
# One GoogleTest executable; every test case is registered with ctest under the given labels.
function(vz_test name)
  if(NOT VZ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE VZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             VZ_BINARY_DIR="${PROJECT_BINARY_DIR}")
  vz_warnings(${name})
  # ctest runs costlier tests first (a run with no timings of its own yet has only these), so the
  # long end-to-end tests do not come last and leave one core idle at the end.
  if("e2e" IN_LIST T_LABELS)
    set(cost 20)
  elseif("integration" IN_LIST T_LABELS)
    set(cost 5)
  else()
    set(cost 1)
  endif()
  set(props LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} COST ${cost})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # A sanitizer report fails the test even when it comes from a child process (a program the
  # test starts, whose stderr reaches the test's output) and the test itself passed.
  if(VZ_SANITIZE)
    list(APPEND props FAIL_REGULAR_EXPRESSION "SUMMARY: [A-Za-z]+Sanitizer")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# vz_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark program (not run by ctest).
function(vz_bench name)
  if(NOT VZ_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  vz_warnings(${name})
endfunction()

# vz_glob_module(<name> [DIRS <subfolder>...] [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
# For folders that several features share: every .cpp at the folder's top and in the listed
# subfolders joins library vz_<name>; tests/*_test.cpp form vz_<name>_tests (label unit) and
# tests/integration/*_test.cpp form vz_<name>_integration_tests (label integration, run serially).
# Files under windows/ are compiled only by the Windows check.
function(vz_glob_module name)
  cmake_parse_arguments(M "" "" "DIRS;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(d IN LISTS M_DIRS)
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  if(NOT sources)
    return()
  endif()
  vz_module(${name} SOURCES ${sources} DEPS ${M_DEPS} PRIVATE_DEPS ${M_PRIVATE_DEPS})
  file(GLOB unit_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(unit_tests)
    vz_test(vz_${name}_tests SOURCES ${unit_tests} DEPS vz_${name} ${M_TEST_DEPS} LABELS unit)
  endif()
  file(GLOB integration_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/integration/*_test.cpp)
  if(integration_tests)
    vz_test(vz_${name}_integration_tests SOURCES ${integration_tests}
            DEPS vz_${name} ${M_TEST_DEPS} LABELS integration TIMEOUT 300)
  endif()
endfunction()
