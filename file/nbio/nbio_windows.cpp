// SPDX-License-Identifier: MIT
// The operating system's part on Windows: opening and measuring files, and
// the temporary file and the commit calls of a mode-6 save. Paths arrive as
// UTF-8 and go to the wide calls, so every name the file system can hold
// works; errors leave as the errno values the POSIX part gives.

#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0601
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include "nbio_os.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

using nbio_detail::commit_call;

namespace {

// Windows errors and the errno each one leaves as; any other is EIO. A
// directory and a target held open are told apart from a plain refusal by
// looking again (open_errno, rename_errno). EINVAL is the caller's bad mode
// or flags; of the Windows errors only a name Windows refuses (`<`, `|`,
// ...) gives it, as the C runtime's _wopen does. A call the device or file
// system does not take (ERROR_INVALID_FUNCTION, ERROR_INVALID_PARAMETER for
// a fixed request nbio always makes) is ENOTSUP, and a pipe whose every
// instance is taken is still a pipe: ESPIPE, as for a free one.
struct error_row {
  DWORD error;
  int errno_value;
};
const error_row error_table[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},        {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},         {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},          {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},         {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_LOCK_VIOLATION, EBUSY},         {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},        {ERROR_INVALID_NAME, EINVAL},
    {ERROR_INVALID_PARAMETER, ENOTSUP},    {ERROR_INVALID_FUNCTION, ENOTSUP},
    {ERROR_PIPE_BUSY, ESPIPE},
    {ERROR_DIRECTORY, ENOTDIR},            {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_NO_UNICODE_TRANSLATION, EILSEQ}, {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},      {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},           {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},   {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_INVALID_HANDLE, EBADF},         {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
    {ERROR_NOT_SUPPORTED, ENOTSUP},
};

int errno_of(DWORD error) {
  for (const error_row &row : error_table)
    if (row.error == error) return row.errno_value;
  return EIO;
}

int last_errno() { return errno_of(GetLastError()); }

constexpr size_t max_component = 255;  // UTF-16 units of one name
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The longest path the wide calls take, with the "\\?\" prefix.
constexpr int max_wide_path = 32767;
// Paths from this length on need the "\\?\" prefix unless the process has
// opted in to long paths (the limit is MAX_PATH less room for an 8.3 name,
// which directory calls reserve).
constexpr size_t long_path_from = MAX_PATH - 12;

wchar_t *allocate_wide(size_t units) { return static_cast<wchar_t *>(std::malloc(units * sizeof(wchar_t))); }

// A path as the wide calls take it. Freed with the object; no exceptions
// can pass, so the destructor always runs.
struct wide_path {
  wchar_t *text = nullptr;
  wide_path() = default;
  wide_path(const wide_path &) = delete;
  wide_path &operator=(const wide_path &) = delete;
  ~wide_path() { std::free(text); }

  // Converts UTF-8; false with errno set (EILSEQ for bytes that are not
  // UTF-8). A long path is made absolute and given the "\\?\" prefix.
  bool assign(const char *utf8) {
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (units <= 0) {
      errno = GetLastError() == ERROR_NO_UNICODE_TRANSLATION ? EILSEQ : EINVAL;
      return false;
    }
    if (units > max_wide_path) {
      errno = ENAMETOOLONG;
      return false;
    }
    if (!(text = allocate_wide(static_cast<size_t>(units)))) {
      errno = ENOMEM;
      return false;
    }
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, text, units);
    if (has_long_component()) {
      errno = ENAMETOOLONG;
      return false;
    }
    if (static_cast<size_t>(units) - 1 < long_path_from || std::wcsncmp(text, L"\\\\?\\", 4) == 0) return true;
    return make_absolute();
  }

  // Windows answers a name longer than a component can be with "not found"
  // or "invalid name", as if the name were wrong rather than too long.
  bool has_long_component() const {
    size_t run = 0;
    for (const wchar_t *at = text; *at; ++at) {
      run = *at == L'\\' || *at == L'/' ? 0 : run + 1;
      if (run > max_component) return true;
    }
    return false;
  }

  // Replaces the path by its absolute "\\?\" form: "\\?\C:\..." for a
  // drive path, "\\?\UNC\server\share\..." for a network one.
  bool make_absolute() {
    const DWORD needed = GetFullPathNameW(text, 0, nullptr, nullptr);
    if (needed == 0) {
      errno = last_errno();
      return false;
    }
    wchar_t *full = allocate_wide(needed + 8);
    if (!full) {
      errno = ENOMEM;
      return false;
    }
    const DWORD got = GetFullPathNameW(text, needed, full + 8, nullptr);
    if (got == 0 || got >= needed) {
      std::free(full);
      errno = got == 0 ? last_errno() : EIO;
      return false;
    }
    const wchar_t *body = full + 8;
    const bool unc = body[0] == L'\\' && body[1] == L'\\';
    const wchar_t *prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
    const size_t prefix_len = std::wcslen(prefix);
    // "\\server" keeps one backslash after "\\?\UNC".
    const size_t skip = unc ? 1 : 0;
    std::wmemmove(full + prefix_len, body + skip, got - skip + 1);
    std::wmemcpy(full, prefix, prefix_len);
    std::free(text);
    text = full;
    if (std::wcslen(text) >= static_cast<size_t>(max_wide_path)) {
      errno = ENAMETOOLONG;
      return false;
    }
    return true;
  }
};

bool reads(unsigned mode) { return mode != NBIO_MODE_WRITE && mode != NBIO_MODE_WRITE_WHOLE; }

bool is_directory(const wchar_t *path) {
  const DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool ends_in_separator(const wchar_t *path) {
  const size_t len = std::wcslen(path);
  return len > 0 && (path[len - 1] == L'\\' || path[len - 1] == L'/');
}

// True when something has the name `path` gives before its final
// separators.
bool exists_before_separator(const wchar_t *path) {
  size_t len = std::wcslen(path);
  while (len > 0 && (path[len - 1] == L'\\' || path[len - 1] == L'/')) --len;
  wchar_t *name = allocate_wide(len + 1);
  if (!name) return false;
  std::wmemcpy(name, path, len);
  name[len] = L'\0';
  const bool exists = GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES;
  std::free(name);
  return exists;
}

// A name in the device namespace: GetFullPathNameW puts a console name
// such as CON or CONIN$ there ("\\.\CON") wherever it stands.
bool is_device_name(const wchar_t *path) {
  constexpr DWORD room = 16;  // more than any console name takes
  wchar_t full[room] = {};
  const DWORD got = GetFullPathNameW(path, room, full, nullptr);
  return got > 0 && got < room && std::wcsncmp(full, L"\\\\.\\", 4) == 0;
}

// The errno of a failed CreateFileW, as the POSIX part gives it for the
// same cause. Windows refuses to open a directory as a file with a plain
// "access denied": EISDIR. A console name in a process with no console
// fails as an invalid handle, though no handle was passed: it is no file,
// so ESPIPE. A name ending in a separator is an invalid name to Windows
// unless a directory has it; as on POSIX, creating one is EISDIR, and a
// file before the separator is a path through a file, which Windows calls
// missing (ERROR_PATH_NOT_FOUND) where more follows the separator.
int open_errno(const wchar_t *path, DWORD error, bool creating) {
  if (error == ERROR_ACCESS_DENIED && is_directory(path)) return EISDIR;
  if (error == ERROR_INVALID_HANDLE && is_device_name(path)) return ESPIPE;
  if (error == ERROR_INVALID_NAME && ends_in_separator(path))
    return creating && !exists_before_separator(path) ? EISDIR : ENOENT;
  return errno_of(error);
}

// The C runtime's descriptor of an open file handle; -1 with the handle
// closed and errno set on failure. _open_osfhandle asks GetFileType of the
// handle itself (under Wine, a read of the file's first bytes); the C
// runtime makes no descriptor without it.
int descriptor_of(HANDLE file, int flags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), flags | _O_BINARY);
  if (fd < 0) {
    const int saved = errno != 0 ? errno : EMFILE;
    CloseHandle(file);
    errno = saved;
  }
  return fd;
}

// Wraps a descriptor in a C stream, unbuffered; null with errno set on
// failure, the descriptor still the caller's.
FILE *unbuffered_stream(int fd, const char *mode_string) {
  errno = 0;
  FILE *f = _fdopen(fd, mode_string);
  if (!f) {
    if (errno == 0) errno = ENOMEM;
    return nullptr;
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// As the two above, on failure the handle closed.
FILE *stream_of(HANDLE file, int flags, const char *mode_string) {
  const int fd = descriptor_of(file, flags);
  if (fd < 0) return nullptr;
  FILE *f = unbuffered_stream(fd, mode_string);
  if (!f) {
    const int saved = errno;
    _close(fd);
    errno = saved;
  }
  return f;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }
HANDLE handle_of(FILE *f) { return handle_of(_fileno(f)); }

const char *const mode_strings[] = {"rb", "wb", "r+b", "rb", "wb", "r+b"};

// Under Wine, GetFileType reads the first bytes of every regular file it is
// asked about, to tell one of Wine's device placeholders: a device request
// each time. These two queries read nothing, and a disk file answers both.
// Wine refuses the basic one for a pipe, a FIFO, NUL and any other
// character device (they have no times); on Windows the pipe file system
// and the device and console drivers do not take the tag query. A handle
// that answers both is taken for a disk file, with its attributes.
bool answers_as_disk_file(HANDLE file, DWORD *attributes) {
  FILE_BASIC_INFO basic{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag))
    return false;
  *attributes = basic.FileAttributes;
  return true;
}

// A pipe, a console or a device such as NUL has no length to measure and no
// offset to rewind to: ESPIPE, as the POSIX part refuses a FIFO. Where a
// query fails (a write-only handle on Windows lacks the access it needs, and
// a file system may not take the tag query), GetFileType decides, as before.
int disk_file_or_espipe(HANDLE file) {
  DWORD attributes = 0;
  return answers_as_disk_file(file, &attributes) || GetFileType(file) == FILE_TYPE_DISK ? 0 : ESPIPE;
}

}  // namespace

// The file is shared for reading, writing and deletion, as a POSIX file is:
// another program may read it, write it, rename or remove it while a handle
// holds it. A null SECURITY_ATTRIBUTES makes the handle one no child process
// inherits.
int nbio_os_open_descriptor(const char *filename, unsigned mode, size_t *len, bool *regular, uint64_t *device) {
  static const DWORD access[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE,
                                 GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
  wide_path path;
  if (!path.assign(filename)) return -1;
  const HANDLE file = CreateFileW(path.text, access[mode], share_all, nullptr,
                                  reads(mode) ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    errno = open_errno(path.text, GetLastError(), !reads(mode));
    return -1;
  }
  int error = disk_file_or_espipe(file);
  LARGE_INTEGER size{};
  if (error == 0 && reads(mode) && !GetFileSizeEx(file, &size)) error = last_errno();
  if (error == 0 && static_cast<unsigned long long>(size.QuadPart) > SIZE_MAX) error = EFBIG;
  if (error != 0) {
    CloseHandle(file);
    errno = error;
    return -1;
  }
  *len = static_cast<size_t>(size.QuadPart);
  *regular = true;
  *device = 0;
  const int read_only = mode == NBIO_MODE_READ || mode == NBIO_MODE_READ_WHOLE ? _O_RDONLY : 0;
  return descriptor_of(file, read_only);
}

FILE *nbio_os_stream_of(int fd, unsigned mode) { return unbuffered_stream(fd, mode_strings[mode]); }

void nbio_os_close_descriptor(int fd) { _close(fd); }

// The bytes go straight to the descriptor beneath the unbuffered stream: a
// C runtime may move what an unbuffered fread or fwrite leaves past its last
// whole 4 KiB through its one-character buffer, a system call per byte, and
// a step must stay one call. The descriptor takes a 32-bit count, so a whole-file transfer is cut
// into pieces of 1 GiB.
size_t nbio_os_transfer(FILE *f, bool reading, char *at, size_t amount, int *error) {
  constexpr size_t max_piece = size_t{1} << 30;
  const int fd = _fileno(f);
  size_t moved = 0;
  while (moved < amount) {
    const unsigned piece = static_cast<unsigned>(amount - moved < max_piece ? amount - moved : max_piece);
    errno = 0;
    const int got = reading ? _read(fd, at + moved, piece) : _write(fd, at + moved, piece);
    if (got < 0) {
      *error = errno != 0 ? errno : EIO;
      break;
    }
    moved += static_cast<size_t>(got);
    if (static_cast<unsigned>(got) < piece) {
      *error = reading ? 0 : (errno != 0 ? errno : ENOSPC);
      break;
    }
  }
  return moved;
}

// ---------------------------------------------------------------------------
// A save writes a temporary file beside the target and renames it over the
// target with MoveFileExW, which replaces the old file in one step or fails
// leaving it as it was. ReplaceFileW keeps more of the old file (its ACL,
// creation time, streams), but it works in several steps, and some of its
// failures leave the target moved away while the new file keeps the
// temporary name: a save must never end that way.
//
// A save that dies leaves its temporary file behind, so every open removes
// the ones of its target that no running save holds. Each save holds a
// byte-range lock on its own file, far past any data, for as long as the
// file is open; Windows drops it when the holder dies. Such locks conflict
// between handles, in this process as in another, and are never waited for.
// ---------------------------------------------------------------------------

struct nbio_atomic {
  wchar_t *target;  // the file to replace, absolute, links followed
  wchar_t *temp;    // the temporary file, in the same directory
  size_t dir_len;   // units of the directory part of both, its separator included
  size_t name_len;  // units of the target's name
};

namespace {

constexpr int max_name_attempts = 100;
constexpr size_t max_name = max_component;
constexpr size_t temp_stem_max = max_name - 24;    // room for ".", "." + 16 digits, ".tmp"
constexpr size_t temp_digits = 16;
constexpr DWORD lock_offset_high = 0x7fffffff;     // the lock's offset: 2^63 - 2^32, past any data

const wchar_t *target_name(const nbio_atomic *atomic) { return atomic->target + atomic->dir_len; }

size_t stem_len(const nbio_atomic *atomic) {
  return atomic->name_len < temp_stem_max ? atomic->name_len : temp_stem_max;
}

bool lock_temp(HANDLE file) {
  OVERLAPPED at{};
  at.OffsetHigh = lock_offset_high;
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

bool delete_pending(HANDLE file) {
  FILE_STANDARD_INFO info{};
  return GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) && info.DeletePending;
}

// The absolute path of an open file, links and junctions followed; null
// with errno set.
wchar_t *final_path(HANDLE file) {
  const DWORD needed = GetFinalPathNameByHandleW(file, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (needed == 0) {
    errno = last_errno();
    return nullptr;
  }
  wchar_t *path = allocate_wide(needed);
  if (!path) {
    errno = ENOMEM;
    return nullptr;
  }
  const DWORD got = GetFinalPathNameByHandleW(file, path, needed, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (got == 0 || got >= needed) {
    std::free(path);
    errno = got == 0 ? last_errno() : EIO;
    return nullptr;
  }
  return path;
}

// True when the last component of `path` is a link (a reparse point) or
// cannot be looked at without following one.
bool is_link(const wchar_t *path) {
  const DWORD attributes = GetFileAttributesW(path);
  return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// An existing target must be a regular file this process may write, as
// fopen with "wb" would demand: the replacement honours a read-only file.
// 0, or the errno that refuses it.
int refusal_of(HANDLE file) {
  DWORD attributes = 0;
  if (!answers_as_disk_file(file, &attributes)) {
    // A device such as NUL has no file information to ask for.
    if (GetFileType(file) != FILE_TYPE_DISK) return ESPIPE;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return last_errno();
    attributes = info.dwFileAttributes;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
  if (attributes & FILE_ATTRIBUTE_READONLY) return EACCES;
  return 0;
}

// The target's absolute path: for an existing file the path its links lead
// to, so a link is replaced through the file it points at and stays a link;
// for a name that does not exist yet, that name made absolute.
wchar_t *resolve_target(const char *filename) {
  if (*filename == '\0') {
    errno = ENOENT;
    return nullptr;
  }
  wide_path path;
  if (!path.assign(filename)) return nullptr;
  const HANDLE file = CreateFileW(path.text, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    const int refusal = refusal_of(file);
    wchar_t *resolved = refusal == 0 ? final_path(file) : nullptr;
    CloseHandle(file);
    if (refusal != 0) {
      errno = refusal;
      return nullptr;
    }
    if (resolved) return resolved;
    // Where the system cannot name the file (Wine cannot past MAX_PATH),
    // the path as given names it too, as long as its last component is not
    // a link: the rename would replace the link instead of its file.
    if (errno == ENOMEM || is_link(path.text)) return nullptr;
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    errno = open_errno(path.text, GetLastError(), true);
    return nullptr;
  } else if (GetFileAttributesW(path.text) != INVALID_FILE_ATTRIBUTES) {
    // A link that leads nowhere: its file cannot be named here, and the
    // rename would put a plain file in the link's place.
    errno = ENOENT;
    return nullptr;
  }
  if (std::wcsncmp(path.text, L"\\\\?\\", 4) != 0 && !path.make_absolute()) return nullptr;
  wchar_t *resolved = path.text;
  path.text = nullptr;
  return resolved;
}

void put_hex(wchar_t *at, uint64_t bits) {
  for (size_t i = 0; i < temp_digits; ++i) at[i] = L"0123456789abcdef"[(bits >> (4 * (temp_digits - 1 - i))) & 15];
}

// Counts the names this process has drawn, so that no two of its saves, nor
// two attempts of one save, start from the same bits.
volatile LONG names_drawn;

// SplitMix64's finaliser: a bijection whose every output bit depends on
// every input bit, so inputs that differ in a few low bits give names that
// differ throughout.
uint64_t mix(uint64_t bits) {
  bits = (bits ^ (bits >> 30)) * 0xbf58476d1ce4e5b9u;
  bits = (bits ^ (bits >> 27)) * 0x94d049bb133111ebu;
  return bits ^ (bits >> 31);
}

// The name need only be unlikely to be taken, not unpredictable: CREATE_NEW
// refuses a taken one and the save draws again. The process id keeps two
// processes apart at the same instant, the counter two draws of one
// process, the clock a later process given the same id. The C runtime's
// rand_s would cost milliseconds on its first call under Wine, where its
// first use loads advapi32 and the libraries that one needs.
uint64_t random_bits() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  const uint64_t who = (static_cast<uint64_t>(GetCurrentProcessId()) << 32) |
                       static_cast<uint32_t>(InterlockedIncrement(&names_drawn));
  return mix(who ^ mix(static_cast<uint64_t>(now.QuadPart)));
}

// Writes ".STEM.<16 hex digits>.tmp" into the temporary path's name.
void name_temp(nbio_atomic *atomic, uint64_t bits) {
  wchar_t *at = atomic->temp + atomic->dir_len;
  const size_t stem = stem_len(atomic);
  *at++ = L'.';
  std::wmemcpy(at, target_name(atomic), stem);
  at += stem;
  *at++ = L'.';
  put_hex(at, bits);
  std::wmemcpy(at + temp_digits, L".tmp", 5);
}

// True for ".STEM.<16 hex digits>.tmp", a name nbio_os_create_temp gives
// for this target.
bool is_temp_name(const wchar_t *name, const nbio_atomic *atomic) {
  const size_t stem = stem_len(atomic);
  if (name[0] != L'.' || std::wcsncmp(name + 1, target_name(atomic), stem) != 0 || name[stem + 1] != L'.')
    return false;
  const wchar_t *digits = name + stem + 2;
  for (size_t i = 0; i < temp_digits; ++i)
    if (!((digits[i] >= L'0' && digits[i] <= L'9') || (digits[i] >= L'a' && digits[i] <= L'f'))) return false;
  return std::wcscmp(digits + temp_digits, L".tmp") == 0;
}

// Removes the file at `path` if no running save holds its lock. The removal
// goes through the handle that took the lock, so it is that file, not one
// made under the name since, that goes.
void remove_if_stale(const wchar_t *path) {
  const HANDLE file = CreateFileW(path, GENERIC_READ | DELETE, share_all, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  if (disk_file_or_espipe(file) == 0 && lock_temp(file)) {
    FILE_DISPOSITION_INFO remove{};
    remove.DeleteFile = TRUE;
    SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
  }
  CloseHandle(file);
}

// Why the rename failed. Windows refuses to replace a file that another
// process holds open, or a directory made in the target's place, with a
// plain "access denied", whatever a holder shares; opening the target for
// deletion tells such a holder (EBUSY) from a real refusal (EACCES).
int rename_errno(const nbio_atomic *atomic, DWORD error) {
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return errno_of(error);
  if (is_directory(atomic->target)) return EISDIR;
  const HANDLE probe = CreateFileW(atomic->target, DELETE, share_all, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION ? EBUSY : EACCES;
  CloseHandle(probe);
  const DWORD attributes = GetFileAttributesW(atomic->target);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) ? EACCES : EBUSY;
}

// FILE_RENAME_INFO as Windows 10 1607 reads it for FileRenameInfoEx, where
// a DWORD of flags takes the place of ReplaceIfExists (a union of the two in
// newer headers). Declared here, in the same layout, for headers that give
// only the older struct; the class and flags are Windows' own numbers.
struct rename_info_ex {
  DWORD flags;
  HANDLE root_directory;
  DWORD file_name_length;  // bytes, no terminator
  WCHAR file_name[1];
};
static_assert(offsetof(rename_info_ex, root_directory) == offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(rename_info_ex, file_name_length) == offsetof(FILE_RENAME_INFO, FileNameLength));
static_assert(offsetof(rename_info_ex, file_name) == offsetof(FILE_RENAME_INFO, FileName));
static_assert(sizeof(rename_info_ex) == sizeof(FILE_RENAME_INFO));
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;

// Renames the temporary file over the target through its own handle (opened
// with DELETE access) with POSIX semantics: the name moves even while other
// handles hold the old file, if each of them shares deletion, and those
// handles keep reading the old file. Windows before 10 1607, and file
// systems that lack it, refuse the request. No flag writes this rename
// through, and a directory cannot be flushed on Windows: the data is on the
// device (FlushFileBuffers came before), the new name is in the file
// system's log but may not be on the device when the call returns.
bool rename_posix(const nbio_atomic *atomic, HANDLE temp) {
  const size_t units = std::wcslen(atomic->target);
  const size_t size = offsetof(rename_info_ex, file_name) + (units + 1) * sizeof(WCHAR);
  const size_t allocated = size < sizeof(rename_info_ex) ? sizeof(rename_info_ex) : size;
  char *bytes = static_cast<char *>(std::calloc(1, allocated));
  if (!bytes) return false;
  // The name runs on past the struct's one declared unit, into the block.
  auto *info = reinterpret_cast<rename_info_ex *>(bytes);
  info->flags = rename_replace_if_exists | rename_posix_semantics;
  info->file_name_length = static_cast<DWORD>(units * sizeof(WCHAR));
  std::memcpy(bytes + offsetof(rename_info_ex, file_name), atomic->target, (units + 1) * sizeof(WCHAR));
  const bool renamed = SetFileInformationByHandle(temp, file_rename_info_ex, bytes, static_cast<DWORD>(allocated)) != 0;
  std::free(bytes);
  return renamed;
}

// The attributes a replacement keeps from the file it replaces.
constexpr DWORD kept_attributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

nbio_atomic *nbio_os_atomic_open(const char *filename) {
  wchar_t *target = resolve_target(filename);
  if (!target) return nullptr;
  const wchar_t *slash = std::wcsrchr(target, L'\\');
  const size_t dir_len = slash ? static_cast<size_t>(slash - target) + 1 : 0;
  const size_t name_len = std::wcslen(target + dir_len);
  int error = 0;
  if (name_len == 0) error = EISDIR;
  else if (name_len > max_name) error = ENAMETOOLONG;
  auto *atomic = error == 0 ? static_cast<nbio_atomic *>(std::malloc(sizeof(nbio_atomic))) : nullptr;
  wchar_t *temp = atomic ? allocate_wide(dir_len + (name_len < temp_stem_max ? name_len : temp_stem_max) + temp_digits + 8) : nullptr;
  if (!temp) {
    std::free(atomic);
    std::free(target);
    errno = error != 0 ? error : ENOMEM;
    return nullptr;
  }
  std::wmemcpy(temp, target, dir_len);
  temp[dir_len] = L'\0';
  *atomic = {target, temp, dir_len, name_len};
  return atomic;
}

FILE *nbio_os_create_temp(nbio_atomic *atomic) {
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < max_name_attempts && file == INVALID_HANDLE_VALUE; ++attempt) {
    name_temp(atomic, random_bits());
    file = CreateFileW(atomic->temp, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      errno = errno_of(error);
      return nullptr;
    }
    // Between the creation and the lock, a save opening beside this one may
    // have taken the file for a stale one: it holds the lock, or has marked
    // the file for deletion. That file is its to remove; this save takes
    // another name.
    if (!lock_temp(file) || delete_pending(file)) {
      CloseHandle(file);
      file = INVALID_HANDLE_VALUE;
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    errno = EEXIST;
    return nullptr;
  }
  FILE *f = stream_of(file, 0, "wb");
  if (!f) {
    const int saved = errno;
    DeleteFileW(atomic->temp);
    errno = saved;
  }
  return f;
}

void nbio_os_sweep_stale_temps(const nbio_atomic *atomic) {
  const size_t stem = stem_len(atomic);
  // The directory, ".", the stem, ".*.tmp" and the terminator.
  wchar_t *pattern = allocate_wide(atomic->dir_len + stem + 9);
  wchar_t *path = allocate_wide(atomic->dir_len + max_name + 1);
  if (!pattern || !path) {
    std::free(pattern);
    std::free(path);
    return;
  }
  std::wmemcpy(pattern, atomic->temp, atomic->dir_len + stem + 2);
  std::wmemcpy(pattern + atomic->dir_len + stem + 2, L"*.tmp", 6);
  std::wmemcpy(path, atomic->temp, atomic->dir_len);
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const wchar_t *name = found.cFileName;
      if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
      if (!is_temp_name(name, atomic) || std::wcscmp(name, atomic->temp + atomic->dir_len) == 0) continue;
      std::wmemcpy(path + atomic->dir_len, name, std::wcslen(name) + 1);
      remove_if_stale(path);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  std::free(pattern);
  std::free(path);
}

// The new file keeps the old one's hidden, system and archive attributes;
// its ACL is the one it inherited from the directory at creation.
bool nbio_os_adopt_target(nbio_atomic *atomic, FILE *temp, bool *changed) {
  *changed = false;
  const DWORD attributes = GetFileAttributesW(atomic->target);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return true;
    errno = errno_of(error);
    return false;
  }
  *changed = true;
  if ((attributes & kept_attributes) == 0) return true;
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes & kept_attributes;
  if (SetFileInformationByHandle(handle_of(temp), FileBasicInfo, &basic, sizeof basic)) return true;
  errno = last_errno();
  return false;
}

// The name goes first, while the lock still tells a sweeping save to keep
// off; the file goes when the stream closes it. The stream is unbuffered:
// closing it writes nothing.
void nbio_os_discard_temp(nbio_atomic *atomic, FILE *temp) {
  DeleteFileW(atomic->temp);
  std::fclose(temp);
}

// No call starts the device writes without waiting for them, and a
// directory cannot be synced: the rename, written through, is on the
// device when MoveFileExW returns. A target held open by others makes
// MoveFileExW fail; the POSIX-semantics rename then replaces it where every
// holder shares deletion (as nbio's own readers do), without the
// write-through.
int nbio_os_commit(nbio_atomic *atomic, FILE *temp, commit_call call) {
  switch (call) {
    case nbio_detail::COMMIT_START_WRITEBACK:
    case nbio_detail::COMMIT_SYNC_DIR:
      return 0;
    case nbio_detail::COMMIT_FDATASYNC:
    case nbio_detail::COMMIT_FSYNC:
      return FlushFileBuffers(handle_of(temp)) ? 0 : last_errno();
    case nbio_detail::COMMIT_RENAME:
      if (MoveFileExW(atomic->temp, atomic->target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
      {
        const int error = rename_errno(atomic, GetLastError());
        return error == EBUSY && rename_posix(atomic, handle_of(temp)) ? 0 : error;
      }
  }
  return EINVAL;
}

void nbio_os_atomic_free(nbio_atomic *atomic) {
  std::free(atomic->target);
  std::free(atomic->temp);
  std::free(atomic);
}

// A handle opened without FILE_FLAG_OVERLAPPED still takes an offset in the
// OVERLAPPED record, which makes the call positional, but Windows runs the
// calls on one such file object one after another: workers on one handle
// queue behind each other, those on different handles run side by side.
int nbio_os_transfer_at(int fd, bool reading, char *at, size_t amount, uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD moved = 0;
  const auto len = static_cast<DWORD>(amount);
  const BOOL done =
      reading ? ReadFile(handle_of(fd), at, len, &moved, &where) : WriteFile(handle_of(fd), at, len, &moved, &where);
  if (done) return static_cast<int>(moved);
  const DWORD error = GetLastError();
  if (error == ERROR_HANDLE_EOF) return 0;
  // A handle opened without the access asked for, as the C runtime's
  // _read and _write report it.
  return error == ERROR_ACCESS_DENIED ? -EBADF : -errno_of(error);
}

// Windows has no call that starts a range's writeback without waiting for it.
void nbio_os_start_writeback_at(int, uint64_t, size_t) {}

// HeapFree gives a large block back on its own.
void nbio_os_forget_pages(void *, size_t) {}

// A file closed a moment after nbio_free returns would still refuse other
// programs' opens that share less than nbio's, so every close stays in
// place.
bool nbio_os_close_may_wait(int, uint64_t) { return false; }

// The open gives no device here.
bool nbio_os_on_block_device(uint64_t) { return false; }

// Windows has no read that refuses to wait for the device.
int nbio_os_read_if_cached(int, char *, size_t, uint64_t) { return -EAGAIN; }

// GetFullPathNameW works on the name and the process's own record of its
// working directory alone: no file system is asked.
char *nbio_os_absolute_name(const char *filename) {
  wide_path name;
  if (!name.assign(filename)) return nullptr;
  const DWORD needed = GetFullPathNameW(name.text, 0, nullptr, nullptr);
  wchar_t *full = needed ? allocate_wide(needed) : nullptr;
  const DWORD got = full ? GetFullPathNameW(name.text, needed, full, nullptr) : 0;
  const int bytes = got > 0 && got < needed ? WideCharToMultiByte(CP_UTF8, 0, full, -1, nullptr, 0, nullptr, nullptr) : 0;
  char *utf8 = bytes > 0 ? static_cast<char *>(std::malloc(static_cast<size_t>(bytes))) : nullptr;
  if (utf8) WideCharToMultiByte(CP_UTF8, 0, full, -1, utf8, bytes, nullptr, nullptr);
  else errno = needed == 0 ? last_errno() : ENOMEM;
  std::free(full);
  return utf8;
}
