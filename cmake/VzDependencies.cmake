# Third-party libraries, all from Debian 12 packages (scripts/bootstrap installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL 3.0 REQUIRED)
find_package(fmt REQUIRED CONFIG)
find_package(spdlog 1.10 REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED CONFIG)
find_package(BLAKE3 REQUIRED)

pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2>=1.0 libngtcp2_crypto_gnutls>=1.0)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls>=3.7.2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

if(VZ_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VZ_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost.Asio is used header-only with C++20 coroutines.
add_library(vz_asio INTERFACE)
target_link_libraries(vz_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(vz_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_IO_URING=0)
