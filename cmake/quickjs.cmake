# QuickJS, built from the sources scripts/install-deps.sh fetched (nothing of it is committed).
set(QUICKJS_DIR ${CMAKE_SOURCE_DIR}/deps/quickjs_2021_03_27)
if(NOT EXISTS ${QUICKJS_DIR}/quickjs.h)
  message(FATAL_ERROR "QuickJS sources are missing: run scripts/install-deps.sh")
endif()
file(READ ${QUICKJS_DIR}/VERSION QUICKJS_VERSION)
string(STRIP "${QUICKJS_VERSION}" QUICKJS_VERSION)
add_library(quickjs STATIC
  ${QUICKJS_DIR}/quickjs.c ${QUICKJS_DIR}/libregexp.c ${QUICKJS_DIR}/libunicode.c
  ${QUICKJS_DIR}/cutils.c ${QUICKJS_DIR}/libbf.c)
target_include_directories(quickjs SYSTEM PUBLIC ${QUICKJS_DIR})
target_compile_definitions(quickjs PRIVATE CONFIG_VERSION="${QUICKJS_VERSION}" _GNU_SOURCE CONFIG_BIGNUM)
target_compile_options(quickjs PRIVATE -w)
set_target_properties(quickjs PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
target_link_libraries(quickjs PUBLIC m Threads::Threads ${CMAKE_DL_LIBS})
