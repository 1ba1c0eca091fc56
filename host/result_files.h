// Result files: each one written under a new temporary name in its
// directory and renamed over its own name only once it is complete, so
// that a reader never finds a complete-looking partial file and a file of
// an earlier run is replaced only by a whole new one. No symbolic link is
// followed at the file's name, and a name that holds anything but a regular
// file is left alone.
//
// An interrupt (set_interrupted) makes every later write fail, so that a
// writer in the middle of a long table stops through its failed-write path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "host/file_digest.h"
#include "host/unique_fd.h"

namespace host {

class Staging;

// Whether `dir` names a directory, making it (and its missing parents)
// when it does not exist; else the reason.
bool make_result_directory(const std::string& dir, std::string& why);

// Whether make_result_directory could succeed, without making anything:
// `dir` is a directory this process may write, or it does not exist and
// its nearest existing parent is one. Else the reason, worded as
// make_result_directory words it.
bool can_make_result_directory(const std::string& dir, std::string& why);

// The directory as it is named in messages and paths: without the slashes
// that end it (a lone "/" stays).
std::string directory_name(std::string dir);

// The temporary name of this process for the result file `name`
// (".NAME.PID.N.tmp"), and back: whether `file` is such a name, with the
// result's name and the process.
std::string temporary_name(const std::string& name, int attempt);
bool parse_temporary_name(std::string_view file, std::string& name, pid_t& pid);

// Whether the name in the directory open at `dir_fd` holds something other
// than a regular file (a link, a directory, a pipe, ...); a name that does
// not exist is free.
bool holds_other_than_file(int dir_fd, const std::string& name);

// The directory `name` inside `dir`, made when missing; refused when the
// name holds a symbolic link or anything but a directory. Empty, or what
// went wrong.
std::string make_result_subdirectory(const std::string& dir, const std::string& name);

class ResultFile {
 public:
  ResultFile() = default;
  ~ResultFile();
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  // Creates the temporary file for `name` in `dir`. Empty, or what went
  // wrong (also kept in error()). A file of a result folder's staging
  // folder is handed its `staging` (`dir`: the staging folder or a
  // subdirectory of it): nothing reads it before the set is committed, so
  // it is written under its own name, and what it leaves there spares the
  // commit work (host/result_staging.h).
  std::string open(const std::string& dir, const std::string& name, Staging* staging = nullptr);
  bool is_open() const { return fd_.valid(); }
  // Every byte, or false with error() set; false at once after a failure
  // or an interrupt.
  bool write(std::string_view bytes);
  // Closes the temporary file and renames it over the name. Empty, or what
  // went wrong; the temporary file is removed then.
  std::string commit();
  // Closes and removes the temporary file (also done by the destructor
  // when commit was not reached).
  void discard();

  const std::string& error() const { return error_; }
  // The final path, dir/name.
  std::string path() const { return dir_ + "/" + name_; }

 private:
  bool fail(const std::string& what);

  UniqueFd dir_fd_;
  UniqueFd fd_;
  // Of a staging folder's file (written under its own name): the staging,
  // and the file's name in the set.
  Staging* staging_ = nullptr;
  std::string in_set_;
  DigestStream digest_;  // of the bytes written
  // Of a staging folder's file: the bytes written, and those that were
  // written when it was last sent on its way to the disk (the folder's
  // commit then waits only for the rest).
  std::uint64_t written_ = 0;
  std::uint64_t writeback_ = 0;
  std::string dir_;
  std::string name_;
  std::string temporary_;
  std::string error_;
};

// The whole text as one result file (of `staging`, when given, as
// ResultFile::open takes it). Empty, or what went wrong.
std::string write_result_file(const std::string& dir, const std::string& name, std::string_view text,
                              Staging* staging = nullptr);

// The program's interrupt: once set, every result write fails.
void set_interrupted();
bool interrupted();
// For tests: forget an interrupt.
void clear_interrupted();

}  // namespace host
