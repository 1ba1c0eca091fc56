// The environment of a test program that starts grid processes under
// mpirun, set by the program itself before its first case, so that every
// case can run as a test of its own (side by side with others) and the
// program needs nothing from whoever starts it.
//
// Open MPI refuses to run as root unless told, and its ranks talk through
// shared memory, copying through it (a container may forbid reading another
// process's memory directly). Open MPI's own allocations outlive
// MPI_Finalize in plugins it unloads, so no leak check applies to the
// processes it starts; under ThreadSanitizer its shared-memory transport's
// own lock order is suppressed inside that library. The processes started
// by a case inherit all of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Adds options to a sanitizer's variable; a later option wins over an
// earlier one of the same name, so these hold and the caller's others stay.
void add_options(const char* name, const std::string& options) {
  const char* current = std::getenv(name);
  const std::string value =
      current != nullptr && *current != '\0' ? std::string(current) + " " + options : options;
  ::setenv(name, value.c_str(), 1);
}

class GridEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    ::setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    ::setenv("OMPI_MCA_btl", "self,vader", 1);
    ::setenv("OMPI_MCA_btl_vader_single_copy_mechanism", "none", 1);
    add_options("ASAN_OPTIONS", "detect_leaks=0");
    add_options("TSAN_OPTIONS",
                "halt_on_error=1 suppressions=" GX_SOURCE_DIR "/tests/support/tsan_mpi.supp");
  }
};

[[maybe_unused]] ::testing::Environment* const grid_environment =
    ::testing::AddGlobalTestEnvironment(new GridEnvironment);

}  // namespace
