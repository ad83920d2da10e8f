# The lock checks (base/lock.hpp): clang's thread-safety analysis, an error in every clang build,
# and the lock check plugin (tools/lock_check), a clang plugin that checks every source of a clang
# build (vz_warnings loads it) and, in every build, the cases of tests/lock_check. It needs
# clang 19's development headers (libclang-19-dev, llvm-19-dev); without them, or when
# cross-compiling, it is left out and the clang build has only the thread-safety analysis.
find_path(VZ_CLANG_INCLUDE_DIR clang/AST/RecursiveASTVisitor.h PATHS /usr/lib/llvm-19/include NO_DEFAULT_PATH)
find_path(VZ_LLVM_INCLUDE_DIR llvm/Support/raw_ostream.h PATHS /usr/lib/llvm-19/include NO_DEFAULT_PATH)
find_program(VZ_CLANGXX_19 clang++-19)
set(VZ_LOCK_CHECK OFF)
if(VZ_CLANG_INCLUDE_DIR AND VZ_LLVM_INCLUDE_DIR AND VZ_CLANGXX_19 AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  set(VZ_LOCK_CHECK ON)
endif()

if(VZ_LOCK_CHECK)
  set(src ${PROJECT_SOURCE_DIR}/tools/lock_check/lock_check.cpp)
  add_library(vz_lock_check MODULE ${src})
  # Loaded into the compiler: none of the build's own options (sanitizers, warnings) apply.
  set_target_properties(vz_lock_check PROPERTIES
    CXX_STANDARD 17 UNITY_BUILD OFF PREFIX "" COMPILE_OPTIONS "" LINK_OPTIONS ""
    CXX_VISIBILITY_PRESET default)
  target_include_directories(vz_lock_check SYSTEM PRIVATE ${VZ_CLANG_INCLUDE_DIR} ${VZ_LLVM_INCLUDE_DIR})
  target_compile_options(vz_lock_check PRIVATE -fno-rtti -O1 -g0)
  # The compiler cache does not look into a plugin: the plugin's text is part of every key, so a
  # changed check compiles everything again.
  file(SHA1 ${src} VZ_LOCK_CHECK_REV)
  # What the compilations of a checked target wait for (with Ninja they wait for the custom
  # targets they depend on, not for libraries).
  add_custom_target(vz_lock_check_ready COMMAND ${CMAKE_COMMAND} -E true DEPENDS $<TARGET_FILE:vz_lock_check>)
  add_dependencies(vz_lock_check_ready vz_lock_check)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
endif()

# vz_lock_checks(<target>): a clang build checks the target's sources.
function(vz_lock_checks target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety>)
  if(VZ_LOCK_CHECK)
    add_dependencies(${target} vz_lock_check_ready)
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-fplugin=$<TARGET_FILE:vz_lock_check>;-DVZ_LOCK_CHECK_REV=${VZ_LOCK_CHECK_REV}>)
  endif()
endfunction()
