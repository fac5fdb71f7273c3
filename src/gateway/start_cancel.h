#pragma once
// A stop during a start. The stop records itself here before it waits for the gateway
// control lock (which the start holds for its whole run): every start or restart under way
// is cancelled at once. The start looks at its cancellation between its steps, and its
// waits (the install lock, the downloads, tar, npm, the pauses) end as soon as it is
// requested; it then answers kStartCancelled. What launches the gateway and records it
// "running" runs under the same lock as the recording of a stop, so no gateway is
// launched once a stop has been recorded, and a gateway launched just before is the one
// the stop then ends.
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string_view>

namespace kestrun::gateway {

// The answer of a start ended by a stop.
inline constexpr std::string_view kStartCancelled = "Gateway start cancelled";

// One start or restart under way, from its call on (before it waits for the control
// lock): registered while the object lives.
class StartTicket {
public:
    StartTicket();
    ~StartTicket();
    StartTicket(const StartTicket&) = delete;
    StartTicket& operator=(const StartTicket&) = delete;

    // Stop is requested on it once a stop has been recorded after this start began.
    std::stop_token stop_token() const { return source_.get_token(); }
    bool cancelled() const { return source_.stop_requested(); }

    // Runs `act` unless a stop has been recorded; a stop being recorded meanwhile waits
    // until `act` has run. False when cancelled (`act` did not run). `act` must be short:
    // the spawn of the gateway and the records that go with it.
    bool unless_cancelled(const std::function<void()>& act) const;

private:
    std::stop_source source_;
};

// Records a stop: the desired state "stopped", and every start under way cancelled.
// Returns at once.
void record_gateway_stop();

// How many starts and restarts are under way (tests wait for one to be registered).
size_t starts_under_way();

}  // namespace kestrun::gateway
