// The command line as UTF-8 strings, the encoding nbio takes its paths in.
#pragma once

#include <string>
#include <vector>

// argv itself where the system passes bytes (POSIX); on Windows the wide
// command line converted, since argv there is in the ANSI code page, which
// cannot name every file.
std::vector<std::string> utf8_arguments(int argc, char **argv);
