#pragma once
// Events from the native side to the interface, and the handles the host gives commands.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/outcome.h"

namespace kestrun {

// Delivers named events with a JSON payload to every window. Callable from any thread;
// a delivery that fails is dropped. Payloads keep their member order (plain json
// converts with its members sorted).
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    virtual void emit(std::string_view name, const ordered_json& payload) = 0;
};

// The application handle commands receive from the host.
struct App {
    std::shared_ptr<EventEmitter> events;

    void emit(std::string_view name, const ordered_json& payload) const {
        if (events) events->emit(name, payload);
    }
};

// The calling window, supplied by the host; commands that act on it read its label.
struct Window {
    std::string label = "main";
};

// Keeps every event it is given; for tests and for headless runs.
class RecordingEmitter : public EventEmitter {
public:
    void emit(std::string_view name, const ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(name), json(payload));
        texts_.emplace_back(std::string(name), payload.dump());
    }
    std::vector<std::pair<std::string, json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The same events with each payload as it was serialised, member order kept.
    std::vector<std::pair<std::string, std::string>> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, json>> events_;
    std::vector<std::pair<std::string, std::string>> texts_;
};

}  // namespace kestrun
