# nimbrel_warnings(target): the project's warning set, applied per target so that
# third-party code compiled into a target's dependencies is not affected.
function(nimbrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                                           -Wformat=2 -Wimplicit-fallthrough
                                           # designated initializers that leave members at their defaults are fine
                                           -Wno-missing-field-initializers)
  # clang checks the lock annotations of base/thread_annotations.h (GCC ignores them).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(NIMBREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# nimbrel_test(name sources... LIBS libs...): one gtest binary, registered with CTest.
function(nimbrel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  nimbrel_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Each test is labelled with its binary too, so that a build of some binaries runs just theirs
  # (ctest -L).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${name};${T_LABELS}")
endfunction()

# nimbrel_module_headers(target name [dir]): `target` offers its headers as "<name>/header.h" and
# nothing else. The include root is a build-tree folder that holds only a link named after the
# module, so a target sees a module's headers only when it links that module: including a header of
# a module that is not in the link list fails to compile. `dir` defaults to the current source folder.
function(nimbrel_module_headers target name)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 2)
    set(dir ${ARGV2})
  endif()
  set(root ${CMAKE_BINARY_DIR}/module-include/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${dir} ${root}/${name} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()
