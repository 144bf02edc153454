// Windows has no fork: a test that needs a second process running beside
// it starts this same program again to run one named job. The job runs
// while the program's statics are set up, before main, so it works in a
// GoogleTest program and in a plain one alike, and needs no test filter.
#pragma once

#ifdef _WIN32

#include "../child_start_retry.hpp"

#include <windows.h>

#include <string>
#include <vector>

namespace nbio_test {

using JobFunction = int (*)(const std::vector<std::string> &args);

namespace job_detail {

// Arguments travel as hex digits of their bytes, so no quoting rule of the
// command line can change them.
inline std::wstring encode(const std::string &s) {
  static const wchar_t digits[] = L"0123456789abcdef";
  std::wstring out = L"x";
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string decode(const std::wstring &s) {
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); i += 2)
    out += static_cast<char>(std::stoi(std::wstring(s, i, 2), nullptr, 16));
  return out;
}

// The words after the program's quoted path.
inline std::vector<std::wstring> words_after_program(const std::wstring &line) {
  std::vector<std::wstring> words;
  const size_t close = line.size() > 1 && line[0] == L'"' ? line.find(L'"', 1) : std::wstring::npos;
  if (close == std::wstring::npos) return words;
  std::wstring word;
  for (size_t i = close + 1; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == L' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += line[i];
    }
  }
  return words;
}

}  // namespace job_detail

// Declared at namespace scope in the file that has the job: when this
// process was started for `name`, runs `job` and exits with its result.
struct JobEntry {
  JobEntry(const char *name, JobFunction job) {
    const std::vector<std::wstring> words = job_detail::words_after_program(GetCommandLineW());
    if (words.size() < 2 || words[0] != L"--nbio-job" || job_detail::decode(words[1]) != name) return;
    std::vector<std::string> args;
    for (size_t i = 2; i < words.size(); ++i) args.push_back(job_detail::decode(words[i]));
    ExitProcess(static_cast<UINT>(job(args)));
  }
};

// Starts this program for job `name` with `args`, passing it this
// process's inheritable handles when `inherit_handles`, and tries again
// while the start fails with start_error_internal; the process handle (the
// caller closes it), or null with GetLastError set. `*outcome`, when
// given, says how many tries it took and what the last one gave.
inline HANDLE start_job(const std::string &name, const std::vector<std::string> &args, bool inherit_handles = false,
                        StartOutcome *outcome = nullptr) {
  wchar_t exe[MAX_PATH * 4];
  const DWORD len = GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
  if (len == 0 || len >= std::size(exe)) return nullptr;
  std::wstring line = L"\"" + std::wstring(exe, len) + L"\" --nbio-job " + job_detail::encode(name);
  for (const std::string &arg : args) line += L" " + job_detail::encode(arg);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  HANDLE process = nullptr;
  const StartOutcome started = start_retrying([&]() -> unsigned long {
    // CreateProcessW may write into the line it is given.
    std::wstring this_try = line;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exe, this_try.data(), nullptr, nullptr, inherit_handles, 0, nullptr, nullptr, &startup, &info))
      return GetLastError();
    CloseHandle(info.hThread);
    process = info.hProcess;
    return 0;
  });
  if (outcome) *outcome = started;
  SetLastError(started.error);
  return process;
}

// Waits for a started job; its exit code, or -1 if it did not end within
// `ms` milliseconds (it is then killed).
inline int wait_for_job(HANDLE process, DWORD ms = 60000) {
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) {
    TerminateProcess(process, static_cast<UINT>(-1));
    WaitForSingleObject(process, INFINITE);
  } else {
    GetExitCodeProcess(process, &code);
  }
  CloseHandle(process);
  return static_cast<int>(code);
}

// Two named events between a test and a job it starts: the job says it is
// ready, then waits until the test says go. The job gets the names as two
// of its arguments.
class Handoff {
 public:
  explicit Handoff(const std::string &tag)
      : ready_name_("Local\\nbio-" + tag + "-ready-" + std::to_string(GetCurrentProcessId())),
        go_name_("Local\\nbio-" + tag + "-go-" + std::to_string(GetCurrentProcessId())),
        ready_(CreateEventA(nullptr, TRUE, FALSE, ready_name_.c_str())),
        go_(CreateEventA(nullptr, TRUE, FALSE, go_name_.c_str())) {}
  Handoff(const Handoff &) = delete;
  Handoff &operator=(const Handoff &) = delete;
  ~Handoff() {
    if (ready_) CloseHandle(ready_);
    if (go_) CloseHandle(go_);
  }
  bool made() const { return ready_ && go_; }
  const std::string &ready_name() const { return ready_name_; }
  const std::string &go_name() const { return go_name_; }
  // True once the job is ready; false when it ended first or took a minute.
  bool wait_ready(HANDLE job) const {
    HANDLE ready_or_ended[] = {ready_, job};
    return WaitForMultipleObjects(2, ready_or_ended, FALSE, 60000) == WAIT_OBJECT_0;
  }
  void go() const { SetEvent(go_); }

 private:
  std::string ready_name_, go_name_;
  HANDLE ready_, go_;
};

// The job's side of a Handoff: says it is ready, then waits for the go;
// false when the events cannot be opened or no go came within a minute.
inline bool ready_then_wait(const std::string &ready_name, const std::string &go_name) {
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready_name.c_str());
  HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, go_name.c_str());
  const bool went = ready && go && SetEvent(ready) && WaitForSingleObject(go, 60000) == WAIT_OBJECT_0;
  if (ready) CloseHandle(ready);
  if (go) CloseHandle(go);
  return went;
}

}  // namespace nbio_test

#endif
