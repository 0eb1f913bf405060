// The one place that reaches into roscpp's private state: a publication's list of subscriber links
// and the mutex that guards it. roscpp hands a frame to all links at once; the relay needs each
// subscriber's queue apart. The access depends on the layout of ros::Publication in the headers
// matching the library, which holds for the roscpp version the configure step accepts (see
// nk_wind/cmake/roscpp_version.cmake); roscpp_links.cpp checks the member types it relies on at
// compile time.
#pragma once

#include <ros/forwards.h>

#include <functional>
#include <vector>

namespace nk_wind::ros1::detail {

// A copy of the publication's subscriber links, taken under roscpp's own lock.
std::vector<ros::SubscriberLinkPtr> subscriber_links(ros::Publication& publication);

// Calls `each` for every subscriber link while holding roscpp's lock, as roscpp's own publish does,
// so that no link is removed meanwhile. `each` must not call back into the publication.
void for_each_subscriber_link(ros::Publication& publication,
                              const std::function<void(const ros::SubscriberLinkPtr&)>& each);

}  // namespace nk_wind::ros1::detail
