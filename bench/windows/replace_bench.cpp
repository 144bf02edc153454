// replace_bench [DIR] [ROUNDS]: the two calls that can replace a file in one
// step on Windows, side by side. For a 1 MiB and a 64 MiB target it
// alternates MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
// and ReplaceFileW, each on a replacement already written and flushed with
// FlushFileBuffers, and prints the median time of each call and their ratio.
// Then it shows what each call does to the old file's attributes, creation
// time and explicit ACL, to a read-only target, and to a target another
// handle holds open. DIR (default: the current folder) gets a scratch folder
// that is removed at the end.
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// One contender. `replace` takes the target first whatever order the system call wants, and
// returns FALSE with the reason left in GetLastError.
struct Call {
  const char *name;
  BOOL (*replace)(const std::wstring &target, const std::wstring &replacement);
};

// MoveFileExW takes the source first, hence the swapped arguments. With MOVEFILE_WRITE_THROUGH it
// returns only once the move is on disk, so that wait is part of the measured time.
BOOL move_replace(const std::wstring &target, const std::wstring &replacement) {
  return MoveFileExW(replacement.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// The null third argument means no backup of the old file is kept. REPLACEFILE_IGNORE_MERGE_ERRORS
// lets the call succeed even when the old file's attributes or ACL cannot be carried over.
BOOL replace_file(const std::wstring &target, const std::wstring &replacement) {
  return ReplaceFileW(target.c_str(), replacement.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                      nullptr);
}

// The order matters: time_calls indexes its timings by position here and prints slot 0 as
// MoveFileExW and slot 1 as ReplaceFileW.
const Call calls[] = {{"MoveFileExW", move_replace}, {"ReplaceFileW", replace_file}};

// Reads GetLastError itself, so call it straight after the failing call. It exits at once, leaving
// the scratch folder and its files behind.
[[noreturn]] void die(const char *what, const std::wstring &path) {
  std::fprintf(stderr, "replace_bench: %s '%ls' failed: error %lu\n", what, path.c_str(), GetLastError());
  std::exit(1);
}

// Writes `data` to a new file at `path` and flushes it to the device.
void write_flushed(const std::wstring &path, const std::vector<char> &data) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) die("CreateFileW", path);
  size_t done = 0;
  while (done < data.size()) {
    // WriteFile counts in a DWORD, so a size_t length is cut into pieces of at most 16 MiB; the 64
    // MiB target takes four when no write comes short.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 24));
    DWORD wrote = 0;
    // A write that succeeds with zero bytes counts as a failure, since the loop would otherwise
    // never advance.
    if (!WriteFile(file, data.data() + done, chunk, &wrote, nullptr) || wrote == 0) die("WriteFile", path);
    done += wrote;
  }
  if (!FlushFileBuffers(file)) die("FlushFileBuffers", path);
  CloseHandle(file);
}

// Gives back an empty vector when the file cannot be opened, just as for an empty file. Sharing
// read, write and delete lets it open a target that show_refusals still holds through another
// handle.
std::vector<char> read_all(const std::wstring &path) {
  std::vector<char> data;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return data;
  char block[65536];
  DWORD got = 0;
  while (ReadFile(file, block, sizeof block, &got, nullptr) && got > 0) data.insert(data.end(), block, block + got);
  CloseHandle(file);
  return data;
}

bool exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 1, 2, 3, 10 gives 2.5. There must be at least one value, which main ensures by refusing fewer
// than one round.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The target is written once and then replaced turn after turn: a successful call uses up the
// replacement file, and its contents become the target the next turn replaces.
void time_calls(const std::wstring &dir, size_t bytes, int rounds) {
  const std::wstring target = dir + L"\\target.bin";
  const std::wstring replacement = dir + L"\\replacement.bin";
  std::vector<char> data(bytes);
  write_flushed(target, data);
  std::vector<double> ms[2];
  for (int round = 0; round < rounds; ++round) {
    // Each round starts with the other call, so neither always runs on a
    // cache the other warmed.
    for (int turn = 0; turn < 2; ++turn) {
      // Round 0 runs calls 0 then 1, round 1 runs 1 then 0, and so on.
      const int which = (round + turn) % 2;
      // Gives each turn other contents than the turn before: round 3, turn 1 fills with 7. The
      // values repeat after 128 rounds.
      std::fill(data.begin(), data.end(), static_cast<char>(round * 2 + turn));
      write_flushed(replacement, data);
      // The clock starts after the replacement is written and flushed, so only the replacing call
      // is timed.
      const auto start = clock_type::now();
      if (!calls[which].replace(target, replacement)) die(calls[which].name, target);
      ms[which].push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
    }
  }
  const double move = median(ms[0]), replace = median(ms[1]);
  std::printf("%3zu MiB target, %d rounds: MoveFileExW median %.3f ms (%.3f..%.3f), ReplaceFileW median %.3f ms "
              "(%.3f..%.3f), ReplaceFileW/MoveFileExW %.2f\n",
              bytes >> 20, rounds, move, *std::min_element(ms[0].begin(), ms[0].end()),
              *std::max_element(ms[0].begin(), ms[0].end()), replace,
              *std::min_element(ms[1].begin(), ms[1].end()), *std::max_element(ms[1].begin(), ms[1].end()),
              move > 0 ? replace / move : 0.0);
  // Only the target is left to delete, as the last successful call took the replacement away.
  DeleteFileW(target.c_str());
}

// An ACL of the old file's own: read and write for its owner alone, not
// inherited from the folder.
bool set_explicit_acl(const std::wstring &path) {
  EXPLICIT_ACCESSW access = {};
  // DELETE is a right of its own that the two generic ones do not include.
  access.grfAccessPermissions = GENERIC_READ | GENERIC_WRITE | DELETE;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  // The trustee field is a pointer to non-const characters, so the name needs a writable array
  // rather than a literal. CURRENT_USER is a name the system resolves to the calling user.
  wchar_t owner[] = L"CURRENT_USER";
  access.Trustee.ptstrName = owner;
  PACL acl = nullptr;
  if (SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) return false;
  std::wstring name = path;
  // The PROTECTED flag is what shuts out the folder's inheritable entries; without it they would
  // be merged in beside the one set here. The path is copied because the parameter is not const.
  const DWORD status = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                             nullptr, nullptr, acl, nullptr);
  // SetEntriesInAclW allocated the list, so it is freed here whether or not setting it worked.
  LocalFree(acl);
  return status == ERROR_SUCCESS;
}

// The file's DACL: how many entries, and whether it is protected from the
// folder's inherited entries (what an explicit ACL set above looks like).
std::string describe_acl(const std::wstring &path) {
  std::wstring name = path;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, &acl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return "GetNamedSecurityInfoW error " + std::to_string(status);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  // A file with no DACL grants everyone access, while a DACL with 0 entries grants nobody any, so
  // the two are told apart.
  std::string text = acl ? std::to_string(acl->AceCount) + " entries" : std::string("no DACL");
  text += (control & SE_DACL_PROTECTED) ? ", protected" : ", inheriting";
  // `acl` points into the descriptor: this one call frees both, and must come after the entry
  // count is read.
  LocalFree(descriptor);
  return text;
}

// Names just the four bits listed, joined by spaces, so hidden, system and archive together give
// "hidden system archive". "normal" means none of the four is set; other bits may be.
std::string describe_attributes(DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES) return "none (no file)";
  std::string text;
  const std::pair<DWORD, const char *> names[] = {{FILE_ATTRIBUTE_READONLY, "read-only"},
                                                  {FILE_ATTRIBUTE_HIDDEN, "hidden"},
                                                  {FILE_ATTRIBUTE_SYSTEM, "system"},
                                                  {FILE_ATTRIBUTE_ARCHIVE, "archive"}};
  for (const auto &[bit, label] : names)
    if (attributes & bit) text += text.empty() ? label : std::string(" ") + label;
  return text.empty() ? "normal" : text;
}

// Gives an all-zero time when the file cannot be queried.
FILETIME creation_time(const std::wstring &path) {
  FILETIME created = {};
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) created = data.ftCreationTime;
  return created;
}

// The old file: hidden, system and archive, created on 1 January 2001, with
// an ACL of its own.
std::string make_marked_target(const std::wstring &target) {
  write_flushed(target, std::vector<char>(4096, 'o'));
  // Setting the times needs only the right to write attributes, not the data.
  HANDLE file = CreateFileW(target.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The fields run year, month, day of week, day: the second 1 is Monday, which the conversion
  // ignores, and the third is the day of the month. The time is UTC.
  SYSTEMTIME day = {2001, 1, 1, 1, 0, 0, 0, 0};
  FILETIME created;
  SystemTimeToFileTime(&day, &created);
  SetFileTime(file, &created, nullptr, nullptr);
  CloseHandle(file);
  // The marks come after the contents: CREATE_ALWAYS with normal attributes, as write_flushed
  // uses, is refused on an existing hidden or system file.
  SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
  return set_explicit_acl(target) ? "set" : "could not be set (error " + std::to_string(GetLastError()) + ")";
}

// Runs each call on a freshly marked target and prints the state before and after, so that the
// result can be matched to the old file or to the replacement.
void show_what_is_kept(const std::wstring &dir) {
  const std::wstring target = dir + L"\\marked.bin";
  const std::wstring replacement = dir + L"\\marked.new";
  for (const Call &call : calls) {
    const std::string acl_set = make_marked_target(target);
    const FILETIME old_created = creation_time(target);
    std::printf("%s, old file: attributes %s, ACL %s (%s)\n", call.name,
                describe_attributes(GetFileAttributesW(target.c_str())).c_str(), describe_acl(target).c_str(),
                acl_set.c_str());
    // The replacement is left unmarked, with its folder's default ACL and a current creation time,
    // so the old file's marks stand out if the result carries them.
    write_flushed(replacement, std::vector<char>(8192, 'n'));
    std::printf("%s, replacement before: attributes %s, ACL %s\n", call.name,
                describe_attributes(GetFileAttributesW(replacement.c_str())).c_str(),
                describe_acl(replacement).c_str());
    if (!call.replace(target, replacement)) {
      std::printf("%s: failed with error %lu\n", call.name, GetLastError());
    } else {
      const FILETIME created = creation_time(target);
      const bool kept = CompareFileTime(&created, &old_created) == 0;
      std::printf("%s, result: attributes %s, ACL %s, creation time %s\n", call.name,
                  describe_attributes(GetFileAttributesW(target.c_str())).c_str(), describe_acl(target).c_str(),
                  kept ? "the old file's" : "the replacement's");
    }
    // Clears the marks before deleting, so that the next call's target is created anew. Deleting
    // the replacement matters only after a failed call and otherwise finds nothing.
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(target.c_str());
    DeleteFileW(replacement.c_str());
  }
}

// What happens to the old file when the call cannot replace it.
void report_refusal(const Call &call, const char *situation, const std::wstring &target,
                    const std::wstring &replacement, const std::vector<char> &old_data) {
  const BOOL done = call.replace(target, replacement);
  // The error has to be saved before read_all and exists make system calls that could overwrite
  // it.
  const DWORD error = done ? 0 : GetLastError();
  const std::vector<char> now = read_all(target);
  // Compares whole contents, so a refusal that still altered the target shows as "changed". Empty
  // contents count as no readable target, which holds because the test files are never empty.
  const char *state = now == old_data ? "the old file whole" : now.empty() ? "no readable target" : "changed";
  std::printf("%s, %s: %s (error %lu), target: %s, replacement %s\n", call.name, situation,
              done ? "replaced" : "refused", error, done && now != old_data ? "the new file" : state,
              exists(replacement) ? "still there" : "gone");
}

// Tries both calls in each situation and prints the outcome; a refusal here is a result to report,
// not a reason to stop.
void show_refusals(const std::wstring &dir) {
  const std::wstring target = dir + L"\\held.bin";
  const std::wstring replacement = dir + L"\\held.new";
  const std::vector<char> old_data(4096, 'o');
  const std::vector<char> new_data(8192, 'n');
  const struct {
    const char *situation;
    DWORD share;  // 0: no other handle; the target is read-only instead
  } cases[] = {{"read-only target", 0},
               {"target held open, sharing read and write", FILE_SHARE_READ | FILE_SHARE_WRITE},
               {"target held open, sharing read, write and delete",
                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}};
  for (const auto &c : cases) {
    for (const Call &call : calls) {
      // Both files are rewritten for each call, since the one before may have replaced the target
      // and used up the replacement.
      write_flushed(target, old_data);
      write_flushed(replacement, new_data);
      HANDLE holder = INVALID_HANDLE_VALUE;
      if (c.share == 0) {
        SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);
      } else {
        // The share mode decides what others may do while this handle is open: without
        // FILE_SHARE_DELETE, nobody else can open the file for deletion or renaming.
        holder = CreateFileW(target.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
        if (holder == INVALID_HANDLE_VALUE) die("CreateFileW (holder)", target);
      }
      report_refusal(call, c.situation, target, replacement, old_data);
      // The holder is closed only after the report, so that it is open during the call, but before
      // the cleanup, which it could block. The read-only bit must go too, as DeleteFileW refuses
      // such files.
      if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
      SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(target.c_str());
      DeleteFileW(replacement.c_str());
    }
  }
}

// With -1 as input length the count includes the ending null: "C:\tmp" gives 7, so the string gets
// 6 characters and the second call writes its null over the string's own. Text that cannot be
// converted gives an empty string.
std::wstring widen(const char *text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length > 0 ? length - 1 : 0), L'\0');
  if (length > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
  return wide;
}

}  // namespace

int main(int argc, char **argv) {
  const std::wstring parent = argc > 1 ? widen(argv[1]) : std::wstring(L".");
  // atoi turns text that is not a number into 0, which the check below answers with the usage
  // line.
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
  if (rounds < 1) {
    std::fputs("usage: replace_bench [DIR] [ROUNDS]\n", stderr);
    return 2;
  }
  // The process id keeps runs going on at the same time in separate folders.
  const std::wstring dir = parent + L"\\nbio-replace-bench-" + std::to_wstring(GetCurrentProcessId());
  if (!CreateDirectoryW(dir.c_str(), nullptr)) die("CreateDirectoryW", dir);
  time_calls(dir, 1 << 20, rounds);
  time_calls(dir, 64 << 20, rounds);
  show_what_is_kept(dir);
  show_refusals(dir);
  // RemoveDirectoryW removes only an empty folder, so each step above has to delete its own files.
  RemoveDirectoryW(dir.c_str());
  return 0;
}
