# Embeds the JavaScript and .proto files below core/ into the library: each `core/<dir>/<name>.js`
# (or `.proto`) becomes a generated source defining `std::string_view kestov::embedded::<name>()`,
# so the scripts are edited as JavaScript, never pasted into C++ strings.
function(kestov_embed target)
  file(GLOB_RECURSE js_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/core/*.js
       ${CMAKE_SOURCE_DIR}/core/*.proto)
  foreach(js ${js_files})
    get_filename_component(name ${js} NAME_WE)
    set(out ${CMAKE_BINARY_DIR}/embedded/${name}.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${js} -DOUT=${out} -DNAME=${name}
              -P ${CMAKE_SOURCE_DIR}/cmake/embed_one.cmake
      DEPENDS ${js} ${CMAKE_SOURCE_DIR}/cmake/embed_one.cmake
      VERBATIM)
    target_sources(${target} PRIVATE ${out})
  endforeach()
endfunction()

# Compiles the named scripts to QuickJS bytecode at build time: each `<name>.js` becomes a
# generated source defining `std::span<const std::uint8_t> kestov::embedded::<name>_bytecode()`,
# so no process parses them at run time. The compiler is a small host tool over the same QuickJS
# library, so its bytecode always matches the engine that loads it.
add_executable(kestov_bytecode ${CMAKE_CURRENT_LIST_DIR}/bytecode.cpp)
target_link_libraries(kestov_bytecode PRIVATE quickjs)
function(kestov_bytecode target)
  foreach(js ${ARGN})
    get_filename_component(name ${js} NAME_WE)
    set(out ${CMAKE_BINARY_DIR}/embedded/${name}_bytecode.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND kestov_bytecode ${name} ${js} ${out}
      DEPENDS ${js} kestov_bytecode
      VERBATIM)
    target_sources(${target} PRIVATE ${out})
  endforeach()
endfunction()
