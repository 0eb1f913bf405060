# ros1_relay reads roscpp's private subscriber list of a publication (src/ros1/roscpp_links.cpp),
# which is sound only for the roscpp whose headers and library were checked against it: Debian 12's
# 1.15.15. Any other version is refused at configure time rather than built into a relay that may
# misbehave without a word.
set(NK_ROSCPP_CHECKED_VERSION "1.15.15")

function(nk_check_roscpp_version version)
  if(NOT version STREQUAL NK_ROSCPP_CHECKED_VERSION)
    message(FATAL_ERROR
      "roscpp ${version} found, but ros1_relay was checked against roscpp ${NK_ROSCPP_CHECKED_VERSION} only "
      "(Debian 12's libroscpp-dev): it reads roscpp's private subscriber list of a publication, whose layout "
      "another version may change. Install roscpp ${NK_ROSCPP_CHECKED_VERSION}.")
  endif()
endfunction()

# Run as a script (cmake -DNK_ROSCPP_VERSION=... -P roscpp_version.cmake): checks that one version.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED NK_ROSCPP_VERSION)
  nk_check_roscpp_version("${NK_ROSCPP_VERSION}")
  message(STATUS "roscpp ${NK_ROSCPP_VERSION} accepted")
endif()
