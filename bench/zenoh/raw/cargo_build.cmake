# Builds the raw benchmark program with cargo and copies it into the build tree (cmake -P script, run
# by the custom command in ../CMakeLists.txt with CARGO, MANIFEST, TARGET_DIR and OUT set).
#
# cargo links release/nk_zenoh_bench_raw in the shared target directory to the build of whichever
# checkout ran last; the copy is taken under a lock that every build tree takes around build and
# copy, so that no other checkout's build can slip in between.
file(MAKE_DIRECTORY "${TARGET_DIR}")
file(LOCK "${TARGET_DIR}/.nk_zenoh_bench_raw-cmake.lock" GUARD PROCESS TIMEOUT 7200)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "CARGO_TARGET_DIR=${TARGET_DIR}"
          "${CARGO}" build --release --locked --bin nk_zenoh_bench_raw --manifest-path "${MANIFEST}"
  COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
file(COPY_FILE "${TARGET_DIR}/release/nk_zenoh_bench_raw" "${OUT}")
