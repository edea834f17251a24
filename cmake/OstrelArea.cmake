# One CMake target per area of src/. The link lines of these targets are the layering: an area's
# files can include the headers of its own folder and of the areas its target links (and what those
# link in turn), and nothing else. Each area's include folder holds only a link to its own source
# folder, so an include of an area that is not linked fails to compile.
#
#   ostrel_area(<folder> [LINKS <area>...] [PRIVATE <area>...])
#
# makes ostrel_<folder>: an object library of src/<folder>/**/*.cpp (an interface library when the
# area is only a header). Areas are declared lowest first; ostrel_core puts them all together.
# LINKS are the areas the area's headers include (its users can include them too); PRIVATE are
# the areas only its sources include, which its users do not reach through it.
#
# An area may be a folder inside another area's folder (`ostrel_area(api/http ...)`): its target is
# the path with "_" for "/" (ostrel_api_http), its files are included by their path
# ("api/http/router.h"), and the outer area, declared after it, leaves its folder out.

set_property(GLOBAL PROPERTY OSTREL_AREA_NAMES "")

# ostrel_area_targets(<out> <area>...): the areas' targets (ostrel_api_http for api/http).
function(ostrel_area_targets out)
  set(targets ${ARGN})
  list(TRANSFORM targets REPLACE "/" "_")
  list(TRANSFORM targets PREPEND ostrel_)
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(ostrel_area name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINKS;PRIVATE")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ostrel_area(${name}): unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(folder ${PROJECT_SOURCE_DIR}/src/${name})
  if(NOT IS_DIRECTORY ${folder})
    message(FATAL_ERROR "ostrel_area(${name}): there is no folder src/${name}")
  endif()
  string(REPLACE "/" "_" flat ${name})
  set(target ostrel_${flat})
  get_property(declared GLOBAL PROPERTY OSTREL_AREA_NAMES)
  # An outer area's glob takes every file below it, so the areas inside it must already be declared.
  set(outer ${name})
  while(outer MATCHES "/")
    get_filename_component(outer ${outer} DIRECTORY)
    if(outer IN_LIST declared)
      message(FATAL_ERROR "ostrel_area(${name}): declare it before src/${outer}, which holds its folder")
    endif()
  endwhile()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  # The folders of the areas inside this one are theirs.
  foreach(inner IN LISTS declared)
    string(FIND "${inner}" "${name}/" at)
    if(at EQUAL 0)
      set(kept "")
      foreach(source IN LISTS sources)
        string(FIND "${source}" "${PROJECT_SOURCE_DIR}/src/${inner}/" at)
        if(NOT at EQUAL 0)
          list(APPEND kept ${source})
        endif()
      endforeach()
      set(sources ${kept})
    endif()
  endforeach()
  # Platform files are picked by suffix: *_posix.cpp here, never *_win32.cpp or *_unimplemented.cpp.
  list(FILTER sources EXCLUDE REGEX ".*_win32\\.cpp$")
  if(name STREQUAL "platform")
    list(FILTER sources EXCLUDE REGEX ".*_unimplemented\\.cpp$")
  endif()

  # The area's include folder: src/<name> seen as <name>/, and nothing beside it.
  set(include_dir ${PROJECT_BINARY_DIR}/areas/${flat})
  if(NOT EXISTS ${include_dir}/${name})
    get_filename_component(link_dir ${include_dir}/${name} DIRECTORY)
    file(MAKE_DIRECTORY ${link_dir})
    file(CREATE_LINK ${folder} ${include_dir}/${name} SYMBOLIC)
  endif()

  ostrel_area_targets(links ${arg_LINKS})
  ostrel_area_targets(private_links ${arg_PRIVATE})
  if(sources)
    add_library(${target} OBJECT ${sources})
    target_include_directories(${target} PUBLIC ${include_dir})
    target_link_libraries(${target} PUBLIC ${links} ostrel_deps)
    if(private_links)
      target_link_libraries(${target} PRIVATE ${private_links})
    endif()
    # The core is one shared library in the test builds, so its objects are position independent.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ${OSTREL_SHARED_CORE})
    # Compiling an area's files in batches parses their shared headers and instantiates their shared
    # templates once a batch. The platform files stay alone: the system headers they include define
    # macros (X11's None, Success, Bool...) that must not reach the files after them. File-local names
    # must therefore be unique within an area's namespace.
    if(OSTREL_UNITY_CORE AND NOT name STREQUAL "platform")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OSTREL_UNITY_CORE})
      # Types of one file's anonymous namespace held by another file's coroutine frames are no fault
      # when the files are compiled together.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  else()
    if(private_links)
      message(FATAL_ERROR "ostrel_area(${name}): an area of headers only has no PRIVATE links")
    endif()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${include_dir})
    target_link_libraries(${target} INTERFACE ${links} ostrel_deps)
  endif()
  set_property(GLOBAL APPEND PROPERTY OSTREL_AREA_NAMES ${name})
  set_property(GLOBAL PROPERTY OSTREL_AREA_LINKS_${name} ${arg_LINKS} ${arg_PRIVATE})
endfunction()

# ostrel_core_library(<target> SHARED|STATIC): every declared area in one library. Every folder of
# src/ must be a declared area, so that no folder's files are left out of the build unnoticed.
function(ostrel_core_library target kind)
  get_property(names GLOBAL PROPERTY OSTREL_AREA_NAMES)
  file(GLOB folders LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/*)
  foreach(folder IN LISTS folders)
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${folder} AND NOT folder IN_LIST names)
      message(FATAL_ERROR "src/${folder} is not an area: declare it with ostrel_area() in CMakeLists.txt")
    endif()
  endforeach()
  # Development aid: -DOSTREL_AREAS="json;config" makes the core of those areas and the areas they
  # link only (and -DOSTREL_TEST_AREAS the matching test programs), so one area can be built and
  # tested while another is being edited. Unset in every real build.
  if(OSTREL_AREAS)
    set(names "")
    set(pending ${OSTREL_AREAS})
    while(pending)
      list(POP_FRONT pending area)
      if(area IN_LIST names)
        continue()
      endif()
      list(APPEND names ${area})
      get_property(links GLOBAL PROPERTY OSTREL_AREA_LINKS_${area})
      list(APPEND pending ${links})
    endwhile()
    get_property(all_names GLOBAL PROPERTY OSTREL_AREA_NAMES)
    set(all_include_dirs "")
    foreach(area IN LISTS all_names)
      string(REPLACE "/" "_" flat ${area})
      if(NOT area IN_LIST names)
        set_target_properties(ostrel_${flat} PROPERTIES EXCLUDE_FROM_ALL ON)
      endif()
      list(APPEND all_include_dirs ${PROJECT_BINARY_DIR}/areas/${flat})
    endforeach()
  endif()
  add_library(${target} ${kind})
  if(OSTREL_AREAS)
    # The shared test helpers include every area's headers; a test program that reaches beyond
    # the chosen areas fails to link, not to compile.
    target_include_directories(${target} INTERFACE ${all_include_dirs})
  endif()
  # Object libraries linked here directly put their objects into this library; its users get only
  # their include folders and link lines.
  ostrel_area_targets(targets ${names})
  target_link_libraries(${target} PUBLIC ${targets})
endfunction()
