# The protocol description desktop/protocol.json as C++, read at configure time so the build
# always sees the file as it is now: the command rows and event names desktop/protocol.hpp
# checks the table against, the key of every record field, which desktop/records.cpp writes
# its answers with, and the kinds of request the engine's table is tested against. Included by
# desktop/CMakeLists.txt; writes into `protocol_out`.

set(protocol_json ${CMAKE_CURRENT_SOURCE_DIR}/protocol.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${protocol_json})
file(READ ${protocol_json} protocol_text)
set(protocol_spread "...")

# The keys of the field list at the JSON path ARGN, `?` dropped, with the fields of the record
# a `...` key names in its place.
function(protocol_keys out)
  string(JSON count LENGTH "${protocol_text}" ${ARGN})
  set(keys "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(index RANGE ${last})
      string(JSON key MEMBER "${protocol_text}" ${ARGN} ${index})
      if(key STREQUAL protocol_spread)
        string(JSON group GET "${protocol_text}" ${ARGN} ${key})
        protocol_keys(group_keys records ${group} fields)
        list(APPEND keys ${group_keys})
      else()
        string(REGEX REPLACE "[?]$" "" key "${key}")
        list(APPEND keys ${key})
      endif()
    endforeach()
  endif()
  set(${out} ${keys} PARENT_SCOPE)
endfunction()

# One row per command: its name, its kind and its argument keys.
string(JSON protocol_count LENGTH "${protocol_text}" commands)
set(protocol_rows "")
math(EXPR protocol_last "${protocol_count} - 1")
foreach(index RANGE ${protocol_last})
  string(JSON row_name GET "${protocol_text}" commands ${index} name)
  string(JSON row_kind GET "${protocol_text}" commands ${index} kind)
  protocol_keys(row_keys commands ${index} args)
  list(JOIN row_keys " " row_keys)
  string(SUBSTRING "${row_kind}" 0 1 kind_first)
  string(TOUPPER "${kind_first}" kind_first)
  string(SUBSTRING "${row_kind}" 1 -1 kind_rest)
  string(APPEND protocol_rows "    {\"${row_name}\", Kind::${kind_first}${kind_rest}, \"${row_keys}\"},\n")
endforeach()
string(JSON event_count LENGTH "${protocol_text}" events)
set(protocol_events "")
math(EXPR event_last "${event_count} - 1")
foreach(index RANGE ${event_last})
  string(JSON event_name GET "${protocol_text}" events ${index} name)
  string(APPEND protocol_events "    \"${event_name}\",\n")
endforeach()

# One namespace per record, holding a constant per field key (an argument group's own and those
# it takes in, a union's shared fields, its tag and the fields of every variant) and, in
# `variant`, one per tag value. A key that is no C++
# name stops the configure step here rather than the compiler later.
set(protocol_words
    alignas alignof and and_eq asm auto bitand bitor bool break case catch char class compl
    concept const consteval constexpr constinit const_cast continue decltype default delete do
    double dynamic_cast else enum explicit export extern false float for friend goto if inline
    int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private
    protected public register reinterpret_cast requires return short signed sizeof static
    static_assert static_cast struct switch template this thread_local throw true try typedef
    typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq)
function(protocol_constants out record names)
  set(text "")
  list(REMOVE_DUPLICATES names)
  foreach(name ${names})
    if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$" OR name IN_LIST protocol_words)
      message(FATAL_ERROR "desktop/protocol.json: `${name}` of ${record} is no C++ name")
    endif()
    string(APPEND text "inline constexpr char ${name}[] = \"${name}\";\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(JSON record_count LENGTH "${protocol_text}" records)
set(protocol_keys_text "")
math(EXPR record_last "${record_count} - 1")
foreach(index RANGE ${record_last})
  string(JSON record MEMBER "${protocol_text}" records ${index})
  set(names "")
  string(JSON fields_type ERROR_VARIABLE no_fields TYPE "${protocol_text}" records ${record} fields)
  if(NOT no_fields)
    protocol_keys(names records ${record} fields)
  endif()
  set(variants "")
  string(JSON tag ERROR_VARIABLE no_tag GET "${protocol_text}" records ${record} tag)
  if(NOT no_tag)
    list(APPEND names ${tag})
    string(JSON variant_count LENGTH "${protocol_text}" records ${record} variants)
    math(EXPR variant_last "${variant_count} - 1")
    foreach(variant_index RANGE ${variant_last})
      string(JSON variant MEMBER "${protocol_text}" records ${record} variants ${variant_index})
      list(APPEND variants ${variant})
      protocol_keys(variant_keys records ${record} variants ${variant})
      list(APPEND names ${variant_keys})
    endforeach()
  endif()
  if(NOT names)
    continue()  # an alias has no fields
  endif()
  protocol_constants(constants ${record} "${names}")
  string(APPEND protocol_keys_text "namespace ${record} {\n${constants}")
  if(variants)
    protocol_constants(constants ${record} "${variants}")
    string(APPEND protocol_keys_text "namespace variant {\n${constants}}  // namespace variant\n")
  endif()
  string(APPEND protocol_keys_text "}  // namespace ${record}\n")
endforeach()

# The kinds of request: one row per kind (its `Kind`, name, method word, what it asks for, the
# names of the columns it sets) and one per column (its name and the engine's member), which
# the test of the engine's table compiles against, so a kind or column the engine lacks fails
# there.
string(JSON kinds_text GET "${protocol_text}" kinds)
string(JSON column_count LENGTH "${kinds_text}" columns)
set(protocol_kind_columns "")
set(column_names "")
math(EXPR column_last "${column_count} - 1")
foreach(index RANGE ${column_last})
  string(JSON column MEMBER "${kinds_text}" columns ${index})
  protocol_constants(unused kinds "${column}")  # refuses a column that is no C++ name
  list(APPEND column_names ${column})
  string(APPEND protocol_kind_columns "    {\"${column}\", &Protocol::${column}},\n")
endforeach()
string(JSON kind_count LENGTH "${kinds_text}" rows)
set(protocol_kinds "")
math(EXPR kind_last "${kind_count} - 1")
foreach(index RANGE ${kind_last})
  string(JSON kind GET "${kinds_text}" rows ${index} kind)
  string(JSON kind_name GET "${kinds_text}" rows ${index} name)
  string(JSON kind_method ERROR_VARIABLE no_method GET "${kinds_text}" rows ${index} method)
  string(JSON kind_asks ERROR_VARIABLE no_asks GET "${kinds_text}" rows ${index} asks)
  if(no_method)
    set(kind_method "")
  endif()
  if(no_asks)
    set(kind_asks "")
  endif()
  if((kind_method STREQUAL "" AND kind_asks STREQUAL "") OR
     (NOT kind_method STREQUAL "" AND NOT kind_asks STREQUAL ""))
    message(FATAL_ERROR
            "desktop/protocol.json: the kind ${kind} needs a method or what it asks, not both")
  endif()
  protocol_constants(unused kinds "${kind}")
  string(JSON for_count LENGTH "${kinds_text}" rows ${index} for)
  set(kind_for "")
  if(for_count GREATER 0)
    math(EXPR for_last "${for_count} - 1")
    foreach(for_index RANGE ${for_last})
      string(JSON column GET "${kinds_text}" rows ${index} for ${for_index})
      if(NOT column IN_LIST column_names)
        message(FATAL_ERROR "desktop/protocol.json: the kind ${kind} names no column ${column}")
      endif()
      list(APPEND kind_for ${column})
    endforeach()
  endif()
  list(JOIN kind_for " " kind_for)
  set(kind_texts "\"${kind_name}\", \"${kind_method}\", \"${kind_asks}\", \"${kind_for}\"")
  string(APPEND protocol_kinds "    {Kind::${kind}, ${kind_texts}},\n")
endforeach()

set(protocol_note "// Written by desktop/protocol.cmake from desktop/protocol.json.\n")
file(CONFIGURE OUTPUT ${protocol_out}/protocol_rows.inc
     CONTENT "${protocol_note}${protocol_rows}" @ONLY)
file(CONFIGURE OUTPUT ${protocol_out}/protocol_events.inc
     CONTENT "${protocol_note}${protocol_events}" @ONLY)
file(CONFIGURE OUTPUT ${protocol_out}/protocol_keys.inc
     CONTENT "${protocol_note}${protocol_keys_text}" @ONLY)
file(CONFIGURE OUTPUT ${protocol_out}/protocol_kinds.inc
     CONTENT "${protocol_note}${protocol_kinds}" @ONLY)
file(CONFIGURE OUTPUT ${protocol_out}/protocol_kind_columns.inc
     CONTENT "${protocol_note}${protocol_kind_columns}" @ONLY)
