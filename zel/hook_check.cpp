#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "platform/file_lock.h"
#include "zel/clock.h"
#include "zel/commands.h"
#include "zel/fault_injection.h"
#include "zel/file_ops.h"
#include "zel/hook_context.h"
#include "zel/hook_output.h"
#include "zel/hook_payload.h"
#include "zel/inbox.h"
#include "zel/layout.h"
#include "zel/spool.h"
#include "zel/spool_stamp.h"
#include "zel/tool_error.h"

namespace zel {
namespace {

// Used when the payload does not say which event runs the hook: the event after each tool call.
constexpr const char* default_event_name = "PostToolUse";

// Held by the one hook-check of an agent that is draining; released by the system when that run
// ends in any way, so a killed run never strands its messages.
constexpr std::string_view drain_lock_name = ".drain-lock";
// A second hook-check of the same agent waits this long for the first one's host to read its output.
constexpr auto drain_lock_patience = std::chrono::seconds(10);

// What one run prints goes into the host's context window, whose whole size is a few hundred KB of
// text; a host shown more than a fraction of it loses the agent's own work or cuts the message. So
// one run prints at most 256 KiB of message text (about 64,000 tokens) and 100 messages; the rest
// stays pending for the next run. A single larger message (up to the 1 MiB body limit) is printed
// alone, since splitting it would hand the host a broken message.
constexpr std::size_t max_output_text_bytes = 256 * 1024;
constexpr std::size_t max_output_messages = 100;

void remove_reporting(const std::filesystem::path& file, const char* consequence) {
  try {
    remove_file_if_present(file);
  } catch (const ToolError& error) {
    report(std::string(error.what()) + "; " + consequence);
  }
}

// The messages of one run, up to the output cap.
class OutputBatch {
 public:
  // Takes the message when it fits; false when the batch is full.
  bool take(OutgoingMessage&& message) {
    const std::size_t size = message.from_id.size() + message.body.size();
    const bool fits = messages_.empty() || (messages_.size() < max_output_messages &&
                                            text_bytes_ + size <= max_output_text_bytes);
    if (!fits) return false;
    text_bytes_ += size;
    messages_.push_back(std::move(message));
    return true;
  }
  const std::vector<OutgoingMessage>& messages() const { return messages_; }
  std::size_t size() const { return messages_.size(); }
  // Gives back the messages from `index` on.
  void drop_from(std::size_t index) {
    for (std::size_t i = index; i < messages_.size(); ++i) {
      text_bytes_ -= messages_[i].from_id.size() + messages_[i].body.size();
    }
    messages_.resize(std::min(index, messages_.size()));
  }

 private:
  std::vector<OutgoingMessage> messages_;
  std::size_t text_bytes_ = 0;
};

// The spool's part of a drain: the rows taken into the output, the expired rows passed over, and
// whether pending rows were left for a later run.
struct SpoolTake {
  std::unique_ptr<Spool> spool;  // absent when there is no spool or it cannot be read
  std::vector<std::int64_t> printed;
  std::vector<std::int64_t> expired;
  std::int64_t last_read_id = 0;  // rows up to it were printed or expired, unless left over
  bool left_over = false;
};

// Waits for the agent's drain lock; nothing when another run holds it past our patience or the
// lock cannot be taken (reported).
std::optional<platform::FileLock> wait_for_drain_lock(const std::filesystem::path& perch) {
  const auto give_up = std::chrono::steady_clock::now() + drain_lock_patience;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    auto [lock, error] = platform::FileLock::try_lock(perch / drain_lock_name);
    if (lock) return std::move(lock);
    if (error) {
      report("cannot lock " + utf8_from_path(perch / drain_lock_name) + ": " + error.message() +
             "; the messages stay pending");
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      report("another hook-check of this agent is still handing its messages to its host; the messages stay pending");
      return std::nullopt;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// True when a run without the hint found the spool exactly as an earlier run left it that found
// nothing pending in it: no writer has committed since, so nothing is pending now.
bool spool_unchanged_since_found_empty(const std::filesystem::path& perch, const std::string& stamp) {
  return !stamp.empty() && read_file(perch / spool_seen_name, stamp.size()).bytes == stamp;
}

// Keeps the stamp of a spool found with nothing pending. The stamp was taken before the spool was
// read, so a commit after it changes the files and voids it.
void remember_spool_found_empty(const std::filesystem::path& perch, const std::string& stamp) {
  try {
    write_file_atomically(perch / spool_seen_name, stamp, Durability::may_be_lost);
  } catch (const ToolError& error) {
    report(std::string(error.what()) + "; the next run reads the spool again");
  }
}

// Reads the pending rows into the batch while they fit. The spool is the source of truth:
// `.has-messages` is only a hint, so a spool is read whenever it exists and may have changed, and
// when it is missing but the hint is set it is opened (and created) so that clearing the hint waits
// for a concurrent deliver. Opening it is most of an empty run's cost, so without the hint a spool
// whose stamp is the one a run found empty is not opened.
SpoolTake take_spool_rows(const std::filesystem::path& perch, OutputBatch& batch) {
  SpoolTake take;
  const auto spool_file = perch / spool_name;
  const bool hinted = entry_exists(perch / has_messages_sentinel);
  if (!hinted && !entry_exists(spool_file)) return take;
  const std::string stamp = hinted ? std::string() : spool_stamp(spool_file);
  if (spool_unchanged_since_found_empty(perch, stamp)) return take;
  const std::size_t first = batch.size();
  try {
    take.spool = std::make_unique<Spool>(spool_file);
    const std::int64_t now = unix_seconds();
    take.spool->for_each_pending([&](SpoolRow&& row) {
      take.last_read_id = row.id;
      if (has_expired(row, now)) {
        take.expired.push_back(row.id);
        return true;
      }
      const std::int64_t id = row.id;
      if (!batch.take(OutgoingMessage{std::move(row.from_id), std::move(row.body)})) {
        take.left_over = true;
        return false;
      }
      take.printed.push_back(id);
      return true;
    });
  } catch (const ToolError& error) {
    report(std::string(error.what()) + "; its messages stay there, the inbox is delivered");
    // Rows read before the failure could never be marked: printing them would repeat them forever.
    batch.drop_from(first);
    take.spool.reset();
    take.printed.clear();
    take.expired.clear();
    return take;
  }
  if (!stamp.empty() && batch.size() == first && take.expired.empty()) remember_spool_found_empty(perch, stamp);
  return take;
}

// Reads the inbox's message files into the batch while they fit; the files taken, and whether
// files were left for a later run.
std::vector<std::filesystem::path> take_inbox_files(const std::filesystem::path& perch, OutputBatch& batch,
                                                    bool& left_over) {
  std::vector<std::filesystem::path> taken;
  for (const auto& file : inbox_message_files(perch / inbox_directory_name)) {
    auto message = read_inbox_message(file);
    if (!message) continue;
    if (!batch.take(OutgoingMessage{std::move(message->from_id), std::move(message->body)})) {
      left_over = true;
      break;
    }
    taken.push_back(file);
  }
  return taken;
}

// Marks what was printed in one short write transaction and clears `.has-messages` when nothing is
// left; a deliver waiting for the lock sets it again after us, so a wake-up is never lost. When the
// commit fails (a full disk), the printed rows stay pending and will be shown again: never losing a
// message comes before never repeating one.
void mark_spool_rows(const std::filesystem::path& perch, SpoolTake& take, const std::vector<OutgoingMessage>& printed,
                     bool inbox_left_over) {
  Spool& spool = *take.spool;
  try {
    WriteTransaction transaction(spool);
    // Rows that arrived after our read, or that did not fit, keep the wake-up.
    const bool pending = take.left_over || inbox_left_over || spool.has_pending_after(take.last_read_id);
    for (const std::int64_t id : take.expired) spool.set_state(id, DeliveryState::Expired);
    if (!fault_is("check-leaves-row-pending")) {
      for (const std::int64_t id : take.printed) spool.set_state(id, DeliveryState::Delivered);
    }
    if (fault_is("check-requeues-copy")) {
      for (std::size_t i = 0; i < take.printed.size(); ++i) {
        spool.insert(printed[i].from_id, printed[i].body, unix_seconds());
      }
    }
    if (!pending && !fault_is("check-leaves-has-messages")) {
      remove_reporting(perch / has_messages_sentinel, "the agent will be woken once more for nothing");
    }
    if (fault_is("check-final-commit-fails")) fail("spool: COMMIT: database or disk is full (injected)");
    transaction.commit();
  } catch (const ToolError& error) {
    report(std::string(error.what()) + "; the " + std::to_string(take.printed.size()) +
           " messages printed from the spool stay pending and will be shown again");
    try {
      create_marker_file(perch / has_messages_sentinel);
    } catch (const ToolError& marker_error) {
      report(marker_error.what());
    }
  }
}

// The drain: (1) under the agent's drain lock, read what is pending up to the output cap, holding
// no spool lock; (2) write and flush the output, still holding no spool lock, so a slow host holds
// up no sender; (3) remove the printed inbox files and mark the printed rows in one short write
// transaction. Only one run of an agent drains at a time, so nothing is printed twice; a run that
// dies before (3) leaves every message pending and the lock free, so nothing is lost.
void drain_messages(const std::filesystem::path& perch, const std::string& event_name) {
  const auto lock = wait_for_drain_lock(perch);
  if (!lock) return;

  OutputBatch batch;
  SpoolTake spool_take = take_spool_rows(perch, batch);
  bool inbox_left_over = false;
  const auto inbox_files = take_inbox_files(perch, batch, inbox_left_over);

  if (batch.messages().empty() && !fault_stray_output().empty()) write_standard_output(fault_stray_output());
  if (!batch.messages().empty() && !write_standard_output(hook_output(event_name, batch.messages()))) {
    fail("cannot write the hook output; every message stays pending");
  }
  for (const auto& file : inbox_files) remove_reporting(file, "it will be delivered again");
  if (!spool_take.spool) return;
  const bool nothing_to_mark =
      spool_take.printed.empty() && spool_take.expired.empty() && !entry_exists(perch / has_messages_sentinel);
  if (!nothing_to_mark) mark_spool_rows(perch, spool_take, batch.messages(), inbox_left_over);
}

}  // namespace

ExitCode run_hook_check(const std::vector<std::string>& arguments) {
  const auto context = read_hook_context(arguments, "hook-check");
  if (!context) return ExitCode::Ok;
  const auto& [payload, perch] = *context;

  // The agent is busy again. A damaged sentinel must not keep its messages from it.
  if (!fault_is("check-keeps-idle-ready")) {
    remove_reporting(perch / idle_ready_sentinel, "the agent still looks idle");
  }
  if (fault_is("check-creates-idle-ready")) create_marker_file(perch / idle_ready_sentinel);
  drain_messages(perch, payload.hook_event_name.value_or(default_event_name));
  return ExitCode::Ok;
}

}  // namespace zel
