// Child processes on Windows: CreateProcessW with an explicit handle list, and a thread for each
// pipe, so that the input is fed while standard output and standard error drain.
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/process_limits.h"
#include "platform/termination.h"
#include "platform/windows_text.h"

namespace platform {
namespace {

std::error_code last_error() {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

std::error_code windows_error(DWORD code) {
  return {static_cast<int>(code), std::system_category()};
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) CloseHandle(std::exchange(handle_, nullptr));
  }

 private:
  HANDLE handle_ = nullptr;
};

// One standard stream of a child: the handle the child gets and, for a pipe, the parent's end.
struct StreamEnds {
  Handle child_end;
  Handle parent_end;
  HANDLE unlisted = nullptr;  // our own console handle passed on as it is (see share_own_stream)
  HANDLE for_child() const { return child_end ? child_end.get() : unlisted; }
};

enum class Direction { ToChild, FromChild };

// Both ends start non-inheritable; only the child's end is then made inheritable, and the handle
// list hands it to this child alone. A child spawned at the same moment by another thread never
// receives it, so it cannot hold this child's input open, or its output, past its exit.
std::error_code make_pipe(Direction direction, StreamEnds& ends) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return last_error();
  Handle reader(read_end);
  Handle writer(write_end);
  if (direction == Direction::ToChild) {
    ends.child_end = std::move(reader);
    ends.parent_end = std::move(writer);
  } else {
    ends.child_end = std::move(writer);
    ends.parent_end = std::move(reader);
  }
  if (!SetHandleInformation(ends.child_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return last_error();
  return {};
}

std::error_code open_null_device(StreamEnds& ends) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return last_error();
  ends.child_end = Handle(device);
  return {};
}

// An inheritable duplicate of our own standard handle. A process without that stream passes none
// on. A handle that cannot be duplicated (a console pseudo-handle on old systems) reaches the
// child through the console it shares, so it stays out of the handle list.
void share_own_stream(DWORD which, StreamEnds& ends) {
  HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return;
  HANDLE duplicate = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &duplicate, 0, TRUE,
                      DUPLICATE_SAME_ACCESS)) {
    ends.child_end = Handle(duplicate);
  } else {
    ends.unlisted = own;
  }
}

std::error_code prepare_stream(StreamMode mode, DWORD which, Direction direction, StreamEnds& ends) {
  switch (mode) {
    case StreamMode::Pipe:
      return make_pipe(direction, ends);
    case StreamMode::Null:
      return open_null_device(ends);
    case StreamMode::Inherit:
      share_own_stream(which, ends);
      return {};
  }
  return {};
}

// Quotes one argument so that CommandLineToArgvW and the C runtime give it back unchanged:
// backslashes are literal except before a quote (or the closing quote), where they are doubled.
void append_quoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::pair<std::wstring, std::error_code> build_command_line(const std::wstring& program,
                                                            const std::vector<std::string>& args) {
  // The program word follows other rules (no escapes at all); a Windows path holds no quote.
  std::wstring line = L"\"" + program + L"\"";
  for (const std::string& arg : args) {
    auto wide = widen_utf8(arg);
    if (!wide) return {{}, windows_error(ERROR_NO_UNICODE_TRANSLATION)};
    line += L' ';
    append_quoted(line, *wide);
  }
  return {std::move(line), {}};
}

std::wstring_view variable_name(std::wstring_view entry) {
  // Entries such as "=C:=C:\dir" (per-drive directories) have a name that starts with '='.
  std::size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals == std::wstring_view::npos ? entry.size() : equals);
}

int compare_names(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE);
}

// The inherited environment with the overrides applied. Windows looks names up case-insensitively,
// so an override removes every spelling of its name: a block holding both "Home" and "HOME" would
// leave it to chance which one the child reads.
std::pair<std::vector<wchar_t>, std::error_code> build_environment_block(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::wstring> entries;
  if (LPWCH inherited = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = inherited; *entry != L'\0'; entry += wcslen(entry) + 1)
      entries.emplace_back(entry);
    FreeEnvironmentStringsW(inherited);
  }
  for (const auto& [name, value] : overrides) {
    auto wide_name = widen_utf8(name);
    auto wide_value = widen_utf8(value);
    if (!wide_name || !wide_value) return {{}, windows_error(ERROR_NO_UNICODE_TRANSLATION)};
    if (wide_name->empty() || wide_name->find(L'=') != std::wstring::npos ||
        wide_name->find(L'\0') != std::wstring::npos || wide_value->find(L'\0') != std::wstring::npos)
      return {{}, windows_error(ERROR_INVALID_PARAMETER)};
    std::erase_if(entries, [&](const std::wstring& entry) {
      return compare_names(variable_name(entry), *wide_name) == CSTR_EQUAL;
    });
    entries.push_back(*wide_name + L'=' + *wide_value);
  }
  // CreateProcess expects the block sorted by name, case-insensitively.
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return compare_names(variable_name(a), variable_name(b)) == CSTR_LESS_THAN;
  });
  std::vector<wchar_t> block;
  for (const std::wstring& entry : entries) {
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return {std::move(block), {}};
}

class HandleListAttribute {
 public:
  HandleListAttribute() = default;
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;
  ~HandleListAttribute() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }

  // `handles` must outlive the process creation that uses this list.
  std::error_code init(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr))
      return last_error();
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Reads a pipe to its end, then closes it. The writer's close shows as ERROR_BROKEN_PIPE: the
// end, not an error. On a real error the pipe closes too, so that a child still writing to it
// sees the break instead of blocking for good on a pipe nobody reads.
std::error_code read_to_end(Handle& pipe, std::string& into, StreamExcess& excess, const WaitLimits& limits) {
  std::vector<char> buffer(65536);  // on the heap: this may run on the smallest stack
  std::error_code error;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      DWORD code = GetLastError();
      if (code != ERROR_BROKEN_PIPE) error = windows_error(code);
      break;
    }
    if (got == 0) break;
    detail::keep_bounded(into, excess, buffer.data(), got, limits);
  }
  pipe.reset();
  return error;
}

// Writes all of `bytes` to a pipe, then closes it so that the child sees the end of its input.
std::error_code write_then_close(Handle& pipe, std::string_view bytes) {
  std::error_code error;
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(pipe.get(), bytes.data(), chunk, &written, nullptr)) {
      error = last_error();
      break;
    }
    bytes.remove_prefix(written);
  }
  pipe.reset();
  return error;
}

DWORD wait_milliseconds(const WaitLimits& limits) {
  auto wait = detail::time_to_next_look(limits);
  if (!wait) return INFINITE;
  return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(wait->count(), INFINITE - 1));
}

// Ends every process of the job and waits (a bounded while) until none is left.
void end_job(HANDLE job) {
  TerminateJobObject(job, 1);
  for (int waited = 0; waited < 5000; waited += 5) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr) ||
        accounting.ActiveProcesses == 0) {
      return;
    }
    Sleep(5);
  }
}

// The processes of the job still running.
std::size_t running_in_job(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr)) {
    return 0;
  }
  return accounting.ActiveProcesses;
}

// Waits for the process to end, looking at the limits between waits, and terminates it (with its
// job) once one is reached while it still runs: one that ended before the limit was looked at (this
// process may have been suspended past the deadline) is judged by its exit. The handle keeps the
// process object alive, so it cannot name another process.
std::error_code wait_for_exit(HANDLE process, HANDLE job, const WaitLimits& limits, KillReason& killed) {
  for (;;) {
    switch (WaitForSingleObject(process, 0)) {
      case WAIT_OBJECT_0:
        killed = KillReason::None;
        return {};
      case WAIT_TIMEOUT:
        break;
      default:
        return last_error();
    }
    killed = detail::limit_reached(limits);
    if (killed != KillReason::None) {
      if (job != nullptr) {
        end_job(job);
      } else {
        TerminateProcess(process, 1);
      }
      if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED) return last_error();
      return {};
    }
    switch (WaitForSingleObject(process, wait_milliseconds(limits))) {
      case WAIT_OBJECT_0:
        return {};
      case WAIT_TIMEOUT:
        continue;
      default:
        return last_error();
    }
  }
}

// Counts the pipe threads that have finished, so that the wait can give them a grace period.
class Finished {
 public:
  void one_more() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for(int count, std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, grace, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// A job that ends its processes when its last handle closes, so that no tool outlives us either.
std::error_code create_job(Handle& job) {
  job = Handle(CreateJobObjectW(nullptr, nullptr));
  if (!job) return last_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return last_error();
  }
  return {};
}

}  // namespace

struct Child::State {
  Handle process;
  Handle job;  // for a child of its own group
  std::unique_ptr<TerminationCleanup> job_cleanup;
  Handle stdin_writer;
  Handle stdout_reader;
  Handle stderr_reader;
};

Child::Child(std::unique_ptr<State> state) : state_(state.release()) {}
void Child::StateDeleter::operator()(State* state) const { delete state; }

std::pair<std::optional<Child>, std::error_code> Child::spawn(const Command& command) {
  const std::wstring program = command.program.wstring();
  auto [command_line, line_error] = build_command_line(program, command.args);
  if (line_error) return {std::nullopt, line_error};

  std::vector<wchar_t> environment;
  if (!command.env.empty()) {
    auto [block, env_error] = build_environment_block(command.env);
    if (env_error) return {std::nullopt, env_error};
    environment = std::move(block);
  }

  StreamEnds in, out, err;
  if (auto e = prepare_stream(command.stdin_mode, STD_INPUT_HANDLE, Direction::ToChild, in))
    return {std::nullopt, e};
  if (auto e = prepare_stream(command.stdout_mode, STD_OUTPUT_HANDLE, Direction::FromChild, out))
    return {std::nullopt, e};
  if (auto e = prepare_stream(command.stderr_mode, STD_ERROR_HANDLE, Direction::FromChild, err))
    return {std::nullopt, e};

  std::vector<HANDLE> inherited;
  for (const StreamEnds* ends : {&in, &out, &err}) {
    HANDLE h = ends->child_end.get();
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end())
      inherited.push_back(h);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.for_child();
  startup.StartupInfo.hStdOutput = out.for_child();
  startup.StartupInfo.hStdError = err.for_child();

  HandleListAttribute handle_list;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (!inherited.empty()) {
    if (auto e = handle_list.init(inherited)) return {std::nullopt, e};
    startup.lpAttributeList = handle_list.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  std::vector<wchar_t> line_buffer(command_line.begin(), command_line.end());  // CreateProcessW may write to it
  line_buffer.push_back(L'\0');
  auto state = std::make_unique<State>();
  if (command.own_group) {
    if (auto job_error = create_job(state->job)) return {std::nullopt, job_error};
    // Started suspended, so that nothing it starts can run before it is in the job.
    flags |= CREATE_SUSPENDED;
  }
  PROCESS_INFORMATION info{};
  std::error_code start_error;
  auto start = [&] {
    if (!CreateProcessW(program.c_str(), line_buffer.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                        flags, environment.empty() ? nullptr : environment.data(), nullptr, &startup.StartupInfo,
                        &info)) {
      start_error = last_error();
      return;
    }
    state->process = Handle(info.hProcess);
    if (state->job && !AssignProcessToJobObject(state->job.get(), info.hProcess)) {
      start_error = last_error();
      TerminateProcess(info.hProcess, 1);
      WaitForSingleObject(info.hProcess, INFINITE);
    }
  };
  if (state->job) {
    // Started, put in its job and registered in one step: a console event at any moment either
    // finds the job registered or keeps the child from starting (a suspended child outside its
    // job would never end).
    HANDLE job = state->job.get();
    state->job_cleanup = std::make_unique<TerminationCleanup>(CleanupStage::EndProcesses,
                                                              [job] { TerminateJobObject(job, 1); }, start);
  } else {
    start();
  }
  Handle thread(info.hThread);
  if (start_error) return {std::nullopt, start_error};
  if (state->job) ResumeThread(thread.get());
  state->stdin_writer = std::move(in.parent_end);
  state->stdout_reader = std::move(out.parent_end);
  state->stderr_reader = std::move(err.parent_end);
  // The child's ends close as `in`, `out` and `err` go, so the readers see the child's exit as EOF.
  return {std::optional<Child>(Child(std::move(state))), std::error_code()};
}

bool Child::has_stdin() const { return state_ && static_cast<bool>(state_->stdin_writer); }

std::uint64_t Child::id() const { return state_ ? GetProcessId(state_->process.get()) : 0; }

std::pair<ChildOutput, std::error_code> Child::wait_with_output(std::string_view input, const WaitLimits& limits) {
  ChildOutput output;
  if (!state_ || waited_) return {std::move(output), windows_error(ERROR_INVALID_HANDLE)};
  if (!input.empty() && !state_->stdin_writer) output.input_error = std::make_error_code(std::errc::bad_file_descriptor);
  if (input.empty()) state_->stdin_writer.reset();

  // Anonymous pipes have no overlapped I/O: each pipe gets a thread of its own, so that no pipe
  // can fill up and stall the child while this thread waits for its exit.
  std::error_code stdout_error, stderr_error;
  std::thread writer, stdout_reader, stderr_reader;
  Finished readers_done;
  int readers = 0;
  if (state_->stdin_writer) {
    writer = std::thread([&] { output.input_error = write_then_close(state_->stdin_writer, input); });
  }
  if (state_->stdout_reader) {
    ++readers;
    stdout_reader = std::thread([&] {
      stdout_error = read_to_end(state_->stdout_reader, output.stdout_bytes, output.stdout_excess, limits);
      readers_done.one_more();
    });
  }
  if (state_->stderr_reader) {
    ++readers;
    stderr_reader = std::thread([&] {
      stderr_error = read_to_end(state_->stderr_reader, output.stderr_bytes, output.stderr_excess, limits);
      readers_done.one_more();
    });
  }
  HANDLE job = state_->job.get();
  std::error_code wait_error = wait_for_exit(state_->process.get(), job, limits, output.killed);
  if (job != nullptr) {
    // A process the child started may hold its output: past the grace the job is ended, which
    // breaks the pipes and lets the readers finish.
    if (!wait_error && output.killed == KillReason::None && limits.output_grace &&
        !readers_done.wait_for(readers, *limits.output_grace)) {
      output.output_held = true;
    }
    const std::size_t running = running_in_job(job);
    if (running > 0 || output.output_held) end_job(job);
    if (output.killed == KillReason::None && !output.output_held) output.left_running = running;
    state_->job_cleanup.reset();
  }
  // With the child (and its job) gone its pipe ends are closed: the threads see the break and end.
  for (std::thread* thread : {&writer, &stdout_reader, &stderr_reader}) {
    if (thread->joinable()) thread->join();
  }

  DWORD code = 0;
  if (!wait_error && !GetExitCodeProcess(state_->process.get(), &code)) wait_error = last_error();
  waited_ = true;
  if (wait_error) return {std::move(output), wait_error};
  // Every Windows exit status carries a code: all 32 bits, read as signed. A killed child's code
  // is ours, not its own.
  if (output.killed == KillReason::None) output.exit_code = static_cast<std::int32_t>(code);
  if (stdout_error) return {std::move(output), stdout_error};
  return {std::move(output), stderr_error};
}

std::uint64_t current_process_id() { return GetCurrentProcessId(); }

// Windows has no broken-pipe signal: a write to a closed pipe already fails with an error.
void ignore_broken_pipe_signal() {}

// Windows tells no parent about a child's exit by a signal: a process handle always waits.
void restore_default_child_signal() {}

}  // namespace platform
