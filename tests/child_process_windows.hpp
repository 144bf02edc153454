// The child runner on Windows, which has no fork: a child is this program
// started again. A GoogleTest program runs only the current test in it
// (support.cpp names the test as each one starts), any other program its
// whole command line. The child repeats the run up to the call of
// run_in_child it is for and runs that call's body with standard output on
// the parent's pipe; the calls before it return what the parent got from
// them, so a run that is the same each time takes the parent's path there.
#pragma once

#include "child_process.hpp"
#include "child_start_retry.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nbio_test {

namespace child_detail {

// Tells a child which pipe takes its output and what the earlier calls of
// run_in_child gave the parent: "PIPE;EXITED,CODE,HEX-OUT;...".
constexpr const wchar_t *role_variable = L"NBIO_TEST_CHILD";

// A child whose run ended without reaching its call exits with this: the
// test did not take the same path in the child as in the parent.
constexpr int call_not_reached = 125;

inline std::wstring widen(const std::string &utf8) {
  if (utf8.empty()) return {};
  const int len = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(len > 0 ? len : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), len);
  return wide;
}

// The parent's side: the test whose calls are counted and what they gave.
struct Parent {
  std::string test_filter;
  std::vector<ChildResult> earlier;
};

inline Parent &parent() {
  static Parent state;
  return state;
}

// The child's side, read from the environment at start.
struct Child {
  bool active = false;
  HANDLE out = nullptr;
  std::vector<ChildResult> earlier;
  size_t calls = 0;
};

inline std::string encode(const ChildResult &r) {
  static const char digits[] = "0123456789abcdef";
  std::string text = std::to_string(r.exited) + "," + std::to_string(r.exit_code) + ",";
  for (unsigned char c : r.out) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

inline ChildResult decode(const std::string &text) {
  ChildResult r;
  const size_t first = text.find(','), second = text.find(',', first + 1);
  r.exited = text.substr(0, first) == "1";
  r.exit_code = std::atoi(text.substr(first + 1, second - first - 1).c_str());
  for (size_t i = second + 1; i + 1 < text.size(); i += 2)
    r.out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return r;
}

inline Child read_role() {
  Child role;
  const DWORD len = GetEnvironmentVariableW(role_variable, nullptr, 0);
  if (len == 0) return role;
  std::wstring wide(len, L'\0');
  wide.resize(GetEnvironmentVariableW(role_variable, wide.data(), len));
  // The programs the child starts in turn are parents, not children.
  SetEnvironmentVariableW(role_variable, nullptr);
  std::string text;
  for (wchar_t c : wide) text += static_cast<char>(c);
  size_t at = text.find(';');
  role.out = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(text.substr(0, at))));
  while (at != std::string::npos) {
    const size_t next = text.find(';', at + 1);
    role.earlier.push_back(decode(text.substr(at + 1, next == std::string::npos ? next : next - at - 1)));
    at = next;
  }
  role.active = true;
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  std::atexit([] { std::_Exit(call_not_reached); });
  return role;
}

inline Child &child() {
  static Child role = read_role();
  return role;
}

// Read before main, so that a child whose run ends before its call says so.
inline const bool role_read_at_start = (child(), true);

[[noreturn]] inline void run_here(Child &role, const std::function<void()> &body) {
  role.active = false;
  std::fflush(stdout);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(role.out), _O_WRONLY | _O_BINARY);
  if (fd < 0 || _dup2(fd, _fileno(stdout)) != 0) _exit(126);
  _close(fd);
  // The bytes the body prints, unchanged: no "\r" before each "\n".
  _setmode(_fileno(stdout), _O_BINARY);
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
  body();
  std::fflush(stdout);
  _exit(0);
}

// One argument as the C runtime splits a command line back into argv.
inline std::wstring quoted(const std::wstring &arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring text = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    text += c;
  }
  text.append(2 * backslashes, L'\\');
  return text + L"\"";
}

inline HANDLE inheritable_null() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     OPEN_EXISTING, 0, nullptr);
}

// This process's standard error, for the child to inherit; NUL when there
// is none.
inline HANDLE inheritable_stderr() {
  HANDLE copy = nullptr;
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err && err != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return copy;
  return inheritable_null();
}

inline void read_all(HANDLE from, std::string *to) {
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(from, chunk, sizeof chunk, &got, nullptr) && got > 0) to->append(chunk, got);
}

// A pipe whose write end a child inherits.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  bool open() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &inherit, 0)) return false;
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    return true;
  }
};

struct Launch {
  std::wstring application;
  std::wstring command_line;
  std::wstring cwd;
  HANDLE out;  // the child's standard output
  HANDLE err;  // the child's standard error
};

// Starts the child with every inheritable handle, the two pipes' write ends
// among them (trying again while the start fails with
// start_error_internal), closes those ends here, reads the pipes to their
// end and waits. A child that never started says why on standard error.
inline ChildResult launch(Launch how, Pipe captured, Pipe *errors = nullptr, std::string *err_text = nullptr) {
  ChildResult result;
  const HANDLE in = inheritable_null();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = how.out;
  startup.hStdError = how.err;
  PROCESS_INFORMATION process{};
  bool started = false;
  const StartOutcome outcome = start_retrying([&]() -> unsigned long {
    // CreateProcessW may write into the line it is given.
    std::wstring this_try = how.command_line;
    started = CreateProcessW(how.application.c_str(), this_try.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             how.cwd.empty() ? nullptr : how.cwd.c_str(), &startup, &process);
    return started ? 0 : GetLastError();
  });
  if (!started)
    std::fprintf(stderr, "CreateProcessW of '%ls' failed with error %lu at try %d\n", how.application.c_str(),
                 outcome.error, outcome.tries);
  CloseHandle(in);
  CloseHandle(captured.write);
  if (errors) CloseHandle(errors->write);
  if (started) {
    std::thread drain_errors;
    if (errors) drain_errors = std::thread(read_all, errors->read, err_text);
    read_all(captured.read, &result.out);
    if (drain_errors.joinable()) drain_errors.join();
    DWORD code = 0;
    WaitForSingleObject(process.hProcess, INFINITE);
    if (GetExitCodeProcess(process.hProcess, &code)) {
      result.exited = true;
      result.exit_code = static_cast<int>(code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(captured.read);
  if (errors) CloseHandle(errors->read);
  return result;
}

inline std::wstring this_program() {
  std::wstring name(32768, L'\0');
  name.resize(GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
  return name;
}

}  // namespace child_detail

// Starts counting the calls of run_in_child anew for the test `filter`
// names (a --gtest_filter pattern).
inline void child_runs_restart(const std::string &filter) {
  child_detail::parent() = {filter, {}};
}

// Runs `body` in a child with standard output captured; the child exits 0
// when `body` returns. The child runs the test from its start again, set-up
// included, up to this call.
inline ChildResult run_in_child(const std::function<void()> &body) {
  using namespace child_detail;
  Child &role = child();
  if (role.active) {
    const size_t call = role.calls++;
    if (call < role.earlier.size()) return role.earlier[call];
    run_here(role, body);
  }
  Parent &state = parent();
  Pipe captured;
  if (!captured.open()) return {};
  std::string text = std::to_string(reinterpret_cast<uintptr_t>(captured.write));
  for (const ChildResult &r : state.earlier) text += ";" + encode(r);
  SetEnvironmentVariableW(role_variable, widen(text).c_str());
  const std::wstring program = this_program();
  const HANDLE err = inheritable_stderr();
  // Its own chatter goes to standard error: in brief, GoogleTest says
  // nothing unless something fails.
  Launch how{program,
             state.test_filter.empty() ? std::wstring(GetCommandLineW())
                                       : quoted(program) + L" --gtest_brief=1 --gtest_filter=" +
                                             widen(state.test_filter),
             L"", err, err};
  std::fflush(stdout);
  std::fflush(stderr);
  ChildResult result = launch(how, captured);
  CloseHandle(err);
  SetEnvironmentVariableW(role_variable, nullptr);
  if (result.exit_code == call_not_reached)
    std::fprintf(stderr, "child for run_in_child call %zu of %s ended without reaching it: the run differed\n",
                 state.earlier.size() + 1, state.test_filter.c_str());
  state.earlier.push_back(result);
  return result;
}

// Runs `args[0]` with the other arguments in `cwd` (this process's own
// directory when empty) with standard output captured, and standard error
// into `err` when given.
inline ChildResult run_program(const std::vector<std::string> &args, const std::string &cwd,
                               std::string *err = nullptr) {
  using namespace child_detail;
  Pipe captured, errors;
  if (!captured.open()) return {};
  if (err && !errors.open()) {
    CloseHandle(captured.read);
    CloseHandle(captured.write);
    return {};
  }
  std::wstring command_line;
  for (const std::string &arg : args) command_line += (command_line.empty() ? L"" : L" ") + quoted(widen(arg));
  const HANDLE own_err = err ? nullptr : inheritable_stderr();
  Launch how{widen(args.at(0)), command_line, widen(cwd), captured.write, err ? errors.write : own_err};
  std::fflush(stdout);
  std::fflush(stderr);
  ChildResult result = err ? launch(how, captured, &errors, err) : launch(how, captured);
  if (own_err) CloseHandle(own_err);
  return result;
}

// Runs `program` in `cwd` with standard output captured.
inline ChildResult run_program(const std::string &program, const std::string &cwd) {
  return run_program(std::vector<std::string>{program}, cwd);
}

}  // namespace nbio_test
