# Benchmarks of the generated code (included by bench/CMakeLists.txt).
# idl_startup: start-up of an empty program linked whole with the generated core
# (zp_core_idl_test) or the whole API (zp_api), against the same program without them.
function(zp_idl_startup_program name)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/idl_startup_main.cpp)
  if(ARGN)
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${ARGN}>" zp_orb)
  else()
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,zp_orb>")
  endif()
endfunction()

if(TARGET zp_core_idl_test)
  zp_idl_startup_program(idl_startup_baseline)
  zp_idl_startup_program(idl_startup_core zp_core_idl_test)
  zp_idl_startup_program(idl_startup_api zp_api)
  add_executable(idl_startup ${CMAKE_CURRENT_SOURCE_DIR}/idl_startup.cpp)
  target_link_libraries(idl_startup PRIVATE benchmark::benchmark)
  add_dependencies(idl_startup idl_startup_baseline idl_startup_core idl_startup_api)
  target_compile_definitions(idl_startup PRIVATE
    ZP_IDL_STARTUP_BASELINE="$<TARGET_FILE:idl_startup_baseline>"
    ZP_IDL_STARTUP_CORE="$<TARGET_FILE:idl_startup_core>"
    ZP_IDL_STARTUP_API="$<TARGET_FILE:idl_startup_api>")
endif()
