# Embeds every file of a folder into the target as a table of (path, bytes), so the runtime needs
# no files beside its executable. The generated source defines
#   ostrel::embedded::<name>_files(): std::span<const EmbeddedFile>
# declared in util/embedded.h.
function(ostrel_embed_folder target name folder)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${name}.cpp)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
  # The list of files is an input too: a file removed or added makes the table again, though no
  # remaining file changed. (file(CONFIGURE) rewrites the list only when it differs.)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/embedded_${name}.files)
  string(REPLACE ";" "\n" listed "${files}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${listed}\n")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DFOLDER=${folder} -DOUT=${out}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_files.cmake
    DEPENDS ${files} ${list_file} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_files.cmake
    COMMENT "Embedding ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
