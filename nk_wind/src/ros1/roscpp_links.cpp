#include "roscpp_links.hpp"

#include <ros/publication.h>
#include <ros/serialized_message.h>
#include <ros/subscriber_link.h>

#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <string>
#include <type_traits>

namespace nk_wind::ros1::detail {
namespace {

// What the relay relies on besides the two private members, checked against the headers: a link
// is reached through a shared pointer in a vector, queues a frame through enqueueMessage and names
// its subscriber's node; a serialized message is built from a shared buffer and its size.
static_assert(std::is_same_v<ros::V_SubscriberLink, std::vector<boost::shared_ptr<ros::SubscriberLink>>>);
static_assert(std::is_same_v<ros::SubscriberLinkPtr, boost::shared_ptr<ros::SubscriberLink>>);
static_assert(std::is_same_v<decltype(&ros::SubscriberLink::enqueueMessage),
                             void (ros::SubscriberLink::*)(const ros::SerializedMessage&, bool, bool)>);
static_assert(std::is_same_v<decltype(&ros::SubscriberLink::getDestinationCallerID),
                             const std::string& (ros::SubscriberLink::*)() const>);
static_assert(std::is_constructible_v<ros::SerializedMessage, boost::shared_array<std::uint8_t>, std::size_t>);

// Explicit instantiations may name private members: this gives pointers to the two the relay needs.
// Each instantiation compiles only when the member has exactly the type given in its tag, so a
// roscpp whose members changed type does not build.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member_of(Tag) { return Member; }
};
struct LinksOf {
  using type = ros::V_SubscriberLink ros::Publication::*;
  friend type member_of(LinksOf);
};
struct LinksMutexOf {
  using type = boost::mutex ros::Publication::*;
  friend type member_of(LinksMutexOf);
};
template struct Expose<LinksOf, &ros::Publication::subscriber_links_>;
template struct Expose<LinksMutexOf, &ros::Publication::subscriber_links_mutex_>;

static_assert(std::is_same_v<decltype(member_of(LinksOf{})), ros::V_SubscriberLink ros::Publication::*>);
static_assert(std::is_same_v<decltype(member_of(LinksMutexOf{})), boost::mutex ros::Publication::*>);

}  // namespace

std::vector<ros::SubscriberLinkPtr> subscriber_links(ros::Publication& publication) {
  boost::mutex::scoped_lock lock(publication.*member_of(LinksMutexOf{}));
  return publication.*member_of(LinksOf{});
}

void for_each_subscriber_link(ros::Publication& publication,
                              const std::function<void(const ros::SubscriberLinkPtr&)>& each) {
  boost::mutex::scoped_lock lock(publication.*member_of(LinksMutexOf{}));
  for (const ros::SubscriberLinkPtr& link : publication.*member_of(LinksOf{})) each(link);
}

}  // namespace nk_wind::ros1::detail
