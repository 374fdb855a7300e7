# add_packaged_runner(<target>
#                     INSTALLER <target or file>
#                     [INSTALLER_NAME <name>]
#                     [RUNTIME <file> [NO_RUNPATH]]
#                     [RUNNER <target or file>]
#                     [KEEP_FILES]
#                     [OUTPUT <path>]
#                     [GLIBC_FLOOR <version>])
#
# Adds <target>, built by default, that makes a packaged runner: a copy of RUNNER (default: the
# `runner` target in this source tree, VirdPluginRunner::runner from the installed package) whose
# ".blobres" section holds the payload archive with the installer, named INSTALLER_NAME
# (default: the installer file's own name), and optionally the runtime library RUNTIME. The file lands at OUTPUT (default: ${CMAKE_CURRENT_BINARY_DIR}/<target>.packaged) and
# is rebuilt whenever the runner, the installer, the runtime or pack changes. Its path
# is kept in the target property PACKAGED_RUNNER_FILE. Relative file paths are taken from the
# current source directory; a target must be defined before this call. An OUTPUT that is the file
# of an input (an INSTALLER target's file included) stops configuring.
#
# The unpacked runtime library lies beside the installer, where the dynamic linker looks only
# when the installer's RUNPATH holds $ORIGIN. So with RUNTIME, an INSTALLER target gets
# BUILD_RPATH and INSTALL_RPATH $ORIGIN and is linked with --enable-new-dtags (a RUNPATH, not
# the older RPATH); NO_RUNPATH leaves the target as it is, for an installer that sets its own.
# pack warns when the installer would not load the packaged runtime, or when it or the runtime
# needs a glibc symbol version above GLIBC_FLOOR (default 2.17, the runner's own), and refuses
# inputs with which the packaged runner could not work; the build then fails.
#
# The packaged runner removes what it unpacked once the installer has ended; with KEEP_FILES
# (pack --keep-files) it keeps the files, for an installer that needs them afterwards.
#
# The work is done by pack (installed as virdplugin-pack), the same program that packagers
# without CMake use.

# The installed package's config file sets both before it includes this file; in the source tree
# they are the project's own pack and `runner` targets.
if(NOT PACKAGED_RUNNER_PACK)
  set(PACKAGED_RUNNER_PACK virdplugin_pack
      CACHE INTERNAL "The pack program (a target or a file) that attaches a payload to a runner")
endif()
if(NOT PACKAGED_RUNNER_DEFAULT_RUNNER)
  set(PACKAGED_RUNNER_DEFAULT_RUNNER runner
      CACHE INTERNAL "The runner that add_packaged_runner packages unless RUNNER is given")
endif()

# Stops configuring when OUTPUT is the file <file> of the input <keyword> <input>: the packaged
# runner would take the input's place, and the build would neither say so nor make a runner.
function(_packaged_runner_refuse_output keyword input file output)
  cmake_path(ABSOLUTE_PATH file NORMALIZE)
  if(file STREQUAL output)
    message(FATAL_ERROR "add_packaged_runner: OUTPUT ${output} is the file of ${keyword} "
                        "${input}, which the packaged runner would replace; choose another OUTPUT")
  endif()
endfunction()

# The same for the executable target <target>, once the project is configured, since its output
# name and folder may be set after add_packaged_runner. A folder or name that only the generator
# knows (a generator expression) cannot be told here; pack refuses that case when it runs.
function(_packaged_runner_refuse_target_output keyword target output)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    return()
  endif()
  get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(NOT folder)
    get_target_property(folder ${target} BINARY_DIR)
  endif()
  set(folders ${folder})
  if(multi_config)
    list(TRANSFORM CMAKE_CONFIGURATION_TYPES PREPEND "${folder}/" OUTPUT_VARIABLE folders)
  endif()
  set(name ${target})
  foreach(property OUTPUT_NAME RUNTIME_OUTPUT_NAME)
    get_target_property(value ${target} ${property})
    if(value)
      set(name ${value})
    endif()
  endforeach()
  get_target_property(suffix ${target} SUFFIX)
  if(NOT suffix)
    set(suffix ${CMAKE_EXECUTABLE_SUFFIX})
  endif()
  if("${folder}${name}${suffix}" MATCHES [[\$<]])
    return()
  endif()
  foreach(folder IN LISTS folders)
    _packaged_runner_refuse_output(${keyword} ${target} "${folder}/${name}${suffix}" ${output})
  endforeach()
endfunction()

# Sets <out_var> to the file of a target or the absolute path of a file, and appends what the
# packaging depends on to `depends` in the caller: a target's name gives both the build order and
# the file-level dependency; an imported target (the installed runner) is a file. A file must
# exist now, or be made by the build: otherwise the build would only fail later, with a rule
# that names no argument of add_packaged_runner. No input may be the OUTPUT. <keyword> names the
# argument in the messages.
macro(_packaged_runner_input out_var keyword input)
  if(TARGET ${input})
    set(${out_var} $<TARGET_FILE:${input}>)
    get_target_property(_packaged_runner_imported ${input} IMPORTED)
    if(_packaged_runner_imported)
      list(APPEND depends $<TARGET_FILE:${input}>)
      get_target_property(_packaged_runner_location ${input} LOCATION)
      _packaged_runner_refuse_output(${keyword} ${input} ${_packaged_runner_location} ${arg_OUTPUT})
    else()
      list(APPEND depends ${input})
      # Deferred to the end of the top directory, when the target's properties are final; the
      # arguments are written into the call now.
      cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL \
        _packaged_runner_refuse_target_output [[${keyword}]] [[${input}]] [[${arg_OUTPUT}]])")
    endif()
  else()
    set(${out_var} ${input})
    cmake_path(ABSOLUTE_PATH ${out_var} BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    get_source_file_property(_packaged_runner_generated ${${out_var}} GENERATED)
    if(NOT EXISTS ${${out_var}} AND NOT _packaged_runner_generated)
      message(FATAL_ERROR "add_packaged_runner: ${keyword} ${${out_var}} does not exist, and it "
                          "is no target and no file that the build makes")
    endif()
    _packaged_runner_refuse_output(${keyword} ${${out_var}} ${${out_var}} ${arg_OUTPUT})
    list(APPEND depends ${${out_var}})
  endif()
endmacro()

function(add_packaged_runner target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_RUNPATH;KEEP_FILES"
                        "INSTALLER;INSTALLER_NAME;RUNTIME;RUNNER;OUTPUT;GLIBC_FLOOR" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_packaged_runner: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_INSTALLER)
    message(FATAL_ERROR "add_packaged_runner: INSTALLER is required")
  endif()
  if(NOT arg_RUNNER)
    set(arg_RUNNER ${PACKAGED_RUNNER_DEFAULT_RUNNER})
  endif()
  if(NOT arg_OUTPUT)
    set(arg_OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}.packaged)
  endif()
  cmake_path(ABSOLUTE_PATH arg_OUTPUT BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE)
  # Ninja knows files by their path below the build directory, and targets by name in the same
  # namespace.
  if(arg_OUTPUT STREQUAL "${CMAKE_BINARY_DIR}/${target}")
    message(FATAL_ERROR "add_packaged_runner: OUTPUT ${arg_OUTPUT} has the name of target "
                        "${target} in the top build directory; choose another name for either")
  endif()

  set(depends)
  _packaged_runner_input(pack_file PACK ${PACKAGED_RUNNER_PACK})
  _packaged_runner_input(runner_file RUNNER ${arg_RUNNER})
  _packaged_runner_input(installer_file INSTALLER ${arg_INSTALLER})
  set(command ${pack_file} --runner ${runner_file} --installer ${installer_file})
  if(DEFINED arg_INSTALLER_NAME)
    list(APPEND command --installer-name ${arg_INSTALLER_NAME})
  endif()
  if(arg_RUNTIME)
    _packaged_runner_input(runtime_file RUNTIME ${arg_RUNTIME})
    list(APPEND command --runtime ${runtime_file})
    if(TARGET ${arg_INSTALLER} AND NOT arg_NO_RUNPATH)
      set_target_properties(${arg_INSTALLER} PROPERTIES
        BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
      target_link_options(${arg_INSTALLER} PRIVATE LINKER:--enable-new-dtags)
    endif()
  endif()
  if(arg_KEEP_FILES)
    list(APPEND command --keep-files)
  endif()
  if(arg_GLIBC_FLOOR)
    list(APPEND command --glibc-floor ${arg_GLIBC_FLOOR})
  endif()
  list(APPEND command --output ${arg_OUTPUT})

  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND ${command}
    DEPENDS ${depends}
    COMMENT "Packaging runner ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${arg_OUTPUT})
  set_target_properties(${target} PROPERTIES PACKAGED_RUNNER_FILE ${arg_OUTPUT})
endfunction()
