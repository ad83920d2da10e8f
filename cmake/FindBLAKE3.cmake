# The official BLAKE3 C implementation with its x86-64 assembly, taken from the c/ folder of
# Debian's librust-blake3-dev (the Rust crate ships the reference C sources) and compiled here.
find_path(BLAKE3_C_DIR blake3_dispatch.c
  PATHS /usr/share/cargo/registry
  PATH_SUFFIXES blake3-1.3.1/c
  NO_DEFAULT_PATH)
if(NOT BLAKE3_C_DIR)
  file(GLOB _vz_blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
  if(_vz_blake3_dirs)
    list(GET _vz_blake3_dirs 0 BLAKE3_C_DIR)
  endif()
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(BLAKE3 REQUIRED_VARS BLAKE3_C_DIR)

if(BLAKE3_FOUND AND NOT TARGET BLAKE3::blake3)
  add_library(vz_blake3_c STATIC
    ${BLAKE3_C_DIR}/blake3.c
    ${BLAKE3_C_DIR}/blake3_dispatch.c
    ${BLAKE3_C_DIR}/blake3_portable.c
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
  target_include_directories(vz_blake3_c SYSTEM PUBLIC ${BLAKE3_C_DIR})
  # Third-party sources, each written to be compiled alone.
  set_target_properties(vz_blake3_c PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden
                                               UNITY_BUILD OFF)
  add_library(BLAKE3::blake3 ALIAS vz_blake3_c)
endif()
