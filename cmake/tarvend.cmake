# Shared compile settings and the helper that makes one library per subsystem.

set(TARVEND_WARNINGS -Wall -Wextra -Wswitch-enum -Wmissing-declarations -Wno-missing-field-initializers)
if(TARVEND_WERROR)
  list(APPEND TARVEND_WARNINGS -Werror)
  # Sanitizer instrumentation makes GCC's flow warnings misfire in optimised
  # code, also inside the standard library's headers: they stay warnings.
  if(TARVEND_SANITIZE OR TARVEND_TSAN OR TARVEND_FUZZ)
    list(APPEND TARVEND_WARNINGS -Wno-error=maybe-uninitialized -Wno-error=stringop-overflow)
  endif()
endif()
# Debug and sanitizer builds check every lock taken against the lock order
# (platform/lock_order.h).
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR TARVEND_SANITIZE OR TARVEND_TSAN)
  add_compile_definitions(TARVEND_LOCK_CHECK)
endif()
# Elements test NaN and infinities: never let the compiler assume finite math.
set(TARVEND_FP_FLAGS -fno-fast-math)
# 32-bit: the large-file interfaces, or stat and open fail with EOVERFLOW on a
# file whose inode number or size needs more than 32 bits (XFS, NFS). No
# header of ours carries off_t or struct stat, so only our own sources take it.
set(TARVEND_DEFINITIONS)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(TARVEND_DEFINITIONS _FILE_OFFSET_BITS=64)
endif()

if(TARVEND_SANITIZE)
  # The instrumentation leaves GCC unable to follow initialisation at -O2
  # (it warns on its own temporaries and inside std::function); the plain
  # builds keep the warning.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()
if(TARVEND_FUZZ)
  # Coverage for libFuzzer in every library; the fuzz targets add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TARVEND_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# tarvend_library(NAME DIR [RECURSE] DEPS ...): a static library of every
# .cpp below DIR, an interface library while the folder holds no source yet.
function(tarvend_library name dir)
  cmake_parse_arguments(TL "RECURSE" "" "DEPS;EXCLUDE" ${ARGN})
  if(TL_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  endif()
  foreach(ex ${TL_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${TARVEND_WARNINGS} ${TARVEND_FP_FLAGS})
    target_compile_definitions(${name} PRIVATE ${TARVEND_DEFINITIONS})
    target_link_libraries(${name} PUBLIC ${TL_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${TL_DEPS})
  endif()
endfunction()

# tarvend_test(NAME DIR DEPS ...): one GoogleTest executable of every
# *_test.cpp below DIR.
function(tarvend_test name dir)
  cmake_parse_arguments(TT "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp ${dir}/*_fixture.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${TARVEND_WARNINGS} ${TARVEND_FP_FLAGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${TT_DEPS} tarvend_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES ENVIRONMENT "TARVEND_BIN_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# tarvend_link_check(LIB): links every object of LIB into a small program
# with only the libraries LIB names, so a call into a target it does not
# declare is an undefined reference here rather than luck in a larger link.
function(tarvend_link_check lib)
  get_target_property(type ${lib} TYPE)
  if(NOT type STREQUAL "STATIC_LIBRARY")
    return()
  endif()
  set(main ${PROJECT_BINARY_DIR}/link_check_main.cpp)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "int main() { return 0; }\n")
  endif()
  add_executable(${lib}_link_check ${main})
  target_link_libraries(${lib}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
endfunction()
