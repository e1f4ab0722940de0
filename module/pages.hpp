// Memory pages kept between calls of main.
//
// A large test takes about twice its reply's size in fresh pages (the body,
// the sample matrix, the scenarios' fault sample and magnitudes) and gives
// them all back when it ends.  Where the machine is a virtual one that
// hands the guest's free pages back to its host (free page reporting, a
// balloon), a page that has been free for a second or two costs a trip to
// the host when it is touched again: 2.5 ms a MiB, against 0.05 ms for a
// page still in the guest, so a call of main after a pause pays more for
// its pages than for all its parsing.
//
// The bank keeps the pages of large buffers that are about to be freed and
// nobody else can reach (the caller makes sure of that), moved out of them
// with mremap, so no byte is copied; a new large buffer gets them moved in
// before it is written.  Moved pages keep their old bytes: only buffers that
// are written before they are read are filled.  The bank holds at most a
// bound (2 GiB, and never more than an eighth of the machine's memory), and
// lets everything go 10 s after it was last used, from a thread of its own,
// so an idle process does not keep them.
#pragma once

#include <cstddef>

namespace qf {
namespace pages {

// Buffers smaller than this are neither kept nor filled.
constexpr size_t least_bytes = size_t{1} << 20;

// The processor's large page on x86-64 and arm64 (4 KiB base pages): pages
// are moved so that a range that starts on one in its buffer starts on one
// where it goes, and the kernel moves a large page whole.  Not a multiple
// of what the machine has only costs a few split ones.
constexpr size_t large_page_bytes = size_t{2} << 20;

// A fresh private anonymous mapping of `size` bytes (a multiple of the
// page size) that starts on a large page, advised to be backed by large
// pages; null when there is none.  munmap lets it go.
void* map_large(size_t size) noexcept;

// Moves banked pages into the whole pages of [begin, begin + size), which
// must be mapped, writable, private and anonymous (malloc's, not those of
// a numpy allocator handler), and hold nothing anyone will read before
// writing it.  Returns the bytes moved in.
size_t fill(void* begin, size_t size) noexcept;

// Moves the whole pages of [begin, begin + size) into the bank, as far as
// it has room; the range stays mapped and reads as zeros afterwards.  For
// a buffer about to be freed that nobody else can reach.
void keep(void* begin, size_t size) noexcept;

}  // namespace pages
}  // namespace qf
