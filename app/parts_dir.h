// The private directories in which a grid's ranks write their parts of the
// scored rows. Each holds an owner file that names the program that made it
// (the boot, the process-id namespace, the process id and its start time),
// so that a later run can remove the directory a program killed outright
// left behind, and nothing else: a directory is removed only when it is
// this user's real directory (no link) of mode 0700 holding only files and
// links, whose owner file names this boot and namespace and a process that
// no longer runs.
#pragma once

#include <sys/types.h>

#include <string>

namespace app {

// What the owner file of a directory made by process `pid` says: one line;
// empty when the process does not run (or cannot be told).
std::string process_identity(pid_t pid);

// Makes a private directory (mode 0700) named gxgrove-parts-XXXXXX under
// `base`, with its owner file naming this process. Its path, or empty with
// the reason in *error.
std::string make_parts_directory(const std::string& base, std::string* error);

// Removes under `base` every parts directory whose program has ended (see
// above): its files and links (never what a link points to), then the
// directory. Returns how many were removed.
int remove_dead_parts_directories(const std::string& base);

}  // namespace app
