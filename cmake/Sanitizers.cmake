# CORVANE_SANITIZE=address builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, =thread with ThreadSanitizer; any report ends
# the program (no recover). scripts/test-sanitize runs the C++ tests so, with
# the suppressions in sanitizers/.
set(CORVANE_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address (ASan+UBSan) or thread (TSan)")
set_property(CACHE CORVANE_SANITIZE PROPERTY STRINGS "" address thread)

if(CORVANE_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=all)
  # GCC's uninitialized-use analysis misreads the instrumented code (in
  # Asio's channels, among others) and floods the log with false warnings.
  set(_san_compile ${_san} -fno-omit-frame-pointer -Wno-maybe-uninitialized)
elseif(CORVANE_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread)
  # GCC warns that it does not model atomic_thread_fence; the one place where
  # that matters has its suppression.
  set(_san_compile ${_san} -fno-omit-frame-pointer -Wno-tsan)
elseif(NOT CORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVANE_SANITIZE must be empty, address or thread, not '${CORVANE_SANITIZE}'")
endif()

if(_san)
  message(STATUS "Sanitizers: ${CORVANE_SANITIZE}")
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${_san_compile}>")
  add_link_options(${_san})
endif()
