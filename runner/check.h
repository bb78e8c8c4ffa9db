// Checks for test bodies. A failed check writes the failure report for the current test thread
// (into its captured output) and throws TestFailure, which the runner catches at the test's boundary.
#pragma once

#include <concepts>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace runner {

// Deliberately not a std::exception, so no stray catch in fixture code can swallow it.
class TestFailure {
 public:
  explicit TestFailure(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The fixed sentence for an error result met where a success was expected.
inline constexpr std::string_view unexpected_error_text = "an operation that was expected to succeed returned an error";
// The fixed sentence for a value that was missing where one was expected.
inline constexpr std::string_view missing_value_text = "a value that was expected to be present was missing";

// Reports `text` as failed at `where` and unwinds out of the test.
[[noreturn]] void fail(std::string text, std::source_location where = std::source_location::current());

// Fails with the unexpected-error text followed by ": " and `description`.
[[noreturn]] void fail_unexpected_error(std::string_view description,
                                        std::source_location where = std::source_location::current());
[[noreturn]] void fail_missing_value(std::source_location where = std::source_location::current());

namespace detail {
template <class T>
std::string display(const T& value) {
  if constexpr (std::integral<T>) {
    return std::to_string(value);
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    std::ostringstream text;
    text << value;
    return text.str();
  }
}
std::string equality_failure(std::string_view message, const std::string& left, const std::string& right);
}  // namespace detail

// Equality check with a message: "assertion `left == right` failed: <message>\n  left: ..\n right: ..".
template <class L, class R>
void check_eq(const L& left, const R& right, std::string_view message,
              std::source_location where = std::source_location::current()) {
  if (!(left == right)) fail(detail::equality_failure(message, detail::display(left), detail::display(right)), where);
}

// Equality check without a message.
template <class L, class R>
void check_eq(const L& left, const R& right, std::source_location where = std::source_location::current()) {
  if (!(left == right)) fail(detail::equality_failure({}, detail::display(left), detail::display(right)), where);
}

// Condition check with a message: the failure text is the message itself.
void check(bool condition, std::string_view message, std::source_location where = std::source_location::current());

// Condition check without a message: "assertion failed: " followed by the condition's quoted text.
void check_that(bool condition, std::string_view condition_text,
                std::source_location where = std::source_location::current());

}  // namespace runner
