# IDL registration and C++ generation.
#
# Each IDL folder calls zp_idl_sources(<area> files...); the files are collected in a global
# property. After every folder has been added, the top-level CMakeLists.txt calls
# zp_idl_generate(), which runs our back end (tools/idlgen, on the omniidl front end) once
# per registered file and builds the library zp_api from the output. Generated C++ lives in
# the build tree only.
function(zp_idl_sources area)
  foreach(f ${ARGN})
    get_filename_component(abs ${f} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY ZP_IDL_FILES ${abs})
    set_property(GLOBAL APPEND PROPERTY ZP_IDL_AREA_${area} ${abs})
    # Every IDL folder is on the include path: files include each other by bare name.
    get_filename_component(dir ${abs} DIRECTORY)
    set_property(GLOBAL APPEND PROPERTY ZP_IDL_DIRS ${dir})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ZP_IDL_AREAS ${area})
endfunction()

set(ZP_IDLGEN_DIR ${CMAKE_CURRENT_LIST_DIR}/../tools/idlgen)
get_filename_component(ZP_IDLGEN_DIR ${ZP_IDLGEN_DIR} ABSOLUTE)

# Interfaces (or whole modules) that get a _narrow; every other reference is typed by the
# operation that hands it out.
set(ZP_IDL_NARROW "ZP_Server:ZP_CallbackInterface:CosNaming" CACHE STRING
    "colon-separated interfaces or modules that get a _narrow function")

# zp_idl_compile(<target> OUTDIR <dir> FILES <idl...> [INCLUDE_DIRS <dir...>]
#                [NARROW <list>] [DEPENDS <idl...>])
# Generates <stem>.hh, <stem>_proxy.hh and <stem>.cpp per file into OUTDIR and builds them
# into the static library <target> (one translation unit per IDL file, so they build in
# parallel). Each file is regenerated when it, any IDL in DEPENDS (the files it may
# include) or any file of the back end changes; the back end rewrites only outputs whose
# text changed. The front end runs with -nc: the API keeps member spellings that differ from
# their struct's name only in case, which C++ tells apart.
function(zp_idl_compile target)
  cmake_parse_arguments(ARG "" "OUTDIR;NARROW" "FILES;INCLUDE_DIRS;DEPENDS" ${ARGN})
  find_program(ZP_OMNIIDL omniidl REQUIRED)
  file(GLOB backend ${ZP_IDLGEN_DIR}/zpcxx/*.py)
  set(incs)
  foreach(d ${ARG_INCLUDE_DIRS})
    list(APPEND incs -I${d})
  endforeach()
  if(NOT DEFINED ARG_NARROW)
    set(ARG_NARROW "${ZP_IDL_NARROW}")
  endif()
  set(sources)
  foreach(f ${ARG_FILES})
    get_filename_component(stem ${f} NAME_WE)
    set(outs ${ARG_OUTDIR}/${stem}.hh ${ARG_OUTDIR}/${stem}_proxy.hh ${ARG_OUTDIR}/${stem}.cpp)
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1
              ${ZP_OMNIIDL} -nf -nc -p ${ZP_IDLGEN_DIR} -bzpcxx -Wbout=${ARG_OUTDIR} -Wbnarrow=${ARG_NARROW} ${incs} ${f}
      DEPENDS ${f} ${ARG_DEPENDS} ${backend}
      COMMENT "zpcxx ${stem}.idl"
      VERBATIM)
    list(APPEND sources ${ARG_OUTDIR}/${stem}.cpp)
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${ARG_OUTDIR})
  target_link_libraries(${target} PUBLIC zp_orb)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# Builds zp_api from every registered IDL file. Call once, after all add_subdirectory calls.
function(zp_idl_generate)
  get_property(files GLOBAL PROPERTY ZP_IDL_FILES)
  get_property(dirs GLOBAL PROPERTY ZP_IDL_DIRS)
  if(NOT files)
    return()
  endif()
  list(REMOVE_DUPLICATES files)
  list(REMOVE_DUPLICATES dirs)
  zp_idl_compile(zp_api OUTDIR ${CMAKE_BINARY_DIR}/zpidl FILES ${files} INCLUDE_DIRS ${dirs} DEPENDS ${files})
endfunction()
