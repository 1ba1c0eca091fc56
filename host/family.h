// The family services component "vqgxs" of our host: values by id and a
// variable lookup over the data set the program has loaded.
#pragma once

#include <memory>

#include "host/csv.h"
#include "platform/components.h"

namespace host {

// The data set whose columns the variable lookup resolves (and the data
// component delivers); null forgets it.
void set_data_set(std::shared_ptr<const CsvTable> table);
std::shared_ptr<const CsvTable> data_set();

// Knobs for tests: the journal the component offers (value 9; null by
// default) and whether it offers a variable lookup at all.
void set_family_journal(Journal* journal);
void set_family_lookup_enabled(bool enabled);

}  // namespace host
