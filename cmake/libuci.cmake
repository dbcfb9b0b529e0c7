# Finds OpenWrt's libuci for CORVANTA_UCI_LIBRARY: CORVANTA_UCI_INCLUDE_DIR
# (holding uci.h) and CORVANTA_UCI_LIB (the shared library).
#
# A prefix given in CORVANTA_UCI_PREFIX is searched alone. A cross build
# (OpenWrt's buildroot) finds them in the target's root. A host build takes
# the system's when it has them, else builds OpenWrt's tools from
# CORVANTA_OPENWRT_SRC into the build directory, where the router tools
# tier builds them too.
set(CORVANTA_OPENWRT_SRC "${CMAKE_SOURCE_DIR}/../shared/openwrt-src" CACHE PATH
  "OpenWrt tool sources for the router_tools tests")
if(CORVANTA_UCI_PREFIX)
  set(uci_search PATHS ${CORVANTA_UCI_PREFIX} NO_DEFAULT_PATH)
elseif(CMAKE_CROSSCOMPILING)
  set(uci_search)
else()
  set(uci_tools ${CMAKE_BINARY_DIR}/openwrt-tools)
  find_path(uci_system_header uci.h NO_CACHE)
  if(NOT uci_system_header AND NOT EXISTS ${uci_tools}/include/uci.h)
    message(STATUS "Building OpenWrt's uci into ${uci_tools}")
    execute_process(
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-router-tools ${CORVANTA_OPENWRT_SRC} ${uci_tools}
      RESULT_VARIABLE uci_built)
    if(NOT uci_built EQUAL 0)
      message(FATAL_ERROR "libuci: none on the system, and OpenWrt's uci could not be built "
        "from ${CORVANTA_OPENWRT_SRC}; set CORVANTA_UCI_PREFIX")
    endif()
  endif()
  set(uci_search HINTS ${uci_tools})
endif()
find_path(CORVANTA_UCI_INCLUDE_DIR uci.h PATH_SUFFIXES include ${uci_search})
find_library(CORVANTA_UCI_LIB NAMES uci PATH_SUFFIXES lib ${uci_search})
if(NOT CORVANTA_UCI_INCLUDE_DIR OR NOT CORVANTA_UCI_LIB)
  message(FATAL_ERROR "libuci not found (uci.h: ${CORVANTA_UCI_INCLUDE_DIR}, library: "
    "${CORVANTA_UCI_LIB}); set CORVANTA_UCI_PREFIX to the directory holding include/uci.h "
    "and lib/libuci.so")
endif()
message(STATUS "libuci: ${CORVANTA_UCI_LIB}, headers in ${CORVANTA_UCI_INCLUDE_DIR}")
