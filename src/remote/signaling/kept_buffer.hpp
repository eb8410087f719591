// What a connection keeps of the buffers it reuses from message to message.
// Reuse spares the common small message an allocation; one large message (or
// a burst of frames) must not leave its memory behind for the rest of an
// idle connection's life.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace crossprobe::signaling {

// A reused buffer keeps at most this much memory once a message is done with
// it; one grown past it is given back.
inline constexpr std::size_t kKeptBufferBytes = 16 * 1024;

namespace detail {
template <class T>
std::size_t capacity_bytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}
// Strings and Beast's dynamic buffers count their capacity in bytes.
template <class Buffer>
std::size_t capacity_bytes(const Buffer& b) {
  return b.capacity();
}
}  // namespace detail

// Empties a reused buffer, and gives its memory back if it grew past
// kKeptBufferBytes. The buffer is swapped with a fresh one, not assigned
// one: moving an empty std::string into a long one keeps the long one's
// storage (libstdc++ copies a short string into the storage it has), and
// assigning `{}` to a vector keeps its capacity too. The fresh buffer is
// default-made, so this is for buffers made with the default settings.
template <class Buffer>
void clear_for_reuse(Buffer& b) {
  b.clear();
  if (detail::capacity_bytes(b) <= kKeptBufferBytes) return;
  Buffer fresh;
  using std::swap;
  swap(b, fresh);
}

}  // namespace crossprobe::signaling
