/*
 * Builds the argument list from the wide command line on Windows, where argc and argv are ignored,
 * and by copying argv elsewhere.
 */
#include "arguments.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

namespace {

std::string to_utf8(const wchar_t *wide) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  // The count includes the terminating null: 4 for "abc", 1 for an empty argument, 0 when the
  // conversion fails.
  if (bytes <= 1) return std::string();
  std::string utf8(static_cast<size_t>(bytes - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), bytes, nullptr, nullptr);
  return utf8;
}

}  // namespace

std::vector<std::string> utf8_arguments(int, char **) {
  int count = 0;
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; wide && i < count; ++i) args.push_back(to_utf8(wide[i]));
  LocalFree(wide);
  return args;
}

#else

std::vector<std::string> utf8_arguments(int argc, char **argv) { return {argv, argv + argc}; }

#endif
