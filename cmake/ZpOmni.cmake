# omniORB-built peers: C++ stubs and skeletons from our IDL through `omniidl -bcxx`, plus
# default servants (every operation raises NO_IMPLEMENT) from tools/idlmirror, so that a
# peer overrides only what it serves. These peers are independent of our own broker and
# generator, which is the point of testing against them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(OMNIORB REQUIRED IMPORTED_TARGET omniORB4 omniDynamic4 omniCOS4)
find_program(ZP_OMNIIDL omniidl REQUIRED)

# Options for the generated code of the omniORB-built test peers (their stubs, the wire
# suite's mirror and driver): nothing debugs or measures it, and without debug information
# and with light optimisation it compiles in about two thirds of the time.
set(ZP_PEER_GENERATED_OPTIONS -g0 $<$<NOT:$<CONFIG:Debug>>:-O1>)

set(ZP_OMNI_DEFAULTS_BACKEND ${CMAKE_SOURCE_DIR}/tools/idlmirror/zpdefaults.py
    ${CMAKE_SOURCE_DIR}/tools/idlgen/zpcxx/output.py)

# zp_omni_stubs(<target> IDL <files...> [INCLUDE_DIRS <dirs...>])
# Builds a static library of the stubs, skeletons and Any support of the given IDL files;
# its include directory holds <stem>.hh and <stem>_defaults.hh for each file. The IDL set
# must be closed under #include. omniORB's back end and the defaults run in one process per
# folder of IDL files, one file after another (omniORB's back end takes one file per run); a
# run is repeated when one of its files, a file they include (its depfile) or the defaults
# back end changes, and only outputs whose text changed are replaced.
function(zp_omni_stubs target)
  cmake_parse_arguments(ARG "" "" "IDL;INCLUDE_DIRS" ${ARGN})
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(MAKE_DIRECTORY ${outdir} ${outdir}/deps)
  set(incflags)
  foreach(d ${ARG_INCLUDE_DIRS})
    list(APPEND incflags -I${d})
  endforeach()
  zp_idl_batches(batch ${ARG_IDL})
  set(sources)
  set(dyn_sources)
  foreach(b ${batch_batches})
    set(outs)
    foreach(idl ${batch_${b}})
      get_filename_component(stem ${idl} NAME_WE)
      list(APPEND outs ${outdir}/${stem}.hh ${outdir}/${stem}SK.cc ${outdir}/${stem}DynSK.cc
                       ${outdir}/${stem}_defaults.hh)
      list(APPEND sources ${outdir}/${stem}SK.cc ${outdir}/${stem}DynSK.cc)
      list(APPEND dyn_sources ${outdir}/${stem}DynSK.cc)
    endforeach()
    list(GET outs 0 first)
    list(LENGTH batch_${b} n)
    set(depfile ${outdir}/deps/${b}.d)
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${ZP_OMNIIDL_RUNNER} --each --stage --depfile ${depfile} ${first}
              ${ZP_OMNIIDL} -nf -nc -p ${CMAKE_SOURCE_DIR}/tools/idlmirror
              -bcxx -Wba -Wbkeep_inc_path -bzpdefaults -Wbout=.
              -C ${outdir} ${incflags} ${batch_${b}}
      DEPENDS ${batch_${b}} ${ZP_OMNI_DEFAULTS_BACKEND} ${ZP_OMNIIDL_RUNNER_SCRIPT}
      DEPFILE ${depfile}
      COMMENT "omniidl ${b} (${n} IDL files)"
      VERBATIM)
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} SYSTEM PUBLIC ${outdir})
  target_link_libraries(${target} PUBLIC PkgConfig::OMNIORB)
  # The generated code is not ours to tidy.
  target_compile_options(${target} PRIVATE -w ${ZP_PEER_GENERATED_OPTIONS})
  # As with our own generated code, the ORB's headers are most of each unit's compile time.
  target_precompile_headers(${target} PRIVATE <omniORB4/CORBA.h>)
  # The skeleton units batch when each one's version marker gets a name of its own (the
  # marker is never referred to). The dynamic units define the type codes of what they
  # include, each its own copy, so they stay apart.
  set_source_files_properties(${dyn_sources} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${ZP_UNITY_GENERATED}
    UNITY_BUILD_BATCH_SIZE ${ZP_UNITY_BATCH}
    UNITY_BUILD_CODE_BEFORE_INCLUDE "#define ZP_OMNI_CAT2(a, b) a##b
#define ZP_OMNI_CAT(a, b) ZP_OMNI_CAT2(a, b)
#define _0RL_library_version ZP_OMNI_CAT(_0RL_library_version_, __COUNTER__)"
    UNITY_BUILD_CODE_AFTER_INCLUDE "#undef _0RL_library_version")
endfunction()

# zp_api_idl(<files_var> <dirs_var>): every API IDL file and the folders they live in (the
# include path). Our CosNaming transcription is not among them: omniORB-built peers use
# omniORB's own naming stubs.
function(zp_api_idl files_var dirs_var)
  zp_glob(files ${CMAKE_SOURCE_DIR}/zpclient/idl/ZP_*.idl ${CMAKE_SOURCE_DIR}/zpapi/*/*.idl)
  set(dirs)
  foreach(f ${files})
    get_filename_component(d ${f} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set(${files_var} ${files} PARENT_SCOPE)
  set(${dirs_var} ${dirs} PARENT_SCOPE)
endfunction()
