// The exchange of the ranks' reading of their shares of the data file
// (host/csv/share_read.h) over MPI, on a communicator of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/csv/share_read.h"

namespace runner {

class MpiShareExchange final : public host::ShareExchange {
 public:
  MpiShareExchange();  // collective: every rank makes one
  ~MpiShareExchange() override;
  MpiShareExchange(const MpiShareExchange&) = delete;
  MpiShareExchange& operator=(const MpiShareExchange&) = delete;
  int rank() const override { return rank_; }
  int size() const override { return size_; }
  // Every rank's bytes; none (on every rank alike) when together they do
  // not fit one message.
  std::vector<std::string> all_gather(std::string_view mine) override;

 private:
  void* comm_;  // an MPI_Comm
  int rank_ = 0;
  int size_ = 1;
};

}  // namespace runner
