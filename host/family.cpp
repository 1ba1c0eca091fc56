/*
 * Answers the engine's calls on the family services object, largely from one process-wide
 * catalogue of the loaded table's columns. set_data_set builds a complete catalogue and then swaps
 * it in under the mutex; lookups and getters take a shared_ptr copy, so one being read outlives
 * its replacement. A share or the read-once table is attached to the current catalogue, so calling
 * set_data_set again drops both. Peer versions and the grid position live in atomics beside it,
 * and output table calls go to the state each HostFamily owns.
 */
#include "host/family.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "host/client_link.h"
#include "host/internal.h"
#include "host/name_index.h"
#include "platform/variable_node.h"

namespace host {
namespace {

// The name pointers in records point into the strings of names, so names must not grow or change
// once records is filled.
struct Catalogue {
  std::shared_ptr<const CsvTable> table;
  std::shared_ptr<CsvTable> read_once;  // the same table, when its rows are read once
  std::int32_t role_column = -1;
  std::shared_ptr<const DataShare> share;
  std::vector<std::u16string> names;
  NameIndex<char16_t> index;  // over `names`
  std::vector<gx::VariableNode> records;
};

std::mutex g_mutex;
std::shared_ptr<Catalogue> g_catalogue;
Journal* g_family_journal = nullptr;
bool g_lookup_enabled = true;
// Values 50 and 51: the version words of this release on both sides.
std::atomic<std::int64_t> g_peer_info[2] = {PeerInfo{7, 1}.packed(), PeerInfo{7, 1}.packed()};
std::atomic<bool> g_grid_init_fails{false};
// Rank -1 with size 0 means that no grid initialisation has succeeded since the start or the last
// forget_grid_position.
std::atomic<std::int32_t> g_grid_rank{-1};
std::atomic<std::int32_t> g_grid_size{0};

std::shared_ptr<Catalogue> catalogue() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_catalogue;
}

struct Lookup : VariableLookup {};

// Resolves a variable by name when the node carries one, otherwise by index; a name that is not
// found gives null and does not fall back to the index. A hit by name also copies type, width,
// length and index into the caller's node, whose other fields stay as they were. The returned
// record belongs to the catalogue, so the pointer holds only as long as that catalogue does.
const void* lookup_find(VariableLookup*, void* key, std::int32_t mode) {
  auto* node = static_cast<gx::VariableNode*>(key);
  const std::shared_ptr<Catalogue> cat = catalogue();
  if (node == nullptr || mode != 3 || cat == nullptr) {
    return nullptr;
  }
  const gx::VariableNode* found = nullptr;
  if (node->name_length > 0 && node->name != nullptr) {
    // Names ignore case; a data set read from a file whose header holds
    // names alike but for case finds the one spelled exactly so first.
    const std::u16string_view wanted(node->name, static_cast<std::size_t>(node->name_length));
    const std::size_t at = cat->index.find(wanted);
    if (at != NameIndex<char16_t>::npos) found = &cat->records[at];
    if (found != nullptr) {
      node->data_type = found->data_type;
      node->width = found->width;
      node->length = found->length;
      node->index = found->index;
    }
  } else if (node->index >= 0 && static_cast<std::size_t>(node->index) < cat->records.size()) {
    // An index is the column's position in the table, counted from 0: with 5 columns, 0 to 4
    // resolve, while 5 or -1 gives null.
    found = &cat->records[static_cast<std::size_t>(node->index)];
  }
  return found;
}

Lookup g_lookup = [] {
  Lookup l{};
  l.find = lookup_find;
  return l;
}();

GxStatus family_get_value(FamilyServices*, std::int32_t id, void* out) {
  if (out == nullptr) {
    return GX_NULL_ARGUMENT;
  }
  switch (id) {
    case FAMILY_VALUE_VARIABLE_LOOKUP: {
      // With the lookup disabled, a null pointer is still written to out, together with the
      // missing status.
      VariableLookup* lookup = g_lookup_enabled ? &g_lookup : nullptr;
      std::memcpy(out, &lookup, sizeof lookup);
      return lookup != nullptr ? GX_OK : GX_COMPONENT_MISSING;
    }
    case FAMILY_VALUE_LOCALE_ID: {
      const std::int32_t locale = 0;  // UTF-8
      std::memcpy(out, &locale, sizeof locale);
      return GX_OK;
    }
    case FAMILY_VALUE_JOURNAL: {
      Journal* journal = g_family_journal;
      std::memcpy(out, &journal, sizeof journal);
      return GX_OK;
    }
    case FAMILY_VALUE_LOCALE_CONTEXT: {
      const std::uint64_t context = 0;
      std::memcpy(out, &context, sizeof context);
      return GX_OK;
    }
    case FAMILY_VALUE_PEER_INFO_NODE_SIDE:
    case FAMILY_VALUE_PEER_INFO_GRID_SIDE: {
      // The two ids are consecutive, so the difference picks the slot: 50 gives 0 and 51 gives 1.
      // Each pair is kept packed in one atomic word, (7, 1) as 7 * 2^32 + 1 = 30064771073, so a
      // reader cannot mix the major of one setting with the minor of another.
      const PeerInfo info = PeerInfo::unpack(g_peer_info[id - FAMILY_VALUE_PEER_INFO_NODE_SIDE]);
      const std::int32_t words[2] = {info.major, info.minor};
      std::memcpy(out, words, sizeof words);
      return GX_OK;
    }
    default:
      return GX_COMPONENT_MISSING;
  }
}

// The family services object of one instance, with its output table.
struct HostFamily : FamilyServices {
  detail::FamilyOutput output;
};

HostFamily* as_family(FamilyServices* self) { return static_cast<HostFamily*>(self); }

GxStatus family_put_value(FamilyServices* self, std::int32_t id, const void* value) {
  if (id != FAMILY_VALUE_OUTPUT_TABLE) return GX_OK;
  return guard_memory(GX_OUT_OF_MEMORY, [&] { return detail::output_put(as_family(self)->output, value); });
}

// The client's reads from the grid root: the same link code as the root's.
GxStatus family_receive(FamilyServices*, void* connection, void* buffer, std::int64_t bytes,
                        const TypeDescriptor* descriptor) {
  return link_receive(static_cast<ClientConnection*>(connection), buffer, bytes, descriptor);
}

// Learns the process's place in the grid: its rank and the number of ranks.
GxStatus family_init_grid(FamilyServices*, void* argument) {
  const auto* init = static_cast<const GridInit*>(argument);
  // root_rank is the highest rank and valid itself: with root_rank 3 the ranks are 0 to 3 and the
  // size stored is 4. A refused call leaves the earlier position in place.
  if (init == nullptr || init->grid == nullptr || init->rank < 0 ||
      init->rank > init->grid->root_rank || g_grid_init_fails.load()) {
    return GX_COMPONENT_MISSING;
  }
  g_grid_rank = init->rank;
  g_grid_size = init->grid->root_rank + 1;
  return GX_OK;
}

GxStatus family_select_service(FamilyServices* self, std::int32_t kind, std::int32_t option,
                               void* request) {
  if (kind == SERVICE_OUTPUT_TABLE_KIND && option == SERVICE_OUTPUT_TABLE_OPTION) {
    return guard_memory(GX_OUT_OF_MEMORY,
                        [&] { return detail::output_select(as_family(self)->output, kind, option, request); });
  }
  // Requests for other services report success and leave request untouched.
  return GX_OK;
}

GxStatus family_write_rows(FamilyServices* self, const void* rows, std::int64_t bytes) {
  return guard_memory(GX_OUT_OF_MEMORY, [&] { return detail::output_write(as_family(self)->output, rows, bytes); });
}

// A table the engine left open is closed with the component.
void release_family(void* self) {
  auto* family = static_cast<HostFamily*>(self);
  // The output state is a member of the object, so it must be closed before the delete.
  guard_memory(GX_OUT_OF_MEMORY, [&] { return detail::output_close(family->output); });
  delete family;
  --detail::counters().components;
}

}  // namespace

namespace detail {
void* make_family(Journal*) {
  // The caller owns the object and ends it through release_family, which casts the same untyped
  // pointer back to HostFamily.
  auto* f = new HostFamily{};
  f->header = {nullptr, nullptr, release_family};
  f->get_value = family_get_value;
  f->put_value = family_put_value;
  f->receive = family_receive;
  f->init_grid = family_init_grid;
  f->select_service = family_select_service;
  f->write_rows = family_write_rows;
  return f;
}
}  // namespace detail

void set_data_set(std::shared_ptr<const CsvTable> table, std::int32_t role_column) {
  std::shared_ptr<Catalogue> cat;
  if (table != nullptr) {
    cat = std::make_shared<Catalogue>();
    cat->table = table;
    cat->role_column = role_column;
    cat->names.reserve(table->columns.size());
    for (const CsvColumn& c : table->columns) {
      cat->names.push_back(widen(c.name));
    }
    cat->index = NameIndex<char16_t>(cat->names);
    cat->records.assign(table->columns.size(), gx::VariableNode{});
    for (std::size_t i = 0; i < table->columns.size(); ++i) {
      const CsvColumn& c = table->columns[i];
      gx::VariableNode& r = cat->records[i];
      r.data_type = c.numeric ? gx::COLUMN_TYPE_DOUBLE : gx::COLUMN_TYPE_CHAR8;
      r.level_kind = c.numeric ? gx::LEVEL_KIND_INTERVAL : gx::LEVEL_KIND_CLASS;
      r.index = static_cast<std::int32_t>(i);
      // Taken only after all names are in place: a short string may keep its characters inside the
      // string object, so growing the vector later could leave this pointer dangling.
      r.name = cat->names[i].data();
      r.name_length = static_cast<std::int64_t>(cat->names[i].size());
      // A text column of width 5 gets width and length 5; a numeric one gets 8 and 12 whatever its
      // own width.
      r.width = c.numeric ? 8 : c.width;
      r.length = c.numeric ? 12 : c.width;
    }
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_catalogue = std::move(cat);
}

std::shared_ptr<const CsvTable> data_set() {
  const std::shared_ptr<Catalogue> cat = catalogue();
  return cat != nullptr ? cat->table : nullptr;
}

void set_data_set_read_once(std::shared_ptr<CsvTable> table, std::int32_t role_column) {
  set_data_set(table, role_column);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_catalogue != nullptr) g_catalogue->read_once = std::move(table);
}

void set_data_set_share(std::shared_ptr<const DataShare> share) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Without a data set the share is discarded, so set_data_set has to come first.
  if (g_catalogue != nullptr) g_catalogue->share = std::move(share);
}

std::shared_ptr<const DataShare> data_set_share() {
  const std::shared_ptr<Catalogue> cat = catalogue();
  return cat != nullptr ? cat->share : nullptr;
}

std::shared_ptr<CsvTable> data_set_read_once() {
  const std::shared_ptr<Catalogue> cat = catalogue();
  return cat != nullptr ? cat->read_once : nullptr;
}

std::int32_t data_set_role_column() {
  const std::shared_ptr<Catalogue> cat = catalogue();
  return cat != nullptr ? cat->role_column : -1;
}

void set_family_journal(Journal* journal) { g_family_journal = journal; }

void set_peer_info(std::int32_t value_id, PeerInfo info) {
  // Other ids are ignored, which keeps the array index at 0 or 1.
  if (value_id == FAMILY_VALUE_PEER_INFO_NODE_SIDE || value_id == FAMILY_VALUE_PEER_INFO_GRID_SIDE) {
    g_peer_info[value_id - FAMILY_VALUE_PEER_INFO_NODE_SIDE] = info.packed();
  }
}

void set_family_grid_init_fails(bool fails) { g_grid_init_fails = fails; }

GridPosition grid_position() { return GridPosition{g_grid_rank.load(), g_grid_size.load()}; }

void forget_grid_position() {
  g_grid_rank = -1;
  g_grid_size = 0;
}
void set_family_lookup_enabled(bool enabled) { g_lookup_enabled = enabled; }

}  // namespace host
