// The ship's link to the messaging layer and the coordinator in one include.
#pragma once

#include <nk_sea/client/client.hpp>
