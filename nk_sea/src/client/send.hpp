// Sends of data payloads to other ships: the inline Reliable query loop and the two sends that
// the send tasks run. None needs the Client or its lock: the ship hands them its session and
// domain id, fixed for its life.
#pragma once

#include <nk_async/runtime.hpp>
#include <nk_common/result.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nk_sea::client {

inline constexpr std::chrono::milliseconds kTryReliableBudget{3000};
inline constexpr std::chrono::milliseconds kTryReliableAttemptLimit{500};
inline constexpr std::chrono::milliseconds kTryReliablePause{50};
// From this payload size on, a try-reliable attempt may still be arriving when kTryReliableAttemptLimit
// has passed (a loaded receiver takes seconds for hundreds of MiB). The receiver would store a second
// copy only once (every attempt of a send carries one source number), but sending hundreds of MiB
// again while the first copy arrives only adds load. Such a payload gets one attempt for the whole
// budget; it is sent again only after an attempt that surely stored nothing (no responder, or a
// refusal).
inline constexpr std::size_t kSingleAttemptSize = 1024 * 1024;
// A Reliable target that neither acknowledges nor refuses the query outright is given this long in
// all, with this pause after each unacknowledged query.
inline constexpr std::chrono::milliseconds kReliableSendLimit{10000};
inline constexpr std::chrono::milliseconds kReliablePause{50};
// A refusal (an error reply, such as a full store) is no lost message: it stands until the target's
// host catches. After one, a Reliable or try-reliable send asks again only after kRefusedPause,
// doubled after each further refusal up to kRefusedPauseMax, and once more just before its limit,
// so a limit holds a handful of attempts. A payload of kSingleAttemptSize or more is not sent again
// after a refusal: the send ends with it at once.
inline constexpr std::chrono::milliseconds kRefusedPause{250};
inline constexpr std::chrono::milliseconds kRefusedPauseMax{4000};

// A target's data key: nerok/{domain}/data/{sanitised name}; the name is not unpadded.
std::string target_data_key(std::uint16_t domain_id, std::string_view target);

// The Reliable send: a data query repeated until the target acknowledges, pausing kReliablePause
// after each query that brought no reply and backing off after refusals (kRefusedPause), and
// ending at kReliableSendLimit with an error naming the variable, target, attempts and time (a
// large payload's refusal ends it at once). One slow or dead target holds up no other exchange.
nk::async::Task<nk::Result<void>> send_reliable(std::shared_ptr<nk::zenoh::Session> session, std::uint16_t domain_id,
                                                std::string target, std::uint32_t data_id, std::string variable,
                                                nk::zenoh::Payload payload);
// One best-effort put; success means only that the layer took it.
nk::async::Task<nk::Result<void>> send_raw_network(std::shared_ptr<nk::zenoh::Session> session, std::uint16_t domain_id,
                                                   std::string target, nk::zenoh::Payload payload);
// Data queries within kTryReliableBudget, kTryReliablePause apart (backing off after refusals as
// the Reliable send does); the first acknowledgement ends it. Each attempt is limited to
// kTryReliableAttemptLimit, or to the rest of the budget for a payload of kSingleAttemptSize or
// more, whose refusal ends it at once.
nk::async::Task<nk::Result<void>> send_raw_network_bounded(std::shared_ptr<nk::zenoh::Session> session,
                                                           std::uint16_t domain_id, std::string target,
                                                           std::string variable, nk::zenoh::Payload payload);
// One try-reliable attempt: a query at priority Data (DataLow when large) with BlockFirst and `limit`
// as its timeout; a refusal fails with kind nk::ErrorKind::Refused;
// with `source_sn`, the query carries it as its source info (every attempt of one send the same).
nk::async::Task<nk::Result<void>> try_send_network_once(std::shared_ptr<nk::zenoh::Session> session, std::string key,
                                                        nk::zenoh::Payload payload, std::chrono::milliseconds limit,
                                                        std::optional<std::uint32_t> source_sn = std::nullopt);

}  // namespace nk_sea::client
