/*
 * Keeps doubles of arbitrary order in one flat row-major block, with dims, strides and an element
 * count beside it. assignDims sets the shape alone; the constructors, copy assignment and setDims
 * pair it with a buffer of matching size. The OwnsData flag decides whether release frees that
 * buffer, so a tensor can also wrap memory that its caller keeps. readBinary takes back the layout
 * of writeBinary and resizes through setDims.
 */
#include "kvcommon/tensor.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "matherror.h"

namespace karvex {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Multiplies the dims, with 1 for order 0 and 0 as soon as one dim is zero. The product is bounded
// so that the size in bytes fits too, and the test divides rather than multiplies so that it
// cannot overflow itself.
std::size_t countOf(std::size_t order, const std::size_t* dims, const char* prefix) {
  std::size_t count = 1;
  for (std::size_t i = 0; i < order; ++i) {
    if (dims[i] != 0 && count > std::numeric_limits<std::size_t>::max() / sizeof(double) / dims[i])
      detail::throwError(prefix, "tensor too large");
    count *= dims[i];
  }
  return count;
}

template <class Int>
std::vector<std::size_t> widen(std::size_t order, const Int* dims) {
  std::vector<std::size_t> out(order);
  for (std::size_t i = 0; i < order; ++i) out[i] = static_cast<std::size_t>(dims[i]);
  return out;
}

}  // namespace

Tensor::Tensor() : m_order(0), m_dims(nullptr), m_strides(nullptr), m_count(0), m_flags(OwnsData), m_data(nullptr) {}

// With data given, the tensor wraps it, and flags says who frees it: OwnsData requires memory from
// new[]. Without data it allocates zeros and sets OwnsData itself. Because the default constructor
// has already completed, an exception in the body still runs the destructor, which frees the shape
// arrays.
Tensor::Tensor(std::size_t order, const uint64_t* dims, double* data, int32_t flags) : Tensor() {
  const std::vector<std::size_t> d = widen(order, dims);
  assignDims(order, d.data());
  m_flags = flags;
  if (data) {
    m_data = data;
  } else {
    m_data = new double[m_count]();
    m_flags |= OwnsData;
  }
}

Tensor::Tensor(std::size_t order, const uint32_t* dims, double* data, int32_t flags) : Tensor() {
  const std::vector<std::size_t> d = widen(order, dims);
  assignDims(order, d.data());
  m_flags = flags;
  if (data) {
    m_data = data;
  } else {
    m_data = new double[m_count]();
    m_flags |= OwnsData;
  }
}

Tensor::Tensor(std::initializer_list<std::size_t> dims) : Tensor() {
  const std::vector<std::size_t> d(dims);
  assignDims(d.size(), d.data());
  m_data = new double[m_count]();
}

Tensor::Tensor(const Tensor& other) : Tensor() { *this = other; }

Tensor::Tensor(Tensor&& other) noexcept
    : m_order(other.m_order),
      m_dims(other.m_dims),
      m_strides(other.m_strides),
      m_count(other.m_count),
      m_flags(other.m_flags),
      m_data(other.m_data) {
  // The source must lose its pointers, or both destructors would free the same arrays.
  other.m_order = other.m_count = 0;
  other.m_dims = other.m_strides = nullptr;
  other.m_data = nullptr;
  other.m_flags = 0;
}

Tensor& Tensor::operator=(const Tensor& other) {
  if (this == &other) return *this;
  // The copy owns its buffer even when other merely wraps one. This tensor then adopts that
  // buffer, so assigning to a wrapper does not write into the wrapped memory.
  Tensor copy;  // built aside so that a failed allocation leaves this tensor intact
  copy.assignDims(other.m_order, other.m_dims);
  copy.m_data = new double[copy.m_count];
  if (copy.m_count) std::memcpy(copy.m_data, other.m_data, copy.m_count * sizeof(double));
  return *this = std::move(copy);
}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this == &other) return *this;
  release();
  m_order = other.m_order;
  m_dims = other.m_dims;
  m_strides = other.m_strides;
  m_count = other.m_count;
  m_flags = other.m_flags;
  m_data = other.m_data;
  other.m_order = other.m_count = 0;
  other.m_dims = other.m_strides = nullptr;
  other.m_data = nullptr;
  other.m_flags = 0;
  return *this;
}

Tensor::~Tensor() { release(); }

void Tensor::release() {
  delete[] m_dims;
  delete[] m_strides;
  // The flag has to be read before it is cleared below; a wrapped buffer is left to its owner.
  if (m_flags & OwnsData) delete[] m_data;
  m_order = m_count = 0;
  m_dims = m_strides = nullptr;
  m_data = nullptr;
  m_flags = 0;
}

// Shape only: dims, strides and count; the data is the caller's business.
void Tensor::assignDims(std::size_t order, const std::size_t* dims) {
  const std::size_t count = countOf(order, dims, "karvex::Tensor::setDims ");
  // Arrays of the right length are reused. Both new arrays exist before the old ones go, so an
  // exception up to this point changes nothing. Order 0 still gets one slot, which keeps m_dims
  // non-null.
  if (order != m_order || !m_dims) {
    auto* newDims = new std::size_t[order ? order : 1];
    std::size_t* newStrides = nullptr;
    try {
      newStrides = new std::size_t[order ? order : 1];
    } catch (...) {
      delete[] newDims;
      throw;
    }
    delete[] m_dims;
    delete[] m_strides;
    m_dims = newDims;
    m_strides = newStrides;
    m_order = order;
  }
  for (std::size_t i = 0; i < order; ++i) m_dims[i] = dims[i];
  std::size_t stride = 1;
  // Runs from the last dim, which varies fastest: dims {2, 3, 4} give strides {12, 4, 1}, and
  // element (1, 2, 3) lies at 12 + 8 + 3 = 23.
  for (std::size_t i = order; i-- > 0;) {
    m_strides[i] = stride;
    stride *= m_dims[i];
  }
  m_count = count;
}

void Tensor::setDims(std::size_t order, const std::size_t* dims) {
  const std::size_t oldCount = m_count;
  const bool hadData = m_data != nullptr;
  const std::size_t count = countOf(order, dims, "karvex::Tensor::setDims ");
  // With an unchanged count the buffer and its values stay, so going from 2 by 3 to 3 by 2
  // reinterprets the same six numbers. Otherwise the new buffer starts as zeros, and it is
  // allocated before the shape changes so that a failure leaves the tensor as it was.
  double* fresh = (count != oldCount || !hadData) ? new double[count]() : nullptr;
  try {
    const std::vector<std::size_t> copy(dims, dims + order);  // dims may point into this tensor
    assignDims(order, copy.data());
  } catch (...) {
    delete[] fresh;
    throw;
  }
  if (fresh) {
    // A wrapped buffer is dropped without being freed, and from here on the tensor owns its data.
    if (m_flags & OwnsData) delete[] m_data;
    m_data = fresh;
    m_flags |= OwnsData;
  }
}

void Tensor::copyFrom(const double* values) {
  // values must hold m_count doubles and may overlap the tensor's own buffer. A null source is
  // ignored.
  if (m_count && values && m_data) std::memmove(m_data, values, m_count * sizeof(double));
}

double Tensor::maxValue() const {
  if (!m_count || !m_data) return kNaN;
  // Starting from the first element means that a NaN there is returned, while a later NaN loses
  // its comparison and is skipped.
  double best = m_data[0];
  for (std::size_t i = 1; i < m_count; ++i)
    if (m_data[i] > best) best = m_data[i];
  return best;
}

double Tensor::minValue() const {
  if (!m_count || !m_data) return kNaN;
  double best = m_data[0];
  for (std::size_t i = 1; i < m_count; ++i)
    if (m_data[i] < best) best = m_data[i];
  return best;
}

std::size_t Tensor::writeBinary(void* out) const {
  // Order, dims and elements take 8 bytes each, so a 2 by 3 tensor needs 8 + 16 + 48 = 72. A null
  // out asks for this size alone.
  const std::size_t bytes = 8 + 8 * m_order + 8 * m_count;
  if (out) {
    auto* p = static_cast<unsigned char*>(out);
    const uint64_t order = m_order;
    std::memcpy(p, &order, 8);
    for (std::size_t i = 0; i < m_order; ++i) {
      const uint64_t d = m_dims[i];
      std::memcpy(p + 8 + 8 * i, &d, 8);
    }
    if (m_count) std::memcpy(p + 8 + 8 * m_order, m_data, 8 * m_count);
  }
  return bytes;
}

std::size_t Tensor::readBinary(const void* in, std::size_t available) {
  const char* prefix = "karvex::Tensor::readBinary ";
  detail::ByteReader reader(in, available, prefix);
  uint64_t order = 0;
  reader.read(&order, 8);
  // Each dim needs 8 bytes, so an order that the input cannot hold is refused before the vector is
  // sized by it.
  if (order > reader.remaining() / 8) detail::throwError(prefix, "binary form truncated");
  std::vector<std::size_t> dims(order);
  for (auto& d : dims) {
    uint64_t v = 0;
    reader.read(&v, 8);
    d = static_cast<std::size_t>(v);
  }
  // The element count is checked against the bytes at hand before anything is allocated.
  std::size_t count = 1;
  for (std::size_t d : dims) {
    // Dividing avoids overflow in the product. With 80 bytes left, dims {4, 3} pass 4 against 10
    // but fail at 4 against 10 / 3 = 3.
    if (d != 0 && count > reader.remaining() / 8 / d) detail::throwError(prefix, "binary form truncated");
    count *= d;
  }
  reader.need(8 * count);
  setDims(dims.size(), dims.data());
  if (count) reader.read(m_data, 8 * count);
  return reader.used();
}

std::size_t Tensor::appendText(KvString& text) const {
  std::string out = std::to_string(m_order) + ":";
  for (std::size_t i = 0; i < m_order; ++i) {
    if (i) out += ',';
    out += std::to_string(m_dims[i]);
  }
  out += ":";
  char number[64];
  for (std::size_t i = 0; i < m_count; ++i) {
    std::snprintf(number, sizeof number, "%.16g ", m_data[i]);
    out += number;
  }
  text.append(out.c_str());
  return text.length();
}

}  // namespace karvex
