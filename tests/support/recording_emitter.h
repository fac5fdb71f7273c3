#pragma once
// An event emitter that keeps every event it is given, for the tests to read back.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/events.h"

namespace kestrun {

class RecordingEmitter : public EventEmitter {
public:
    std::vector<std::pair<std::string, json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The same events with each payload as it was serialised, member order kept.
    std::vector<std::pair<std::string, std::string>> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

protected:
    void deliver(std::string_view name, const ordered_json& payload, std::string data) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(name), json(payload));
        texts_.emplace_back(std::string(name), std::move(data));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, json>> events_;
    std::vector<std::pair<std::string, std::string>> texts_;
};

}  // namespace kestrun
