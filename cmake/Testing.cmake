if(CORVANE_TESTS)
  include(GoogleTest)
endif()

# brimlock_add_test(NAME src... LIBS libs... [NETNS] [ALONE gtest-filter] [LABEL label])
# One test binary (none without CORVANE_TESTS). NETNS runs it (and every test case of it) in a fresh
# network namespace through tools/netns-run. ALONE names test cases that
# measure the program's own latency: they run while no other test runs.
# LABEL gives every test case of it a ctest label.
function(brimlock_add_test name)
  if(NOT CORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NETNS" "ALONE;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # The folder of the test's source, for fixtures beside it: __FILE__ is
  # relative under some generators.
  list(GET T_SOURCES 0 _first)
  get_filename_component(_dir "${_first}" ABSOLUTE)
  get_filename_component(_dir "${_dir}" DIRECTORY)
  target_compile_definitions(${name} PRIVATE TEST_SOURCE_DIR="${_dir}")
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_NETNS)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tools/netns-run")
  endif()
  set(_props TIMEOUT 300)
  if(T_LABEL)
    list(APPEND _props LABELS ${T_LABEL})
  endif()
  set(_rest)
  if(T_ALONE)
    gtest_discover_tests(${name}
      TEST_FILTER "${T_ALONE}"
      DISCOVERY_TIMEOUT 120
      PROPERTIES ${_props} RUN_SERIAL TRUE
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    set(_rest TEST_FILTER "-${T_ALONE}")
  endif()
  gtest_discover_tests(${name}
    ${_rest}
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${_props}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# Every tests/<x>_test.cpp becomes a binary; <x>_nstest.cpp runs in a namespace.
function(brimlock_glob_tests dir prefix)
  if(NOT CORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(G "" "" "LIBS" ${ARGN})
  file(GLOB _plain CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  file(GLOB _ns CONFIGURE_DEPENDS "${dir}/*_nstest.cpp")
  file(GLOB _support CONFIGURE_DEPENDS "${dir}/support/*.cpp")
  if(_support)
    add_library(${prefix}_test_support STATIC ${_support})
    target_link_libraries(${prefix}_test_support PUBLIC ${G_LIBS} GTest::gtest GTest::gmock)
    target_include_directories(${prefix}_test_support PUBLIC "${dir}/support")
    set(_libs ${G_LIBS} ${prefix}_test_support)
  else()
    set(_libs ${G_LIBS})
  endif()
  foreach(src IN LISTS _plain)
    get_filename_component(stem "${src}" NAME_WE)
    brimlock_add_test(${prefix}_${stem} SOURCES "${src}" LIBS ${_libs})
  endforeach()
  foreach(src IN LISTS _ns)
    get_filename_component(stem "${src}" NAME_WE)
    brimlock_add_test(${prefix}_${stem} SOURCES "${src}" LIBS ${_libs} NETNS)
  endforeach()
endfunction()

# Every subfolder of the calling folder that has its own CMakeLists.txt.
function(brimlock_add_subdirs)
  file(GLOB _subdirs LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(d IN LISTS _subdirs)
    if(IS_DIRECTORY "${d}" AND EXISTS "${d}/CMakeLists.txt")
      add_subdirectory("${d}")
    endif()
  endforeach()
endfunction()
