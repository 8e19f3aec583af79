# Compiles through ccache so that a clone at any path hits the cache of
# another: paths below the repository are hashed relative to it, the working
# directory is not hashed, and objects carry no absolute path of the clone.
get_filename_component(VESK_REPO_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(VESK_CCACHE_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${VESK_REPO_ROOT}
    CCACHE_NOHASHDIR=true ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VESK_CCACHE_LAUNCHER})
  set(CMAKE_C_COMPILER_LAUNCHER ${VESK_CCACHE_LAUNCHER})
endif()
add_compile_options(-ffile-prefix-map=${VESK_REPO_ROOT}=.)
string(FIND "${CMAKE_BINARY_DIR}/" "${VESK_REPO_ROOT}/" binary_in_repo)
if(NOT binary_in_repo EQUAL 0)
  add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
endif()
