# Third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
if(CORVANE_TESTS)
  find_package(GTest REQUIRED)
endif()

# BLAKE3: the official C implementation installed by librust-blake3-dev.
# Compiled from the installed folder; nothing of it is copied into this repo.
file(GLOB _blake3_dirs LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET _blake3_dirs 0 BLAKE3_C_DIR)
if(NOT BLAKE3_C_DIR OR NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found under /usr/share/cargo/registry/blake3-*/c: "
                      "install the Debian package librust-blake3-dev (scripts/setup does).")
endif()
message(STATUS "BLAKE3 C sources: ${BLAKE3_C_DIR}")
set(_blake3_src
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c)
# BRIMLOCK_BLAKE3_SIMD=OFF builds the portable code only, as on a machine
# that is not x86-64 (the assembly files are x86-64 only).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(_blake3_simd_default ON)
else()
  set(_blake3_simd_default OFF)
endif()
option(BRIMLOCK_BLAKE3_SIMD "Build BLAKE3's x86-64 SIMD assembly" ${_blake3_simd_default})
if(BRIMLOCK_BLAKE3_SIMD)
  list(APPEND _blake3_src
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
endif()
add_library(blake3 STATIC ${_blake3_src})
if(NOT BRIMLOCK_BLAKE3_SIMD)
  target_compile_definitions(blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3 PROPERTIES C_STANDARD 99)
target_compile_options(blake3 PRIVATE -O3)
