/*
 * Stores messages as single files in an agent's inbox directory and gives them back in order of
 * arrival. A sender calls write_inbox_message; a reader calls open_inbox, lists with
 * message_names, passes those names to read, and then removes a file or sets it aside. The reading
 * side works through one held directory handle with names relative to it, and reports its
 * failures, whereas writing into something that is not a real directory fails outright.
 */
#include "zel/inbox.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <system_error>
#include <tuple>

#include "platform/directories.h"
#include "platform/process.h"
#include "zel/fault_points.h"
#include "zel/file_ops.h"
#include "zel/layout.h"
#include "zel/tool_error.h"

namespace zel {
namespace {

constexpr std::string_view reply_to_marker = "__REPLY_TO__:";
// Room for the sender line on top of the largest body.
constexpr std::size_t max_message_file_bytes = max_body_bytes + 4096;
// Appended to the name of a file too large to deliver: no longer a message file's name.
constexpr std::string_view set_aside_suffix = ".too-large";

// Names start with a decimal timestamp; comparing its digits by length first orders them by value.
bool arrives_before(const std::filesystem::path& left, const std::filesystem::path& right) {
  // As plain text "10-1.msg" would sort before "9-1.msg"; comparing digit counts first puts 9
  // ahead of 10 without converting to an integer, so no length of number can overflow.
  const std::string a = utf8_from_path(left);
  const std::string b = utf8_from_path(right);
  const auto digits = [](const std::string& name) {
    const auto end = name.find_first_not_of("0123456789");
    std::string number = name.substr(0, end);
    // Leading zeros would falsify the length comparison. A number made only of zeros becomes empty
    // and so sorts first.
    number.erase(0, std::min(number.find_first_not_of('0'), number.size()));
    return number;
  };
  const std::string number_a = digits(a);
  const std::string number_b = digits(b);
  if (number_a.size() != number_b.size()) return number_a.size() < number_b.size();
  if (number_a != number_b) return number_a < number_b;
  // Equal timestamps fall back to the whole name, which keeps the order the same from run to run.
  return a < b;
}

}  // namespace

// Gives the length in bytes, a colon and 16 hex digits of a 64-bit hash whose multiplication wraps
// by design.
std::string inbox_file_fingerprint(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : bytes) {
    // Without the cast, a byte above 127 could be sign-extended where char is signed and change
    // the upper bits, giving different fingerprints on different platforms.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::to_string(bytes.size()) + ":" + hex;
}

// Accepts digits, a hyphen, anything or nothing, then ".msg": "12-7.msg" and "12-.msg" pass,
// "12.msg" and "-7.msg" do not. The length check keeps the hyphen and the extension from
// overlapping.
bool is_inbox_message_name(std::string_view name) {
  constexpr std::string_view extension = ".msg";
  const auto digits_end = name.find_first_not_of("0123456789");
  if (digits_end == 0 || digits_end == std::string_view::npos || name[digits_end] != '-') return false;
  return name.size() >= digits_end + 1 + extension.size() && name.substr(name.size() - extension.size()) == extension;
}

std::filesystem::path write_inbox_message(const std::filesystem::path& inbox, std::string_view from_id,
                                          std::string_view body) {
  if (!is_real_directory(inbox)) {
    fail("cannot write into " + utf8_from_path(inbox) + ": " +
         (is_link(inbox) ? link_refusal(inbox) : std::string("not a directory")));
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::random_device random;
  // The nanosecond timestamp gives the order of arrival, and the random number keeps apart files
  // written at the same instant. The form must satisfy is_inbox_message_name, or the message would
  // never be listed.
  const std::string name = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "-" +
                           std::to_string(random()) + ".msg";
  std::string text;
  if (!from_id.empty()) text.append(reply_to_marker).append(from_id).append("\n");
  text.append(body);
  const auto file = inbox / name;
  write_file_atomically(file, text);
  return file;
}

// Text without the marker is all body with an empty sender. "__REPLY_TO__:a1\r\nhi" gives sender
// "a1" and body "hi"; with no line feed, everything after the marker is the sender and the body is
// empty.
InboxMessage parse_inbox_message(std::string_view text) {
  InboxMessage message;
  if (text.substr(0, reply_to_marker.size()) == reply_to_marker) {
    const auto end_of_line = text.find('\n');
    const auto sender_end = end_of_line == std::string_view::npos ? text.size() : end_of_line;
    message.from_id = std::string(text.substr(reply_to_marker.size(), sender_end - reply_to_marker.size()));
    // Only the carriage return ending the sender line is dropped; line endings in the body stay as
    // they are.
    if (!message.from_id.empty() && message.from_id.back() == '\r') message.from_id.pop_back();
    text = end_of_line == std::string_view::npos ? std::string_view() : text.substr(end_of_line + 1);
  }
  message.body = std::string(text);
  return message;
}

std::optional<std::vector<std::filesystem::path>> Inbox::message_names() const {
  auto [entries, error] = directory_.list();
  if (error) {
    report("cannot list the inbox " + utf8_from_path(directory_.path()) + ": " + error.message() +
           "; its messages stay there");
    // Nothing, as opposed to an empty list, tells the caller that the listing failed and messages
    // may still be waiting.
    return std::nullopt;
  }
  std::vector<std::filesystem::path> names;
  for (auto& entry : entries) {
    // The kind is settled when the file is opened, which refuses links and anything not regular.
    const auto name = utf8_file_name(entry);
    if (name && is_inbox_message_name(*name)) names.push_back(std::move(entry));
  }
  std::sort(names.begin(), names.end(), arrives_before);
  return names;
}

// A file that is too large is only flagged here, leaving the caller to decide on set_aside; other
// errors are reported. A result with no message, flag or error means the file was gone.
InboxRead Inbox::read(const std::filesystem::path& name) const {
  const auto read = read_file_in(directory_, name, max_message_file_bytes);
  InboxRead result{std::nullopt, read.too_large, read.error, {}};
  if (read.bytes) {
    result.message = parse_inbox_message(*read.bytes);
    // Taken over the raw bytes, sender line included, so the same body from another sender gives a
    // different fingerprint.
    result.fingerprint = fault_text(FaultPoint::inbox_fingerprint, inbox_file_fingerprint(*read.bytes));
  } else if (!read.too_large && !read.error.empty()) {
    report("leaving message file in the inbox: " + read.error);
  }
  return result;  // a file that vanished meanwhile is simply gone
}

// Turns "5-1.msg" into "5-1.msg.too-large", which no longer ends in ".msg" and so drops out of
// later listings. If the rename fails, the file keeps its name and will be listed again.
void Inbox::set_aside(const std::filesystem::path& name, const std::string& why) const {
  auto aside = name;
  aside += set_aside_suffix;
  if (const auto error = directory_.rename(name, aside)) {
    report("leaving message file in the inbox: " + why + "; cannot set it aside: " + error.message());
  } else {
    report("setting aside " + why + " as " + utf8_from_path(aside) + "; it is not delivered");
  }
}

bool Inbox::remove(const std::filesystem::path& name, std::string_view consequence) const {
  if (const auto error = directory_.remove_file(name)) {
    report("cannot remove " + utf8_from_path(path_of(name)) + ": " + platform::describe(error) + "; " + std::string(consequence));
    return false;
  }
  return true;
}

// Takes the state directory to be two levels above the perch, then descends to the inbox one step
// at a time, opening each directory from the handle of the one before.
OpenedInbox open_inbox(const std::filesystem::path& perch) {
  const std::filesystem::path state = perch.parent_path().parent_path();
  const std::filesystem::path steps[] = {path_from_utf8(perches_directory_name), perch.filename(),
                                         path_from_utf8(inbox_directory_name)};
  // Where the state directory lies is the user's choice; below it no link is followed.
  auto [directory, error] = platform::HeldDirectory::open(state);
  std::filesystem::path reached = state;
  for (const auto& step : steps) {
    // Must come before the dereference below, since a failed step leaves no directory to continue
    // from. By then reached names the step that failed, for the link report.
    if (error) break;
    reached /= step;
    std::tie(directory, error) = directory->open_subdirectory(step);
  }
  OpenedInbox opened;
  // A directory missing at any step counts as an empty inbox and is not reported.
  if (error == std::errc::no_such_file_or_directory) return opened;  // no inbox: nothing waits there
  if (error == std::errc::too_many_symbolic_link_levels) {
    report("not reading the inbox: " + link_refusal(reached));
    return opened;
  }
  if (error) {
    report("cannot list the inbox " + utf8_from_path(perch / inbox_directory_name) + ": " + platform::describe(error) +
           "; its messages stay there");
    // Set only for this kind of failure, so a caller can tell an inbox that could not be read from
    // one that is absent.
    opened.unreadable = true;
    return opened;
  }
  opened.inbox.emplace(std::move(*directory));
  return opened;
}

}  // namespace zel
