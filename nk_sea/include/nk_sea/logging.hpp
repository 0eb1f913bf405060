// Logger set-up for programs built on nk_sea (a coordinator, the relay): console or tagged lines
// with the source label "Nerok", the NK_LOG filter (default "info") and Zenoh's noisy targets quieted;
// Zenoh's own records go through the same logger.
#pragma once

namespace nk_sea {

// Installs the process-wide logger once; later calls change nothing.
void init_logging();

}  // namespace nk_sea
