// A JSON reader for the host's hook payload: it checks the whole text and keeps only the string
// members of the top-level object it is asked for, so memory stays bounded whatever the size.
// Not nlohmann's parser: its lexer holds every string token whole and refuses lone surrogate
// escapes, and the host's payloads carry both (megabyte tool output, output cut inside a character).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

// Where the JSON text comes from, a chunk at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to `size` bytes of `buffer` and gives how many; 0 only at the end. Throws ToolError
  // when the bytes cannot be read.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

// The bytes of a text held in memory.
class TextSource final : public ByteSource {
 public:
  explicit TextSource(std::string_view text) : rest_(text) {}
  std::size_t read(char* buffer, std::size_t size) override;

 private:
  std::string_view rest_;
};

// The longest member text kept: far beyond any session id or event name.
inline constexpr std::size_t max_kept_member_bytes = 1024 * 1024;

// The deepest nesting read: far beyond any payload, and it bounds the reader's own memory.
inline constexpr std::size_t max_json_depth = 100000;

struct KeptMember {
  enum class Kind { absent, null, string, boolean, other };
  Kind kind = Kind::absent;
  std::string text;    // the decoded string when kind is string
  bool flag = false;   // the value when kind is boolean
};

struct TopLevelMembers {
  enum class Shape { empty, object, other };  // empty: nothing but white space
  Shape shape = Shape::empty;
  std::vector<KeptMember> members;  // one per name asked for, in the same order
  std::string problem;              // why the text is refused; empty when it is not
};

// Reads `source` to its end, even past a problem, so that its writer never meets a closed pipe.
// A text that is not one JSON value, is longer than `max_bytes`, nests deeper than
// max_json_depth or keeps a member past max_kept_member_bytes gives a problem. In kept strings an
// escaped lone surrogate and each byte that is not part of well-formed UTF-8 read as U+FFFD.
// A member named twice keeps its last value.
TopLevelMembers read_top_level_members(ByteSource& source, std::span<const std::string_view> names,
                                       std::size_t max_bytes);

}  // namespace zel
