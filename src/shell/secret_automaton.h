#pragma once
// Every shape of every registered secret as one automaton (a suffix automaton of the
// shapes): fed a text a byte at a time, it says after each byte how long the longest run
// ending there is that stands in some shape, and which shapes hold it, at a cost per byte
// that does not depend on the text. The masker reads it; it is built once per change of the
// registered secrets and never changed after, so any number of scans may read it at once.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrun {

// What a shape of a secret is: masked where a piece of it stands (Plain and Encoded), with
// the whole Base64 word around it (Base64), and, for a shape with no piece worth looking
// for, only where it stands whole (Whole).
enum class ShapeKind : uint8_t { Plain = 1, Base64 = 2, Encoded = 4, Whole = 8 };

struct Shape {
    std::string text;
    ShapeKind kind = ShapeKind::Plain;
};

class SecretAutomaton {
public:
    // Where a scan stands: the state reached and the length of the run it matched.
    struct Position {
        uint32_t state = 0;
        size_t length = 0;
    };

    explicit SecretAutomaton(const std::vector<Shape>& shapes);

    // The position after `byte`: the longest run ending with it that stands in a shape.
    Position step(Position at, unsigned char byte) const;
    // The kinds (ShapeKind bits) of the shapes holding the run matched at `at`.
    uint8_t kinds(Position at) const { return kinds_[at.state]; }
    // The longest Whole shape ending at `at` (0 for none): it stands there whole.
    size_t whole_length(Position at) const;
    // The longest shape: no run matched is longer.
    size_t longest() const { return longest_; }
    bool empty() const { return len_.size() <= 1; }

private:
    uint32_t next(uint32_t state, unsigned char byte) const;

    // States: the longest run each stands for, its suffix link, its transitions (labels and
    // targets in edge_begin_[state] .. edge_begin_[state + 1], by label).
    std::vector<uint32_t> len_, link_, edge_begin_;
    std::vector<unsigned char> labels_;
    std::vector<uint32_t> targets_;
    std::vector<uint8_t> kinds_;
    // Whole shapes: the longest ending strictly above a state on its suffix links, and the
    // lengths of those standing in the state itself, by state.
    std::vector<uint32_t> whole_above_;
    std::vector<std::pair<uint32_t, uint32_t>> whole_in_;
    size_t longest_ = 0;
};

}  // namespace kestrun
