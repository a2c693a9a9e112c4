// Lists of lines that lie in a text, held as 32-bit ranges of it.
//
// A chunk of a patch of very short lines ("-y", "+z", or empty context
// lines) is mostly line boundaries: a view per line would cost 16 bytes for
// every two or three bytes of patch. A range costs 8. The lines of a chunk
// lie in the patch text from its first body line on (its text), except for
// lines that planning has to make anew (a line given the file's "\r" line
// end), which lie in a second text of the chunk's own (its made text); the
// top bit of a range's size tells which.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

namespace apply_patch {

struct LineRange {
  static constexpr std::uint32_t kMade = 0x80000000u;  // in size: the line lies in the made text
  // The largest text a list can refer into: offsets and sizes both fit.
  static constexpr std::size_t kMaxText = kMade - 1;

  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  bool operator==(const LineRange&) const = default;
};

// An owning list of lines of one text (and of its made text).
class LineList {
 public:
  LineList() = default;
  // An empty list of lines that lie in text, which must outlive it and be
  // at most kMaxText bytes long.
  explicit LineList(std::string_view text) : text_(text.data()) {}

  std::size_t size() const { return ranges_.size(); }
  bool empty() const { return ranges_.empty(); }
  std::string_view operator[](std::size_t i) const { return resolve(ranges_[i]); }
  std::string_view back() const { return resolve(ranges_.back()); }
  void reserve(std::size_t n) { ranges_.reserve(n); }

  // Appends line, which must lie within the list's text.
  void push_back(std::string_view line) {
    ranges_.push_back({static_cast<std::uint32_t>(line.data() - text_), static_cast<std::uint32_t>(line.size())});
  }
  // Where line i lies in the text, or, once replaced, in the made text.
  const LineRange& range(std::size_t i) const { return ranges_[i]; }
  // Makes line i the one at offset in made, which must outlive the list.
  // Every line replaced so lies in the same made text.
  void replace(std::size_t i, std::string_view made, std::size_t offset, std::size_t size) {
    made_ = made.data();
    ranges_[i] = {static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(size) | LineRange::kMade};
  }

  const char* text() const { return text_; }
  const char* made() const { return made_; }
  std::span<const LineRange> ranges() const { return ranges_; }

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const LineList* list, std::size_t i) : list_(list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const iterator& other) const { return i_ == other.i_; }

   private:
    const LineList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, ranges_.size()}; }

  // Equal when the lines are, wherever they lie.
  bool operator==(const LineList& other) const {
    if (size() != other.size()) return false;
    for (std::size_t i = 0; i < size(); ++i) {
      if ((*this)[i] != other[i]) return false;
    }
    return true;
  }

 private:
  std::string_view resolve(LineRange r) const {
    if ((r.size & LineRange::kMade) != 0) return {made_ + r.offset, r.size & ~LineRange::kMade};
    return {text_ + r.offset, r.size};
  }

  const char* text_ = nullptr;
  const char* made_ = nullptr;
  std::vector<LineRange> ranges_;
};

// A run of lines, read-only: views, or the ranges of a line list.
class LineView {
 public:
  LineView() = default;
  LineView(std::span<const std::string_view> views) : views_(views.data()), size_(views.size()) {}
  LineView(const std::vector<std::string_view>& views) : LineView(std::span<const std::string_view>(views)) {}
  LineView(const LineList& list)
      : ranges_(list.ranges().data()), size_(list.size()), text_(list.text()), made_(list.made()) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view operator[](std::size_t i) const {
    if (views_ != nullptr) return views_[i];
    const LineRange r = ranges_[i];
    if ((r.size & LineRange::kMade) != 0) return {made_ + r.offset, r.size & ~LineRange::kMade};
    return {text_ + r.offset, r.size};
  }
  std::string_view back() const { return (*this)[size_ - 1]; }
  // The first n lines.
  LineView first(std::size_t n) const {
    LineView out = *this;
    out.size_ = n;
    return out;
  }

 private:
  const std::string_view* views_ = nullptr;
  const LineRange* ranges_ = nullptr;
  std::size_t size_ = 0;
  const char* text_ = nullptr;
  const char* made_ = nullptr;
};

}  // namespace apply_patch
