/*
 * Runs a grid client and the grid's root inside one test process, joined by a socket pair, with
 * the root's method table open to replacement. The constructor registers module_with_stubs as the
 * linked module's entry, so an interface obtained through it creates instances with
 * create_with_stubs, which patches the chosen slots and publishes the table in g_root. The client
 * takes its interface straight from vqgx3 and bypasses that path. Stubs, root table and root
 * journal are file-level state, so one OneProcessGrid may exist at a time. Call set_stubs, start,
 * create_client, then stop or finish.
 */
#include "one_process_grid.h"

#include <chrono>
#include <mutex>

#include "engine/instance.h"
#include "engine/node_loop.h"
#include "frame/grid_ref.h"
#include "frame/util/kernel_ref.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/host.h"

extern "C" {
int vqextent(KernelServices* services);
int vqextver(KernelServices* services, std::uint64_t* version, std::uint64_t* revision);
EngineInterface* vqgx3(KernelServices* services, Journal* journal);
void vqvercn1(VersionRecord* destination);
}

namespace grid_test {
namespace {

// Each column has one empty cell: weight in the second row, colour in the third and size in the
// last.
constexpr const char* kData =
    "colour,size,weight\n"
    "red,1,2.5\n"
    "blue,2,\n"
    ",3,4\n"
    "red,2,1\n"
    "green,,7.25\n";

// Guards g_stubs, which the test's thread writes and the root's creation reads. g_root is atomic
// instead because root() polls it without the lock.
std::mutex g_mutex;
std::vector<SlotStub> g_stubs;
std::atomic<EngineMethods*> g_root{nullptr};
Journal* g_root_journal = nullptr;

// The root's creation: the module's own, with the chosen slots replaced.
EngineMethods* create_with_stubs(EngineInterface* self, const InstanceParams* params, Journal*) {
  // The caller's journal is ignored in favour of g_root_journal, which root_posts() reads back.
  EngineMethods* methods = gx::create_engine_instance(self, params, g_root_journal);
  if (methods != nullptr && params->grid_rank >= 0) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The method table is treated as an array of pointers, so slot n is the nth pointer from its
    // start. The index is not checked here.
    auto* slots = reinterpret_cast<void**>(methods);
    for (const SlotStub& s : g_stubs) slots[s.slot] = s.operation;
    // Published after the patching, so root() cannot hand out a table that still lacks its stubs.
    g_root = methods;
  }
  return methods;
}

void* module_with_stubs(KernelServices* services, Journal* journal) {
  EngineInterface* engine = vqgx3(services, journal);
  if (engine != nullptr) engine->create_engine_instance = create_with_stubs;
  return engine;
}

}  // namespace

GxStatus stub_exists(EngineMethods*, std::int32_t model_id) {
  return model_id == kKnownModel ? kFound : kNotFound;
}

void HostList::add(std::u16string name, std::uint32_t level_kind) {
  names.push_back(std::move(name));
  gx::VariableNode node{};
  node.level_kind = level_kind;
  node.index = -1;
  nodes.push_back(node);
}

// Pointers are set here and not in add(), because a growing vector moves its strings and nodes.
// Call it after the last add() and again after any later one. An empty list gives null.
void* HostList::link() {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].name = names[i].data();
    nodes[i].name_length = static_cast<std::int64_t>(names[i].size());
    nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
  }
  return nodes.empty() ? nullptr : nodes.data();
}

ClosingLink::ClosingLink(host::SocketLink* inner, int fail_at)
    : ClientConnection{do_send, do_receive, do_shut_down}, inner_(inner), fail_at_(fail_at) {}

// Sends and receives share one count: with fail_at 3, two transfers of either kind pass and the
// third fails. Later ones go to the inner link, which is shut down by then.
bool ClosingLink::next_fails() {
  ++transfers_;
  if (transfers_ == fail_at_) {
    inner_->shut_down(inner_);
    return true;
  }
  return false;
}

GxStatus ClosingLink::do_send(ClientConnection* self, const void* buffer, std::int64_t bytes) {
  auto* link = static_cast<ClosingLink*>(self);
  return link->next_fails() ? GX_TRANSFER_FAILED : link->inner_->send(link->inner_, buffer, bytes);
}

GxStatus ClosingLink::do_receive(ClientConnection* self, void* buffer, std::int64_t bytes,
                                 const TypeDescriptor* descriptor) {
  auto* link = static_cast<ClosingLink*>(self);
  return link->next_fails() ? GX_TRANSFER_FAILED
                            : link->inner_->receive(link->inner_, buffer, bytes, descriptor);
}

void ClosingLink::do_shut_down(ClientConnection* self) {
  auto* link = static_cast<ClosingLink*>(self);
  link->inner_->shut_down(link->inner_);
}

OneProcessGrid::OneProcessGrid() {
  host::reset_faults();
  KernelServices* services = host::services();
  ModuleComponentEntries entries{};
  entries.vqextent = vqextent;
  entries.vqextver = vqextver;
  entries.vqgx3 = module_with_stubs;
  entries.vqvercn1 = [](void* d) { vqvercn1(static_cast<VersionRecord*>(d)); };
  host::use_linked_module(entries);
  vqextent(services);
  gx::set_grid_comm(host::local_grid());
  auto table = std::make_shared<host::CsvTable>();
  host::CsvError error;
  host::parse_csv(kData, "grid.csv", *table, error);
  host::set_data_set(table);
  host::set_peer_info(FAMILY_VALUE_PEER_INFO_NODE_SIDE, {7, 1});
  host::set_peer_info(FAMILY_VALUE_PEER_INFO_GRID_SIDE, {7, 1});
  g_root_journal = host::create_recording_journal("root");
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The stubs outlive a grid object, so those of an earlier test are dropped here.
    g_stubs.clear();
  }
  auto ends = host::socket_link_pair();
  client_end_ = std::move(ends.first);
  root_end_ = std::move(ends.second);
  interface_ = vqgx3(services, nullptr);
  first_.add(u"colour", 1);
  first_.add(u"size", 1);
  first_.add(u"weight", 0);
  params_.grid_rank = -1;
  params_.frequency_index = -1;
  params_.requested_workers = 2;
  // params_ keeps a raw pointer into first_; a test that adds names must link again and store the
  // new head.
  params_.variable_lists[0] = first_.link();
}

OneProcessGrid::~OneProcessGrid() {
  // Still joinable means that neither finish() nor stop() ran. Shutting the client's end lets the
  // root's loop fail out of its wait, so the join can return.
  if (root_thread_.joinable()) {
    client_end_->shut_down(client_end_.get());
    root_thread_.join();
  }
  if (interface_ != nullptr) interface_->destroy_engine_interface(interface_);
  // Closed after the join, since the root's creation may post to it until its thread ends.
  g_root_journal->close(g_root_journal);
  g_root_journal = nullptr;
  host::set_data_set(nullptr);
  host::forget_grid_position();
  host::reset_faults();
  gx::set_grid_comm(nullptr);
}

void OneProcessGrid::set_stubs(std::vector<SlotStub> stubs) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stubs = std::move(stubs);
}

void OneProcessGrid::start() {
  root_thread_ = std::thread([this] {
    root_result_ = gx::grid_node_main_loop(root_end_.get(), 0);
    g_root = nullptr;
    // Lets a client still waiting on its end see the link close instead of blocking.
    root_end_->shut_down(root_end_.get());
  });
}

int OneProcessGrid::finish() {
  // The join makes the result final. A second call returns the same value, and without start() it
  // is the initial -1.
  if (root_thread_.joinable()) root_thread_.join();
  return root_result_;
}

int OneProcessGrid::stop() {
  const std::int32_t code = 10000;
  client_end_->send(client_end_.get(), &code, sizeof code);
  return finish();
}

EngineMethods* OneProcessGrid::create_client(Journal* journal, ClientConnection* link) {
  params_.connection = link != nullptr ? link : client_end_.get();
  return gx::create_engine_instance(interface_, &params_, journal);
}

EngineMethods* OneProcessGrid::root() {
  // The client may finish its creation before the root's returns.
  for (int i = 0; i < 2000 && g_root.load() == nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return g_root;
}

std::vector<GxStatus> OneProcessGrid::root_posts() {
  std::vector<GxStatus> posts;
  for (const host::JournalRecord& r : host::journal_records(g_root_journal)) {
    if (r.kind == host::JournalRecord::Kind::Post) posts.push_back(r.status);
  }
  return posts;
}

}  // namespace grid_test
