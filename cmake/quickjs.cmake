# QuickJS, built from the sources scripts/install-deps.sh fetched (nothing of it is committed).
set(QUICKJS_DIR ${CMAKE_SOURCE_DIR}/deps/quickjs_2021_03_27)
if(NOT EXISTS ${QUICKJS_DIR}/quickjs.h)
  message(FATAL_ERROR "QuickJS sources are missing: run scripts/install-deps.sh")
endif()
file(READ ${QUICKJS_DIR}/VERSION QUICKJS_VERSION)
string(STRIP "${QUICKJS_VERSION}" QUICKJS_VERSION)

# This release polls the interrupt handler only in its bytecode loop, so a catastrophic regular
# expression, an array built-in walking a script-chosen length (indexOf over 2^53 - 1 slots)
# in C, or a sort without a comparator, would outlive every script time limit. Our patch makes
# the regular expression matcher, the index accessors those built-ins loop through and the
# sort's comparison poll too (typed arrays included). Under a full heap the release can neither
# stop a script (the "interrupted" error it cannot allocate turns into a catchable null, so a
# loop catching out-of-memory errors never ends) nor build an error's backtrace (it recurses on
# the missing error object until the stack overflows): the patch lets no handler catch once the
# interrupt handler asks to stop, and builds no backtrace without an error object. The release
# also recurses in C without asking its stack bound in three places (JSON.stringify per level
# of the value, Array.isArray through chained proxies, the realm of chained bound functions or
# proxies), so a deep value overflowed the thread's real stack and killed the process; the
# patch asks the bound there too, so they fail with the engine's stack error. It is applied to
# a copy in the build tree, redone whenever the patch or the sources change.
# A second patch lets an engine whose memory was copied back from one made earlier (the script
# engines' image, runs/script.cpp) seed Math.random afresh, as a context it made would be.
set(QUICKJS_PATCHES ${CMAKE_SOURCE_DIR}/cmake/quickjs-interrupts.patch
                    ${CMAKE_SOURCE_DIR}/cmake/quickjs-random.patch)
set(QUICKJS_PATCHED ${CMAKE_BINARY_DIR}/quickjs-patched)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUICKJS_PATCHES}
             ${QUICKJS_DIR}/quickjs.c ${QUICKJS_DIR}/quickjs.h ${QUICKJS_DIR}/libregexp.c
             ${QUICKJS_DIR}/libregexp.h)
set(patch_stamp "")
foreach(patch ${QUICKJS_PATCHES})
  file(SHA256 ${patch} patch_hash)
  string(APPEND patch_stamp "${patch_hash} ")
endforeach()
file(SHA256 ${QUICKJS_DIR}/quickjs.c source_hash)
string(APPEND patch_stamp "${source_hash}")
set(stamp_file ${QUICKJS_PATCHED}/.stamp)
set(old_stamp "")
if(EXISTS ${stamp_file})
  file(READ ${stamp_file} old_stamp)
endif()
if(NOT old_stamp STREQUAL patch_stamp)
  file(REMOVE_RECURSE ${QUICKJS_PATCHED})
  file(MAKE_DIRECTORY ${QUICKJS_PATCHED})
  foreach(name quickjs.c quickjs.h libregexp.c libregexp.h)
    file(COPY ${QUICKJS_DIR}/${name} DESTINATION ${QUICKJS_PATCHED})
  endforeach()
  find_program(PATCH_PROGRAM patch REQUIRED)
  foreach(patch ${QUICKJS_PATCHES})
    execute_process(COMMAND ${PATCH_PROGRAM} -p1 --quiet -i ${patch}
                    WORKING_DIRECTORY ${QUICKJS_PATCHED} RESULT_VARIABLE patch_result)
    if(NOT patch_result EQUAL 0)
      message(FATAL_ERROR "the QuickJS patch ${patch} does not apply")
    endif()
  endforeach()
  file(WRITE ${stamp_file} "${patch_stamp}")
endif()

add_library(quickjs STATIC
  ${QUICKJS_PATCHED}/quickjs.c ${QUICKJS_PATCHED}/libregexp.c ${QUICKJS_DIR}/libunicode.c
  ${QUICKJS_DIR}/cutils.c ${QUICKJS_DIR}/libbf.c)
# The patched header shadows the original: quoted includes look beside the including file first,
# and the patched folder comes first for everything else.
target_include_directories(quickjs SYSTEM PUBLIC ${QUICKJS_PATCHED} ${QUICKJS_DIR})
target_compile_definitions(quickjs PRIVATE CONFIG_VERSION="${QUICKJS_VERSION}" _GNU_SOURCE CONFIG_BIGNUM)
# QuickJS is not written for UBSan (it passes null with length 0 to memcpy, among others), so it
# keeps only AddressSanitizer; our own code keeps both.
target_compile_options(quickjs PRIVATE -w $<$<BOOL:${KESTOV_SANITIZE}>:-fno-sanitize=undefined>)
set_target_properties(quickjs PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
target_link_libraries(quickjs PUBLIC m Threads::Threads ${CMAKE_DL_LIBS})
