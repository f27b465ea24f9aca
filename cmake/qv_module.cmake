# qv_module(NAME SOURCES ... PUBLIC_DEPS ... DEPS ... TESTS ... TEST_DEPS ...)
# Declares the library qv_<NAME> (static, or shared where QV_SHARED_MODULES
# is on) and, when tests are on, one test
# executable qv_<NAME>_test run through ctest.
#   PUBLIC_DEPS  what the module's headers include: its users get it too
#   DEPS         what only its .cpp files use (still linked in, never seen)
#   TEST_DEPS    what only its tests use; the tests also see DEPS (the tests
#                of a route group over support/api_test_rig.h name qv_api_test_rig)
# Dependencies are target names, resolved when the whole tree is read, so
# the order of the add_subdirectory lines does not matter.
function(qv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_DEPS;DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(NOT M_SOURCES)
    message(STATUS "qv_${name}: no sources yet, skipped")
    return()
  endif()
  add_library(qv_${name} ${QV_MODULE_LIBRARY_TYPE} ${M_SOURCES})
  target_include_directories(qv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qv_${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
  if(QV_BUILD_TESTS AND M_TESTS)
    add_executable(qv_${name}_test ${M_TESTS})
    target_link_libraries(qv_${name}_test PRIVATE qv_${name} ${M_DEPS} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(qv_${name}_test PRIVATE
      QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QV_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/../shared/fixtures")
    gtest_discover_tests(qv_${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# qv_module_glob(NAME PUBLIC_DEPS ... DEPS ... TEST_DEPS ...)
# A module whose sources are every .cpp of its folder; files ending in
# _test.cpp are its tests.
function(qv_module_glob name)
  cmake_parse_arguments(M "" "" "PUBLIC_DEPS;DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources)
  set(tests)
  foreach(f ${all})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  qv_module(${name} SOURCES ${sources} PUBLIC_DEPS ${M_PUBLIC_DEPS} DEPS ${M_DEPS} TESTS ${tests}
            TEST_DEPS ${M_TEST_DEPS})
endfunction()

# qv_embed_data(NAME HEADER NAMESPACE FUNC)
# Embeds every file of the module's data/ folder into qv_<NAME>: FUNC(),
# declared in HEADER inside NAMESPACE, returns them as base::EmbeddedFile
# (names relative to data/). Regenerated whenever a data file changes.
function(qv_embed_data name header ns func)
  file(GLOB_RECURSE data_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/data/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_data_${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${CMAKE_CURRENT_SOURCE_DIR}/data -DOUT=${out} -DHEADER=${header}
            -DNAMESPACE=${ns} -DFUNC=${func} -P ${PROJECT_SOURCE_DIR}/cmake/embed_static.cmake
    DEPENDS ${data_files} ${PROJECT_SOURCE_DIR}/cmake/embed_static.cmake
    COMMENT "Embedding the data of ${name}")
  target_sources(qv_${name} PRIVATE ${out})
endfunction()
