set(VESK_SYMBOL_DATA_DIR ${CMAKE_CURRENT_LIST_DIR}/../data/symbols)

# Turns each symbol table under data/symbols (a "name id" pair a line) into a
# C++ initializer list that src/api/SymbolTables.cpp includes. Uses the table
# reader of VehicleTables.cmake.
function(vesk_generate_symbol_tables out_dir)
  set(dir ${VESK_SYMBOL_DATA_DIR})
  foreach(table CharacterId:103 VehicleId:91 AnimationState:483)
    string(REPLACE ":" ";" parts ${table})
    list(GET parts 0 name)
    list(GET parts 1 expected)
    vesk_read_table(${dir}/${name}.txt lines)
    vesk_check_count(${name}.txt "${lines}" ${expected})
    set(entries "// Generated from data/symbols/${name}.txt by cmake/SymbolTables.cmake; edit that.\n")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*) ([0-9]+)$")
        message(FATAL_ERROR "${name}.txt: not a name, a blank and an id: ${line}")
      endif()
      string(APPEND entries "    {\"${CMAKE_MATCH_1}\", ${CMAKE_MATCH_2}},\n")
    endforeach()
    file(CONFIGURE OUTPUT ${out_dir}/symbols/${name}.inc CONTENT "${entries}" @ONLY)
  endforeach()
endfunction()
