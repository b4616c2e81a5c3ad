// Binary and text forms of the integer and label lists (as Variant payloads).
#pragma once

#include <cstddef>
#include <string>

#include "kvcommon/intlist.h"
#include "kvcommon/label.h"

namespace karvex {

/// uint32 count, then count uint32. Writes only when out is not null; returns the form's size.
std::size_t writeBinary(const IntList& list, void* out);
/// Reads from at most available bytes; throws KvException on truncated input.
std::size_t readBinary(IntList& list, const void* in, std::size_t available);
/// "%llu:" with the count, then " %u" per element.
void appendText(const IntList& list, std::string& text);

/// uint32 count; when not 0, the labels joined by single blanks and a terminating zero.
std::size_t writeBinary(const LabelList& list, void* out);
/// A text holding fewer than 2 count - 1 characters gives an empty list.
std::size_t readBinary(LabelList& list, const void* in, std::size_t available);
/// "%llu: " with the count, then the labels separated by blanks.
void appendText(const LabelList& list, std::string& text);

}  // namespace karvex
