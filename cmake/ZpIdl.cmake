# IDL registration. Each IDL folder calls zp_idl_sources(<area> files...); the files are
# collected in a global property and compiled into the API library by the generator.
function(zp_idl_sources area)
  foreach(f ${ARGN})
    get_filename_component(abs ${f} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY ZP_IDL_FILES ${abs})
    set_property(GLOBAL APPEND PROPERTY ZP_IDL_AREA_${area} ${abs})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ZP_IDL_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY ZP_IDL_AREAS ${area})
endfunction()
