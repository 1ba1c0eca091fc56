// The grid mode of the program (--grid N): the program stays the client of
// the grid and starts the grid itself. It listens on a private socket,
// starts mpirun with N ranks of the runner that lies beside the program
// (gxgrove-rank), each told the data file, checksums the file while they
// start, and waits for the root's connection and for mpirun's exit at once.
// The root first sends the summary of the file the ranks read (its columns'
// facts and its digest, host/csv/share_summary.h), which this program takes
// in place of reading the file itself; the program then tells the grid to go
// on, or to end when it refuses the request. After the work it sends the
// stop code and waits for mpirun.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/client_link.h"
#include "host/csv/share_summary.h"
#include "host/file_digest.h"

namespace host {
class Staging;
}  // namespace host

namespace app {

// Exit statuses of the grid mode beside 0, 2 (bad input) and 1 (engine
// failure, as locally).
inline constexpr int kExitGridEnded = 3;  // the grid ended abnormally

// Ranks a grid may have.
inline constexpr int kMaxGridRanks = 256;

// Checks that need no file: the rank count, a start under an MPI launcher,
// mpirun on the PATH. 0 when the grid can be tried, else 2 with the reason
// on stderr.
int check_grid_request(const char* command, int ranks);

// mpirun's command line for a grid of `ranks` ranks of `rank_command` on a
// machine of `processors` processors: --oversubscribe only when the ranks
// outnumber the processors, and the ranks left unbound. Each rank runs
// several worker threads, while mpirun by default binds each of one or two
// ranks to a single core, where its workers would take turns. A rank that
// waits for the others in a message-passing call gives its processor up
// while it waits (mpi_yield_when_idle, unless the environment sets it): the
// ranks' workers take every processor, and a wait that spins takes one from
// them, or from whatever else the machine runs, at every meeting of a pass.
// The ranks, all on this machine, talk through shared memory (pml ob1, btl
// self,vader, unless the environment sets them).
std::vector<std::string> mpirun_command(const std::string& mpirun, int ranks,
                                        unsigned processors,
                                        const std::vector<std::string>& rank_command);

// The columns the ranks are told of, by their index in the file; -1 for
// none (GridLaunch::launch).
struct RankColumns {
  std::int32_t role = -1;
  std::int32_t target = -1;
  std::int32_t weight = -1;
};

class GridLaunch {
 public:
  GridLaunch(const char* command, int ranks);
  ~GridLaunch();  // ends a grid that still runs
  GridLaunch(const GridLaunch&) = delete;
  GridLaunch& operator=(const GridLaunch&) = delete;

  // The workers of each rank: the count asked for when positive, else the
  // processor count divided by the ranks (at least 1).
  static std::int32_t workers_per_rank(int ranks, std::int32_t asked);

  // Starts the grid over the data file without waiting for it: makes the
  // listener, starts mpirun and checksums the file while the ranks start
  // and read it. `columns.role`: the index of
  // the column that gives the rows their data roles on every rank; -1 for
  // none. `columns.target` and `columns.weight`: the indexes of the target's
  // and the weights' columns, by which the ranks count the rows a model
  // leaves out (FileSummary.rows_left_out); -1 for none. `class_columns`: the columns the request names as class
  // variables (as typed), whose distinct numbers the ranks agree on when
  // they hold numbers. What went wrong is told by connect alone, so that a
  // request this program refuses in between shows only its own reason (the
  // grid ends with this object).
  // `rows_once`: the work reads the rows once (nothing is scored), so that
  // each rank gives its rows' memory back as it packs them.
  void launch(const std::string& data_file, RankColumns columns = {},
              const std::vector<std::string>& class_columns = {}, bool rows_once = false);
  // Waits for the root's connection and its summary of the file, and for
  // mpirun's end, at once. 0 with the link ready and the summary taken (a
  // summary that tells a failed read too: the caller tells why); else the
  // exit status (2 or 3) with the reason on stderr: 2 when the ranks read
  // another file than this program checksummed.
  int connect();
  const host::FileSummary& summary() const { return summary_; }
  // Tells the grid to go on to the work, once the request passed the
  // checks the summary allows. A grid not told so ends quietly with this
  // object (or finish).
  void go_on();
  ClientConnection* link() const { return link_.get(); }
  int ranks() const { return ranks_; }

  // Joins the ranks' parts of the scored rows, in rank order (the order of
  // the rows in the file), into the result file dir/name (of `staging`,
  // when given, as host::ResultFile::open takes it). Empty, or what went
  // wrong.
  std::string join_scored_rows(const std::string& dir, const std::string& name,
                               host::Staging* staging = nullptr) const;

  // The grid this program started and still talks to, or null (one at a
  // time).
  static const GridLaunch* active();
  // A stop signal's end of the grid this program started, if one runs: its
  // mpirun's process group is sent SIGTERM (mpirun ends its ranks), so that
  // the run fails at once instead of waiting for the grid's work. Called
  // from the thread that takes the signal, after host::set_interrupted.
  static void stop_grid();

  // A kernel option (NAME=VALUE, as --option gives it) that this program
  // set for itself: every rank of the grids it starts sets it too, so that
  // each honours it as a local run does.
  static void pass_option(std::string pair);

  // Sends the stop code and waits for mpirun: 0 when it ended well, else 3
  // with its status on stderr. After a failed creation the ranks leave
  // their loops with a status of their own: then only a grid that did not
  // end by itself (a rank ended by a signal, no end in time) gives 3.
  int finish(bool creation_failed = false);

 private:
  bool mpirun_ended(int* status);
  int ended_early(int status);
  bool receive(void* buffer, std::size_t bytes, std::chrono::steady_clock::time_point deadline, int* status);
  int receive_summary();
  void withdraw();
  void end_grid();
  void refuse_launch(int status, const std::string& reason);

  std::string command_;
  int ranks_;
  pid_t pid_ = -1;
  std::unique_ptr<host::LinkListener> listener_;  // until the root connects
  std::unique_ptr<host::SocketLink> link_;
  bool launched_ = false;
  int launch_status_ = 0;
  std::string launch_error_;
  std::string parts_dir_;  // private; the ranks write their scored rows here
  host::FileDigest digest_;
  host::FileSummary summary_;
  bool word_owed_ = false;  // the root waits for go_on's word
};

}  // namespace app
