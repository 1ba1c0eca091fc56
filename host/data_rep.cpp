// "vqbir": the data-representation component. The descriptor names the
// magic, byte order, pointer size and the number and UTF-16 formats, then
// zero padding. Converters exist from our own representation (a copy) and
// from the one of the opposite byte order (byte swapping per type code).
#include <algorithm>
#include <bit>
#include <cstring>

#include "host/internal.h"
#include "host/representation.h"
#include "platform/data_rep.h"

namespace host {
namespace {

constexpr std::uint8_t kLittle = 1;
constexpr std::uint8_t kBig = 2;
constexpr std::uint8_t kIeee754 = 1;

// Value-initialising the array zeroes every byte past index 7, so two descriptors can be compared
// whole with memcmp. Only bytes 4 and 7 depend on `order`; the pointer size is this build's own in
// either case.
Representation descriptor_for(std::uint8_t order) {
  Representation r{};
  r[0] = 'G';
  r[1] = 'X';
  r[2] = 'D';
  r[3] = 'R';
  r[4] = order;                                 // integers
  r[5] = static_cast<std::uint8_t>(sizeof(void*));  // pointer size
  r[6] = kIeee754;                              // numbers
  r[7] = order;                                 // UTF-16 unit order
  return r;
}

std::uint8_t native_order() {
  return std::endian::native == std::endian::little ? kLittle : kBig;
}

struct HostConverter : Converter {
  bool swap = false;
};

// Reverses each whole unit in place: with unit 4, the bytes 01 02 03 04 become 04 03 02 01. A tail
// shorter than a unit would stay as it is, and a unit of 1 changes nothing.
void swap_units(std::uint8_t* bytes, std::int64_t count, std::int64_t unit) {
  for (std::int64_t i = 0; i + unit <= count; i += unit) {
    std::reverse(bytes + i, bytes + i + unit);
  }
}

// Returns 0 when converted and 1 when refused. Every check comes before the copy, so a refused
// call leaves the destination untouched.
std::int32_t converter_convert(Converter* self, const ConvertType* type, const void* source,
                               std::int64_t source_bytes, void* destination,
                               std::int64_t destination_bytes) {
  auto* c = static_cast<HostConverter*>(self);
  if (type == nullptr || source == nullptr || destination == nullptr || source_bytes < 0 ||
      source_bytes != destination_bytes) {
    return 1;
  }
  std::int64_t unit = 1;
  switch (type->code) {
    case CONVERT_INT64:
      unit = 8;
      break;
    case CONVERT_INT32:
      unit = 4;
      break;
    case CONVERT_UTF16:
      unit = 2;
      break;
    case CONVERT_BYTES:
      unit = 1;
      break;
    default:
      return 1;
  }
  // Only whole values convert: 12 bytes pass as three 4-byte integers but are refused as 8-byte
  // ones. A length of 0 passes and copies nothing.
  if (source_bytes % unit != 0) {
    return 1;
  }
  // memmove lets source and destination overlap or be the same buffer. The swap then works on the
  // destination alone.
  std::memmove(destination, source, static_cast<std::size_t>(source_bytes));
  if (c->swap) {
    swap_units(static_cast<std::uint8_t*>(destination), source_bytes, unit);
  }
  return 0;
}

// Deletes through HostConverter, the type service_create_converter allocated, and takes back the
// block it counted.
void converter_release(Converter* self) {
  delete static_cast<HostConverter*>(self);
  --detail::counters().blocks;
}

GxStatus service_local_descriptor(DataRepresentationService*, void* buffer, std::int64_t size,
                                  std::int64_t, std::int64_t) {
  if (buffer == nullptr || size < REPRESENTATION_SIZE) {
    return GX_NULL_ARGUMENT;
  }
  const Representation r = local_representation();
  std::memcpy(buffer, r.data(), r.size());
  return GX_OK;
}

// The caller owns the converter and ends it through its `release`. A null result means a
// descriptor was null or no conversion exists for the pair.
Converter* service_create_converter(DataRepresentationService*, Journal*, const void* sender,
                                    const void* local) {
  if (sender == nullptr || local == nullptr) {
    return nullptr;
  }
  const Representation own = local_representation();
  if (std::memcmp(local, own.data(), own.size()) != 0) {
    return nullptr;  // we only convert into our own representation
  }
  bool swap = false;
  if (std::memcmp(sender, own.data(), own.size()) == 0) {
    swap = false;
  } else {
    // The whole descriptor must match, so a sender with another pointer size is refused even if
    // its byte order is known.
    const Representation other = foreign_representation();
    if (std::memcmp(sender, other.data(), other.size()) != 0) {
      return nullptr;
    }
    swap = true;
  }
  auto* c = new HostConverter;
  c->convert = converter_convert;
  c->release = converter_release;
  c->swap = swap;
  ++detail::counters().blocks;
  return c;
}

struct DataRepComponent : DataRepresentationService {};

void release_service(void* self) {
  delete static_cast<DataRepComponent*>(self);
  --detail::counters().components;
}

}  // namespace

Representation local_representation() { return descriptor_for(native_order()); }

Representation foreign_representation() {
  return descriptor_for(native_order() == kLittle ? kBig : kLittle);
}

namespace detail {
// The result travels as void*, and release_service casts it back to DataRepComponent, so it must
// be created as exactly that type.
void* make_data_rep_service(Journal*) {
  auto* s = new DataRepComponent;
  s->header = {nullptr, nullptr, release_service};
  s->local_descriptor = service_local_descriptor;
  s->create_converter = service_create_converter;
  return s;
}
}  // namespace detail

}  // namespace host
