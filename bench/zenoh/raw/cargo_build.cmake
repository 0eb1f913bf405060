# Builds the raw benchmark program with cargo and copies it into the build tree (cmake -P script, run
# by the custom command in ../CMakeLists.txt). The copy is taken under a lock on the shared target
# directory, so that a build from another checkout cannot replace the binary between build and copy.
#
# Variables: CARGO, MANIFEST, TARGET_DIR, OUT.
foreach(v CARGO MANIFEST TARGET_DIR OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "cargo_build.cmake: ${v} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY "${TARGET_DIR}")
file(LOCK "${TARGET_DIR}/.nk_zenoh_bench_raw-cmake.lock" GUARD PROCESS TIMEOUT 7200 RESULT_VARIABLE lock_result)
if(NOT lock_result STREQUAL "0")
  message(FATAL_ERROR "cargo_build.cmake: cannot lock ${TARGET_DIR}: ${lock_result}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "CARGO_TARGET_DIR=${TARGET_DIR}"
          "${CARGO}" build --release --locked --bin nk_zenoh_bench_raw --manifest-path "${MANIFEST}"
  RESULT_VARIABLE cargo_result)
if(NOT cargo_result EQUAL 0)
  message(FATAL_ERROR "cargo build of nk_zenoh_bench_raw failed (${cargo_result})")
endif()

get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
file(COPY_FILE "${TARGET_DIR}/release/nk_zenoh_bench_raw" "${OUT}")
