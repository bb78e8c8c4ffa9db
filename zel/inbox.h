// Message files in an agent's inbox, one message per file.
//
// The writer's protocol: a message file is written completely under a name that starts with a dot
// (".<final name>.<random>.tmp"), put on the disk, then renamed to its final name
// "<decimal digits>-<anything>.msg", whose number orders arrival. Readers take only regular files
// (never links) with a final name, so they never see a message still being written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directories.h"

namespace zel {

struct InboxMessage {
  std::string from_id;  // empty when the file names no sender
  std::string body;
};

// What reading one inbox file gave.
struct InboxRead {
  std::optional<InboxMessage> message;
  bool too_large = false;  // no message: the file holds more than any message can
  std::string error;       // why there is no message; empty when the file vanished meanwhile
  std::string fingerprint; // with a message: inbox_file_fingerprint of the file's bytes
};

// Splits a message file's text: an optional first line "__REPLY_TO__:" + sender, then the body.
InboxMessage parse_inbox_message(std::string_view text);

// What tells one file's bytes from another's beside its name: their length and a 64-bit FNV-1a
// hash, in hexadecimal. Writers may reuse a name (two sends in one second), so a name alone never
// says that a file is one already moved.
std::string inbox_file_fingerprint(std::string_view bytes);

// True when `name` is a final message file name: decimal digits, "-", anything, ".msg".
bool is_inbox_message_name(std::string_view name);

// Writes one message into `inbox` by the writer's protocol, named after the current time in
// nanoseconds since the Unix epoch and a random part; returns its final path. Throws ToolError
// when the inbox is missing or a link, or the file cannot be written.
std::filesystem::path write_inbox_message(const std::filesystem::path& inbox, std::string_view from_id,
                                          std::string_view body);

// An agent's inbox, held open from the state directory down without following a link, so that
// every file read, set aside or removed is inside it even while another process swaps the inbox,
// the perch or the perches directory for a link. Files are named by their bare names.
class Inbox {
 public:
  explicit Inbox(platform::HeldDirectory directory) : directory_(std::move(directory)) {}

  // The message files' names in arrival order (the leading number of the name, then the name),
  // names outside the writer's protocol passed over; nullopt when it cannot be listed (reported):
  // what it holds stays pending.
  std::optional<std::vector<std::filesystem::path>> message_names() const;

  // Reads one message file, changing nothing; no message when it vanished meanwhile, or when it
  // cannot be read (a link among them), which is reported on stderr (the file stays for a later
  // drain), or when it is too large to be a message (`too_large`, not reported: see set_aside).
  InboxRead read(const std::filesystem::path& name) const;

  // Sets a file too large to be a message aside under a name outside the writer's protocol, and
  // reports it (`why`: what read said); its bytes stay for the user.
  void set_aside(const std::filesystem::path& name, const std::string& why) const;

  // Removes a message file taken; false, reported with `consequence`, when it cannot be removed.
  bool remove(const std::filesystem::path& name, std::string_view consequence) const;

  // The file's path, for messages.
  std::filesystem::path path_of(const std::filesystem::path& name) const { return directory_.path() / name; }

 private:
  platform::HeldDirectory directory_;
};

struct OpenedInbox {
  std::optional<Inbox> inbox;  // absent when there is none, or it could not be held
  bool unreadable = false;     // it could not be held (reported): its files stay pending
};

// Holds the inbox of the agent whose perch is `perch` (the state directory / perches directory /
// agent id). No inbox counts as an empty one, and so does a link on the way (reported).
OpenedInbox open_inbox(const std::filesystem::path& perch);

}  // namespace zel
