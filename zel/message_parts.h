// Cutting a message body that does not fit one run into parts of whole characters.
//
// A body is read in slices, never whole: a 1 MiB body printed over many runs costs each run one
// part's worth of memory. The cut is a pure function of the body, the message's sender and id, the
// part count and the run's rules (its budget and how it cuts), so a later run finds the same part
// boundaries from the offset the previous run recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zel/hook_output.h"

namespace zel {

// A message body read in slices.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::size_t size() const = 0;
  // The bytes [offset, offset + count) (count clipped to the body); throws ToolError on failure.
  virtual std::string read(std::size_t offset, std::size_t count) = 0;
};

// A body held as text (for tests and small bodies).
class TextBody final : public BodySource {
 public:
  explicit TextBody(std::string_view text) : text_(text) {}
  std::size_t size() const override { return text_.size(); }
  std::string read(std::size_t offset, std::size_t count) override {
    return std::string(text_.substr(offset, count));
  }

 private:
  std::string_view text_;
};

struct Cut {
  std::size_t end = 0;    // byte offset just past the last character taken
  std::size_t units = 0;  // UTF-16 units the characters take once escaped
};

// The longest run of whole characters from `offset` whose escaped text takes at most `capacity`
// units. Never ends inside a UTF-8 sequence, a surrogate pair or an entity.
Cut cut_body(BodySource& body, std::size_t offset, std::size_t capacity);

using CutFunction = Cut (*)(BodySource& body, std::size_t offset, std::size_t capacity);

// What the budget and parts arithmetic take as given, fixed for a whole run.
struct PartRules {
  std::size_t budget_units = inline_budget_units;  // the units one run's additionalContext may take
  CutFunction cut = cut_body;                      // how a body is cut into characters that fit
};

// Units one part's body may take, for `part_count` parts of message `message_id` from `from_id`:
// what an otherwise empty run leaves beside the wrapper and the widest element of that sender,
// message and part count; 0 when the element alone leaves no room.
std::size_t part_capacity(std::string_view from_id, std::int64_t message_id, std::int64_t part_count,
                          const PartRules& rules);

struct PartPlan {
  std::int64_t part_count = 0;
  std::size_t capacity = 0;  // equals part_capacity(from_id, message_id, part_count, rules)
};

// How many parts the body needs (at least 2 for a body that does not fit one run); part_count 0
// when the sender's element leaves no room for any text.
PartPlan plan_parts(BodySource& body, std::string_view from_id, std::int64_t message_id, const PartRules& rules);

}  // namespace zel
