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

# Generated units are small and their headers large: they compile in batches of
# ZP_UNITY_BATCH units (switch off to compile them one by one, e.g. to bisect an error).
option(ZP_UNITY_GENERATED "Compile generated C++ in batches" ON)
set(ZP_UNITY_BATCH 16 CACHE STRING "Generated units per batch")

set(ZP_IDLGEN_DIR ${CMAKE_CURRENT_LIST_DIR}/../tools/idlgen)
get_filename_component(ZP_IDLGEN_DIR ${ZP_IDLGEN_DIR} ABSOLUTE)

# Every IDL compiler run of the build goes through omniidl_run.py, in the interpreter
# omniidl itself names: it drops the warning omniidl prints for -nc on every run, keeps the
# back ends' bytecode in the build tree and writes the depfile of a run (see the script).
# ZP_OMNIIDL_RUNNER takes the script's options and then omniidl's command line;
# ZP_OMNIIDL_RUN is omniidl itself, through the script.
find_program(ZP_OMNIIDL omniidl REQUIRED)
file(STRINGS ${ZP_OMNIIDL} zp_omniidl_shebang LIMIT_COUNT 1)
string(REGEX REPLACE "^#![ ]*([^ ]+).*$" "\\1" zp_omniidl_python "${zp_omniidl_shebang}")
if(NOT zp_omniidl_python MATCHES "^/" OR zp_omniidl_python MATCHES "/env$")
  find_program(ZP_OMNIIDL_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  set(zp_omniidl_python ${ZP_OMNIIDL_PYTHON})
endif()
set(ZP_OMNIIDL_RUNNER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/omniidl_run.py)
set(ZP_OMNIIDL_RUNNER ${zp_omniidl_python} ${ZP_OMNIIDL_RUNNER_SCRIPT}
    --pycache ${CMAKE_BINARY_DIR}/pycache)
set(ZP_OMNIIDL_RUN ${ZP_OMNIIDL_RUNNER} ${ZP_OMNIIDL})

# zp_idl_batches(<prefix> <idl...>): the files grouped by folder, for one compiler run per
# folder rather than per file (the interpreter, front end and back end then start once for
# the folder). Sets <prefix>_batches to the batch names (the folder's name and a number)
# and <prefix>_<name> to each batch's files.
function(zp_idl_batches prefix)
  set(dirs)
  foreach(f ${ARGN})
    get_filename_component(d ${f} DIRECTORY)
    list(FIND dirs "${d}" i)
    if(i EQUAL -1)
      list(LENGTH dirs i)
      list(APPEND dirs "${d}")
      get_filename_component(n ${d} NAME)
      string(MAKE_C_IDENTIFIER "${n}" n)
      set(name_${i} ${n}_${i})
    endif()
    list(APPEND files_${i} ${f})
  endforeach()
  set(names)
  list(LENGTH dirs count)
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      list(APPEND names ${name_${i}})
      set(${prefix}_${name_${i}} ${files_${i}} PARENT_SCOPE)
    endforeach()
  endif()
  set(${prefix}_batches ${names} PARENT_SCOPE)
endfunction()

# Interfaces (or whole modules) that get a _narrow; every other reference is typed by the
# operation that hands it out.
set(ZP_IDL_NARROW "ZP_Server:ZP_CallbackInterface:CosNaming" CACHE STRING
    "colon-separated interfaces or modules that get a _narrow function")

# zp_idl_compile(<target> OUTDIR <dir> FILES <idl...> [INCLUDE_DIRS <dir...>]
#                [NARROW <list>] [DEPENDS <file...>])
# Generates <stem>.hh, <stem>_proxy.hh and <stem>.cpp per file into OUTDIR and builds them
# into the static library <target> (one unit per IDL file, compiled in batches of
# ZP_UNITY_BATCH units, so they build in parallel). The back end runs once per folder of IDL files; a run is repeated when one of
# its files, a file they include (the depfile of the run), any file in DEPENDS or any file
# of the back end changes, and the back end rewrites only outputs whose text changed. The
# front end runs with -nc: the API keeps member spellings that differ from their struct's
# name only in case, which C++ tells apart.
function(zp_idl_compile target)
  cmake_parse_arguments(ARG "" "OUTDIR;NARROW" "FILES;INCLUDE_DIRS;DEPENDS" ${ARGN})
  file(GLOB backend ${ZP_IDLGEN_DIR}/zpcxx/*.py)
  set(incs)
  foreach(d ${ARG_INCLUDE_DIRS})
    list(APPEND incs -I${d})
  endforeach()
  if(NOT DEFINED ARG_NARROW)
    set(ARG_NARROW "${ZP_IDL_NARROW}")
  endif()
  file(MAKE_DIRECTORY ${ARG_OUTDIR}/deps)
  zp_idl_batches(batch ${ARG_FILES})
  set(sources)
  foreach(b ${batch_batches})
    set(outs)
    foreach(f ${batch_${b}})
      get_filename_component(stem ${f} NAME_WE)
      list(APPEND outs ${ARG_OUTDIR}/${stem}.hh ${ARG_OUTDIR}/${stem}_proxy.hh ${ARG_OUTDIR}/${stem}.cpp)
      list(APPEND sources ${ARG_OUTDIR}/${stem}.cpp)
    endforeach()
    list(GET outs 0 first)
    list(LENGTH batch_${b} n)
    set(depfile ${ARG_OUTDIR}/deps/${b}.d)
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${ZP_OMNIIDL_RUNNER} --depfile ${depfile} ${first}
              ${ZP_OMNIIDL} -nf -nc -p ${ZP_IDLGEN_DIR} -bzpcxx -Wbout=${ARG_OUTDIR}
              -Wbnarrow=${ARG_NARROW} ${incs} ${batch_${b}}
      DEPENDS ${batch_${b}} ${ARG_DEPENDS} ${backend} ${ZP_OMNIIDL_RUNNER_SCRIPT}
      DEPFILE ${depfile}
      COMMENT "zpcxx ${b} (${n} IDL files)"
      VERBATIM)
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${ARG_OUTDIR})
  target_link_libraries(${target} PUBLIC zp_orb)
  # Nearly all of a generated unit's compile time is the broker's headers, the same for
  # every unit: parse them once per target, and compile the small units in batches. The
  # back end gives every name with internal linkage its unit's name, so batching is safe.
  target_precompile_headers(${target} PRIVATE <CORBA.h>)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${ZP_UNITY_GENERATED}
                        UNITY_BUILD_BATCH_SIZE ${ZP_UNITY_BATCH})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # The sanitizer builds compile generated code unoptimised with line tables only: it is
  # still instrumented and its lines still show in a report, and it compiles in about half
  # the time.
  if(ZP_SANITIZE OR ZP_TSAN)
    target_compile_options(${target} PRIVATE -O0 -gline-tables-only)
  endif()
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
  zp_idl_compile(zp_api OUTDIR ${CMAKE_BINARY_DIR}/zpidl FILES ${files} INCLUDE_DIRS ${dirs})
endfunction()
