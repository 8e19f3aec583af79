# Included by the top-level CMakeLists: builds the fuzz project with clang as an
# external project and runs every target briefly, with a fixed seed, as a ctest
# test: a fixed run count, or a minute when the machine is too busy to finish
# them (one target managed six runs a second beside a loaded build).
find_program(VESK_CLANGXX clang++)
if(NOT VESK_CLANGXX)
  message(WARNING "clang++ not found: fuzz targets are not built or run")
  return()
endif()

include(ExternalProject)
set(VESK_FUZZ_BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz)
ExternalProject_Add(vesk_fuzz
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/fuzz
  BINARY_DIR ${VESK_FUZZ_BINARY_DIR}
  CMAKE_ARGS -G ${CMAKE_GENERATOR}
    -DCMAKE_CXX_COMPILER=${VESK_CLANGXX}
    -DVESK_DEPS_PREFIX=${VESK_DEPS_PREFIX}
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")

file(GLOB VESK_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/targets/*.cpp)
foreach(target_source ${VESK_FUZZ_TARGETS})
  get_filename_component(name ${target_source} NAME_WE)
  file(GLOB seeds CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/seeds/${name}/*)
  set(seed_args)
  if(seeds)
    list(JOIN seeds "," seed_list)
    set(seed_args -seed_inputs=${seed_list})
  endif()
  add_test(NAME fuzz_${name}
    COMMAND ${VESK_FUZZ_BINARY_DIR}/fuzz_${name} -seed=1 -runs=20000 -max_total_time=60 -max_len=512 ${seed_args})
  set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 120)
endforeach()
