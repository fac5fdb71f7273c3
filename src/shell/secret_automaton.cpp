#include "shell/secret_automaton.h"

#include <algorithm>
#include <numeric>

namespace kestrun {

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// The automaton while it is built: transitions as small sorted lists per state.
struct Draft {
    struct State {
        uint32_t len = 0;
        uint32_t link = kNone;
        std::vector<std::pair<unsigned char, uint32_t>> edges;  // by label
        uint8_t kinds = 0;
    };
    std::vector<State> states = std::vector<State>(1);

    uint32_t* edge(uint32_t state, unsigned char byte) {
        auto& edges = states[state].edges;
        auto at = std::ranges::lower_bound(edges, byte, {}, &std::pair<unsigned char, uint32_t>::first);
        return at != edges.end() && at->first == byte ? &at->second : nullptr;
    }
    void set_edge(uint32_t state, unsigned char byte, uint32_t target) {
        auto& edges = states[state].edges;
        auto at = std::ranges::lower_bound(edges, byte, {}, &std::pair<unsigned char, uint32_t>::first);
        if (at != edges.end() && at->first == byte) at->second = target;
        else edges.insert(at, {byte, target});
    }
    uint32_t clone(uint32_t from, uint32_t len) {
        State copy = states[from];
        copy.len = len;
        copy.kinds = 0;
        states.push_back(std::move(copy));
        return static_cast<uint32_t>(states.size() - 1);
    }
    // Points every transition on `byte` to `old_target` from `p` up its suffix links to `target`.
    void redirect(uint32_t p, unsigned char byte, uint32_t old_target, uint32_t target) {
        for (; p != kNone; p = states[p].link) {
            auto* e = edge(p, byte);
            if (!e || *e != old_target) break;
            *e = target;
        }
    }
    // The state of the run `last` stands for followed by `byte` (the usual construction of a
    // suffix automaton over several texts).
    uint32_t extend(uint32_t last, unsigned char byte) {
        if (auto* e = edge(last, byte)) {
            const uint32_t q = *e;
            if (states[q].len == states[last].len + 1) return q;
            const uint32_t copy = clone(q, states[last].len + 1);
            states[q].link = copy;
            redirect(last, byte, q, copy);
            return copy;
        }
        states.push_back({states[last].len + 1, kNone, {}, 0});
        const auto cur = static_cast<uint32_t>(states.size() - 1);
        uint32_t p = last;
        for (; p != kNone && !edge(p, byte); p = states[p].link) set_edge(p, byte, cur);
        if (p == kNone) {
            states[cur].link = 0;
            return cur;
        }
        const uint32_t q = *edge(p, byte);
        if (states[q].len == states[p].len + 1) {
            states[cur].link = q;
            return cur;
        }
        const uint32_t copy = clone(q, states[p].len + 1);
        redirect(p, byte, q, copy);
        states[q].link = copy;
        states[cur].link = copy;
        return cur;
    }
};

}  // namespace

SecretAutomaton::SecretAutomaton(const std::vector<Shape>& shapes) {
    Draft draft;
    size_t total = 0;
    for (const auto& shape : shapes) total += shape.text.size();
    draft.states.reserve(2 * total + 1);  // the most a suffix automaton of them has
    for (const auto& shape : shapes) {
        uint32_t last = 0;
        for (const unsigned char c : shape.text) {
            last = draft.extend(last, c);
            if (shape.kind != ShapeKind::Whole) draft.states[last].kinds |= static_cast<uint8_t>(shape.kind);
        }
        longest_ = std::max(longest_, shape.text.size());
    }
    const size_t count = draft.states.size();
    // By length (counted, not compared): a state's suffix link comes before it.
    std::vector<uint32_t> starts(longest_ + 2, 0), order(count);
    for (const auto& state : draft.states) ++starts[state.len + 1];
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    for (uint32_t s = 0; s < count; ++s) order[starts[draft.states[s].len]++] = s;
    // A run of a state stands wherever the longer runs that end with it stand.
    for (auto s = order.rbegin(); s != order.rend(); ++s)
        if (const auto link = draft.states[*s].link; link != kNone) draft.states[link].kinds |= draft.states[*s].kinds;

    len_.resize(count);
    link_.resize(count);
    kinds_.resize(count);
    edge_begin_.resize(count + 1);
    for (uint32_t s = 0; s < count; ++s) {
        auto& state = draft.states[s];
        len_[s] = state.len;
        link_[s] = state.link;
        kinds_[s] = state.kinds;
        edge_begin_[s] = static_cast<uint32_t>(labels_.size());
        for (const auto& [label, target] : state.edges) {
            labels_.push_back(label);
            targets_.push_back(target);
        }
        std::vector<std::pair<unsigned char, uint32_t>>().swap(state.edges);
    }
    edge_begin_[count] = static_cast<uint32_t>(labels_.size());

    // The state each whole shape stands in, found once every shape is in (a later shape may
    // have split the state it ended in while it was added).
    for (const auto& shape : shapes) {
        if (shape.kind != ShapeKind::Whole || shape.text.empty()) continue;
        uint32_t state = 0;
        for (const unsigned char c : shape.text) state = next(state, c);
        whole_in_.emplace_back(state, static_cast<uint32_t>(shape.text.size()));
    }
    if (whole_in_.empty()) return;
    std::ranges::sort(whole_in_);
    // A whole shape several secrets share (or one secret twice) once.
    whole_in_.erase(std::unique(whole_in_.begin(), whole_in_.end()), whole_in_.end());
    whole_above_.assign(count, 0);
    for (const auto s : order) {
        const auto link = link_[s];
        if (link == kNone) continue;
        uint32_t above = whole_above_[link];
        auto in = std::ranges::equal_range(whole_in_, link, {}, &std::pair<uint32_t, uint32_t>::first);
        for (const auto& [state, length] : in) above = std::max(above, length);
        whole_above_[s] = above;
    }
}

uint32_t SecretAutomaton::next(uint32_t state, unsigned char byte) const {
    const auto first = labels_.begin() + edge_begin_[state];
    const auto last = labels_.begin() + edge_begin_[state + 1];
    const auto at = std::lower_bound(first, last, byte);
    return at != last && *at == byte ? targets_[static_cast<size_t>(at - labels_.begin())] : kNone;
}

SecretAutomaton::Position SecretAutomaton::step(Position at, unsigned char byte) const {
    for (;;) {
        if (const auto target = next(at.state, byte); target != kNone) return {target, at.length + 1};
        if (at.state == 0) return {0, 0};
        at.state = link_[at.state];
        at.length = len_[at.state];
    }
}

size_t SecretAutomaton::whole_length(Position at) const {
    if (whole_in_.empty()) return 0;
    size_t longest = whole_above_[at.state];
    auto in = std::ranges::equal_range(whole_in_, at.state, {}, &std::pair<uint32_t, uint32_t>::first);
    for (const auto& [state, length] : in)
        if (length <= at.length) longest = std::max<size_t>(longest, length);
    return longest;
}

}  // namespace kestrun
