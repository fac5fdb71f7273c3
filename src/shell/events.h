#pragma once
// Events from the native side to the interface, and the handles the host gives commands.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/outcome.h"

namespace kestrun {

// The most bytes an event's payload may take as text (event_data), in every mode. A larger
// event is refused whole where it is emitted, never cut on its way: the page would lose it
// (its event stream ends a reader that falls behind by a bounded backlog, which the host
// derives from this), and a command that emits it says so instead.
inline constexpr size_t kLongestEventBytes = 8 * 1024 * 1024;

// The payload's text as the page receives it (compact JSON, UTF-8, invalid bytes
// replaced); nothing when it is longer than kLongestEventBytes.
std::optional<std::string> event_data(const ordered_json& payload);

// Delivers named events with a JSON payload to every window. Callable from any thread;
// a delivery that fails is dropped. Payloads keep their member order (plain json
// converts with its members sorted).
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    // False when the event is refused: its payload is longer than kLongestEventBytes, and
    // nothing of it is sent.
    bool emit(std::string_view name, const ordered_json& payload) {
        auto data = event_data(payload);
        if (!data) return false;
        deliver(name, payload, std::move(*data));
        return true;
    }

protected:
    // An event within the limit, with its payload's text (event_data).
    virtual void deliver(std::string_view name, const ordered_json& payload, std::string data) = 0;
};

// The application handle commands receive from the host.
struct App {
    std::shared_ptr<EventEmitter> events;

    // False when the event is refused for its size (EventEmitter::emit); without a window
    // nothing is refused.
    bool emit(std::string_view name, const ordered_json& payload) const {
        return !events || events->emit(name, payload);
    }
};

// The calling window, supplied by the host; commands that act on it read its label.
struct Window {
    std::string label = "main";
};

}  // namespace kestrun
