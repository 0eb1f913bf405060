# Builds the Rust staticlib with cargo and copies it into the build tree (cmake -P script, run by the
# custom command in ../CMakeLists.txt).
#
# Why the copy, and why `cargo rustc -- -C metadata=<checkout>`: the cargo target directory is shared
# by every checkout on the machine (so that Zenoh is compiled once), but cargo names a package's
# artifact the same in every checkout and judges freshness by source mtimes, so one checkout could
# silently link another's code. The extra metadata gives each checkout its own artifact and
# fingerprint; cargo then re-links release/libnk_zenoh.a to the artifact of the checkout that ran last,
# and this script copies it out while holding a lock that every build tree takes.
#
# Variables: CARGO, MANIFEST, TARGET_DIR, METADATA, OUT (the copy), STAMP.
foreach(v CARGO MANIFEST TARGET_DIR METADATA OUT STAMP)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "cargo_build.cmake: ${v} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY "${TARGET_DIR}")
file(LOCK "${TARGET_DIR}/.nk_zenoh-cmake.lock" GUARD PROCESS TIMEOUT 7200 RESULT_VARIABLE lock_result)
if(NOT lock_result STREQUAL "0")
  message(FATAL_ERROR "cargo_build.cmake: cannot lock ${TARGET_DIR}: ${lock_result}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "CARGO_TARGET_DIR=${TARGET_DIR}"
          "${CARGO}" rustc --release --locked --lib --manifest-path "${MANIFEST}" -- -C "metadata=${METADATA}"
  RESULT_VARIABLE cargo_result)
if(NOT cargo_result EQUAL 0)
  message(FATAL_ERROR "cargo build of nk_zenoh failed (${cargo_result})")
endif()

set(built "${TARGET_DIR}/release/libnk_zenoh.a")
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
# Only when different, so that a no-op cargo run relinks nothing (the copy is a restat byproduct).
file(COPY_FILE "${built}" "${OUT}" ONLY_IF_DIFFERENT)
file(TOUCH "${STAMP}")
