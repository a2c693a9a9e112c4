// Tolerant line-sequence search.
//
// A patch written by hand, or by a model, rarely reproduces a file's lines
// byte for byte: trailing blanks get lost, indentation changes, and an editor
// may have turned "--" into an en dash or '"' into curly quotes. The search
// therefore runs up to four passes, each one complete before the next starts:
//
//   pass 1  "  x = 1;"  ==  "  x = 1;"        bytes identical
//   pass 2  "x = 1;\r"  ==  "x = 1;"          trailing white space ignored
//   pass 3  "\tx = 1;"  ==  "    x = 1;"      white space at both ends ignored
//   pass 4  "say “hi” – ok"  ==  "say \"hi\" - ok"
//                                             typographic spaces, dashes and
//                                             quotes read as ASCII
//
// An exact match late in the file beats a loose match early in it, and within
// a pass the lowest position wins.
//
// Every pass compares lines through a key (the line itself, its end-trimmed
// or trimmed view, or the trimmed and normalised text), and two lines are
// equal when their keys are. That makes each pass an equivalence relation,
// so the search for the first run of equal lines can be a Knuth-Morris-Pratt
// scan over lines instead of the plain "try every start" scan: the file is
// walked once per pass, each file line's key is computed once per pass (so a
// line is normalised at most once per call, and only when pass 4 reaches it),
// and nothing proportional to the file is allocated. The results are those
// of the plain scan; the tests keep the plain scan as a reference and compare
// the two on generated inputs.
//
// The chunks of an update, and the updates of one file in a patch, search
// the same lines (or versions that differ by a few lines) many times. Those
// searches go through the lines' keys hashed once (LineHashes, carried from
// version to version) instead of computing every key again per search.
#include "seek_sequence.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "text.hpp"

namespace apply_patch {

std::string normalise_typography(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  normalise_typography_into(s, out);
  return out;
}

void normalise_typography_into(std::string_view s, std::string& out) {
  out.clear();
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b0 = byte(i);
    // Every character of the table is a complete two- or three-byte sequence
    // whose lead byte (C2, E2, E3) can only start a character, so matching
    // the bytes directly finds exactly those characters, even in text that is
    // not valid UTF-8 elsewhere.
    if (b0 == 0xC2 && i + 1 < s.size() && byte(i + 1) == 0xA0) {  // U+00A0
      out.push_back(' ');
      i += 2;
      continue;
    }
    if (b0 == 0xE2 && i + 2 < s.size()) {
      const unsigned char b1 = byte(i + 1);
      const unsigned char b2 = byte(i + 2);
      char replacement = 0;
      if (b1 == 0x80) {
        if (b2 >= 0x82 && b2 <= 0x8A) replacement = ' ';        // U+2002..U+200A
        else if (b2 >= 0x90 && b2 <= 0x95) replacement = '-';   // U+2010..U+2015
        else if (b2 >= 0x98 && b2 <= 0x9B) replacement = '\'';  // U+2018..U+201B
        else if (b2 >= 0x9C && b2 <= 0x9F) replacement = '"';   // U+201C..U+201F
        else if (b2 == 0xAF) replacement = ' ';                 // U+202F
      } else if (b1 == 0x81 && b2 == 0x9F) {
        replacement = ' ';  // U+205F
      } else if (b1 == 0x88 && b2 == 0x92) {
        replacement = '-';  // U+2212
      }
      if (replacement != 0) {
        out.push_back(replacement);
        i += 3;
        continue;
      }
    }
    if (b0 == 0xE3 && i + 2 < s.size() && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) {  // U+3000
      out.push_back(' ');
      i += 3;
      continue;
    }
    out.push_back(static_cast<char>(b0));
    ++i;
  }
}

namespace {

bool has_non_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// The comparison key of one pass. key(line, buffer) returns a view of the
// line's key, which may live in buffer; the view stays valid until buffer is
// next used.
enum class Pass { Exact, TrimEnd, Trim, Normalised };

std::string_view key(Pass pass, std::string_view line, std::string& buffer) {
  switch (pass) {
    case Pass::Exact:
      return line;
    case Pass::TrimEnd:
      return text::trim_end(line);
    case Pass::Trim:
      return text::trim(line);
    case Pass::Normalised: {
      const std::string_view trimmed = text::trim(line);
      // ASCII text has nothing to normalise.
      if (!has_non_ascii(trimmed)) return trimmed;
      normalise_typography_into(trimmed, buffer);
      return buffer;
    }
  }
  return line;
}

// The pattern's keys for one pass. The pattern itself for the exact pass;
// otherwise views into the pattern where possible and owned text where
// normalisation changed a line. Nothing per line is made for the exact pass,
// whose pattern can be a large part of a large patch.
struct PatternKeys {
  LineView keys;
  std::vector<std::string_view> made;
  std::deque<std::string> owned;  // stays where it is as it grows

  PatternKeys(Pass pass, LineView pattern) {
    if (pass == Pass::Exact) {
      keys = pattern;
      return;
    }
    made.reserve(pattern.size());
    std::string buffer;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const std::string_view k = key(pass, pattern[i], buffer);
      if (k.data() == buffer.data() && !k.empty()) {
        made.push_back(owned.emplace_back(buffer));
      } else {
        made.push_back(k);
      }
    }
    keys = made;
  }
  PatternKeys(const PatternKeys&) = delete;
  PatternKeys& operator=(const PatternKeys&) = delete;
};

// border[q] is the length of the longest proper prefix of p[0..q] that is
// also a suffix of it. Border is the type of its entries: 32 bits wherever
// the pattern allows, since a pattern can be most of a large patch.
template <class Border>
std::vector<Border> border_table(LineView p) {
  std::vector<Border> border(p.size(), 0);
  for (std::size_t q = 1, k = 0; q < p.size(); ++q) {
    while (k > 0 && p[k] != p[q]) k = border[k - 1];
    if (p[k] == p[q]) ++k;
    border[q] = static_cast<Border>(k);
  }
  return border;
}

// First i in [first, lines.size() - pattern.size()] at which the pattern
// occurs under the pass's key, by a Knuth-Morris-Pratt scan over lines.
template <class Border>
std::optional<std::size_t> kmp_scan(Pass pass, std::span<const std::string_view> lines, LineView p,
                                    std::size_t first) {
  const std::size_t m = p.size();
  const std::vector<Border> border = border_table<Border>(p);
  std::string buffer;
  std::size_t q = 0;  // pattern lines matched so far
  for (std::size_t j = first; j < lines.size(); ++j) {
    const std::string_view line_key = key(pass, lines[j], buffer);
    while (q > 0 && p[q] != line_key) q = border[q - 1];
    if (p[q] == line_key) ++q;
    if (q == m) return j + 1 - m;
  }
  return std::nullopt;
}

// The lines of a text (split at every "\n", a final empty piece dropped)
// read one after another from a line and its offset.
struct TextCursor {
  std::string_view text;
  std::size_t line = 0;
  std::size_t offset = 0;

  bool done() const { return offset >= text.size(); }
  // The line at the cursor; moves past it.
  std::string_view next() {
    const void* end = std::memchr(text.data() + offset, '\n', text.size() - offset);
    const std::size_t stop = end == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(end) - text.data());
    const std::string_view current = text.substr(offset, stop - offset);
    offset = stop + 1;
    ++line;
    return current;
  }
};

// kmp_scan's exact pass over the lines of a text, read where they lie.
template <class Border>
std::optional<std::size_t> kmp_scan_text(TextCursor cursor, LineView p) {
  const std::size_t m = p.size();
  const std::vector<Border> border = border_table<Border>(p);
  std::size_t q = 0;
  while (!cursor.done()) {
    const std::string_view current = cursor.next();
    while (q > 0 && p[q] != current) q = border[q - 1];
    if (p[q] == current) ++q;
    if (q == m) return cursor.line - m;
  }
  return std::nullopt;
}

std::optional<std::size_t> scan(Pass pass, std::span<const std::string_view> lines, LineView pattern,
                                std::size_t first) {
  const PatternKeys pk(pass, pattern);
  if (pk.keys.size() <= 0xFFFFFFFFu) return kmp_scan<std::uint32_t>(pass, lines, pk.keys, first);
  return kmp_scan<std::size_t>(pass, lines, pk.keys, first);
}

// Whether the pattern occurs at exactly position at under the pass's key.
bool matches_at(Pass pass, std::span<const std::string_view> lines, LineView pattern, std::size_t at) {
  std::string line_buffer;
  std::string pattern_buffer;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (key(pass, lines[at + k], line_buffer) != key(pass, pattern[k], pattern_buffer)) return false;
  }
  return true;
}

std::uint32_t hash_key(std::string_view key) { return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key)); }

void build_hashes(Pass pass, std::span<const std::string_view> lines, std::vector<std::uint32_t>& hashes) {
  hashes.resize(lines.size());
  std::string buffer;
  for (std::size_t i = 0; i < lines.size(); ++i) hashes[i] = hash_key(key(pass, lines[i], buffer));
}

void build_index(const std::vector<std::uint32_t>& hashes, std::vector<std::uint64_t>& entries) {
  entries.resize(hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) entries[i] = (std::uint64_t{hashes[i]} << 32) | i;
  std::sort(entries.begin(), entries.end());
}

// The same result as scan(), through the lines' hashes: a Knuth-Morris-Pratt
// scan over the hashes finds every run whose hashes are the pattern's, in
// order, and the first whose keys are equal too is the match.
std::optional<std::size_t> hashed_scan(Pass pass, std::span<const std::string_view> lines, LineView pattern,
                                       std::size_t first,
                                       const std::vector<std::uint32_t>& hashes) {
  const PatternKeys pk(pass, pattern);
  const std::size_t m = pk.keys.size();
  std::vector<std::uint32_t> p(m);
  for (std::size_t k = 0; k < m; ++k) p[k] = hash_key(pk.keys[k]);
  std::vector<std::size_t> border(m, 0);
  for (std::size_t q = 1, k = 0; q < m; ++q) {
    while (k > 0 && p[k] != p[q]) k = border[k - 1];
    if (p[k] == p[q]) ++k;
    border[q] = k;
  }
  std::string buffer;
  std::size_t q = 0;
  for (std::size_t j = first; j < hashes.size(); ++j) {
    while (q > 0 && p[q] != hashes[j]) q = border[q - 1];
    if (p[q] == hashes[j]) ++q;
    if (q == m) {
      const std::size_t candidate = j + 1 - m;
      std::size_t k = 0;
      while (k < m && key(pass, lines[candidate + k], buffer) == pk.keys[k]) ++k;
      if (k == m) return candidate;
      q = border[m - 1];
    }
  }
  return std::nullopt;
}

// The same result as scan(), through the index: the candidates are the lines
// whose key hashes like the key of the pattern line that is rarest in the
// file, in ascending order, each checked in full.
std::optional<std::size_t> indexed_scan(Pass pass, std::span<const std::string_view> lines, LineView pattern,
                                        std::size_t first,
                                        std::size_t last, const std::vector<std::uint64_t>& entries) {
  const PatternKeys pk(pass, pattern);
  using Iterator = std::vector<std::uint64_t>::const_iterator;
  std::pair<Iterator, Iterator> rarest{entries.end(), entries.end()};
  std::size_t offset = 0;
  for (std::size_t k = 0; k < pk.keys.size(); ++k) {
    const std::uint64_t h = std::uint64_t{hash_key(pk.keys[k])} << 32;
    const auto range = std::make_pair(std::lower_bound(entries.begin(), entries.end(), h),
                                      std::lower_bound(entries.begin(), entries.end(), h | 0xFFFFFFFFu));
    if (k == 0 || range.second - range.first < rarest.second - rarest.first) {
      rarest = range;
      offset = k;
    }
    if (range.first == range.second) return std::nullopt;
  }
  std::string buffer;
  const std::uint64_t high = std::uint64_t{hash_key(pk.keys[offset])} << 32;
  for (auto it = std::lower_bound(rarest.first, rarest.second, high | (first + offset)); it != rarest.second; ++it) {
    const std::size_t candidate = static_cast<std::size_t>(*it & 0xFFFFFFFFu) - offset;
    if (candidate > last) break;
    std::size_t k = 0;
    while (k < pk.keys.size() && key(pass, lines[candidate + k], buffer) == pk.keys[k]) ++k;
    if (k == pk.keys.size()) return candidate;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Arithmetic modulo the prime 2^61 - 1, for a polynomial hash of a run of
// lines that no choice of lines makes collide often.
constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;
__extension__ using Wide = unsigned __int128;  // GCC's and Clang's, on every 64-bit target
std::uint64_t mod_mul(std::uint64_t a, std::uint64_t b) {
  const Wide product = static_cast<Wide>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(product & kPrime) + static_cast<std::uint64_t>(product >> 61);
  if (r >= kPrime) r -= kPrime;
  return r;
}
std::uint64_t mod_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t r = a + b;
  return r >= kPrime ? r - kPrime : r;
}
std::uint64_t line_value(std::string_view line) { return std::hash<std::string_view>{}(line) % kPrime; }

// The exact pass over the lines of a text for a pattern too long for a
// border table to be small beside it: the polynomial hash of the last m
// lines read is kept as the lines go by (a second cursor m lines behind
// takes the oldest out), and where it equals the pattern's, the lines are
// compared. Nothing per line is stored.
std::optional<std::size_t> rolling_scan_text(TextCursor front, LineView p) {
  const std::size_t m = p.size();
  // A base that differs from run to run (the stack's address), so that no
  // patch can be written to make the hashes of other runs of lines meet.
  int anchor = 0;
  const std::uint64_t base = (std::hash<const void*>{}(&anchor) | 0x10001) % kPrime;
  std::uint64_t wanted = 0;
  std::uint64_t top = 1;  // base^(m-1)
  for (std::size_t k = 0; k < m; ++k) {
    wanted = mod_add(mod_mul(wanted, base), line_value(p[k]));
    if (k > 0) top = mod_mul(top, base);
  }
  TextCursor back = front;
  std::uint64_t hash = 0;
  std::size_t held = 0;  // lines in the window
  while (!front.done()) {
    if (held == m) {
      hash = mod_add(hash, kPrime - mod_mul(line_value(back.next()), top));
      --held;
    }
    hash = mod_add(mod_mul(hash, base), line_value(front.next()));
    if (++held < m || hash != wanted) continue;
    TextCursor check = back;
    std::size_t k = 0;
    while (k < m && check.next() == p[k]) ++k;
    if (k == m) return back.line;
  }
  return std::nullopt;
}

// Patterns longer than this are searched by rolling_scan_text, shorter
// ones by kmp_scan_text, which reads each line once and hashes none.
constexpr std::size_t kLongestBorderTable = std::size_t{1} << 16;

}  // namespace

std::optional<std::size_t> seek_exact_in_text(std::string_view text, std::size_t line, std::size_t offset,
                                              LineView pattern) {
  if (pattern.empty()) return line;
  const TextCursor cursor{text, line, offset};
  if (pattern.size() <= kLongestBorderTable) return kmp_scan_text<std::uint32_t>(cursor, pattern);
  return rolling_scan_text(cursor, pattern);
}

void LineHashes::start_from(const LineHashes& old) {
  kept_ = 0;
  for (std::size_t p = 0; p < by_pass_.size(); ++p) {
    by_pass_[p].clear();
    if (old.by_pass_[p].empty()) continue;
    kept_ |= 1u << p;
    by_pass_[p].reserve(old.by_pass_[p].size());  // a version rarely grows much
  }
}

void LineHashes::keep(const LineHashes& old, std::size_t from, std::size_t to) {
  for (std::size_t p = 0; p < by_pass_.size(); ++p) {
    if ((kept_ & (1u << p)) == 0) continue;
    const auto& source = old.by_pass_[p];
    by_pass_[p].insert(by_pass_[p].end(), source.begin() + static_cast<std::ptrdiff_t>(from),
                       source.begin() + static_cast<std::ptrdiff_t>(to));
  }
}

void LineHashes::add(std::string_view line) {
  std::string buffer;
  for (std::size_t p = 0; p < by_pass_.size(); ++p) {
    if ((kept_ & (1u << p)) == 0) continue;
    by_pass_[p].push_back(hash_key(key(static_cast<Pass>(p), line, buffer)));
  }
}

void LineHashes::drop_last() {
  for (std::size_t p = 0; p < by_pass_.size(); ++p) {
    if ((kept_ & (1u << p)) != 0 && !by_pass_[p].empty()) by_pass_[p].pop_back();
  }
}

bool LineHashes::any() const {
  return std::any_of(by_pass_.begin(), by_pass_.end(), [](const auto& hashes) { return !hashes.empty(); });
}

void LineHashes::clear() {
  for (auto& hashes : by_pass_) std::vector<std::uint32_t>().swap(hashes);
  kept_ = 0;
}

std::optional<std::size_t> seek_sequence(std::span<const std::string_view> lines, LineView pattern,
                                         std::size_t start, bool at_end_of_file, LineIndex* index) {
  if (pattern.empty()) return start;
  if (pattern.size() > lines.size()) return std::nullopt;
  const std::size_t last = lines.size() - pattern.size();
  const std::size_t first = at_end_of_file ? last : start;
  if (first > last) return std::nullopt;

  for (const Pass pass : {Pass::Exact, Pass::TrimEnd, Pass::Trim, Pass::Normalised}) {
    if (at_end_of_file) {
      // Only one position can put the pattern's last line on the file's.
      if (matches_at(pass, lines, pattern, last)) return last;
      continue;
    }
    // Positions are kept in 32 bits; larger files are always scanned. An
    // exact search usually ends close to where it starts, so the exact pass
    // is hashed only once a scan has walked the rest of the file in vain; a
    // tolerant pass is hashed the first time a search reaches it. The first
    // search of a pass in these lines walks the hashes from start; from the
    // second on, a sorted table of them gives the candidates directly.
    const auto p = static_cast<std::size_t>(pass);
    std::vector<std::uint32_t>* hashes = nullptr;
    if (index != nullptr && lines.size() <= 0xFFFFFFFFu) {
      hashes = &index->hashes_->by_pass_[p];
      if (hashes->size() != lines.size()) {
        hashes->clear();
        if (pass != Pass::Exact || index->searches_[p] > 0) {
          build_hashes(pass, lines, *hashes);
        } else {
          hashes = nullptr;
        }
      }
    }
    if (hashes == nullptr) {
      if (const auto found = scan(pass, lines, pattern, first)) return found;
      if (index != nullptr) ++index->searches_[p];
      continue;
    }
    if (++index->searches_[p] == 1) {
      if (const auto found = hashed_scan(pass, lines, pattern, first, *hashes)) return found;
      continue;
    }
    if (index->entries_[p].empty()) build_index(*hashes, index->entries_[p]);
    if (const auto found = indexed_scan(pass, lines, pattern, first, last, index->entries_[p])) return found;
  }
  return std::nullopt;
}

}  // namespace apply_patch
