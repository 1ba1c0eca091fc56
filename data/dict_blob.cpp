// Writing a dictionary as a blob and reading one back.
#include "data/dict_blob.h"

#include <cstring>
#include <initializer_list>

#include "frame/util/kernel_ref.h"
#include "platform/data_rep.h"

namespace gx {
namespace {

constexpr std::uint32_t kBlobPoolFlags = 1;
constexpr char16_t kDataRepComponent[] = u"vqbir";

// The converter side of one blob operation.
struct BlobConverter {
  MemoryPool* pool;  // the temporary "BlobPool"
  std::uint8_t local[REPRESENTATION_SIZE];
  DataRepresentationService* service;
  Converter* converter;  // only when the representations differ
};

// One blob operation's working record.
struct BlobContext {
  const std::uint8_t* blob;
  std::int64_t total_length;
  BlobConverter* converter;
};

// Makes the temporary pool and working records, loads the component and
// fills the local descriptor; null when any step fails.
BlobContext* open_context() {
  KernelServices* k = kernel();
  PoolAttributes attributes{};
  attributes.flags = kBlobPoolFlags;
  MemoryPool* pool = k->create_pool(&attributes, nullptr, "BlobPool");
  if (pool == nullptr) return nullptr;
  auto* ctx = static_cast<BlobContext*>(pool->alloc(pool, sizeof(BlobContext), ALLOC_ZERO));
  auto* conv = static_cast<BlobConverter*>(pool->alloc(pool, sizeof(BlobConverter), ALLOC_ZERO));
  if (ctx == nullptr || conv == nullptr) {
    pool->destroy(pool);
    return nullptr;
  }
  ctx->converter = conv;
  conv->pool = pool;
  conv->service = static_cast<DataRepresentationService*>(
      k->load_component(kDataRepComponent, 5, nullptr));
  if (conv->service == nullptr ||
      conv->service->local_descriptor(conv->service, conv->local, REPRESENTATION_SIZE, 0, 0) !=
          GX_OK) {
    if (conv->service != nullptr) conv->service->header.release(conv->service);
    pool->destroy(pool);
    return nullptr;
  }
  return ctx;
}

void blob_context_release(BlobContext* ctx) {
  BlobConverter* conv = ctx->converter;
  if (conv->converter != nullptr) conv->converter->release(conv->converter);
  conv->service->header.release(conv->service);
  conv->pool->destroy(conv->pool);
}

template <typename T>
void put(std::uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

template <typename T>
T get(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Bytes that a node takes in a blob, or -1 when a length is out of range.
std::int64_t node_blob_bytes(const VariableNode* n) {
  std::int64_t bytes = static_cast<std::int64_t>(BLOB_NODE_SIZE);
  for (std::int64_t units : {n->name_length, n->format_length, n->label_length}) {
    if (units < 0 || units > BLOB_MAX_LENGTH) return -1;
    bytes += 2 * units;
  }
  if (n->extra_length < 0) return -1;
  return bytes + n->extra_length;
}

std::uint8_t* write_text(std::uint8_t* at, const void* text, std::int64_t bytes) {
  if (bytes > 0) std::memcpy(at, text, static_cast<std::size_t>(bytes));
  return at + bytes;
}

std::uint8_t* write_node(std::uint8_t* at, const VariableNode* n) {
  const auto low = [](auto v) { return static_cast<std::uint32_t>(v); };
  put(at + BLOB_NODE_DATA_TYPE, n->data_type);
  put(at + BLOB_NODE_LEVEL_KIND, n->level_kind);
  put(at + BLOB_NODE_ROLE, n->type);
  put(at + BLOB_NODE_LIST_CODE, n->list_code);
  put(at + BLOB_NODE_HOST_A, n->host_a);
  put(at + BLOB_NODE_INDEX, n->index);
  put(at + BLOB_NODE_NAME_LENGTH, low(n->name_length));
  put(at + BLOB_NODE_FORMAT_LENGTH, low(n->format_length));
  put(at + BLOB_NODE_FLAGS, n->flags);
  put(at + BLOB_NODE_WIDTH, low(n->width));
  put(at + BLOB_NODE_LENGTH, low(n->length));
  put(at + BLOB_NODE_FORMAT_WIDTH, n->format_width);
  put(at + BLOB_NODE_FORMAT_DECIMALS, n->format_decimals);
  put(at + BLOB_NODE_EXTRA_LENGTH, n->extra_length);
  put(at + BLOB_NODE_HOST_B, n->host_b);
  put(at + BLOB_NODE_ROW_OFFSET, n->row_offset);
  put(at + BLOB_NODE_HOST_E, n->host_e);
  put(at + BLOB_NODE_LABEL_LENGTH, low(n->label_length));
  put(at + BLOB_NODE_HOST_F, n->host_f);
  put(at + BLOB_NODE_RESERVED, std::uint32_t{0});
  at += BLOB_NODE_SIZE;
  at = write_text(at, n->name, 2 * n->name_length);
  at = write_text(at, n->format, 2 * n->format_length);
  at = write_text(at, n->label, 2 * n->label_length);
  return write_text(at, n->extra, n->extra_length);
}

}  // namespace

namespace {

// Text bytes per node that the writer's first block assumes; a dictionary
// with longer texts grows the block, one with shorter ones is trimmed to the
// exact length at the end.
constexpr std::int64_t kTextBytesGuess = 32;

// The blob under construction: one block of the caller's pool, grown by
// doubling. Growing or trimming that fails leaves `block` null (what was
// written is released).
struct BlobBuffer {
  MemoryPool* pool;
  std::uint8_t* block;
  std::int64_t capacity;

  bool resize(std::int64_t bytes) {
    void* moved = pool->realloc(pool, block, static_cast<std::size_t>(bytes));
    if (moved == nullptr) {
      pool->free(pool, block);
      block = nullptr;
      return false;
    }
    block = static_cast<std::uint8_t*>(moved);
    capacity = bytes;
    return true;
  }

  // Room for `need` bytes in all.
  bool reserve(std::int64_t need) {
    if (need <= capacity) return true;
    const std::int64_t doubled = capacity > BLOB_MAX_LENGTH / 2 ? BLOB_MAX_LENGTH : 2 * capacity;
    return resize(need > doubled ? need : doubled);
  }
};

}  // namespace

// One walk over the list: each node is sized and written in turn (the list
// is long and its nodes lie apart, so a separate sizing walk would cost as
// much again).
void* dict_to_blob(VariableDictionary* d, std::int64_t* out_length, MemoryPool* pool) {
  if (d == nullptr || pool == nullptr) return nullptr;
  BlobContext* ctx = open_context();
  if (ctx == nullptr) return nullptr;
  const std::int64_t header = static_cast<std::int64_t>(BLOB_HEADER_SIZE);
  const std::int64_t per_node = static_cast<std::int64_t>(BLOB_NODE_SIZE) + kTextBytesGuess;
  const std::int64_t nodes = d->node_count > 0 ? d->node_count : 0;
  const std::int64_t guess =
      nodes < (BLOB_MAX_LENGTH - header) / per_node ? header + nodes * per_node : BLOB_MAX_LENGTH;
  BlobBuffer out{pool,
                 static_cast<std::uint8_t*>(pool->alloc(pool, static_cast<std::size_t>(guess), 0)),
                 guess};
  std::int64_t total = header;
  std::int32_t count = 0;
  for (const VariableNode* n = d->head; n != nullptr && out.block != nullptr; n = n->next) {
    const std::int64_t bytes = node_blob_bytes(n);
    if (bytes < 0 || bytes > BLOB_MAX_LENGTH - total || count == INT32_MAX) {
      pool->free(pool, out.block);
      out.block = nullptr;
      break;
    }
    if (!out.reserve(total + bytes)) break;
    write_node(out.block + total, n);
    total += bytes;
    ++count;
  }
  if (out.block != nullptr && out.capacity != total) out.resize(total);
  std::uint8_t* blob = out.block;
  if (blob != nullptr) {
    std::memcpy(blob + BLOB_REPRESENTATION, ctx->converter->local, REPRESENTATION_SIZE);
    put(blob + BLOB_TOTAL_LENGTH, total);
    put(blob + BLOB_NODE_COUNT, count);
    put(blob + BLOB_UNIT_WIDTH, std::int32_t{2});
    put(blob + BLOB_FLAGS, d->flags);
    if (out_length != nullptr) *out_length = total;
  }
  blob_context_release(ctx);
  return blob;
}

namespace {

// Reading state: the blob's bounds, the converter (or none) and a scratch
// buffer for converted texts.
struct Reader {
  const std::uint8_t* blob;
  std::int64_t total;
  std::int64_t position;
  std::int32_t unit_width;
  Converter* converter;
  MemoryPool* scratch_pool;
  std::uint8_t* scratch;
  std::int64_t scratch_bytes;
};

bool convert(Reader& r, std::uint32_t code, const void* source, std::int64_t source_bytes,
             void* destination, std::int64_t destination_bytes) {
  const ConvertType type{code, 0};
  return r.converter->convert(r.converter, &type, source, source_bytes, destination,
                              destination_bytes) == 0;
}

// Reads n 32-bit integers at the position (converted when needed).
bool read_int32s(Reader& r, std::uint8_t* out, std::int64_t bytes) {
  if (bytes > r.total - r.position) return false;
  const std::uint8_t* at = r.blob + r.position;
  if (r.converter != nullptr) {
    if (!convert(r, CONVERT_INT32, at, bytes, out, bytes)) return false;
  } else {
    std::memcpy(out, at, static_cast<std::size_t>(bytes));
  }
  r.position += bytes;
  return true;
}

bool grow_scratch(Reader& r, std::int64_t bytes) {
  if (bytes <= r.scratch_bytes) return true;
  r.scratch_pool->free(r.scratch_pool, r.scratch);
  r.scratch = static_cast<std::uint8_t*>(
      r.scratch_pool->alloc(r.scratch_pool, static_cast<std::size_t>(bytes), 0));
  r.scratch_bytes = r.scratch == nullptr ? 0 : bytes;
  return r.scratch != nullptr;
}

// Points one text of the template at its bytes: into the blob when no
// conversion is needed (the dictionary copies it out with memcpy), else
// into the scratch buffer after conversion.
template <typename T>
bool take_text(Reader& r, std::int64_t units, std::int64_t unit_bytes, std::uint32_t code,
               std::int64_t* scratch_at, const T** field) {
  const std::int64_t source_bytes = units * unit_bytes;
  const std::int64_t local_bytes = units * (code == CONVERT_UTF16 ? 2 : 1);
  const std::uint8_t* source = r.blob + r.position;
  r.position += source_bytes;
  if (units == 0) {
    *field = nullptr;
    return true;
  }
  if (r.converter == nullptr) {
    *field = reinterpret_cast<const T*>(source);
    return true;
  }
  std::uint8_t* destination = r.scratch + *scratch_at;
  *scratch_at += local_bytes;
  *field = reinterpret_cast<const T*>(destination);
  return convert(r, code, source, source_bytes, destination, local_bytes);
}

// One node record and its texts into a template; false on any fault.
bool read_node(Reader& r, VariableNode* t) {
  std::uint8_t rec[BLOB_NODE_SIZE];
  if (!read_int32s(r, rec, BLOB_NODE_SIZE)) return false;
  *t = VariableNode{};
  t->data_type = get<std::uint32_t>(rec + BLOB_NODE_DATA_TYPE);
  t->level_kind = get<std::uint32_t>(rec + BLOB_NODE_LEVEL_KIND);
  t->type = get<std::uint32_t>(rec + BLOB_NODE_ROLE);
  t->list_code = get<std::uint32_t>(rec + BLOB_NODE_LIST_CODE);
  t->host_a = get<std::uint32_t>(rec + BLOB_NODE_HOST_A);
  t->index = get<std::int32_t>(rec + BLOB_NODE_INDEX);
  t->name_length = get<std::int32_t>(rec + BLOB_NODE_NAME_LENGTH);
  t->format_length = get<std::int32_t>(rec + BLOB_NODE_FORMAT_LENGTH);
  t->flags = get<std::uint32_t>(rec + BLOB_NODE_FLAGS);
  t->width = static_cast<std::uint64_t>(std::int64_t{get<std::int32_t>(rec + BLOB_NODE_WIDTH)});
  t->length = static_cast<std::uint64_t>(std::int64_t{get<std::int32_t>(rec + BLOB_NODE_LENGTH)});
  t->format_width = get<std::uint32_t>(rec + BLOB_NODE_FORMAT_WIDTH);
  t->format_decimals = get<std::uint32_t>(rec + BLOB_NODE_FORMAT_DECIMALS);
  t->extra_length = get<std::int32_t>(rec + BLOB_NODE_EXTRA_LENGTH);
  t->host_b = get<std::uint32_t>(rec + BLOB_NODE_HOST_B);
  t->row_offset = get<std::int32_t>(rec + BLOB_NODE_ROW_OFFSET);
  t->host_e = get<std::uint32_t>(rec + BLOB_NODE_HOST_E);
  t->label_length = get<std::int32_t>(rec + BLOB_NODE_LABEL_LENGTH);
  t->host_f = get<std::uint32_t>(rec + BLOB_NODE_HOST_F);

  // Every length is checked, and the sizes computed in 64 bits, before
  // anything further is read or allocated.
  if (t->name_length < 0 || t->format_length < 0 || t->label_length < 0 || t->extra_length < 0) {
    return false;
  }
  const std::int64_t units = t->name_length + t->format_length + t->label_length;
  const std::int64_t source_bytes = units * r.unit_width + t->extra_length;
  if (source_bytes > r.total - r.position) return false;
  std::int64_t scratch_at = 0;
  if (r.converter != nullptr && !grow_scratch(r, 2 * units + t->extra_length)) return false;
  return take_text(r, t->name_length, r.unit_width, CONVERT_UTF16, &scratch_at, &t->name) &&
         take_text(r, t->format_length, r.unit_width, CONVERT_UTF16, &scratch_at, &t->format) &&
         take_text(r, t->label_length, r.unit_width, CONVERT_UTF16, &scratch_at, &t->label) &&
         take_text(r, std::int64_t{t->extra_length}, 1, CONVERT_BYTES, &scratch_at, &t->extra);
}

// The largest unit width a converter is asked about; a blob claiming more
// is malformed.
constexpr std::int32_t kMaxUnitWidth = 8;

VariableDictionary* blob_read_dictionary(BlobContext* ctx, std::int64_t received) {
  if (ctx->total_length <= 0 || ctx->total_length != received ||
      ctx->total_length < static_cast<std::int64_t>(BLOB_HEADER_SIZE)) {
    return nullptr;
  }
  BlobConverter* conv = ctx->converter;
  Reader r{};
  r.blob = ctx->blob;
  r.total = ctx->total_length;
  r.position = static_cast<std::int64_t>(BLOB_NODE_COUNT);
  r.converter = conv->converter;

  VariableDictionary* d = nullptr;
  if (dict_create(nullptr, &d) != 0) return nullptr;
  bool ok = true;
  if (r.converter != nullptr) {
    PoolAttributes attributes{};
    attributes.flags = kBlobPoolFlags;
    r.scratch_pool = kernel()->create_pool(&attributes, nullptr, "BlobPool");
    ok = r.scratch_pool != nullptr;
  }
  std::uint8_t header[12];
  ok = ok && read_int32s(r, header, sizeof header);
  const std::int32_t node_count = ok ? get<std::int32_t>(header) : 0;
  r.unit_width = ok ? get<std::int32_t>(header + 4) : 0;
  const std::uint32_t flags = ok ? get<std::uint32_t>(header + 8) : 0;
  ok = ok && node_count >= 0 && r.unit_width > 0 && r.unit_width <= kMaxUnitWidth &&
       (r.converter != nullptr || r.unit_width == 2) &&
       node_count <= (r.total - r.position) / static_cast<std::int64_t>(BLOB_NODE_SIZE);

  if (ok) d->flags = flags | DICT_KEEP_DUPLICATES;
  for (std::int32_t i = 0; ok && i < node_count; ++i) {
    VariableNode t;
    ok = read_node(r, &t) && dict_add(d, &t) != nullptr;
  }
  ok = ok && r.position == r.total;
  if (ok) {
    d->flags = flags;
    ok = dict_finalise(d) == 0;
  }
  if (r.scratch_pool != nullptr) r.scratch_pool->destroy(r.scratch_pool);
  if (!ok) dict_destroy(&d, 1);
  return d;
}

}  // namespace

VariableDictionary* dict_from_blob(const void* blob, std::int64_t received) {
  if (blob == nullptr || received < static_cast<std::int64_t>(BLOB_HEADER_SIZE)) return nullptr;
  BlobContext* ctx = open_context();
  if (ctx == nullptr) return nullptr;
  ctx->blob = static_cast<const std::uint8_t*>(blob);
  BlobConverter* conv = ctx->converter;
  bool ok = true;
  if (std::memcmp(ctx->blob, conv->local, REPRESENTATION_SIZE) == 0) {
    ctx->total_length = get<std::int64_t>(ctx->blob + BLOB_TOTAL_LENGTH);
  } else {
    std::uint8_t sender[REPRESENTATION_SIZE];
    std::memcpy(sender, ctx->blob, REPRESENTATION_SIZE);
    conv->converter = conv->service->create_converter(conv->service, kernel()->default_journal,
                                                      sender, conv->local);
    const ConvertType type{CONVERT_INT64, 0};
    ok = conv->converter != nullptr &&
         conv->converter->convert(conv->converter, &type, ctx->blob + BLOB_TOTAL_LENGTH, 8,
                                  &ctx->total_length, 8) == 0;
  }
  VariableDictionary* d = ok ? blob_read_dictionary(ctx, received) : nullptr;
  blob_context_release(ctx);
  return d;
}

}  // namespace gx
